#include "platform/QPDataWriter.h"

#include <cstring>

#include "platform/Data.h"
#include "platform/QPCodable.h"
#include "platform/String.h"

namespace tav {
namespace {

constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2;

size_t varintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

char* putVarint(char* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

}  // namespace

void QPDataWriter::writeVarint(uint64_t value) {
  char tmp[10];
  char* end = putVarint(tmp, value);
  buffer_.append(tmp, static_cast<size_t>(end - tmp));
}

void QPDataWriter::writeKey(uint32_t tag, uint32_t wireType) {
  writeVarint((static_cast<uint64_t>(tag) << 3) | wireType);
}

void QPDataWriter::writeString(const String* value, uint32_t tag) {
  writeString(value == nullptr ? std::string_view() : std::string_view(value->str()), tag);
}

void QPDataWriter::writeString(std::string_view value, uint32_t tag) {
  writeKey(tag, kLengthDelimited);
  writeVarint(value.size());
  buffer_.append(value);
}

void QPDataWriter::writeInt32(int32_t value, uint32_t tag) {
  writeKey(tag, kVarint);
  writeVarint(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void QPDataWriter::writeUint32(uint32_t value, uint32_t tag) {
  writeKey(tag, kVarint);
  writeVarint(value);
}

void QPDataWriter::writeUint64(uint64_t value, uint32_t tag) {
  writeKey(tag, kVarint);
  writeVarint(value);
}

void QPDataWriter::writeDouble(double value, uint32_t tag) {
  writeKey(tag, kFixed64);
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char out[8];
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<uint8_t>(bits >> (8 * i)));
  buffer_.append(out, sizeof out);
}

void QPDataWriter::writeData(const Data* value, uint32_t tag) {
  writeData(value == nullptr ? std::span<const uint8_t>() : value->span(), tag);
}

void QPDataWriter::writeData(std::span<const uint8_t> value, uint32_t tag) {
  writeKey(tag, kLengthDelimited);
  writeVarint(value.size());
  buffer_.append(reinterpret_cast<const char*>(value.data()), value.size());
}

void QPDataWriter::writeMessage(const QPCodable* child, uint32_t tag) {
  writeKey(tag, kLengthDelimited);
  // Reserve one length byte, let the child write after it, then widen the slot if the length
  // needs more than one byte. Most nested messages are shorter than 128 bytes.
  size_t slot = buffer_.size();
  buffer_.push_back('\0');
  if (child != nullptr) child->writeTo(*this);
  size_t length = buffer_.size() - slot - 1;
  size_t width = varintSize(length);
  if (width > 1) buffer_.insert(slot + 1, width - 1, '\0');
  putVarint(buffer_.data() + slot, length);
}

Ref<Data> QPDataWriter::data() const {
  auto b = bytes();
  return Data::make(b.data(), b.size());
}

}  // namespace tav
