#include "messages/TAVLatLng.h"

#include "messages/MessageCoding.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "platform/QPDataWriter.h"

namespace tav {

TAVLatLng::~TAVLatLng() = default;

void TAVLatLng::writeTo(QPDataWriter& writer) const {
  uint8_t* p = writer.room(coding::batchRoom<2 * coding::doubleField()>());
  p = QPDataWriter::putDoubleField(p, 1, lat_);
  writer.commit(QPDataWriter::putDoubleField(p, 2, lng_));
}

size_t TAVLatLng::encodedSize() const { return 2 * coding::doubleField(); }

bool TAVLatLng::readFrom(QPDataReader& reader) {
  return coding::readFields(reader, [&](uint16_t field, uint8_t) {
    switch (field) {
      case 1:
        setLat(reader.readDouble());
        return coding::FieldResult::kRead;
      case 2:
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
