#include "tav/String.h"

#include <cstdio>

namespace tav {

void appendVFormat(std::string& out, const char* fmt, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  size_t old = out.size();
  out.resize(old + static_cast<size_t>(n) + 1);
  std::vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, fmt, args);
  out.resize(old + static_cast<size_t>(n));
}

void appendFormat(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  appendVFormat(out, fmt, args);
  va_end(args);
}

Ref<String> String::format(const char* fmt, ...) {
  std::string text;
  va_list args;
  va_start(args, fmt);
  appendVFormat(text, fmt, args);
  va_end(args);
  return std::make_shared<String>(std::move(text));
}

Ref<String> String::description() const {
  // A string's text form is its text. Answer a new object so that a later change of a mutable
  // string does not show in a text form taken before.
  return std::make_shared<String>(text_);
}

void MutableString::appendFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  appendVFormat(text_, fmt, args);
  va_end(args);
}

}  // namespace tav
