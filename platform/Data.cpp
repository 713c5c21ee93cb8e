#include "tav/Data.h"

#include <cstring>

#include "tav/String.h"

namespace tav {

Ref<Data> Data::make(const void* bytes, size_t length) {
  std::vector<uint8_t> copy(length);
  if (length != 0) std::memcpy(copy.data(), bytes, length);
  return std::make_shared<Data>(std::move(copy));
}

bool Data::isEqualToData(std::span<const uint8_t> other) const noexcept {
  return other.size() == bytes_.size() && (bytes_.empty() || std::memcmp(other.data(), bytes_.data(), bytes_.size()) == 0);
}

Ref<String> Data::description() const {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "<";
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i != 0 && i % 4 == 0) text.push_back(' ');
    text.push_back(kHex[bytes_[i] >> 4]);
    text.push_back(kHex[bytes_[i] & 15]);
  }
  text.push_back('>');
  return std::make_shared<String>(std::move(text));
}

}  // namespace tav
