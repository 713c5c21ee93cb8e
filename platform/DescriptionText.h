#pragma once

// Internal: helpers for the text forms of the collections, which nest their items' texts.

#include <string>

namespace tav::detail {

// Appends text with every line after the first indented by four blanks.
inline void appendIndented(std::string& out, const std::string& text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

}  // namespace tav::detail
