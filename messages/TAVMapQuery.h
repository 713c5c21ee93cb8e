#pragma once

#include <cstdint>

#include "tav/QPCodable.h"

namespace tav {

class TAVLocation;
class TAVMapRegion;
class TAVSessionID;

// One collected map query. Required: field 1 `query` (text) and field 2 `requestType`, written
// on every call (no text goes out as an empty text). Optional: the integers of fields 3 to 12,
// each with a presence flag that its setter turns on for good (0 included), and the nested
// messages 13 `mapRegion`, 14 `userLocation` and 15 `sessionID`, present when held.
// `requestType` and `clientImgFmt` travel with the unsigned 32-bit codec (a negative value comes
// back unchanged), the other integers with the signed one. Object fields are shared, not copied:
// the text and the location with the caller, the session identifier with the collector.
// No lock: one thread at a time.
class TAVMapQuery : public QPCodable {
 public:
  TAVMapQuery() = default;
  ~TAVMapQuery() override;

  // The held text, or none.
  const Ref<String>& query() const { return query_; }
  void setQuery(Ref<String> query) { query_ = std::move(query); }

  int32_t requestType() const { return requestType_; }
  void setRequestType(int32_t v) { requestType_ = v; }

  int32_t mapCenterX() const { return mapCenterX_; }
  void setMapCenterX(int32_t v) {
    hasMapCenterX_ = true;
    mapCenterX_ = v;
  }
  bool hasMapCenterX() const { return hasMapCenterX_; }

  int32_t mapCenterY() const { return mapCenterY_; }
  void setMapCenterY(int32_t v) {
    hasMapCenterY_ = true;
    mapCenterY_ = v;
  }
  bool hasMapCenterY() const { return hasMapCenterY_; }

  int32_t mapSpanX() const { return mapSpanX_; }
  void setMapSpanX(int32_t v) {
    hasMapSpanX_ = true;
    mapSpanX_ = v;
  }
  bool hasMapSpanX() const { return hasMapSpanX_; }

  int32_t mapSpanY() const { return mapSpanY_; }
  void setMapSpanY(int32_t v) {
    hasMapSpanY_ = true;
    mapSpanY_ = v;
  }
  bool hasMapSpanY() const { return hasMapSpanY_; }

  int32_t zoomlevel() const { return zoomlevel_; }
  void setZoomlevel(int32_t v) {
    hasZoomlevel_ = true;
    zoomlevel_ = v;
  }
  bool hasZoomlevel() const { return hasZoomlevel_; }

  int32_t clientImgFmt() const { return clientImgFmt_; }
  void setClientImgFmt(int32_t v) {
    hasClientImgFmt_ = true;
    clientImgFmt_ = v;
  }
  bool hasClientImgFmt() const { return hasClientImgFmt_; }

  int32_t tilesizeX() const { return tilesizeX_; }
  void setTilesizeX(int32_t v) {
    hasTilesizeX_ = true;
    tilesizeX_ = v;
  }
  bool hasTilesizeX() const { return hasTilesizeX_; }

  int32_t tilesizeY() const { return tilesizeY_; }
  void setTilesizeY(int32_t v) {
    hasTilesizeY_ = true;
    tilesizeY_ = v;
  }
  bool hasTilesizeY() const { return hasTilesizeY_; }

  int32_t clientImgMaxWidth() const { return clientImgMaxWidth_; }
  void setClientImgMaxWidth(int32_t v) {
    hasClientImgMaxWidth_ = true;
    clientImgMaxWidth_ = v;
  }
  bool hasClientImgMaxWidth() const { return hasClientImgMaxWidth_; }

  int32_t clientImgMaxHeight() const { return clientImgMaxHeight_; }
  void setClientImgMaxHeight(int32_t v) {
    hasClientImgMaxHeight_ = true;
    clientImgMaxHeight_ = v;
  }
  bool hasClientImgMaxHeight() const { return hasClientImgMaxHeight_; }

  const Ref<TAVMapRegion>& mapRegion() const { return mapRegion_; }
  void setMapRegion(Ref<TAVMapRegion> region);
  bool hasMapRegion() const { return mapRegion_ != nullptr; }

  const Ref<TAVLocation>& userLocation() const { return userLocation_; }
  void setUserLocation(Ref<TAVLocation> location);
  bool hasUserLocation() const { return userLocation_ != nullptr; }

  const Ref<TAVSessionID>& sessionID() const { return sessionID_; }
  void setSessionID(Ref<TAVSessionID> sessionID);
  bool hasSessionID() const { return sessionID_ != nullptr; }

  void writeTo(QPDataWriter& writer) const override;
  // Fields 13 to 15 always attach new messages (one held before is never read into); a
  // half-read one stays attached when the read fails.
  bool readFrom(QPDataReader& reader) override;
  size_t encodedSize() const override;
  // "requestType" always; "query" when a text is held; the present fields; nested messages as
  // their own dictionaries.
  Ref<Dictionary> dictionaryRepresentation() const override;
  // The base text, then one line per field, present or not; nested texts between braces.
  Ref<String> description() const override;
  std::string_view className() const override { return "TAVMapQuery"; }

 private:
  Ref<String> query_;
  int32_t requestType_ = 0;
  int32_t mapCenterX_ = 0;
  bool hasMapCenterX_ = false;
  int32_t mapCenterY_ = 0;
  bool hasMapCenterY_ = false;
  int32_t mapSpanX_ = 0;
  bool hasMapSpanX_ = false;
  int32_t mapSpanY_ = 0;
  bool hasMapSpanY_ = false;
  int32_t zoomlevel_ = 0;
  bool hasZoomlevel_ = false;
  int32_t clientImgFmt_ = 0;
  bool hasClientImgFmt_ = false;
  int32_t tilesizeX_ = 0;
  bool hasTilesizeX_ = false;
  int32_t tilesizeY_ = 0;
  bool hasTilesizeY_ = false;
  int32_t clientImgMaxWidth_ = 0;
  bool hasClientImgMaxWidth_ = false;
  int32_t clientImgMaxHeight_ = 0;
  bool hasClientImgMaxHeight_ = false;
  Ref<TAVMapRegion> mapRegion_;
  Ref<TAVLocation> userLocation_;
  Ref<TAVSessionID> sessionID_;
};

}  // namespace tav
