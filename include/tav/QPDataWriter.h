#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "tav/Object.h"
#include "tav/QPCodable.h"

namespace tav {

class Data;

// Appends fields in the Protocol Buffers wire encoding to a growing buffer.
// Field numbers ("tags") are those of the message; keys are number * 8 + wire type.
// The write operations are inline: a message's encoding is a run of small appends into one buffer.
//
// Besides the one-field writes, a message may write several fields at once: room(n) answers
// where the next n bytes go, the static put* functions write fields through that pointer, and
// commit(end) takes the bytes up to end as written.
class TAV_EXPORT QPDataWriter : public Object {
 public:
  // The longest pieces of a field. A key is a varint of the field number (up to 32 bits) shifted
  // by the three bits of the wire type: 35 bits, 7 per byte, 5 bytes. A varint value of 64 bits
  // takes 10 bytes, and so does a length.
  static constexpr size_t kMaxKeySize = 5;
  static constexpr size_t kMaxVarintSize = 10;
  // A varint field, or the key and length in front of a length-delimited value.
  static constexpr size_t kMaxVarintFieldSize = kMaxKeySize + kMaxVarintSize;  // 15
  // A fixed64 field: the key and eight bytes.
  static constexpr size_t kMaxDoubleFieldSize = kMaxKeySize + 8;  // 13
  // The key of a nested message and the one length byte reserved before the child writes.
  static constexpr size_t kMaxMessageHeaderSize = kMaxKeySize + 1;  // 6
  // Extra bytes after the capacity a writer is made with. A write asks for room for its longest
  // form and may then write fewer bytes; as long as no request asks for more than kSlack bytes
  // beyond what it then writes, a buffer sized to the exact encoding takes every write without
  // growing. The messages' batched writes ask for at most about a hundred bytes more than they
  // write (eleven varint fields of at most eleven bytes each, when each may take two).
  static constexpr size_t kSlack = 128;

  // Wire types the writer writes.
  static constexpr uint32_t kWireVarint = 0;
  static constexpr uint32_t kWireFixed64 = 1;
  static constexpr uint32_t kWireLengthDelimited = 2;

  QPDataWriter() = default;
  // A writer whose buffer starts with room for capacity bytes (a message's encodedSize() makes
  // its whole encoding one allocation).
  explicit QPDataWriter(size_t capacity) : buf_(capacity + kSlack), cur_(buf_.data()), limit_(cur_ + buf_.size()) {}

  // The number of bytes of the varint encoding of value: 1 to 10.
  static constexpr size_t varintSize(uint64_t value) noexcept {
    // 7 bits per byte: (bits + 6) / 7 computed as (highest bit * 9 + 73) / 64.
    return static_cast<size_t>((static_cast<uint32_t>(std::bit_width(value | 1) - 1) * 9 + 73) / 64);
  }
  // The number of bytes of the key of field tag (any wire type).
  static constexpr size_t keySize(uint32_t tag) noexcept { return varintSize(static_cast<uint64_t>(tag) << 3); }

  // Length-delimited text. Handed no string, it writes the field with length 0, so a required
  // text that is absent still goes out (and reads back as the empty text).
  void writeString(const String* value, uint32_t tag);
  void writeString(std::string_view value, uint32_t tag) {
    writeLengthDelimited(reinterpret_cast<const uint8_t*>(value.data()), value.size(), tag);
  }
  // Varint of the value sign-extended to 64 bits: a negative value takes ten bytes.
  void writeInt32(int32_t value, uint32_t tag) { commit(putInt32Field(room(kMaxVarintFieldSize), tag, value)); }
  void writeUint32(uint32_t value, uint32_t tag) { writeUint64(value, tag); }
  void writeUint64(uint64_t value, uint32_t tag) { commit(putUint64Field(room(kMaxVarintFieldSize), tag, value)); }
  // Eight bytes, IEEE 754 binary64, least significant first.
  void writeDouble(double value, uint32_t tag) { commit(putDoubleField(room(kMaxDoubleFieldSize), tag, value)); }
  // Length-delimited bytes; no data writes the field with length 0.
  void writeData(const Data* value, uint32_t tag);
  void writeData(std::span<const uint8_t> value, uint32_t tag) { writeLengthDelimited(value.data(), value.size(), tag); }
  // Writes child's own encoding as a length-delimited field, exactly as writing it into a fresh
  // writer and handing that writer's bytes to writeData would, without a second buffer.
  // With no child, writes a field of length 0.
  void writeMessage(const QPCodable* child, uint32_t tag) {
    // Reserve one length byte, let the child write after it, then widen the slot if the length
    // needs more than one byte. Most nested messages are shorter than 128 bytes.
    uint8_t* p = putKey(room(kMaxMessageHeaderSize), tag, kWireLengthDelimited);
    size_t slot = static_cast<size_t>(p - buf_.data());
    commit(p + 1);
    if (child != nullptr) child->writeTo(*this);
    size_t length = size() - slot - 1;
    if (length < 0x80) {
      buf_.data()[slot] = static_cast<uint8_t>(length);
    } else {
      widenLength(slot, length);
    }
  }

  // Room for n more bytes; answers where they go. The pointer stays valid until the next write.
  uint8_t* room(size_t n) {
    if (static_cast<size_t>(limit_ - cur_) < n) grow(n);
    return cur_;
  }
  // Takes the bytes from the last room() up to end as written.
  void commit(uint8_t* end) noexcept { cur_ = end; }

  // Field writers for room(): each writes at p and answers the end of what it wrote. They may
  // store bytes past the end they answer, never past the longest form of the field.
  [[gnu::always_inline]] static uint8_t* putVarint(uint8_t* p, uint64_t value) noexcept {
    if (value < 0x80) {
      *p = static_cast<uint8_t>(value);
      return p + 1;
    }
    if (value < 0x4000) {
      p[0] = static_cast<uint8_t>(value | 0x80);
      p[1] = static_cast<uint8_t>(value >> 7);
      return p + 2;
    }
    return putLongVarint(p, value);
  }
  // Values of three bytes or more (value >= 2^14), written eight 7-bit groups at a time.
  static uint8_t* putLongVarint(uint8_t* p, uint64_t value) noexcept {
    size_t n = varintSize(value);
    // Spread the low 56 bits into eight bytes of seven bits each: 28-bit halves to 32-bit lanes,
    // 14-bit quarters to 16-bit lanes, then 7-bit groups to bytes.
    uint64_t x = value & ((uint64_t{1} << 56) - 1);
    x = (x & 0x000000000FFFFFFFull) | ((x & 0x00FFFFFFF0000000ull) << 4);
    x = (x & 0x00003FFF00003FFFull) | ((x & 0x0FFFC0000FFFC000ull) << 2);
    x = (x & 0x007F007F007F007Full) | ((x & 0x3F803F803F803F80ull) << 1);
    // Every byte but the last one written carries the continuation bit.
    uint64_t more = n >= 9 ? 0x8080808080808080ull : 0x0080808080808080ull >> (8 * (8 - n));
    putFixed64(p, x | more);
    if (n > 8) {
      p[8] = static_cast<uint8_t>(value >> 56) | (n > 9 ? 0x80 : 0);
      if (n > 9) p[9] = static_cast<uint8_t>(value >> 63);
    }
    return p + n;
  }
  // With a constant tag below 16 this is a single byte store.
  [[gnu::always_inline]] static uint8_t* putKey(uint8_t* p, uint32_t tag, uint32_t wireType) noexcept {
    return putVarint(p, (static_cast<uint64_t>(tag) << 3) | wireType);
  }
  [[gnu::always_inline]] static uint8_t* putUint64Field(uint8_t* p, uint32_t tag, uint64_t value) noexcept {
    return putVarint(putKey(p, tag, kWireVarint), value);
  }
  [[gnu::always_inline]] static uint8_t* putInt32Field(uint8_t* p, uint32_t tag, int32_t value) noexcept {
    return putUint64Field(p, tag, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  [[gnu::always_inline]] static uint8_t* putFixed64(uint8_t* p, uint64_t bits) noexcept {
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    std::memcpy(p, &bits, sizeof bits);
    return p + sizeof bits;
  }
  [[gnu::always_inline]] static uint8_t* putDoubleField(uint8_t* p, uint32_t tag, double value) noexcept {
    return putFixed64(putKey(p, tag, kWireFixed64), std::bit_cast<uint64_t>(value));
  }

  // Every byte written so far, as a new data object (a copy).
  Ref<Data> data() const;
  // Every byte written so far, moved into a data object without a copy; the writer is left empty.
  Ref<Data> takeData();
  std::span<const uint8_t> bytes() const noexcept { return {buf_.data(), size()}; }
  size_t size() const noexcept { return static_cast<size_t>(cur_ - buf_.data()); }
  void reserve(size_t capacity) {
    if (capacity + kSlack > buf_.size()) resize(capacity + kSlack);
  }

  std::string_view className() const override { return "QPDataWriter"; }

 private:
  void grow(size_t n);
  void resize(size_t bytes);
  // Moves the length-delimited value that follows the one reserved length byte at offset slot
  // to make room for a length that takes more than one byte, then writes the length.
  void widenLength(size_t slot, size_t length);
  void writeLengthDelimited(const uint8_t* bytes, size_t length, uint32_t tag) {
    uint8_t* p = room(kMaxVarintFieldSize + length);
    p = putVarint(putKey(p, tag, kWireLengthDelimited), length);
    if (length != 0) std::memcpy(p, bytes, length);
    commit(p + length);
  }

  // buf_ is sized to the capacity; the bytes from its start up to cur_ are the encoding, limit_
  // is its end.
  std::vector<uint8_t> buf_;
  uint8_t* cur_ = nullptr;
  uint8_t* limit_ = nullptr;
};

}  // namespace tav
