#pragma once

#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

// The text that stands for an absent object wherever a text form shows one.
inline constexpr std::string_view kAbsentObjectText = "(null)";

// Appends the text form of obj, or the absent-object text when obj is none.
void appendDescription(std::string& out, const Object* obj);

namespace detail {

// Appends text with every line after the first indented by four blanks: the collections' text
// forms nest their items' texts so.
inline void appendIndented(std::string& out, const std::string& text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

}  // namespace detail

}  // namespace tav
