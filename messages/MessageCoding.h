#pragma once

// Helpers shared by the message classes: the read loop, the reading of a nested message, the
// encoded sizes of single fields and the pieces of the text form. Internal to messages/.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/QPDataReader.h"
#include "platform/String.h"

namespace tav::coding {

// What the read loop's field handler did with one key: read a known field, failed reading a
// nested message (the whole read answers false at once), or does not know the field number (the
// loop skips the value).
enum class FieldResult { kRead, kFailed, kUnknown };

// The read loop of every message. It ends at the end of the data, at an end-group key or on a
// reader error, and then answers whether the reader is free of error; a failed skip answers
// false at once. The key's wire type is handed on but known fields are read by number alone.
template <class OnField>
inline bool readFields(QPDataReader& reader, OnField&& onField) {
  while (reader.hasMoreData()) {
    uint16_t field = 0;
    uint8_t wireType = 0;
    reader.readTag(field, wireType);
    if (reader.hasError() || wireType == QPDataReader::EndGroup) break;
    switch (onField(field, wireType)) {
      case FieldResult::kRead:
        break;
      case FieldResult::kFailed:
        return false;
      case FieldResult::kUnknown:
        if (!reader.skipValue(field, wireType)) return false;
        break;
    }
  }
  return !reader.hasError();
}

// Reads a nested message: a new child is attached first (attach takes the only reference), then
// reads itself from a reader over the field's bytes. A half-read child stays attached.
template <class Child, class Attach>
inline FieldResult readNested(QPDataReader& reader, Attach&& attach) {
  auto child = std::make_shared<Child>();
  Child* raw = child.get();
  attach(std::move(child));
  QPDataReader childReader(reader.readBytes());
  return raw->readFrom(childReader) ? FieldResult::kRead : FieldResult::kFailed;
}

// Encoded sizes. Every field number of the messages is below 16, so every key is one byte.
constexpr size_t varintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}
constexpr size_t kKeySize = 1;
constexpr size_t doubleField() { return kKeySize + 8; }
constexpr size_t int32Field(int32_t value) {
  return kKeySize + varintSize(static_cast<uint64_t>(static_cast<int64_t>(value)));
}
constexpr size_t uint32Field(uint32_t value) { return kKeySize + varintSize(value); }
constexpr size_t uint64Field(uint64_t value) { return kKeySize + varintSize(value); }
constexpr size_t lengthDelimitedField(size_t length) { return kKeySize + varintSize(length) + length; }

// Text form: "\n<label>: " before each field's value.
inline void appendLabel(std::string& out, const char* label) {
  out.push_back('\n');
  out.append(label);
  out.append(": ");
}

// "\n<label>: { <child's text, or the absent-object text> }".
inline void appendNested(std::string& out, const char* label, const Object* child) {
  appendLabel(out, label);
  out.append("{ ");
  appendDescription(out, child);
  out.append(" }");
}

}  // namespace tav::coding
