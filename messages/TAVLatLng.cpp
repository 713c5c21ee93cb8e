#include "tav/TAVLatLng.h"

#include "messages/MessageCoding.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "tav/QPDataWriter.h"

namespace tav {
namespace {

// Field numbers; all below 16, so that every key takes one byte.
enum LatLngField : uint16_t { kLat = 1, kLng = 2 };
static_assert(kLng < 16);

}  // namespace

TAVLatLng::~TAVLatLng() = default;

void TAVLatLng::writeTo(QPDataWriter& writer) const {
  uint8_t* p = writer.room(coding::batchRoom<2 * coding::doubleField()>());
  p = QPDataWriter::putDoubleField(p, kLat, lat_);
  writer.commit(QPDataWriter::putDoubleField(p, kLng, lng_));
}

size_t TAVLatLng::encodedSize() const { return 2 * coding::doubleField(); }

bool TAVLatLng::readFrom(QPDataReader& reader) {
  return coding::readFields(reader, [&](uint16_t field, uint8_t) {
    switch (field) {
      case kLat:
        setLat(reader.readDouble());
        return coding::FieldResult::kRead;
      case kLng:
        setLng(reader.readDouble());
        return coding::FieldResult::kRead;
      default:
        return coding::FieldResult::kUnknown;
    }
  });
}

Ref<Dictionary> TAVLatLng::dictionaryRepresentation() const {
  auto dict = Dictionary::make();
  dict->setObject(Number::withDouble(lat()), "lat");
  dict->setObject(Number::withDouble(lng()), "lng");
  return dict;
}

Ref<String> TAVLatLng::description() const {
  std::string text = QPCodable::description()->str();
  appendFormat(text, "\nlat: %lf", lat());
  appendFormat(text, "\nlng: %lf", lng());
  return std::make_shared<MutableString>(std::move(text));
}

}  // namespace tav
