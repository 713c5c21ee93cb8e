#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tav/Object.h"

namespace tav {

// An immutable byte buffer.
class TAV_EXPORT Data : public Object {
 public:
  Data() = default;
  explicit Data(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // A data object holding a copy of length bytes at bytes (none read when length is 0).
  static Ref<Data> make(const void* bytes, size_t length);
  static Ref<Data> make(std::span<const uint8_t> bytes) { return make(bytes.data(), bytes.size()); }
  static Ref<Data> make(std::vector<uint8_t> bytes) { return std::make_shared<Data>(std::move(bytes)); }

  const uint8_t* bytes() const noexcept { return bytes_.data(); }
  size_t length() const noexcept { return bytes_.size(); }
  std::span<const uint8_t> span() const noexcept { return bytes_; }
  const std::vector<uint8_t>& vector() const noexcept { return bytes_; }
  bool isEqualToData(std::span<const uint8_t> other) const noexcept;

  std::string_view className() const override { return "Data"; }
  // "<0a00 1000>": the bytes in hexadecimal, grouped by four.
  Ref<String> description() const override;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tav
