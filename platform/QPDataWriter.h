#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Object.h"

namespace tav {

class Data;
class QPCodable;

// Appends fields in the Protocol Buffers wire encoding to a growing buffer.
// Field numbers ("tags") are those of the message; keys are number * 8 + wire type.
// The write operations are inline: a message's encoding is a run of small appends into one buffer.
class TAV_EXPORT QPDataWriter : public Object {
 public:
  QPDataWriter() = default;
  // A writer whose buffer starts with room for capacity bytes (a message's encodedSize() makes
  // its whole encoding one allocation).
  explicit QPDataWriter(size_t capacity) : buf_(capacity + kSlack) {}

  // Length-delimited text. Handed no string, it writes the field with length 0, so a required
  // text that is absent still goes out (and reads back as the empty text).
  void writeString(const String* value, uint32_t tag);
  void writeString(std::string_view value, uint32_t tag) {
    writeLengthDelimited(reinterpret_cast<const uint8_t*>(value.data()), value.size(), tag);
  }
  // Varint of the value sign-extended to 64 bits: a negative value takes ten bytes.
  void writeInt32(int32_t value, uint32_t tag) {
    uint8_t* p = ensure(15);
    p = putVarint(p, key(tag, 0));
    size_ = static_cast<size_t>(putVarint(p, static_cast<uint64_t>(static_cast<int64_t>(value))) - buf_.data());
  }
  void writeUint32(uint32_t value, uint32_t tag) { writeUint64(value, tag); }
  void writeUint64(uint64_t value, uint32_t tag) {
    uint8_t* p = ensure(15);
    p = putVarint(p, key(tag, 0));
    size_ = static_cast<size_t>(putVarint(p, value) - buf_.data());
  }
  // Eight bytes, IEEE 754 binary64, least significant first.
  void writeDouble(double value, uint32_t tag) {
    uint8_t* p = ensure(13);
    p = putVarint(p, key(tag, 1));
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
    size_ = static_cast<size_t>(p + 8 - buf_.data());
  }
  // Length-delimited bytes; no data writes the field with length 0.
  void writeData(const Data* value, uint32_t tag);
  void writeData(std::span<const uint8_t> value, uint32_t tag) { writeLengthDelimited(value.data(), value.size(), tag); }
  // Writes child's own encoding as a length-delimited field, exactly as writing it into a fresh
  // writer and handing that writer's bytes to writeData would, without a second buffer.
  // With no child, writes a field of length 0.
  void writeMessage(const QPCodable* child, uint32_t tag);

  // Every byte written so far, as a new data object (a copy).
  Ref<Data> data() const;
  // Every byte written so far, moved into a data object without a copy; the writer is left empty.
  Ref<Data> takeData();
  std::span<const uint8_t> bytes() const { return {buf_.data(), size_}; }
  size_t size() const { return size_; }
  void reserve(size_t capacity) {
    if (capacity + kSlack > buf_.size()) buf_.resize(capacity + kSlack);
  }

  std::string_view className() const override { return "QPDataWriter"; }

 private:
  // Each write asks for room for its longest form (a varint field: a five-byte key and a ten-byte
  // value); the slack lets a buffer sized to the exact encoding take every write without growing.
  static constexpr size_t kSlack = 16;

  static uint64_t key(uint32_t tag, uint32_t wireType) { return (static_cast<uint64_t>(tag) << 3) | wireType; }
  static uint8_t* putVarint(uint8_t* p, uint64_t value) {
    while (value >= 0x80) {
      *p++ = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    *p++ = static_cast<uint8_t>(value);
    return p;
  }
  // Room for n more bytes; answers where they go.
  uint8_t* ensure(size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    return buf_.data() + size_;
  }
  void grow(size_t n);
  void writeLengthDelimited(const uint8_t* bytes, size_t length, uint32_t tag) {
    uint8_t* p = ensure(15 + length);
    p = putVarint(p, key(tag, 2));
    p = putVarint(p, length);
    if (length != 0) std::memcpy(p, bytes, length);
    size_ = static_cast<size_t>(p + length - buf_.data());
  }

  // buf_ is sized to the capacity; the first size_ bytes are the encoding.
  std::vector<uint8_t> buf_;
  size_t size_ = 0;
};

}  // namespace tav
