#include "platform/QPDataReader.h"

#include <cstring>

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

bool QPDataReader::readVarintSlow(uint64_t& value) {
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

bool QPDataReader::skipValue(uint16_t field, uint8_t wireType) {
  if (error_) return false;
  // Groups nest; an iterative walk with the field numbers of the open groups.
  uint32_t groupField = (lastFieldNumber_ > UINT16_MAX && field == 0) ? lastFieldNumber_ : field;
  std::vector<uint32_t> open;
  for (;;) {
    uint64_t scratch;
    switch (wireType) {
      case Varint:
        if (!readVarint(scratch)) return false;
        break;
      case Fixed64:
        if (end_ - pos_ < 8) return fail();
        pos_ += 8;
        break;
      case LengthDelimited:
        if (!readVarint(scratch)) return false;
        if (scratch > static_cast<uint64_t>(end_ - pos_)) return fail();
        pos_ += scratch;
        break;
      case Fixed32:
        if (end_ - pos_ < 4) return fail();
        pos_ += 4;
        break;
      case StartGroup:
        open.push_back(groupField);
        break;
      case EndGroup:
        // Only inside a group being skipped, and only for the group that is open.
        if (open.empty() || open.back() != groupField) return fail();
        open.pop_back();
        break;
      default:  // wire types 6 and 7
        return fail();
    }
    if (open.empty()) return true;
    uint64_t key;
    if (!readVarint(key)) return false;  // a group that never ends
    if (key > UINT32_MAX) return fail();
    wireType = static_cast<uint8_t>(key & 7);
    groupField = static_cast<uint32_t>(key >> 3);
  }
}

Ref<String> QPDataReader::readString() {
  auto bytes = readBytes();
  if (error_) return nullptr;
  return std::make_shared<String>(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

double QPDataReader::readDouble() {
  if (end_ - pos_ < 8) {
    fail();
    return 0.0;
  }
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(pos_[i]) << (8 * i);
  pos_ += 8;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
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
