#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tav/QPCodable.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/String.h"

namespace tav::testing {

using Bytes = std::vector<uint8_t>;

// The bytes that message writes into a fresh writer; also checks that encodedSize() tells the
// same length, and that a writer sized by it takes the same bytes without growing its buffer.
inline Bytes encode(const QPCodable& message) {
  QPDataWriter writer;
  message.writeTo(writer);
  Bytes bytes(writer.bytes().begin(), writer.bytes().end());
  EXPECT_EQ(message.encodedSize(), bytes.size()) << "encodedSize of " << message.className();
  QPDataWriter sized(message.encodedSize());
  const uint8_t* buffer = sized.bytes().data();
  message.writeTo(sized);
  EXPECT_EQ(Bytes(sized.bytes().begin(), sized.bytes().end()), bytes) << "sized writer of " << message.className();
  EXPECT_EQ(sized.bytes().data(), buffer) << "the sized writer of " << message.className() << " grew";
  return bytes;
}

inline bool decode(QPCodable& message, const Bytes& bytes) {
  QPDataReader reader{std::span<const uint8_t>(bytes)};
  return message.readFrom(reader);
}

inline Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The eight little-endian bytes of a double.
inline Bytes doubleBytes(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

// A field of wire type 1 holding a double, under a one-byte key.
inline Bytes doubleField(uint8_t key, double value) { return concat({{key}, doubleBytes(value)}); }

// The base text that every message's text form starts with.
inline std::string baseText(const QPCodable& message) { return message.QPCodable::description()->str(); }

// The field numbers of bytes in the order they come.
inline std::vector<int> fieldNumbers(const Bytes& bytes) {
  QPDataReader reader{std::span<const uint8_t>(bytes)};
  std::vector<int> out;
  while (reader.hasMoreData()) {
    uint16_t field;
    uint8_t type;
    reader.readTag(field, type);
    if (!reader.skipValue(field, type)) break;
    out.push_back(field);
  }
  EXPECT_FALSE(reader.hasError());
  return out;
}

}  // namespace tav::testing
