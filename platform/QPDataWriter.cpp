#include "tav/QPDataWriter.h"

#include "tav/Data.h"
#include "tav/String.h"

namespace tav {

void QPDataWriter::resize(size_t bytes) {
  size_t used = size();
  buf_.resize(bytes);
  cur_ = buf_.data() + used;
  limit_ = buf_.data() + buf_.size();
}

void QPDataWriter::grow(size_t n) {
  size_t wanted = size() + n;
  size_t next = buf_.size() * 2;
  if (next < wanted) next = wanted;
  if (next < 64) next = 64;
  resize(next);
}

void QPDataWriter::writeString(const String* value, uint32_t tag) {
  writeString(value == nullptr ? std::string_view() : std::string_view(value->str()), tag);
}

void QPDataWriter::writeData(const Data* value, uint32_t tag) {
  writeData(value == nullptr ? std::span<const uint8_t>() : value->span(), tag);
}

void QPDataWriter::widenLength(size_t slot, size_t length) {
  size_t width = varintSize(length);
  room(width - 1);
  std::memmove(buf_.data() + slot + width, buf_.data() + slot + 1, length);
  commit(cur_ + (width - 1));
  // Byte by byte: the value follows the length at once.
  uint8_t* p = buf_.data() + slot;
  while (length >= 0x80) {
    *p++ = static_cast<uint8_t>(length | 0x80);
    length >>= 7;
  }
  *p = static_cast<uint8_t>(length);
}

Ref<Data> QPDataWriter::data() const { return Data::make(buf_.data(), size()); }

Ref<Data> QPDataWriter::takeData() {
  buf_.resize(size());
  Ref<Data> data = Data::make(std::move(buf_));
  buf_.clear();
  cur_ = limit_ = buf_.data();
  return data;
}

}  // namespace tav
