#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Object.h"

namespace tav {

class Data;
class QPCodable;

// Appends fields in the Protocol Buffers wire encoding to a growing buffer.
// Field numbers ("tags") are those of the message; keys are number * 8 + wire type.
class TAV_EXPORT QPDataWriter : public Object {
 public:
  QPDataWriter() = default;
  // A writer whose buffer starts with room for capacity bytes.
  explicit QPDataWriter(size_t capacity) { buffer_.reserve(capacity); }

  // Length-delimited text. Handed no string, it writes the field with length 0, so a required
  // text that is absent still goes out (and reads back as the empty text).
  void writeString(const String* value, uint32_t tag);
  void writeString(std::string_view value, uint32_t tag);
  // Varint of the value sign-extended to 64 bits: a negative value takes ten bytes.
  void writeInt32(int32_t value, uint32_t tag);
  void writeUint32(uint32_t value, uint32_t tag);
  void writeUint64(uint64_t value, uint32_t tag);
  // Eight bytes, IEEE 754 binary64, least significant first.
  void writeDouble(double value, uint32_t tag);
  // Length-delimited bytes; no data writes the field with length 0.
  void writeData(const Data* value, uint32_t tag);
  void writeData(std::span<const uint8_t> value, uint32_t tag);
  // Writes child's own encoding as a length-delimited field, exactly as writing it into a fresh
  // writer and handing that writer's bytes to writeData would, without a second buffer.
  // With no child, writes a field of length 0.
  void writeMessage(const QPCodable* child, uint32_t tag);

  // Every byte written so far.
  Ref<Data> data() const;
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()};
  }
  size_t size() const { return buffer_.size(); }
  void reserve(size_t capacity) { buffer_.reserve(capacity); }

  std::string_view className() const override { return "QPDataWriter"; }

 private:
  void writeKey(uint32_t tag, uint32_t wireType);
  void writeVarint(uint64_t value);

  std::string buffer_;
};

}  // namespace tav
