/*
 * Checks the three small messages, TAVLatLng, TAVSessionID and TAVMapRegion, through their bytes,
 * text and dictionaries. The pair and the session id have no notion of an absent number and write
 * both fields, while the region tracks presence for each field and writes nothing when new. The
 * later tests turn to the read loop: what is skipped, what ends a read, and what a message holds
 * after a failed one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "messages/MessageTesting.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "tav/TAVLatLng.h"

namespace tav {
namespace {

using testing::baseText;
using testing::Bytes;
using testing::concat;
using testing::decode;
using testing::doubleBytes;
using testing::doubleField;
using testing::encode;

// The eight bytes of the double 0.0. The parentheses matter: braces would make a list of two
// bytes, 8 and 0.
const Bytes kZeros8(8, 0x00);

struct EncodeCase {
  const char* name;
  // Builds the message when the case is checked, and lets one table hold different message types
  // through their common base.
  std::function<Ref<QPCodable>()> make;
  Bytes expected;
};

// Doubles go out with the lowest byte first: 1.5 is 0x3FF8000000000000, so F8 3F come last. The
// region cases show that a field set to 0 is written, and that the order is by field number and
// not by setter call.
TEST(SmallMessages, Encode) {
  const EncodeCase cases[] = {
      {"new pair", [] { return std::make_shared<TAVLatLng>(); }, concat({{0x09}, kZeros8, {0x11}, kZeros8})},
      {"pair 1.5 / -2.25",
       [] {
         auto p = std::make_shared<TAVLatLng>();
         p->setLat(1.5);
         p->setLng(-2.25);
         return p;
       },
       {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0}},
      {"new session id", [] { return std::make_shared<TAVSessionID>(); }, {0x08, 0x00, 0x10, 0x00}},
      {"session id low 1, high all bits",
       [] {
         auto s = std::make_shared<TAVSessionID>();
         s->setLow(1);
         s->setHigh(UINT64_MAX);
         return s;
       },
       {0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"new region", [] { return std::make_shared<TAVMapRegion>(); }, {}},
      {"region with spanLat 0 only",
       [] {
         auto r = std::make_shared<TAVMapRegion>();
         r->setSpanLat(0);
         return r;
       },
       concat({{0x21}, kZeros8})},
      {"region setters out of order still write ascending",
       [] {
         auto r = std::make_shared<TAVMapRegion>();
         r->setSpanLat(4);
         r->setCenterLat(2);
         r->setSpanLng(3);
         r->setCenterLng(1);
         return r;
       },
       concat({doubleField(0x09, 1), doubleField(0x11, 2), doubleField(0x19, 3), doubleField(0x21, 4)})},
  };
  // The object made here is a temporary that lives until the end of the full expression, long
  // enough for encode to read it.
  for (const auto& c : cases) EXPECT_EQ(encode(*c.make()), c.expected) << c.name;
}

TEST(SmallMessages, RegionFlagsTurnOnWithTheirSetterOnly) {
  TAVMapRegion r;
  EXPECT_FALSE(r.hasCenterLng() || r.hasCenterLat() || r.hasSpanLng() || r.hasSpanLat());
  r.setCenterLat(0);
  EXPECT_TRUE(r.hasCenterLat());
  EXPECT_FALSE(r.hasCenterLng() || r.hasSpanLng() || r.hasSpanLat());
  r.setCenterLat(7);  // stays present, later value wins
  EXPECT_TRUE(r.hasCenterLat());
  EXPECT_EQ(r.centerLat(), 7);
}

// All 64 bits set take ten varint bytes, nine of seven bits and one of a single bit. The checks on
// the number's kind and text catch a signed conversion, which would show -1.
TEST(SmallMessages, SessionIdRoundTripsTheFullUnsignedRange) {
  const Bytes bytes = {0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  TAVSessionID s;
  ASSERT_TRUE(decode(s, bytes));
  EXPECT_EQ(s.low(), 1u);
  EXPECT_EQ(s.high(), UINT64_MAX);
  EXPECT_EQ(encode(s), bytes);

  auto dict = s.dictionaryRepresentation();
  auto high = dict->get<Number>("high");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->kind(), Number::Kind::UInt64);
  EXPECT_EQ(high->uint64Value(), UINT64_MAX);
  EXPECT_EQ(s.description()->str(), baseText(s) + "\nlow: 1\nhigh: 18446744073709551615");
}

TEST(SmallMessages, TextForms) {
  TAVLatLng pair;
  EXPECT_EQ(pair.description()->str(), baseText(pair) + "\nlat: 0.000000\nlng: 0.000000");
  pair.setLat(1.5);
  pair.setLng(-2.25);
  EXPECT_EQ(pair.description()->str(), baseText(pair) + "\nlat: 1.500000\nlng: -2.250000");
  EXPECT_NE(baseText(pair).find("TAVLatLng"), std::string::npos);

  TAVSessionID id;
  EXPECT_EQ(id.description()->str(), baseText(id) + "\nlow: 0\nhigh: 0");

  TAVMapRegion region;
  // The text form lists all four region fields even when none is present, unlike the region's
  // dictionary.
  const std::string zeros = "\ncenterLng: 0.000000\ncenterLat: 0.000000\nspanLng: 0.000000\nspanLat: 0.000000";
  EXPECT_EQ(region.description()->str(), baseText(region) + zeros);
  region.setSpanLng(-0.5);
  EXPECT_EQ(region.description()->str(),
            baseText(region) + "\ncenterLng: 0.000000\ncenterLat: 0.000000\nspanLng: -0.500000\nspanLat: 0.000000");
}

TEST(SmallMessages, Dictionaries) {
  auto pairDict = TAVLatLng().dictionaryRepresentation();
  EXPECT_EQ(pairDict->count(), 2u);
  for (const char* key : {"lat", "lng"}) {
    auto n = pairDict->get<Number>(key);
    ASSERT_TRUE(n) << key;
    EXPECT_EQ(n->kind(), Number::Kind::Double);
    EXPECT_EQ(n->doubleValue(), 0.0);
  }

  auto idDict = TAVSessionID().dictionaryRepresentation();
  EXPECT_EQ(idDict->count(), 2u);
  ASSERT_TRUE(idDict->get<Number>("low"));
  EXPECT_EQ(idDict->get<Number>("low")->kind(), Number::Kind::UInt64);

  TAVMapRegion region;
  EXPECT_EQ(region.dictionaryRepresentation()->count(), 0u);
  // Zero is enough to make the field present, so the dictionary grows from 0 entries to 1.
  region.setSpanLat(0);
  auto regionDict = region.dictionaryRepresentation();
  EXPECT_EQ(regionDict->count(), 1u);
  ASSERT_TRUE(regionDict->get<Number>("spanLat"));
  EXPECT_EQ(regionDict->get<Number>("spanLat")->kind(), Number::Kind::Double);
}

// The bytes carry field numbers but no message type. Key 0x09 is field 1 with eight bytes, which
// the region takes as centerLng and the pair as lat; the eight bytes ending in 0x40 are 2.0.
TEST(SmallMessages, SameBytesReadAsRegionOrPair) {
  const Bytes bytes = {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40};
  TAVMapRegion region;
  ASSERT_TRUE(decode(region, bytes));
  EXPECT_EQ(region.centerLng(), 2.0);
  EXPECT_TRUE(region.hasCenterLng());
  EXPECT_FALSE(region.hasCenterLat() || region.hasSpanLng() || region.hasSpanLat());

  TAVLatLng pair;
  ASSERT_TRUE(decode(pair, bytes));
  EXPECT_EQ(pair.lat(), 2.0);
  EXPECT_EQ(pair.lng(), 0.0);
}

// Reading into a pair that already holds lat 7 and lng 8.
struct PairReadCase {
  const char* name;
  Bytes input;
  bool ok;
  double lat, lng;
};

TEST(SmallMessages, PairReadLoop) {
  // The group case opens field 3 with 0x1B, holds one varint field and closes with 0x1C, all of it
  // passed over. The key 0xF8 0xFF 0xFF 0xFF 0x0F is 0xFFFFFFF8, a field number of 536870911 with
  // wire type 0, so its value 0x01 is skipped as a varint. In the case that ends early, lat
  // becomes 0 and not 7: the failed read still overwrites the old value.
  const PairReadCase cases[] = {
      {"empty input changes nothing", {}, true, 7, 8},
      {"only the fields present change", doubleField(0x11, 1), true, 7, 1},
      {"a field that comes twice keeps the later value", concat({doubleField(0x09, 1.5), doubleField(0x09, 2.0)}), true,
       2.0, 8},
      {"end group ends the read", concat({{0x0C}, doubleField(0x11, 1)}), true, 7, 8},
      {"end group under field 0 ends the read too", concat({{0x04}, doubleField(0x11, 1)}), true, 7, 8},
      {"unknown varint field skipped", concat({doubleField(0x09, 1), {0x18, 0x05}, doubleField(0x11, 2)}), true, 1, 2},
      {"field 0 skipped", concat({{0x00, 0x05}, doubleField(0x11, 2)}), true, 7, 2},
      {"field above 65535 skipped as field 0", concat({{0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, doubleField(0x09, 3)}),
       true, 3, 8},
      {"unknown group skipped", concat({{0x1B, 0x08, 0x01, 0x1C}, doubleField(0x11, 2)}), true, 7, 2},
      {"failed skip stops at once", concat({doubleField(0x09, 1), {0x1A, 0x05, 'a'}, doubleField(0x11, 2)}), false, 1,
       8},
      {"wire type 6 cannot be skipped", concat({doubleField(0x09, 1), {0x1E}}), false, 1, 8},
      {"value that ends early fails and is still stored", {0x09, 0x00, 0x00, 0x00}, false, 0, 8},
      {"known field read by number whatever its wire type", {0x08, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, true, 1.5, 8},
      {"key that is not a varint fails",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       false,
       7,
       8},
  };
  for (const auto& c : cases) {
    TAVLatLng pair;
    // Starting values other than zero tell a field that was left alone from one that was
    // overwritten with 0.
    pair.setLat(7);
    pair.setLng(8);
    EXPECT_EQ(decode(pair, c.input), c.ok) << c.name;
    EXPECT_EQ(pair.lat(), c.lat) << c.name;
    EXPECT_EQ(pair.lng(), c.lng) << c.name;
  }
}

TEST(SmallMessages, EndGroupLeavesTheRestUnread) {
  const Bytes bytes = concat({{0x0C}, doubleField(0x11, 1)});
  QPDataReader reader{std::span<const uint8_t>(bytes)};
  TAVLatLng pair;
  EXPECT_TRUE(pair.readFrom(reader));
  // End group counts as a normal end, so the call succeeds while the nine bytes of the second
  // field are still in the reader. A caller that needs the whole input used has to check this
  // itself.
  EXPECT_TRUE(reader.hasMoreData());
}

TEST(SmallMessages, SessionIdReadsAVarintWhateverTheWireType) {
  TAVSessionID id;
  // The value bytes 0xAC 0x02 decode as 44 + 2 * 128 = 300. Had the wire types been obeyed, the
  // first field would have needed eight bytes and the read would have failed.
  ASSERT_TRUE(decode(id, {0x09, 0xAC, 0x02, 0x12, 0x05}));  // field 1 as "64-bit", field 2 as "length-delimited"
  EXPECT_EQ(id.low(), 300u);
  EXPECT_EQ(id.high(), 5u);
}

TEST(SmallMessages, RegionFieldThatEndsEarlyIsMarkedPresent) {
  TAVMapRegion region;
  // spanLat is complete, but key 0x11 is followed by three of its eight bytes. The flag for
  // centerLat goes up all the same, with the value 0, so a has flag after a failed read does not
  // prove that a full value arrived.
  EXPECT_FALSE(decode(region, concat({doubleField(0x21, 1.25), {0x11, 0x00, 0x00, 0x00}})));
  EXPECT_TRUE(region.hasSpanLat());
  EXPECT_EQ(region.spanLat(), 1.25);
  EXPECT_TRUE(region.hasCenterLat());
  EXPECT_EQ(region.centerLat(), 0.0);
  EXPECT_FALSE(region.hasCenterLng());
}

TEST(SmallMessages, DoublesTravelBitForBit) {
  const double values[] = {-0.0, 1e-310, 1.7976931348623157e308, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (double v : values) {
    TAVLatLng pair;
    pair.setLng(v);
    Bytes bytes = encode(pair);
    // Skips key 0x09, the eight bytes of lat and key 0x11, which leaves the bytes of lng.
    EXPECT_EQ(Bytes(bytes.begin() + 10, bytes.end()), doubleBytes(v));
    TAVLatLng back;
    ASSERT_TRUE(decode(back, bytes));
    EXPECT_EQ(doubleBytes(back.lng()), doubleBytes(v));
  }
}

}  // namespace
}  // namespace tav
