#include "messages/TAVMapRegion.h"

#include "messages/MessageCoding.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "tav/QPDataWriter.h"

namespace tav {
namespace {

// Field numbers; all below 16, so that every key takes one byte.
enum MapRegionField : uint16_t { kCenterLng = 1, kCenterLat = 2, kSpanLng = 3, kSpanLat = 4 };
static_assert(kSpanLat < 16);

}  // namespace

TAVMapRegion::~TAVMapRegion() = default;

void TAVMapRegion::writeTo(QPDataWriter& writer) const {
  uint8_t* p = writer.room(coding::batchRoom<4 * coding::doubleField()>());
  if (hasCenterLng_) p = QPDataWriter::putDoubleField(p, kCenterLng, centerLng_);
  if (hasCenterLat_) p = QPDataWriter::putDoubleField(p, kCenterLat, centerLat_);
  if (hasSpanLng_) p = QPDataWriter::putDoubleField(p, kSpanLng, spanLng_);
  if (hasSpanLat_) p = QPDataWriter::putDoubleField(p, kSpanLat, spanLat_);
  writer.commit(p);
}

size_t TAVMapRegion::encodedSize() const {
  size_t present = size_t{hasCenterLng_} + size_t{hasCenterLat_} + size_t{hasSpanLng_} + size_t{hasSpanLat_};
  return present * coding::doubleField();
}

bool TAVMapRegion::readFrom(QPDataReader& reader) {
  return coding::readFields(reader, [&](uint16_t field, uint8_t) {
    switch (field) {
      case kCenterLng:
        setCenterLng(reader.readDouble());
        return coding::FieldResult::kRead;
      case kCenterLat:
        setCenterLat(reader.readDouble());
        return coding::FieldResult::kRead;
      case kSpanLng:
        setSpanLng(reader.readDouble());
        return coding::FieldResult::kRead;
      case kSpanLat:
        setSpanLat(reader.readDouble());
        return coding::FieldResult::kRead;
      default:
        return coding::FieldResult::kUnknown;
    }
  });
}

Ref<Dictionary> TAVMapRegion::dictionaryRepresentation() const {
  auto dict = Dictionary::make();
  if (hasCenterLng()) dict->setObject(Number::withDouble(centerLng()), "centerLng");
  if (hasCenterLat()) dict->setObject(Number::withDouble(centerLat()), "centerLat");
  if (hasSpanLng()) dict->setObject(Number::withDouble(spanLng()), "spanLng");
  if (hasSpanLat()) dict->setObject(Number::withDouble(spanLat()), "spanLat");
  return dict;
}

Ref<String> TAVMapRegion::description() const {
  std::string text = QPCodable::description()->str();
  appendFormat(text, "\ncenterLng: %lf", centerLng());
  appendFormat(text, "\ncenterLat: %lf", centerLat());
  appendFormat(text, "\nspanLng: %lf", spanLng());
  appendFormat(text, "\nspanLat: %lf", spanLat());
  return std::make_shared<MutableString>(std::move(text));
}

}  // namespace tav
