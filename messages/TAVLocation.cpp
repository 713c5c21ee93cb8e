#include "messages/TAVLocation.h"

#include "messages/MessageCoding.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "platform/QPDataWriter.h"

namespace tav {

TAVLocation::~TAVLocation() = default;

void TAVLocation::writeTo(QPDataWriter& writer) const {
  writer.writeMessage(latLng().get(), 1);  // required: a field of length 0 when no pair is held
  if (hasType()) writer.writeUint32(static_cast<uint32_t>(type()), 2);
  if (hasTimestamp()) writer.writeDouble(timestamp(), 3);
  if (hasAltitude()) writer.writeInt32(altitude(), 4);
  if (hasHorizontalAccuracy()) writer.writeDouble(horizontalAccuracy(), 5);
  if (hasVerticalAccuracy()) writer.writeDouble(verticalAccuracy(), 6);
  if (hasSpeed()) writer.writeDouble(speed(), 7);
  if (hasHeading()) writer.writeDouble(heading(), 8);
  if (hasCourse()) writer.writeDouble(course(), 9);
}

size_t TAVLocation::encodedSize() const {
  size_t size = coding::lengthDelimitedField(latLng_ ? latLng_->encodedSize() : 0);
  if (hasType_) size += coding::uint32Field(static_cast<uint32_t>(type_));
  if (hasAltitude_) size += coding::int32Field(altitude_);
  size_t doubles = size_t{hasTimestamp_} + size_t{hasHorizontalAccuracy_} + size_t{hasVerticalAccuracy_} +
                   size_t{hasSpeed_} + size_t{hasHeading_} + size_t{hasCourse_};
  return size + doubles * coding::doubleField();
}

bool TAVLocation::readFrom(QPDataReader& reader) {
  using coding::FieldResult;
  return coding::readFields(reader, [&](uint16_t field, uint8_t) {
    switch (field) {
      case 1:
        return coding::readNested<TAVLatLng>(reader, [&](Ref<TAVLatLng> pair) { setLatLng(std::move(pair)); });
      case 2:
        setType(static_cast<int32_t>(reader.readUint32()));
        return FieldResult::kRead;
      case 3:
        setTimestamp(reader.readDouble());
        return FieldResult::kRead;
      case 4:
        setAltitude(reader.readInt32());
        return FieldResult::kRead;
      case 5:
        setHorizontalAccuracy(reader.readDouble());
        return FieldResult::kRead;
      case 6:
        setVerticalAccuracy(reader.readDouble());
        return FieldResult::kRead;
      case 7:
        setSpeed(reader.readDouble());
        return FieldResult::kRead;
      case 8:
        setHeading(reader.readDouble());
        return FieldResult::kRead;
      case 9:
        setCourse(reader.readDouble());
        return FieldResult::kRead;
      default:
        return FieldResult::kUnknown;
    }
  });
}

Ref<Dictionary> TAVLocation::dictionaryRepresentation() const {
  auto dict = Dictionary::make();
  if (latLng()) dict->setObject(latLng()->dictionaryRepresentation(), "latLng");
  if (hasType()) dict->setObject(Number::withInt32(type()), "type");
  if (hasTimestamp()) dict->setObject(Number::withDouble(timestamp()), "timestamp");
  if (hasAltitude()) dict->setObject(Number::withInt32(altitude()), "altitude");
  if (hasHorizontalAccuracy()) dict->setObject(Number::withDouble(horizontalAccuracy()), "horizontalAccuracy");
  if (hasVerticalAccuracy()) dict->setObject(Number::withDouble(verticalAccuracy()), "verticalAccuracy");
  if (hasSpeed()) dict->setObject(Number::withDouble(speed()), "speed");
  if (hasHeading()) dict->setObject(Number::withDouble(heading()), "heading");
  if (hasCourse()) dict->setObject(Number::withDouble(course()), "course");
  return dict;
}

Ref<String> TAVLocation::description() const {
  std::string text = QPCodable::description()->str();
  coding::appendNested(text, "latLng", latLng().get());
  appendFormat(text, "\ntype: %d", type());
  appendFormat(text, "\ntimestamp: %lf", timestamp());
  appendFormat(text, "\naltitude: %d", altitude());
  appendFormat(text, "\nhorizontalAccuracy: %lf", horizontalAccuracy());
  appendFormat(text, "\nverticalAccuracy: %lf", verticalAccuracy());
  appendFormat(text, "\nspeed: %lf", speed());
  appendFormat(text, "\nheading: %lf", heading());
  appendFormat(text, "\ncourse: %lf", course());
  return std::make_shared<MutableString>(std::move(text));
}

}  // namespace tav
