#include "messages/TAVMapQuery.h"

#include "messages/MessageCoding.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
#include "platform/Description.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "tav/QPDataWriter.h"
#include "tav/TAVLocation.h"

namespace tav {
namespace {

// Field numbers; all below 16, so that every key takes one byte.
enum MapQueryField : uint16_t {
  kQuery = 1, kRequestType = 2, kMapCenterX = 3, kMapCenterY = 4, kMapSpanX = 5, kMapSpanY = 6,
  kZoomlevel = 7, kClientImgFmt = 8, kTilesizeX = 9, kTilesizeY = 10, kClientImgMaxWidth = 11,
  kClientImgMaxHeight = 12, kMapRegion = 13, kUserLocation = 14, kSessionID = 15,
};
static_assert(kSessionID < 16);

}  // namespace

TAVMapQuery::~TAVMapQuery() {
  // The object fields are given up in field order.
  query_.reset();
  mapRegion_.reset();
  userLocation_.reset();
  sessionID_.reset();
}

void TAVMapQuery::setMapRegion(Ref<TAVMapRegion> region) { mapRegion_ = std::move(region); }
void TAVMapQuery::setUserLocation(Ref<TAVLocation> location) { userLocation_ = std::move(location); }
void TAVMapQuery::setSessionID(Ref<TAVSessionID> sessionID) { sessionID_ = std::move(sessionID); }

void TAVMapQuery::writeTo(QPDataWriter& writer) const {
  writer.writeString(query().get(), kQuery);  // required: no text goes out as an empty text
  // The integers at once: eleven varint fields at most.
  uint8_t* p = writer.room(coding::batchRoom<11 * coding::kMaxVarintField>());
  p = QPDataWriter::putUint64Field(p, kRequestType, static_cast<uint32_t>(requestType_));
  if (hasMapCenterX_) p = QPDataWriter::putInt32Field(p, kMapCenterX, mapCenterX_);
  if (hasMapCenterY_) p = QPDataWriter::putInt32Field(p, kMapCenterY, mapCenterY_);
  if (hasMapSpanX_) p = QPDataWriter::putInt32Field(p, kMapSpanX, mapSpanX_);
  if (hasMapSpanY_) p = QPDataWriter::putInt32Field(p, kMapSpanY, mapSpanY_);
  if (hasZoomlevel_) p = QPDataWriter::putInt32Field(p, kZoomlevel, zoomlevel_);
  if (hasClientImgFmt_) p = QPDataWriter::putUint64Field(p, kClientImgFmt, static_cast<uint32_t>(clientImgFmt_));
  if (hasTilesizeX_) p = QPDataWriter::putInt32Field(p, kTilesizeX, tilesizeX_);
  if (hasTilesizeY_) p = QPDataWriter::putInt32Field(p, kTilesizeY, tilesizeY_);
  if (hasClientImgMaxWidth_) p = QPDataWriter::putInt32Field(p, kClientImgMaxWidth, clientImgMaxWidth_);
  if (hasClientImgMaxHeight_) p = QPDataWriter::putInt32Field(p, kClientImgMaxHeight, clientImgMaxHeight_);
  writer.commit(p);
  if (hasMapRegion()) writer.writeMessage(mapRegion().get(), kMapRegion);
  if (hasUserLocation()) writer.writeMessage(userLocation().get(), kUserLocation);
  if (hasSessionID()) writer.writeMessage(sessionID().get(), kSessionID);
}

size_t TAVMapQuery::encodedSize() const {
  size_t size = coding::lengthDelimitedField(query_ ? query_->length() : 0) +
                coding::uint32Field(static_cast<uint32_t>(requestType_));
  if (hasMapCenterX_) size += coding::int32Field(mapCenterX_);
  if (hasMapCenterY_) size += coding::int32Field(mapCenterY_);
  if (hasMapSpanX_) size += coding::int32Field(mapSpanX_);
  if (hasMapSpanY_) size += coding::int32Field(mapSpanY_);
  if (hasZoomlevel_) size += coding::int32Field(zoomlevel_);
  if (hasClientImgFmt_) size += coding::uint32Field(static_cast<uint32_t>(clientImgFmt_));
  if (hasTilesizeX_) size += coding::int32Field(tilesizeX_);
  if (hasTilesizeY_) size += coding::int32Field(tilesizeY_);
  if (hasClientImgMaxWidth_) size += coding::int32Field(clientImgMaxWidth_);
  if (hasClientImgMaxHeight_) size += coding::int32Field(clientImgMaxHeight_);
  if (mapRegion_) size += coding::lengthDelimitedField(mapRegion_->encodedSize());
  if (userLocation_) size += coding::lengthDelimitedField(userLocation_->encodedSize());
  if (sessionID_) size += coding::lengthDelimitedField(sessionID_->encodedSize());
  return size;
}

bool TAVMapQuery::readFrom(QPDataReader& reader) {
  using coding::FieldResult;
  return coding::readFields(reader, [&](uint16_t field, uint8_t) {
    switch (field) {
      case kQuery:
        setQuery(reader.readString());
        return FieldResult::kRead;
      case kRequestType:
        setRequestType(static_cast<int32_t>(reader.readUint32()));
        return FieldResult::kRead;
      case kMapCenterX:
        setMapCenterX(reader.readInt32());
        return FieldResult::kRead;
      case kMapCenterY:
        setMapCenterY(reader.readInt32());
        return FieldResult::kRead;
      case kMapSpanX:
        setMapSpanX(reader.readInt32());
        return FieldResult::kRead;
      case kMapSpanY:
        setMapSpanY(reader.readInt32());
        return FieldResult::kRead;
      case kZoomlevel:
        setZoomlevel(reader.readInt32());
        return FieldResult::kRead;
      case kClientImgFmt:
        setClientImgFmt(static_cast<int32_t>(reader.readUint32()));
        return FieldResult::kRead;
      case kTilesizeX:
        setTilesizeX(reader.readInt32());
        return FieldResult::kRead;
      case kTilesizeY:
        setTilesizeY(reader.readInt32());
        return FieldResult::kRead;
      case kClientImgMaxWidth:
        setClientImgMaxWidth(reader.readInt32());
        return FieldResult::kRead;
      case kClientImgMaxHeight:
        setClientImgMaxHeight(reader.readInt32());
        return FieldResult::kRead;
      case kMapRegion:
        return coding::readNested<TAVMapRegion>(reader, [&](Ref<TAVMapRegion> m) { setMapRegion(std::move(m)); });
      case kUserLocation:
        return coding::readNested<TAVLocation>(reader, [&](Ref<TAVLocation> m) { setUserLocation(std::move(m)); });
      case kSessionID:
        return coding::readNested<TAVSessionID>(reader, [&](Ref<TAVSessionID> m) { setSessionID(std::move(m)); });
      default:
        return FieldResult::kUnknown;
    }
  });
}

Ref<Dictionary> TAVMapQuery::dictionaryRepresentation() const {
  auto dict = Dictionary::make();
  if (query()) dict->setObject(query(), "query");
  dict->setObject(Number::withInt32(requestType()), "requestType");
  if (hasMapCenterX()) dict->setObject(Number::withInt32(mapCenterX()), "mapCenterX");
  if (hasMapCenterY()) dict->setObject(Number::withInt32(mapCenterY()), "mapCenterY");
  if (hasMapSpanX()) dict->setObject(Number::withInt32(mapSpanX()), "mapSpanX");
  if (hasMapSpanY()) dict->setObject(Number::withInt32(mapSpanY()), "mapSpanY");
  if (hasZoomlevel()) dict->setObject(Number::withInt32(zoomlevel()), "zoomlevel");
  if (hasClientImgFmt()) dict->setObject(Number::withInt32(clientImgFmt()), "clientImgFmt");
  if (hasTilesizeX()) dict->setObject(Number::withInt32(tilesizeX()), "tilesizeX");
  if (hasTilesizeY()) dict->setObject(Number::withInt32(tilesizeY()), "tilesizeY");
  if (hasClientImgMaxWidth()) dict->setObject(Number::withInt32(clientImgMaxWidth()), "clientImgMaxWidth");
  if (hasClientImgMaxHeight()) dict->setObject(Number::withInt32(clientImgMaxHeight()), "clientImgMaxHeight");
  if (hasMapRegion()) dict->setObject(mapRegion()->dictionaryRepresentation(), "mapRegion");
  if (hasUserLocation()) dict->setObject(userLocation()->dictionaryRepresentation(), "userLocation");
  if (hasSessionID()) dict->setObject(sessionID()->dictionaryRepresentation(), "sessionID");
  return dict;
}

Ref<String> TAVMapQuery::description() const {
  std::string text = QPCodable::description()->str();
  coding::appendLabel(text, "query");
  appendDescription(text, query().get());
  appendFormat(text, "\nrequestType: %d", requestType());
  appendFormat(text, "\nmapCenterX: %d", mapCenterX());
  appendFormat(text, "\nmapCenterY: %d", mapCenterY());
  appendFormat(text, "\nmapSpanX: %d", mapSpanX());
  appendFormat(text, "\nmapSpanY: %d", mapSpanY());
  appendFormat(text, "\nzoomlevel: %d", zoomlevel());
  appendFormat(text, "\nclientImgFmt: %d", clientImgFmt());
  appendFormat(text, "\ntilesizeX: %d", tilesizeX());
  appendFormat(text, "\ntilesizeY: %d", tilesizeY());
  appendFormat(text, "\nclientImgMaxWidth: %d", clientImgMaxWidth());
  appendFormat(text, "\nclientImgMaxHeight: %d", clientImgMaxHeight());
  coding::appendNested(text, "mapRegion", mapRegion().get());
  coding::appendNested(text, "userLocation", userLocation().get());
  coding::appendNested(text, "sessionID", sessionID().get());
  return std::make_shared<MutableString>(std::move(text));
}

}  // namespace tav
