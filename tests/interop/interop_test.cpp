// Our messages against the standard protobuf library, in both directions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVMapQueryCollectionResponse.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
#include "platform/Null.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/String.h"
#include "tav/TAVLatLng.h"
#include "tav/TAVLocation.h"
#include "tav_interop.pb.h"

namespace tav {
namespace {

std::string encode(const QPCodable& message) {
  QPDataWriter writer(message.encodedSize());
  message.writeTo(writer);
  auto b = writer.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

bool decode(QPCodable& message, const std::string& bytes) {
  QPDataReader reader{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
  return message.readFrom(reader);
}

Ref<TAVMapQuery> richQuery(const char* text) {
  auto q = std::make_shared<TAVMapQuery>();
  q->setQuery(String::make(text));
  q->setRequestType(-1);
  q->setMapCenterX(-1);
  q->setMapCenterY(INT32_MAX);
  q->setMapSpanX(INT32_MIN);
  q->setMapSpanY(0);
  q->setZoomlevel(17);
  q->setClientImgFmt(-2);
  q->setTilesizeX(256);
  q->setTilesizeY(-256);
  q->setClientImgMaxWidth(4096);
  q->setClientImgMaxHeight(2160);
  auto region = std::make_shared<TAVMapRegion>();
  region->setCenterLng(2.35);
  region->setSpanLat(-0.0);
  q->setMapRegion(region);
  auto location = std::make_shared<TAVLocation>();
  auto pair = std::make_shared<TAVLatLng>();
  pair->setLat(48.8566);
  pair->setLng(-122.42);
  location->setLatLng(pair);
  location->setType(-1);
  location->setTimestamp(1.7e9);
  location->setAltitude(-30);
  location->setHorizontalAccuracy(65);
  location->setVerticalAccuracy(10);
  location->setSpeed(1.25);
  location->setHeading(359.5);
  location->setCourse(-1);
  q->setUserLocation(location);
  auto id = std::make_shared<TAVSessionID>();
  id->setLow(0x0123456789ABCDEFull);
  id->setHigh(UINT64_MAX);
  q->setSessionID(id);
  return q;
}

// Checks that the reference message carries what our rich query holds.
void expectRichQuery(const tavpb::TAVMapQuery& pb, const char* text) {
  EXPECT_EQ(pb.query(), text);
  EXPECT_EQ(pb.requesttype(), 4294967295u);  // -1 as its unsigned 32 bits
  EXPECT_EQ(pb.mapcenterx(), -1);            // ten-byte signed varint
  EXPECT_EQ(pb.mapcentery(), INT32_MAX);
  EXPECT_EQ(pb.mapspanx(), INT32_MIN);
  EXPECT_TRUE(pb.has_mapspany());
  EXPECT_EQ(pb.mapspany(), 0);
  EXPECT_EQ(pb.zoomlevel(), 17);
  EXPECT_EQ(pb.clientimgfmt(), 4294967294u);
  EXPECT_EQ(pb.tilesizex(), 256);
  EXPECT_EQ(pb.tilesizey(), -256);
  EXPECT_EQ(pb.clientimgmaxwidth(), 4096);
  EXPECT_EQ(pb.clientimgmaxheight(), 2160);
  ASSERT_TRUE(pb.has_mapregion());
  EXPECT_TRUE(pb.mapregion().has_centerlng());
  EXPECT_FALSE(pb.mapregion().has_centerlat());
  EXPECT_FALSE(pb.mapregion().has_spanlng());
  EXPECT_TRUE(pb.mapregion().has_spanlat());
  EXPECT_EQ(pb.mapregion().centerlng(), 2.35);
  EXPECT_TRUE(std::signbit(pb.mapregion().spanlat()));
  ASSERT_TRUE(pb.has_userlocation());
  const auto& loc = pb.userlocation();
  EXPECT_EQ(loc.latlng().lat(), 48.8566);
  EXPECT_EQ(loc.latlng().lng(), -122.42);
  EXPECT_EQ(loc.type(), 4294967295u);
  EXPECT_EQ(loc.timestamp(), 1.7e9);
  EXPECT_EQ(loc.altitude(), -30);
  EXPECT_EQ(loc.horizontalaccuracy(), 65);
  EXPECT_EQ(loc.verticalaccuracy(), 10);
  EXPECT_EQ(loc.speed(), 1.25);
  EXPECT_EQ(loc.heading(), 359.5);
  EXPECT_EQ(loc.course(), -1);
  ASSERT_TRUE(pb.has_sessionid());
  EXPECT_EQ(pb.sessionid().low(), 0x0123456789ABCDEFull);
  EXPECT_EQ(pb.sessionid().high(), UINT64_MAX);
}

TEST(InteropOursToReference, RequestWithSeveralElements) {
  TAVMapQueryCollectionRequest request;
  request.addRequestElements(richQuery("coffee"));
  auto plain = std::make_shared<TAVMapQuery>();
  plain->setQuery(String::make("x"));
  plain->setRequestType(3);
  request.addRequestElements(plain);
  request.addRequestElements(Null::null());
  request.addRequestElements(richQuery(std::string(300, 'z').c_str()));  // a two-byte length
  const std::string bytes = encode(request);

  tavpb::TAVMapQueryCollectionRequest pb;
  ASSERT_TRUE(pb.ParseFromString(bytes));
  ASSERT_EQ(pb.requestelementss_size(), 4);
  expectRichQuery(pb.requestelementss(0), "coffee");
  EXPECT_EQ(pb.requestelementss(1).query(), "x");
  EXPECT_EQ(pb.requestelementss(1).requesttype(), 3u);
  EXPECT_FALSE(pb.requestelementss(1).has_zoomlevel());
  EXPECT_FALSE(pb.requestelementss(1).has_userlocation());
  // The placeholder slot is a new map query: empty text, request type 0, nothing else.
  EXPECT_TRUE(pb.requestelementss(2).has_query());
  EXPECT_EQ(pb.requestelementss(2).query(), "");
  EXPECT_TRUE(pb.requestelementss(2).has_requesttype());
  EXPECT_EQ(pb.requestelementss(2).ByteSizeLong(), 4u);
  expectRichQuery(pb.requestelementss(3), std::string(300, 'z').c_str());
  // Same field order and widths: the reference writes the very same bytes.
  EXPECT_EQ(pb.SerializeAsString(), bytes);
}

TEST(InteropOursToReference, SmallMessages) {
  TAVLatLng pair;
  pair.setLat(1.5);
  pair.setLng(-2.25);
  tavpb::TAVLatLng pbPair;
  ASSERT_TRUE(pbPair.ParseFromString(encode(pair)));
  EXPECT_EQ(pbPair.lat(), 1.5);
  EXPECT_EQ(pbPair.lng(), -2.25);

  TAVSessionID id;  // all zero: both required fields still go out
  tavpb::TAVSessionID pbId;
  ASSERT_TRUE(pbId.ParseFromString(encode(id)));
  EXPECT_TRUE(pbId.has_low() && pbId.has_high());

  TAVMapRegion region;
  region.setSpanLat(0);
  tavpb::TAVMapRegion pbRegion;
  ASSERT_TRUE(pbRegion.ParseFromString(encode(region)));
  EXPECT_TRUE(pbRegion.has_spanlat());
  EXPECT_FALSE(pbRegion.has_centerlng() || pbRegion.has_centerlat() || pbRegion.has_spanlng());

  tavpb::TAVMapQueryCollectionResponse pbResponse;
  EXPECT_TRUE(pbResponse.ParseFromString(encode(TAVMapQueryCollectionResponse())));
  EXPECT_EQ(encode(TAVMapQueryCollectionResponse()), "");
}

TEST(InteropOursToReference, RequiredFieldsWithNothingSet) {
  // A new map query: both required fields are there.
  tavpb::TAVMapQuery pbQuery;
  ASSERT_TRUE(pbQuery.ParseFromString(encode(TAVMapQuery())));
  EXPECT_TRUE(pbQuery.has_query() && pbQuery.has_requesttype());
  EXPECT_EQ(pbQuery.query(), "");

  // A new location sends its pair field empty; the reference then lacks the pair's required
  // fields, so only a partial parse accepts it.
  const std::string bytes = encode(TAVLocation());
  tavpb::TAVLocation pbLocation;
  ASSERT_TRUE(pbLocation.ParsePartialFromString(bytes));
  EXPECT_FALSE(pbLocation.IsInitialized());
  EXPECT_TRUE(pbLocation.has_latlng());
  EXPECT_FALSE(pbLocation.latlng().has_lat());
  EXPECT_FALSE(pbLocation.has_type());
}

TEST(InteropReferenceToOurs, RequestWithSeveralElements) {
  tavpb::TAVMapQueryCollectionRequest pb;
  auto* first = pb.add_requestelementss();
  first->set_query("tea");
  first->set_requesttype(4294967295u);
  first->set_mapcenterx(-5);
  first->set_clientimgfmt(4000000000u);
  first->set_clientimgmaxheight(INT32_MIN);
  first->mutable_mapregion()->set_centerlat(-33.9);
  auto* loc = first->mutable_userlocation();
  loc->mutable_latlng()->set_lat(-33.9);
  loc->mutable_latlng()->set_lng(151.2);
  loc->set_type(4294967294u);
  loc->set_altitude(-7);
  loc->set_course(12.5);
  first->mutable_sessionid()->set_low(42);
  first->mutable_sessionid()->set_high(UINT64_MAX - 1);
  auto* second = pb.add_requestelementss();
  second->set_query("");
  second->set_requesttype(0);
  second->set_zoomlevel(0);
  const std::string bytes = pb.SerializeAsString();

  TAVMapQueryCollectionRequest request;
  ASSERT_TRUE(decode(request, bytes));
  ASSERT_EQ(request.requestElementssCount(), 2);
  auto q = request.requestElementsAtIndex(0);
  EXPECT_EQ(q->query()->str(), "tea");
  EXPECT_EQ(q->requestType(), -1);
  EXPECT_EQ(q->mapCenterX(), -5);
  EXPECT_EQ(q->clientImgFmt(), static_cast<int32_t>(4000000000u));
  EXPECT_EQ(q->clientImgMaxHeight(), INT32_MIN);
  EXPECT_FALSE(q->hasZoomlevel());
  EXPECT_TRUE(q->mapRegion()->hasCenterLat());
  EXPECT_FALSE(q->mapRegion()->hasCenterLng());
  EXPECT_EQ(q->mapRegion()->centerLat(), -33.9);
  EXPECT_EQ(q->userLocation()->latLng()->lng(), 151.2);
  EXPECT_EQ(q->userLocation()->type(), -2);
  EXPECT_EQ(q->userLocation()->altitude(), -7);
  EXPECT_EQ(q->userLocation()->course(), 12.5);
  EXPECT_FALSE(q->userLocation()->hasSpeed());
  EXPECT_EQ(q->sessionID()->low(), 42u);
  EXPECT_EQ(q->sessionID()->high(), UINT64_MAX - 1);
  auto empty = request.requestElementsAtIndex(1);
  EXPECT_EQ(empty->query()->str(), "");
  EXPECT_TRUE(empty->hasZoomlevel());
  // What we write back is what the reference wrote.
  EXPECT_EQ(encode(request), bytes);
}

TEST(InteropReferenceToOurs, EverySmallMessage) {
  tavpb::TAVSessionID pbId;
  pbId.set_low(UINT64_MAX);
  pbId.set_high(1);
  TAVSessionID id;
  ASSERT_TRUE(decode(id, pbId.SerializeAsString()));
  EXPECT_EQ(id.low(), UINT64_MAX);
  EXPECT_EQ(id.high(), 1u);

  tavpb::TAVMapRegion pbRegion;
  pbRegion.set_spanlng(0.5);
  TAVMapRegion region;
  ASSERT_TRUE(decode(region, pbRegion.SerializeAsString()));
  EXPECT_TRUE(region.hasSpanLng());
  EXPECT_FALSE(region.hasCenterLng() || region.hasCenterLat() || region.hasSpanLat());
  EXPECT_EQ(region.spanLng(), 0.5);

  tavpb::TAVLocation pbLocation;
  pbLocation.mutable_latlng()->set_lat(1);
  pbLocation.mutable_latlng()->set_lng(2);
  pbLocation.set_timestamp(0);
  pbLocation.set_horizontalaccuracy(3);
  pbLocation.set_verticalaccuracy(4);
  pbLocation.set_speed(5);
  pbLocation.set_heading(6);
  TAVLocation location;
  ASSERT_TRUE(decode(location, pbLocation.SerializeAsString()));
  EXPECT_EQ(location.latLng()->lat(), 1);
  EXPECT_EQ(location.latLng()->lng(), 2);
  EXPECT_TRUE(location.hasTimestamp());
  EXPECT_EQ(location.horizontalAccuracy(), 3);
  EXPECT_EQ(location.verticalAccuracy(), 4);
  EXPECT_EQ(location.speed(), 5);
  EXPECT_EQ(location.heading(), 6);
  EXPECT_FALSE(location.hasType() || location.hasAltitude() || location.hasCourse());
  EXPECT_EQ(encode(location), pbLocation.SerializeAsString());

  TAVMapQueryCollectionResponse response;
  EXPECT_TRUE(decode(response, tavpb::TAVMapQueryCollectionResponse().SerializeAsString()));
}

}  // namespace
}  // namespace tav
