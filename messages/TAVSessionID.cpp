#include "messages/TAVSessionID.h"

#include <cinttypes>

#include "messages/MessageCoding.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "tav/QPDataWriter.h"

namespace tav {
namespace {

// Field numbers; all below 16, so that every key takes one byte.
enum SessionIDField : uint16_t { kLow = 1, kHigh = 2 };
static_assert(kHigh < 16);

}  // namespace

TAVSessionID::~TAVSessionID() = default;

void TAVSessionID::writeTo(QPDataWriter& writer) const {
  uint8_t* p = writer.room(coding::batchRoom<2 * coding::kMaxVarintField>());
  p = QPDataWriter::putUint64Field(p, kLow, low_);
  writer.commit(QPDataWriter::putUint64Field(p, kHigh, high_));
}

size_t TAVSessionID::encodedSize() const { return coding::uint64Field(low()) + coding::uint64Field(high()); }

bool TAVSessionID::readFrom(QPDataReader& reader) {
  return coding::readFields(reader, [&](uint16_t field, uint8_t) {
    switch (field) {
      case kLow:
        setLow(reader.readUint64());
        return coding::FieldResult::kRead;
      case kHigh:
        setHigh(reader.readUint64());
        return coding::FieldResult::kRead;
      default:
        return coding::FieldResult::kUnknown;
    }
  });
}

Ref<Dictionary> TAVSessionID::dictionaryRepresentation() const {
  auto dict = Dictionary::make();
  dict->setObject(Number::withUint64(low()), "low");
  dict->setObject(Number::withUint64(high()), "high");
  return dict;
}

Ref<String> TAVSessionID::description() const {
  std::string text = QPCodable::description()->str();
  appendFormat(text, "\nlow: %" PRIu64, low());
  appendFormat(text, "\nhigh: %" PRIu64, high());
  return std::make_shared<MutableString>(std::move(text));
}

}  // namespace tav
