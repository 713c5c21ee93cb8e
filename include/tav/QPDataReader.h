#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "tav/Object.h"

namespace tav {

class Data;

// Reads the Protocol Buffers wire encoding from a view over bytes that the reader keeps alive.
//
// Failures never read past the end: a failed read sets the error, which stays set, moves to the
// end of the input and answers 0, 0.0 or none. Failures are a varint of more than ten bytes, a
// value or a length that runs past the end, and (for skipping) wire types 6 and 7 and a group
// that never ends.
class TAV_EXPORT QPDataReader : public Object {
 public:
  enum WireType : uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

  explicit QPDataReader(Ref<Data> data);
  // A reader over bytes that the caller keeps alive for the reader's lifetime.
  explicit QPDataReader(std::span<const uint8_t> bytes) noexcept
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()), dataEnd_(end_) {}

  bool hasMoreData() const noexcept { return pos_ < end_; }
  // Reads the next key. A key whose field number is 0 or does not fit in 16 bits gives field 0,
  // which no message knows, so its value is skipped; a key that is not a valid varint sets the
  // error. Answers false when no key was read.
  bool readTag(uint16_t& field, uint8_t& wireType) noexcept {
    // Keys of fields 1 to 15 take one byte.
    if (pos_ < end_ && *pos_ < 0x80) {
      uint8_t key = *pos_++;
      wireType = key & 7;
      lastFieldNumber_ = key >> 3;
      field = static_cast<uint16_t>(lastFieldNumber_);
      return true;
    }
    return readTagSlow(field, wireType);
  }
  bool hasError() const noexcept { return error_; }
  // Passes over one value of the given wire type; for a start group, up to its end-group key.
  bool skipValue(uint16_t field, uint8_t wireType);

  Ref<String> readString();
  int32_t readInt32() noexcept {
    uint64_t v;
    return readVarint(v) ? static_cast<int32_t>(static_cast<uint32_t>(v)) : 0;
  }
  uint32_t readUint32() noexcept {
    uint64_t v;
    return readVarint(v) ? static_cast<uint32_t>(v) : 0;
  }
  uint64_t readUint64() noexcept {
    uint64_t v;
    return readVarint(v) ? v : 0;
  }
  double readDouble() noexcept {
    if (end_ - pos_ < 8) return failDouble();
    uint64_t bits;
    std::memcpy(&bits, pos_, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    pos_ += 8;
    return std::bit_cast<double>(bits);
  }
  Ref<Data> readData();
  // The bytes of a length-delimited value as a view into the input; empty on failure.
  std::span<const uint8_t> readBytes() noexcept;

  // Reading a length-delimited value in place, as a reader over its bytes alone would:
  // enterValue reads the length and ends the input at the value's end, keeping in outer what
  // leaveValue needs to move past the value and restore the input's end. leaveValue also forgets
  // an error met inside the value, as that reader's error would not be this one's; the caller
  // answers it. On a bad length enterValue fails the reader and answers false (leaveValue is
  // then not called).
  struct Outer {
    const uint8_t* valueEnd;
    const uint8_t* end;
    uint32_t lastFieldNumber;
  };
  bool enterValue(Outer& outer) noexcept {
    uint64_t length;
    if (!readVarint(length)) return false;
    if (length > static_cast<uint64_t>(end_ - pos_)) return fail();
    outer = {pos_ + length, end_, lastFieldNumber_};
    end_ = outer.valueEnd;
    return true;
  }
  void leaveValue(const Outer& outer) noexcept {
    pos_ = outer.valueEnd;
    end_ = outer.end;
    lastFieldNumber_ = outer.lastFieldNumber;
    error_ = false;
  }

  std::string_view className() const override { return "QPDataReader"; }

 private:
  bool readVarint(uint64_t& value) noexcept {
    if (pos_ < end_ && *pos_ < 0x80) {
      value = *pos_++;
      return true;
    }
    return readVarintSlow(value);
  }
  bool readVarintSlow(uint64_t& value) noexcept;
  bool readTagSlow(uint16_t& field, uint8_t& wireType) noexcept;
  // Passes over a value of a wire type other than the group ones; fails on any other.
  bool skipScalar(uint8_t wireType) noexcept;
  bool skipGroup(uint32_t groupField);
  bool fail() noexcept;
  double failDouble() noexcept;

  Ref<Data> keep_;
  const uint8_t* pos_;
  const uint8_t* end_;       // the end of the input, or of the value being read in place
  const uint8_t* dataEnd_;   // the end of the bytes: reads up to it never leave the buffer
  bool error_ = false;
  uint32_t lastFieldNumber_ = 0;  // full field number of the last key, for matching groups
};

}  // namespace tav
