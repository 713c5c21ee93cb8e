#pragma once

// Helpers shared by the message classes: the read loop, the reading of a nested message, the
// encoded sizes of single fields and the pieces of the text form. Internal to messages/.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/Description.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/String.h"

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
    // With data left, no key is read only on an error.
    if (!reader.readTag(field, wireType) || wireType == QPDataReader::EndGroup) break;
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
// reads itself from the field's bytes. A half-read child stays attached. A length that is not
// valid fails the reader, so that the read loop ends and answers false; the child stays empty.
template <class Child, class Attach>
inline FieldResult readNested(QPDataReader& reader, Attach&& attach) {
  auto child = std::make_shared<Child>();
  Child* raw = child.get();
  attach(std::move(child));
  QPDataReader::Outer outer{};
  if (!reader.enterValue(outer)) return FieldResult::kRead;
  // The child is exactly a Child: no need to ask its class for the read.
  bool ok = raw->Child::readFrom(reader);
  reader.leaveValue(outer);
  return ok ? FieldResult::kRead : FieldResult::kFailed;
}

// Encoded sizes. Every field number of the messages is below 16, so every key is one byte.
constexpr size_t kKeySize = 1;
constexpr size_t doubleField() { return kKeySize + 8; }
// The longest varint field: the key and a ten-byte value.
constexpr size_t kMaxVarintField = kKeySize + QPDataWriter::kMaxVarintSize;
// Room for a batch of fields written at once (QPDataWriter::room). The batch may write fewer
// bytes than it asks for, down to none; so that a writer sized by encodedSize() never grows, no
// batch asks for more than the writer's slack.
template <size_t Bytes>
constexpr size_t batchRoom() {
  static_assert(Bytes <= QPDataWriter::kSlack, "a batch of fields asks for more room than the writer keeps spare");
  return Bytes;
}
// A negative value is sign-extended to ten bytes.
constexpr size_t int32Field(int32_t value) {
  return value < 0 ? kKeySize + QPDataWriter::kMaxVarintSize : kKeySize + QPDataWriter::varintSize(static_cast<uint32_t>(value));
}
constexpr size_t uint32Field(uint32_t value) { return kKeySize + QPDataWriter::varintSize(value); }
constexpr size_t uint64Field(uint64_t value) { return kKeySize + QPDataWriter::varintSize(value); }
constexpr size_t lengthDelimitedField(size_t length) { return kKeySize + QPDataWriter::varintSize(length) + length; }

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
