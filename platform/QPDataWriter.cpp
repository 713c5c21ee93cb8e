#include "platform/QPDataWriter.h"

#include "platform/Data.h"
#include "platform/QPCodable.h"
#include "platform/String.h"

namespace tav {
namespace {

size_t varintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

void QPDataWriter::grow(size_t n) {
  size_t wanted = size_ + n;
  size_t next = buf_.size() * 2;
  if (next < wanted) next = wanted;
  if (next < 64) next = 64;
  buf_.resize(next);
}

void QPDataWriter::writeString(const String* value, uint32_t tag) {
  writeString(value == nullptr ? std::string_view() : std::string_view(value->str()), tag);
}

void QPDataWriter::writeData(const Data* value, uint32_t tag) {
  writeData(value == nullptr ? std::span<const uint8_t>() : value->span(), tag);
}

void QPDataWriter::writeMessage(const QPCodable* child, uint32_t tag) {
  uint8_t* p = ensure(6);
  p = putVarint(p, key(tag, 2));
  // Reserve one length byte, let the child write after it, then widen the slot if the length
  // needs more than one byte. Most nested messages are shorter than 128 bytes.
  size_t slot = static_cast<size_t>(p - buf_.data());
  size_ = slot + 1;
  if (child != nullptr) child->writeTo(*this);
  size_t length = size_ - slot - 1;
  size_t width = varintSize(length);
  if (width > 1) {
    ensure(width - 1);
    std::memmove(buf_.data() + slot + width, buf_.data() + slot + 1, length);
    size_ += width - 1;
  }
  putVarint(buf_.data() + slot, length);
}

Ref<Data> QPDataWriter::data() const { return Data::make(buf_.data(), size_); }

Ref<Data> QPDataWriter::takeData() {
  buf_.resize(size_);
  size_ = 0;
  Ref<Data> data = Data::make(std::move(buf_));
  buf_.clear();
  return data;
}

}  // namespace tav
