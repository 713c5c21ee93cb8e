#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

// An immutable text (UTF-8 bytes).
class TAV_EXPORT String : public Object {
 public:
  explicit String(std::string text) : text_(std::move(text)) {}
  static Ref<String> make(std::string_view text) { return std::make_shared<String>(std::string(text)); }
  // A text made with printf's conversions.
  static Ref<String> format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  const std::string& str() const noexcept { return text_; }
  // Length in bytes.
  size_t length() const noexcept { return text_.size(); }
  bool isEqualToString(std::string_view other) const noexcept { return text_ == other; }

  std::string_view className() const override { return "String"; }
  Ref<String> description() const override;

 protected:
  std::string text_;
};

// A text that its holder may change; every holder of the object sees the change.
class TAV_EXPORT MutableString : public String {
 public:
  explicit MutableString(std::string text = {}) : String(std::move(text)) {}
  static Ref<MutableString> make(std::string_view text = {}) {
    return std::make_shared<MutableString>(std::string(text));
  }

  void append(std::string_view text) { text_.append(text); }
  void appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void setString(std::string_view text) { text_.assign(text); }

  std::string_view className() const override { return "MutableString"; }
};

// printf into a std::string.
void appendVFormat(std::string& out, const char* fmt, va_list args);
void appendFormat(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tav
