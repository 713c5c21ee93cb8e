/*
 * Encodes one large request, then passes shortened and altered copies of it to checkAllMessages,
 * where an empty string means that no failure was found. The bytes come from richRequest, so a
 * field added there is covered by both loops without further changes.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fuzz/MessageRoundTrip.h"
#include "messages/MessageTesting.h"
#include "platform/Null.h"

namespace tav {
namespace {

using testing::Bytes;

// A request that uses every field of every message, a placeholder slot and a location with no
// pair.
Bytes richRequest() {
  auto q = std::make_shared<TAVMapQuery>();
  q->setQuery(String::make("coffee near me"));
  q->setRequestType(-7);
  q->setMapCenterX(-1);
  q->setMapCenterY(2);
  q->setMapSpanX(300);
  q->setMapSpanY(-40000);
  q->setZoomlevel(15);
  q->setClientImgFmt(-2);
  q->setTilesizeX(256);
  q->setTilesizeY(512);
  q->setClientImgMaxWidth(1024);
  // The lowest 32-bit value, the far end of the range for a negative integer field.
  q->setClientImgMaxHeight(INT32_MIN);
  auto region = std::make_shared<TAVMapRegion>();
  region->setCenterLng(2.35);
  region->setCenterLat(48.85);
  region->setSpanLng(0.1);
  region->setSpanLat(0.05);
  q->setMapRegion(region);
  auto location = std::make_shared<TAVLocation>();
  auto pair = std::make_shared<TAVLatLng>();
  pair->setLat(48.85);
  pair->setLng(2.35);
  location->setLatLng(pair);
  location->setType(-1);
  location->setTimestamp(1.7e9);
  location->setAltitude(-12);
  location->setHorizontalAccuracy(5);
  location->setVerticalAccuracy(3);
  location->setSpeed(1.5);
  location->setHeading(90);
  location->setCourse(180);
  q->setUserLocation(location);
  auto id = std::make_shared<TAVSessionID>();
  id->setLow(0x0123456789ABCDEFull);
  id->setHigh(UINT64_MAX);
  q->setSessionID(id);

  auto pairless = std::make_shared<TAVMapQuery>();
  pairless->setUserLocation(std::make_shared<TAVLocation>());

  TAVMapQueryCollectionRequest request;
  request.addRequestElements(q);
  request.addRequestElements(Null::null());
  request.addRequestElements(pairless);
  return fuzzing::encodeMessage(request);
}

TEST(RoundTrip, EveryPrefixAndSingleByteChangeOfARichRequest) {
  const Bytes base = richRequest();
  // Guards the loops below: with a nearly empty base they would pass while testing almost nothing.
  ASSERT_GT(base.size(), 150u);
  auto check = [](const Bytes& input, const std::string& what) {
    std::string failure = fuzzing::checkAllMessages(input);
    EXPECT_EQ(failure, "") << what;
  };
  // The bound is inclusive, so both the empty input and the complete request are checked.
  for (size_t n = 0; n <= base.size(); ++n)
    check(Bytes(base.begin(), base.begin() + static_cast<long>(n)), "prefix " + std::to_string(n));
  for (size_t i = 0; i < base.size(); ++i) {
    // On a one-byte key, the low masks change the wire type: 0x0A (field 1, type 2) becomes 0x0B
    // (type 3) or 0x0E (type 6). 0x80 flips the bit that says a varint goes on, and 0xFF inverts
    // the whole byte.
    for (uint8_t mask : {0x01, 0x04, 0x80, 0xFF}) {
      Bytes changed = base;
      changed[i] ^= mask;
      check(changed, "byte " + std::to_string(i) + " ^ " + std::to_string(mask));
    }
  }
}

}  // namespace
}  // namespace tav
