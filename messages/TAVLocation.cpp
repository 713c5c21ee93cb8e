#include "tav/TAVLocation.h"

#include "messages/MessageCoding.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "tav/QPDataWriter.h"

namespace tav {
namespace {

// Field numbers; all below 16, so that every key takes one byte.
enum LocationField : uint16_t {
  kLatLng = 1, kType = 2, kTimestamp = 3, kAltitude = 4, kHorizontalAccuracy = 5,
  kVerticalAccuracy = 6, kSpeed = 7, kHeading = 8, kCourse = 9,
};
static_assert(kCourse < 16);

}  // namespace

TAVLocation::~TAVLocation() = default;

void TAVLocation::writeTo(QPDataWriter& writer) const {
  writer.writeMessage(latLng().get(), kLatLng);  // required: a field of length 0 when no pair is held
  // The measurements at once: two varint fields and six doubles at most.
  uint8_t* p = writer.room(coding::batchRoom<2 * coding::kMaxVarintField + 6 * coding::doubleField()>());
  if (hasType_) p = QPDataWriter::putUint64Field(p, kType, static_cast<uint32_t>(type_));
  if (hasTimestamp_) p = QPDataWriter::putDoubleField(p, kTimestamp, timestamp_);
  if (hasAltitude_) p = QPDataWriter::putInt32Field(p, kAltitude, altitude_);
  if (hasHorizontalAccuracy_) p = QPDataWriter::putDoubleField(p, kHorizontalAccuracy, horizontalAccuracy_);
  if (hasVerticalAccuracy_) p = QPDataWriter::putDoubleField(p, kVerticalAccuracy, verticalAccuracy_);
  if (hasSpeed_) p = QPDataWriter::putDoubleField(p, kSpeed, speed_);
  if (hasHeading_) p = QPDataWriter::putDoubleField(p, kHeading, heading_);
  if (hasCourse_) p = QPDataWriter::putDoubleField(p, kCourse, course_);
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
      case kLatLng:
        return coding::readNested<TAVLatLng>(reader, [&](Ref<TAVLatLng> pair) { setLatLng(std::move(pair)); });
      case kType:
        setType(static_cast<int32_t>(reader.readUint32()));
        return FieldResult::kRead;
      case kTimestamp:
        setTimestamp(reader.readDouble());
        return FieldResult::kRead;
      case kAltitude:
        setAltitude(reader.readInt32());
        return FieldResult::kRead;
      case kHorizontalAccuracy:
        setHorizontalAccuracy(reader.readDouble());
        return FieldResult::kRead;
      case kVerticalAccuracy:
        setVerticalAccuracy(reader.readDouble());
        return FieldResult::kRead;
      case kSpeed:
        setSpeed(reader.readDouble());
        return FieldResult::kRead;
      case kHeading:
        setHeading(reader.readDouble());
        return FieldResult::kRead;
      case kCourse:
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
