#include <gtest/gtest.h>

#include <memory>

#include "messages/MessageTesting.h"
#include "platform/Dictionary.h"
#include "platform/Number.h"
#include "tav/TAVLatLng.h"
#include "tav/TAVLocation.h"

namespace tav {
namespace {

using testing::baseText;
using testing::Bytes;
using testing::concat;
using testing::decode;
using testing::doubleField;
using testing::encode;
using testing::fieldNumbers;

const Bytes kZeroPair = concat({{0x0A, 0x12, 0x09}, Bytes(8, 0), {0x11}, Bytes(8, 0)});

Ref<TAVLatLng> pair(double lat, double lng) {
  auto p = std::make_shared<TAVLatLng>();
  p->setLat(lat);
  p->setLng(lng);
  return p;
}

TEST(Location, NewLocation) {
  TAVLocation loc;
  EXPECT_EQ(loc.latLng(), nullptr);
  EXPECT_FALSE(loc.hasType() || loc.hasTimestamp() || loc.hasAltitude() || loc.hasHorizontalAccuracy() ||
               loc.hasVerticalAccuracy() || loc.hasSpeed() || loc.hasHeading() || loc.hasCourse());
  EXPECT_EQ(encode(loc), (Bytes{0x0A, 0x00}));
  EXPECT_EQ(loc.dictionaryRepresentation()->count(), 0u);
  EXPECT_EQ(loc.description()->str(),
            baseText(loc) +
                "\nlatLng: { (null) }\ntype: 0\ntimestamp: 0.000000\naltitude: 0\nhorizontalAccuracy: 0.000000"
                "\nverticalAccuracy: 0.000000\nspeed: 0.000000\nheading: 0.000000\ncourse: 0.000000");
}

TEST(Location, EmptyPairFieldComesBackAsAPairOfZeros) {
  TAVLocation loc;
  ASSERT_TRUE(decode(loc, {0x0A, 0x00}));
  ASSERT_NE(loc.latLng(), nullptr);
  EXPECT_EQ(loc.latLng()->lat(), 0.0);
  EXPECT_EQ(loc.latLng()->lng(), 0.0);
  EXPECT_FALSE(loc.hasType() || loc.hasTimestamp() || loc.hasCourse());
  EXPECT_EQ(encode(loc), kZeroPair);
}

TEST(Location, EveryFieldInAscendingOrderWhateverTheSetterOrder) {
  TAVLocation loc;
  loc.setCourse(9);
  loc.setHeading(8);
  loc.setSpeed(7);
  loc.setVerticalAccuracy(6);
  loc.setHorizontalAccuracy(5);
  loc.setAltitude(-4);
  loc.setTimestamp(3);
  loc.setType(2);
  loc.setLatLng(pair(1.5, -2.25));
  Bytes bytes = encode(loc);
  EXPECT_EQ(fieldNumbers(bytes), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  TAVLocation back;
  ASSERT_TRUE(decode(back, bytes));
  EXPECT_EQ(back.latLng()->lat(), 1.5);
  EXPECT_EQ(back.latLng()->lng(), -2.25);
  EXPECT_EQ(back.type(), 2);
  EXPECT_EQ(back.timestamp(), 3);
  EXPECT_EQ(back.altitude(), -4);
  EXPECT_EQ(back.horizontalAccuracy(), 5);
  EXPECT_EQ(back.verticalAccuracy(), 6);
  EXPECT_EQ(back.speed(), 7);
  EXPECT_EQ(back.heading(), 8);
  EXPECT_EQ(back.course(), 9);
  EXPECT_EQ(encode(back), bytes);

  auto dict = back.dictionaryRepresentation();
  EXPECT_EQ(dict->count(), 9u);
  auto latLng = dict->get<Dictionary>("latLng");
  ASSERT_TRUE(latLng);
  EXPECT_EQ(latLng->get<Number>("lng")->doubleValue(), -2.25);
  EXPECT_EQ(dict->get<Number>("altitude")->kind(), Number::Kind::Int32);
  EXPECT_EQ(dict->get<Number>("course")->kind(), Number::Kind::Double);

  const std::string text = back.description()->str();
  EXPECT_NE(text.find("\nlatLng: { " + back.latLng()->description()->str() + " }\ntype: 2\n"), std::string::npos);
  EXPECT_NE(text.find("\naltitude: -4\n"), std::string::npos);
  EXPECT_NE(text.find("\ncourse: 9.000000"), std::string::npos);
}

TEST(Location, NegativeTypeTravelsAsUnsigned32Bits) {
  TAVLocation loc;
  loc.setType(-1);
  const Bytes bytes = {0x0A, 0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(encode(loc), bytes);
  TAVLocation back;
  ASSERT_TRUE(decode(back, bytes));
  EXPECT_EQ(back.type(), -1);
  EXPECT_EQ(back.dictionaryRepresentation()->get<Number>("type")->int32Value(), -1);
  EXPECT_NE(back.description()->str().find("\ntype: -1\n"), std::string::npos);
}

TEST(Location, ZeroMakesAFieldPresent) {
  TAVLocation loc;
  loc.setTimestamp(0);
  EXPECT_TRUE(loc.hasTimestamp());
  EXPECT_EQ(encode(loc), concat({{0x0A, 0x00, 0x19}, Bytes(8, 0)}));
  auto dict = loc.dictionaryRepresentation();
  EXPECT_EQ(dict->count(), 1u);
  EXPECT_TRUE(dict->get<Number>("timestamp"));
}

TEST(Location, PairIsSharedNotCopied) {
  auto p = pair(1, 2);
  TAVLocation loc;
  loc.setLatLng(p);
  EXPECT_EQ(loc.latLng(), p);
  p->setLat(3);
  TAVLocation back;
  ASSERT_TRUE(decode(back, encode(loc)));
  EXPECT_EQ(back.latLng()->lat(), 3);
  loc.setLatLng(loc.latLng());  // setting the held pair again is harmless
  EXPECT_EQ(loc.latLng(), p);
  loc.setLatLng(nullptr);
  EXPECT_EQ(loc.latLng(), nullptr);
  EXPECT_EQ(p.use_count(), 1);
}

TEST(Location, ReadingAttachesANewPairEachTime) {
  auto callers = pair(5, 6);
  TAVLocation loc;
  loc.setLatLng(callers);
  // Field 1 twice: the first pair (1.5, 3) and then a pair with lat 2 only.
  const Bytes input = concat({{0x0A, 0x12},
                              doubleField(0x09, 1.5),
                              doubleField(0x11, 3),
                              {0x0A, 0x09},
                              doubleField(0x09, 2),
                              {0x10, 0x04},
                              {0x10, 0x05}});
  ASSERT_TRUE(decode(loc, input));
  EXPECT_EQ(callers->lat(), 5);  // the caller's pair is never read into
  EXPECT_EQ(callers->lng(), 6);
  ASSERT_NE(loc.latLng(), callers);
  EXPECT_EQ(loc.latLng()->lat(), 2);
  EXPECT_EQ(loc.latLng()->lng(), 0);  // nothing of the first occurrence carries over
  EXPECT_EQ(loc.latLng().use_count(), 1);
  EXPECT_EQ(loc.type(), 5);
}

TEST(Location, ReadFailures) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    bool typeSet;
    bool pairHeld;
  };
  const Case cases[] = {
      {"fields 0 and 10 skipped", {0x00, 0x01, 0x50, 0x07, 0x10, 0x05, 0xFA, 0x01, 0x00}, true, true, false},
      {"failed skip", {0x10, 0x05, 0x52, 0x09, 0x00}, false, true, false},
      {"pair that ends early stays attached",
       {0x10, 0x05, 0x0A, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00},
       false,
       true,
       true},
      {"pair field longer than the input", {0x10, 0x05, 0x0A, 0x30, 0x09}, false, true, true},
  };
  for (const auto& c : cases) {
    TAVLocation loc;
    EXPECT_EQ(decode(loc, c.input), c.ok) << c.name;
    EXPECT_EQ(loc.hasType(), c.typeSet) << c.name;
    EXPECT_EQ(loc.type(), c.typeSet ? 5 : 0) << c.name;
    EXPECT_EQ(loc.latLng() != nullptr, c.pairHeld) << c.name;
  }
}

}  // namespace
}  // namespace tav
