#include "messages/TAVLocation.h"

#include "messages/MessageCoding.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "platform/QPDataWriter.h"

namespace tav {

TAVLocation::~TAVLocation() = default;

void TAVLocation::writeTo(QPDataWriter& writer) const {
  writer.writeMessage(latLng().get(), 1);  // required: a field of length 0 when no pair is held
  // The measurements at once: two varint fields and six doubles at most.
  uint8_t* p = writer.room(coding::batchRoom<2 * coding::kMaxVarintField + 6 * coding::doubleField()>());
  if (hasType_) p = QPDataWriter::putUint64Field(p, 2, static_cast<uint32_t>(type_));
  if (hasTimestamp_) p = QPDataWriter::putDoubleField(p, 3, timestamp_);
  if (hasAltitude_) p = QPDataWriter::putInt32Field(p, 4, altitude_);
  if (hasHorizontalAccuracy_) p = QPDataWriter::putDoubleField(p, 5, horizontalAccuracy_);
  if (hasVerticalAccuracy_) p = QPDataWriter::putDoubleField(p, 6, verticalAccuracy_);
  if (hasSpeed_) p = QPDataWriter::putDoubleField(p, 7, speed_);
  if (hasHeading_) p = QPDataWriter::putDoubleField(p, 8, heading_);
  if (hasCourse_) p = QPDataWriter::putDoubleField(p, 9, course_);
  writer.commit(p);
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
