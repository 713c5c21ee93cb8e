#include "messages/TAVMapQuery.h"

#include "messages/MessageCoding.h"
#include "messages/TAVLocation.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "platform/QPDataWriter.h"

namespace tav {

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
  writer.writeString(query().get(), 1);  // required: no text goes out as an empty text
  // The integers at once: eleven varint fields at most.
  uint8_t* p = writer.room(coding::batchRoom<11 * coding::kMaxVarintField>());
  p = QPDataWriter::putUint64Field(p, 2, static_cast<uint32_t>(requestType_));
  if (hasMapCenterX_) p = QPDataWriter::putInt32Field(p, 3, mapCenterX_);
  if (hasMapCenterY_) p = QPDataWriter::putInt32Field(p, 4, mapCenterY_);
  if (hasMapSpanX_) p = QPDataWriter::putInt32Field(p, 5, mapSpanX_);
  if (hasMapSpanY_) p = QPDataWriter::putInt32Field(p, 6, mapSpanY_);
  if (hasZoomlevel_) p = QPDataWriter::putInt32Field(p, 7, zoomlevel_);
  if (hasClientImgFmt_) p = QPDataWriter::putUint64Field(p, 8, static_cast<uint32_t>(clientImgFmt_));
  if (hasTilesizeX_) p = QPDataWriter::putInt32Field(p, 9, tilesizeX_);
  if (hasTilesizeY_) p = QPDataWriter::putInt32Field(p, 10, tilesizeY_);
  if (hasClientImgMaxWidth_) p = QPDataWriter::putInt32Field(p, 11, clientImgMaxWidth_);
  if (hasClientImgMaxHeight_) p = QPDataWriter::putInt32Field(p, 12, clientImgMaxHeight_);
  writer.commit(p);
  if (hasMapRegion()) writer.writeMessage(mapRegion().get(), 13);
  if (hasUserLocation()) writer.writeMessage(userLocation().get(), 14);
  if (hasSessionID()) writer.writeMessage(sessionID().get(), 15);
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
      case 1:
        setQuery(reader.readString());
        return FieldResult::kRead;
      case 2:
        setRequestType(static_cast<int32_t>(reader.readUint32()));
        return FieldResult::kRead;
      case 3:
        setMapCenterX(reader.readInt32());
        return FieldResult::kRead;
      case 4:
        setMapCenterY(reader.readInt32());
        return FieldResult::kRead;
      case 5:
        setMapSpanX(reader.readInt32());
        return FieldResult::kRead;
      case 6:
        setMapSpanY(reader.readInt32());
        return FieldResult::kRead;
      case 7:
        setZoomlevel(reader.readInt32());
        return FieldResult::kRead;
      case 8:
        setClientImgFmt(static_cast<int32_t>(reader.readUint32()));
        return FieldResult::kRead;
      case 9:
        setTilesizeX(reader.readInt32());
        return FieldResult::kRead;
      case 10:
        setTilesizeY(reader.readInt32());
        return FieldResult::kRead;
      case 11:
        setClientImgMaxWidth(reader.readInt32());
        return FieldResult::kRead;
      case 12:
        setClientImgMaxHeight(reader.readInt32());
        return FieldResult::kRead;
      case 13:
        return coding::readNested<TAVMapRegion>(reader, [&](Ref<TAVMapRegion> m) { setMapRegion(std::move(m)); });
      case 14:
        return coding::readNested<TAVLocation>(reader, [&](Ref<TAVLocation> m) { setUserLocation(std::move(m)); });
      case 15:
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
