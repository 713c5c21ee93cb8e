/*
 * Checks how TAVMapQuery is written to bytes, read back, listed as a dictionary and described as
 * text. Most cases fill or decode a query and compare the result of encode with literal bytes,
 * where a key is the field number times 8 plus the wire type: 0x0A opens field 1 as
 * length-delimited, 0x38 opens field 7 as a varint. The query text and request type are written
 * even when unset, while the other fields appear once a setter or the reader has marked them
 * present. Each test builds its own queries, so no order between tests is needed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "messages/MessageTesting.h"
#include "messages/TAVMapQuery.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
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

// What follows the base text for a query with nothing set. Unset numbers print as 0 and unset
// objects as (null), so this form cannot tell an unset number from one set to 0; the has flags and
// the dictionary can.
const std::string kNewQueryLines =
    "\nquery: (null)\nrequestType: 0\nmapCenterX: 0\nmapCenterY: 0\nmapSpanX: 0\nmapSpanY: 0\nzoomlevel: 0"
    "\nclientImgFmt: 0\ntilesizeX: 0\ntilesizeY: 0\nclientImgMaxWidth: 0\nclientImgMaxHeight: 0"
    "\nmapRegion: { (null) }\nuserLocation: { (null) }\nsessionID: { (null) }";

TEST(MapQuery, NewQuery) {
  TAVMapQuery q;
  EXPECT_EQ(q.query(), nullptr);
  EXPECT_EQ(q.mapRegion(), nullptr);
  EXPECT_EQ(q.userLocation(), nullptr);
  EXPECT_EQ(q.sessionID(), nullptr);
  EXPECT_FALSE(q.hasMapCenterX() || q.hasMapCenterY() || q.hasMapSpanX() || q.hasMapSpanY() || q.hasZoomlevel() ||
               q.hasClientImgFmt() || q.hasTilesizeX() || q.hasTilesizeY() || q.hasClientImgMaxWidth() ||
               q.hasClientImgMaxHeight() || q.hasMapRegion() || q.hasUserLocation() || q.hasSessionID());
  EXPECT_EQ(q.requestType(), 0);
  EXPECT_EQ(q.zoomlevel(), 0);
  // The dictionary leaves out absent fields, but requestType has no has flag and is listed even
  // when it was not set, hence a count of 1.
  auto dict = q.dictionaryRepresentation();
  ASSERT_EQ(dict->count(), 1u);
  EXPECT_EQ(dict->get<Number>("requestType")->kind(), Number::Kind::Int32);
  EXPECT_EQ(dict->get<Number>("requestType")->int32Value(), 0);
  EXPECT_EQ(q.description()->str(), baseText(q) + kNewQueryLines);
  // Both required fields go out, the absent text as an empty one.
  EXPECT_EQ(encode(q), (Bytes{0x0A, 0x00, 0x10, 0x00}));
}

TEST(MapQuery, RequiredFieldsAndZeroMakesPresent) {
  TAVMapQuery q;
  // An empty text gives the same four bytes as the absent text in NewQuery, so the two states look
  // alike once encoded.
  q.setQuery(String::make(""));
  EXPECT_EQ(encode(q), (Bytes{0x0A, 0x00, 0x10, 0x00}));
  q.setQuery(String::make("abc"));
  q.setRequestType(3);
  EXPECT_EQ(encode(q), (Bytes{0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x03}));
  // Presence comes from calling the setter, not from the value: zero adds key 0x38 (7 * 8 + 0) and
  // value 0x00 to the output, and a third entry to the dictionary.
  q.setZoomlevel(0);
  EXPECT_TRUE(q.hasZoomlevel());
  EXPECT_EQ(encode(q), (Bytes{0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x03, 0x38, 0x00}));
  auto dict = q.dictionaryRepresentation();
  EXPECT_EQ(dict->count(), 3u);
  EXPECT_EQ(dict->get<Number>("zoomlevel")->int32Value(), 0);
  EXPECT_EQ(dict->objectForKey("query"), q.query());  // the very string object
}

// One integer field set to -1, alone after the two required fields of a new query.
struct IntCase {
  const char* name;
  std::function<void(TAVMapQuery&, int32_t)> set;
  std::function<int32_t(const TAVMapQuery&)> get;
  Bytes minusOne;  // the field's bytes for -1
};

// A negative value sign-extended to 64 bits before it is written: nine groups of seven one-bits
// cover 63 bits, and the last bit goes out as 0x01.
const Bytes kTenByteMinusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
// The same value written as 32 bits: four groups of seven cover 28 bits, and the remaining four
// make 0x0F.
const Bytes kFiveByteMinusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};

// requestType and clientImgFmt use the five-byte form of a negative number, the other integers the
// ten-byte form. Both forms must read back as -1, so a change of width shows up in the byte
// comparison and not in the value.
TEST(MapQuery, IntegerCodecs) {
  const IntCase cases[] = {
      {"requestType", &TAVMapQuery::setRequestType, &TAVMapQuery::requestType, concat({{0x10}, kFiveByteMinusOne})},
      {"mapCenterX", &TAVMapQuery::setMapCenterX, &TAVMapQuery::mapCenterX, concat({{0x18}, kTenByteMinusOne})},
      {"mapCenterY", &TAVMapQuery::setMapCenterY, &TAVMapQuery::mapCenterY, concat({{0x20}, kTenByteMinusOne})},
      {"mapSpanX", &TAVMapQuery::setMapSpanX, &TAVMapQuery::mapSpanX, concat({{0x28}, kTenByteMinusOne})},
      {"mapSpanY", &TAVMapQuery::setMapSpanY, &TAVMapQuery::mapSpanY, concat({{0x30}, kTenByteMinusOne})},
      {"zoomlevel", &TAVMapQuery::setZoomlevel, &TAVMapQuery::zoomlevel, concat({{0x38}, kTenByteMinusOne})},
      {"clientImgFmt", &TAVMapQuery::setClientImgFmt, &TAVMapQuery::clientImgFmt, concat({{0x40}, kFiveByteMinusOne})},
      {"tilesizeX", &TAVMapQuery::setTilesizeX, &TAVMapQuery::tilesizeX, concat({{0x48}, kTenByteMinusOne})},
      {"tilesizeY", &TAVMapQuery::setTilesizeY, &TAVMapQuery::tilesizeY, concat({{0x50}, kTenByteMinusOne})},
      {"clientImgMaxWidth", &TAVMapQuery::setClientImgMaxWidth, &TAVMapQuery::clientImgMaxWidth,
       concat({{0x58}, kTenByteMinusOne})},
      {"clientImgMaxHeight", &TAVMapQuery::setClientImgMaxHeight, &TAVMapQuery::clientImgMaxHeight,
       concat({{0x60}, kTenByteMinusOne})},
  };
  for (const auto& c : cases) {
    TAVMapQuery q;
    c.set(q, -1);
    // requestType is itself one of the two required fields, so its bytes take the place of the
    // default 0x10 0x00 instead of following it.
    const bool isRequestType = std::string(c.name) == "requestType";
    const Bytes expected =
        isRequestType ? concat({{0x0A, 0x00}, c.minusOne}) : concat({{0x0A, 0x00, 0x10, 0x00}, c.minusOne});
    Bytes bytes = encode(q);
    EXPECT_EQ(bytes, expected) << c.name;
    TAVMapQuery back;
    ASSERT_TRUE(decode(back, bytes)) << c.name;
    EXPECT_EQ(c.get(back), -1) << c.name;
    auto n = back.dictionaryRepresentation()->get<Number>(c.name);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n->kind(), Number::Kind::Int32) << c.name;
    EXPECT_EQ(n->int32Value(), -1) << c.name;
    // The leading newline ties the match to the start of a line in the text.
    EXPECT_NE(back.description()->str().find("\n" + std::string(c.name) + ": -1"), std::string::npos) << c.name;
  }
}

// The setters run from field 15 down to field 1, so ascending output can't come from the order of
// the calls.
TEST(MapQuery, WritesAscendingWhateverTheSetterOrder) {
  TAVMapQuery q;
  q.setSessionID(std::make_shared<TAVSessionID>());
  q.setUserLocation(std::make_shared<TAVLocation>());
  q.setMapRegion(std::make_shared<TAVMapRegion>());
  q.setClientImgMaxHeight(12);
  q.setClientImgMaxWidth(11);
  q.setTilesizeY(10);
  q.setTilesizeX(9);
  q.setClientImgFmt(8);
  q.setZoomlevel(7);
  q.setMapSpanY(6);
  q.setMapSpanX(5);
  q.setMapCenterY(4);
  q.setMapCenterX(3);
  q.setRequestType(2);
  q.setQuery(String::make("q"));
  const Bytes bytes = encode(q);
  EXPECT_EQ(fieldNumbers(bytes), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // Empty nested messages: a region of no bytes, a location with an empty pair field, a zero id.
  const Bytes tail = {0x6A, 0x00, 0x72, 0x02, 0x0A, 0x00, 0x7A, 0x04, 0x08, 0x00, 0x10, 0x00};
  // The three keys are fields 13, 14 and 15 with wire type 2, for example 13 * 8 + 2 = 0x6A. The
  // size is cast to a signed type because iterator offsets are signed.
  EXPECT_EQ(Bytes(bytes.end() - static_cast<long>(tail.size()), bytes.end()), tail);

  TAVMapQuery back;
  ASSERT_TRUE(decode(back, bytes));
  EXPECT_EQ(back.query()->str(), "q");
  EXPECT_EQ(back.requestType(), 2);
  EXPECT_EQ(back.mapCenterX(), 3);
  EXPECT_EQ(back.clientImgFmt(), 8);
  EXPECT_EQ(back.clientImgMaxHeight(), 12);
  EXPECT_TRUE(back.hasMapRegion() && back.hasUserLocation() && back.hasSessionID());
  auto dict = back.dictionaryRepresentation();
  EXPECT_EQ(dict->count(), 15u);
  // A region lists just the fields that are present, while a session id lists both halves even
  // when they are zero.
  EXPECT_EQ(dict->get<Dictionary>("mapRegion")->count(), 0u);
  EXPECT_EQ(dict->get<Dictionary>("userLocation")->count(), 1u);  // the pair of zeros read back
  EXPECT_EQ(dict->get<Dictionary>("sessionID")->count(), 2u);
}

TEST(MapQuery, TextFormNestsChildren) {
  TAVMapQuery q;
  q.setQuery(String::make("cafe"));
  auto id = std::make_shared<TAVSessionID>();
  id->setHigh(9);
  q.setSessionID(id);
  const std::string text = q.description()->str();
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the base text.
  EXPECT_EQ(text.rfind(baseText(q), 0), 0u);
  EXPECT_NE(text.find("\nquery: cafe\nrequestType: 0\n"), std::string::npos);
  // The expected child text is taken from the child's own description, so this case checks the
  // nesting and not the child's format.
  EXPECT_NE(text.find("\nuserLocation: { (null) }\nsessionID: { " + id->description()->str() + " }"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

// The setters keep a reference and make no copy. Changes made to the text and the id after they
// were set must therefore show in the encoded bytes: "ab" goes out as "abc", and low as 1.
TEST(MapQuery, ObjectFieldsAreShared) {
  auto text = MutableString::make("ab");
  auto id = std::make_shared<TAVSessionID>();
  TAVMapQuery q;
  q.setQuery(text);
  q.setSessionID(id);
  text->append("c");
  id->setLow(1);
  EXPECT_EQ(encode(q), (Bytes{0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x00, 0x7A, 0x04, 0x08, 0x01, 0x10, 0x00}));
  EXPECT_EQ(q.sessionID(), id);
  // Setting null is how a nested message is made absent again; there is no separate flag left
  // behind.
  q.setSessionID(nullptr);
  EXPECT_FALSE(q.hasSessionID());
}

// A missing required field is no read error, and neither is empty input. The reader leaves the
// text null, and the writer then puts out the empty text 0x0A 0x00.
TEST(MapQuery, ReadingWithoutQueryTextLeavesItAbsent) {
  TAVMapQuery q;
  ASSERT_TRUE(decode(q, {}));
  ASSERT_TRUE(decode(q, {0x10, 0x03}));
  EXPECT_EQ(q.query(), nullptr);
  EXPECT_EQ(q.dictionaryRepresentation()->objectForKey("query"), nullptr);
  EXPECT_EQ(encode(q), (Bytes{0x0A, 0x00, 0x10, 0x03}));
}

TEST(MapQuery, EmptyNestedFieldAttachesAnEmptyMessage) {
  TAVMapQuery q;
  ASSERT_TRUE(decode(q, {0x72, 0x00}));
  ASSERT_TRUE(q.hasUserLocation());
  EXPECT_EQ(q.userLocation()->latLng(), nullptr);
  // The output is longer than the input: a location writes its pair field even when the pair is
  // null, so a length of 0 becomes a length of 2.
  EXPECT_EQ(encode(q), (Bytes{0x0A, 0x00, 0x10, 0x00, 0x72, 0x02, 0x0A, 0x00}));
}

// A nested field is read into a new object that replaces the old one; nothing is merged. The
// second region therefore loses the centerLng of the first, and the id and location that were set
// beforehand stay as their owner left them.
TEST(MapQuery, RepeatedFieldsAndSharedChildrenOnRead) {
  auto collectorsId = std::make_shared<TAVSessionID>();
  collectorsId->setLow(77);
  auto callersLocation = std::make_shared<TAVLocation>();
  TAVMapQuery q;
  q.setSessionID(collectorsId);
  q.setUserLocation(callersLocation);
  // Region twice (centerLng 1, then spanLat 2); session id and location once; zoom twice.
  const Bytes input = concat({{0x6A, 0x09},
                              doubleField(0x09, 1),
                              {0x6A, 0x09},
                              doubleField(0x21, 2),
                              {0x38, 0x04, 0x38, 0x05, 0x7A, 0x02, 0x10, 0x03, 0x72, 0x02, 0x10, 0x01}});
  ASSERT_TRUE(decode(q, input));
  EXPECT_EQ(q.zoomlevel(), 5);
  EXPECT_FALSE(q.mapRegion()->hasCenterLng());
  EXPECT_TRUE(q.mapRegion()->hasSpanLat());
  EXPECT_EQ(q.mapRegion()->spanLat(), 2);
  EXPECT_NE(q.sessionID(), collectorsId);
  // 0 and not 77: the new id starts from zero, and the input 0x10 0x03 sets high alone.
  EXPECT_EQ(q.sessionID()->low(), 0u);
  EXPECT_EQ(q.sessionID()->high(), 3u);
  EXPECT_EQ(collectorsId->low(), 77u);
  EXPECT_EQ(collectorsId->high(), 0u);
  EXPECT_NE(q.userLocation(), callersLocation);
  EXPECT_FALSE(callersLocation->hasType());
  EXPECT_EQ(q.userLocation()->type(), 1);
  // The query has dropped its reference to the replaced id, leaving the one held by this test.
  EXPECT_EQ(collectorsId.use_count(), 1);
}

TEST(MapQuery, ReadFailuresKeepWhatWasRead) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    bool zoomSet;
    bool regionHeld;
  };
  // Keys above 127 take two bytes: 0x80 0x01 is 128, field 16 as a varint, and 0x82 0x01 is field
  // 16 as length-delimited. The failed skip claims 4 bytes where 1 is left.
  const Case cases[] = {
      {"fields 0 and 16 are skipped", {0x00, 0x01, 0x38, 0x02, 0x80, 0x01, 0x05, 0x82, 0x01, 0x00}, true, true, false},
      {"a failed skip fails the read", {0x38, 0x02, 0x82, 0x01, 0x04, 0x00}, false, true, false},
      {"a nested message that ends early stays attached",
       {0x38, 0x02, 0x6A, 0x03, 0x09, 0x00, 0x00},
       false,
       true,
       true},
      {"a value that ends early still sets the flag", {0x6A, 0x00, 0x38}, false, true, true},
      {"a query text longer than the input", {0x38, 0x02, 0x0A, 0x09, 'a'}, false, true, false},
  };
  for (const auto& c : cases) {
    TAVMapQuery q;
    EXPECT_EQ(decode(q, c.input), c.ok) << c.name;
    EXPECT_EQ(q.hasZoomlevel(), c.zoomSet) << c.name;
    EXPECT_EQ(q.hasMapRegion(), c.regionHeld) << c.name;
  }
  TAVMapQuery q;
  // The region claims 10 bytes: key 0x09, the eight bytes of 1.0, then key 0x11 with no value. The
  // read fails there, yet centerLat is already marked present.
  EXPECT_FALSE(decode(q, {0x38, 0x02, 0x6A, 0x0A, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x11}));
  ASSERT_TRUE(q.hasMapRegion());
  EXPECT_EQ(q.mapRegion()->centerLng(), 1.0);  // the half-read region keeps what it read
  EXPECT_TRUE(q.mapRegion()->hasCenterLat());
}

}  // namespace
}  // namespace tav
