#include "platform/QPDataReader.h"

#include <vector>

#include "platform/Data.h"
#include "platform/String.h"

namespace tav {

QPDataReader::QPDataReader(Ref<Data> data) : keep_(std::move(data)) {
  pos_ = keep_ ? keep_->bytes() : nullptr;
  end_ = keep_ ? keep_->bytes() + keep_->length() : nullptr;
}

bool QPDataReader::fail() {
  error_ = true;
  pos_ = end_;
  return false;
}

double QPDataReader::failDouble() {
  fail();
  return 0.0;
}

bool QPDataReader::readVarintSlow(uint64_t& value) {
  const uint8_t* p = pos_;
  if (end_ - p >= 10) {
    // Every byte that a valid varint may take is there: no bound check per byte.
    uint64_t result = 0;
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
      uint64_t b = p[i];
      result |= (b & 0x7F) << (7 * i);
      if (b < 0x80) {
        pos_ = p + i + 1;
        value = result;
        return true;
      }
    }
    value = 0;
    return fail();  // more than ten bytes
  }
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= end_) return fail();
    uint8_t b = *pos_++;
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  value = 0;
  return fail();  // more than ten bytes
}

bool QPDataReader::readTagSlow(uint16_t& field, uint8_t& wireType) {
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

bool QPDataReader::skipScalar(uint8_t wireType) {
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

std::span<const uint8_t> QPDataReader::readBytes() {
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
