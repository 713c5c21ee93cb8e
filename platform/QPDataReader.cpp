#include "tav/QPDataReader.h"

#include <bit>
#include <cstring>
#include <vector>

#include "tav/Data.h"
#include "tav/String.h"

namespace tav {

QPDataReader::QPDataReader(Ref<Data> data) : keep_(std::move(data)) {
  pos_ = keep_ ? keep_->bytes() : nullptr;
  end_ = keep_ ? keep_->bytes() + keep_->length() : nullptr;
  dataEnd_ = end_;
}

bool QPDataReader::fail() noexcept {
  error_ = true;
  pos_ = end_;
  return false;
}

double QPDataReader::failDouble() noexcept {
  fail();
  return 0.0;
}

bool QPDataReader::readVarintSlow(uint64_t& value) noexcept {
  // The ten bytes that a varint may take, read eight at once. Bytes past the end of the input
  // (of a value read in place) may be looked at where the buffer holds them; near the buffer's
  // end a zeroed copy stands in. Either way a varint that runs past the input's end fails.
  const uint8_t* p = pos_;
  uint8_t tail[10] = {};
  if (dataEnd_ - p < 10) {
    if (end_ > p) std::memcpy(tail, p, static_cast<size_t>(end_ - p));
    p = tail;
  }
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  uint64_t ends = ~x & 0x8080808080808080ull;  // the high bit of each byte without continuation
  size_t n = 8;
  if (ends != 0) {
    // Keep the bytes up to the first that ends the varint.
    x &= ends ^ (ends - 1);
    n = static_cast<size_t>(std::countr_zero(ends)) / 8 + 1;
  }
  // Drop the continuation bits and pack the 7-bit groups: bytes into 14-bit pieces, those into
  // 28-bit ones, those into 56 bits.
  x &= 0x7F7F7F7F7F7F7F7Full;
  x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
  x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
  uint64_t result = (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
  if (ends == 0) {
    // Bytes nine and ten; of the tenth only the lowest bit fits in 64 bits.
    uint64_t b = p[8];
    result |= (b & 0x7F) << 56;
    n = 9;
    if (b >= 0x80) {
      b = p[9];
      if (b >= 0x80) {
        value = 0;
        return fail();  // more than ten bytes
      }
      result |= b << 63;
      n = 10;
    }
  }
  if (n > static_cast<size_t>(end_ - pos_)) {
    value = 0;
    return fail();  // the varint runs past the end
  }
  pos_ += n;
  value = result;
  return true;
}

bool QPDataReader::readTagSlow(uint16_t& field, uint8_t& wireType) noexcept {
  field = 0;
  wireType = 0;
  uint64_t key;
  if (!readVarint(key)) return false;
  if (key > UINT32_MAX) return fail();  // no valid key needs more than 32 bits
  wireType = static_cast<uint8_t>(key & 7);
  lastFieldNumber_ = static_cast<uint32_t>(key >> 3);
  field = lastFieldNumber_ <= UINT16_MAX ? static_cast<uint16_t>(lastFieldNumber_) : 0;
  return true;
}

bool QPDataReader::skipScalar(uint8_t wireType) noexcept {
  uint64_t scratch;
  switch (wireType) {
    case Varint:
      return readVarint(scratch);
    case Fixed64:
      if (end_ - pos_ < 8) return fail();
      pos_ += 8;
      return true;
    case LengthDelimited:
      if (!readVarint(scratch)) return false;
      if (scratch > static_cast<uint64_t>(end_ - pos_)) return fail();
      pos_ += scratch;
      return true;
    case Fixed32:
      if (end_ - pos_ < 4) return fail();
      pos_ += 4;
      return true;
    default:  // an end-group key outside a group being skipped, wire types 6 and 7
      return fail();
  }
}

bool QPDataReader::skipValue(uint16_t field, uint8_t wireType) {
  if (error_) return false;
  if (wireType != StartGroup) return skipScalar(wireType);
  return skipGroup((lastFieldNumber_ > UINT16_MAX && field == 0) ? lastFieldNumber_ : field);
}

bool QPDataReader::skipGroup(uint32_t groupField) {
  // Groups nest; an iterative walk with the field numbers of the open groups, the innermost
  // last. The first few live here; deeper nesting goes on in the vector.
  constexpr size_t kNear = 16;
  uint32_t near[kNear];
  std::vector<uint32_t> far;
  size_t depth = 0;
  auto push = [&](uint32_t f) {
    if (depth < kNear) {
      near[depth] = f;
    } else {
      far.push_back(f);
    }
    ++depth;
  };
  push(groupField);
  for (;;) {
    uint64_t key;
    if (!readVarint(key)) return false;  // a group that never ends
    if (key > UINT32_MAX) return fail();
    auto wireType = static_cast<uint8_t>(key & 7);
    auto field = static_cast<uint32_t>(key >> 3);
    if (wireType == StartGroup) {
      push(field);
    } else if (wireType == EndGroup) {
      // Only for the group that is open.
      uint32_t open = depth <= kNear ? near[depth - 1] : far.back();
      if (open != field) return fail();
      if (depth > kNear) far.pop_back();
      if (--depth == 0) return true;
    } else if (!skipScalar(wireType)) {
      return false;
    }
  }
}

Ref<String> QPDataReader::readString() {
  auto bytes = readBytes();
  if (error_) return nullptr;
  return std::make_shared<String>(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::span<const uint8_t> QPDataReader::readBytes() noexcept {
  uint64_t length;
  if (!readVarint(length)) return {};
  if (length > static_cast<uint64_t>(end_ - pos_)) {
    fail();
    return {};
  }
  std::span<const uint8_t> out(pos_, static_cast<size_t>(length));
  pos_ += length;
  return out;
}

Ref<Data> QPDataReader::readData() {
  auto bytes = readBytes();
  if (error_) return nullptr;
  return Data::make(bytes.data(), bytes.size());
}

}  // namespace tav
