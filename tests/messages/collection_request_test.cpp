#include <gtest/gtest.h>

#include <memory>

#include "messages/MessageTesting.h"
#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVMapQueryCollectionResponse.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
#include "platform/MutableArray.h"
#include "platform/Null.h"
#include "tav/Class.h"
#include "tav/TAVLatLng.h"
#include "tav/TAVLocation.h"

namespace tav {
namespace {

using testing::baseText;
using testing::Bytes;
using testing::concat;
using testing::decode;
using testing::encode;

Ref<TAVMapQuery> query(const char* text, int32_t type = 0) {
  auto q = std::make_shared<TAVMapQuery>();
  q->setQuery(String::make(text));
  q->setRequestType(type);
  return q;
}

const Bytes kTwoElements = {0x12, 0x05, 0x0A, 0x01, 'a', 0x10, 0x01, 0x12, 0x06, 0x0A, 0x02, 'b', 'c', 0x10, 0x02};

TEST(CollectionRequest, NewRequest) {
  TAVMapQueryCollectionRequest r;
  EXPECT_EQ(r.requestElementssCount(), 0);
  EXPECT_EQ(r.requestElementss(), nullptr);
  EXPECT_EQ(r.requestElementsAtIndex(0), nullptr);
  EXPECT_EQ(encode(r), Bytes{});
  EXPECT_EQ(r.description()->str(), baseText(r) + "\nrequestElementss: { (null) }");
  EXPECT_EQ(r.requestTypeCode(), 1001u);
}

TEST(CollectionRequest, AddAndIndex) {
  TAVMapQueryCollectionRequest r;
  auto q = query("a");
  r.addRequestElements(q);
  EXPECT_EQ(r.requestElementssCount(), 1);
  EXPECT_EQ(r.requestElementsAtIndex(0), q);
  EXPECT_EQ(r.requestElementsAtIndex(1), nullptr);
  // Past the end changes nothing; at the count appends; below it replaces.
  r.setRequestElements(query("x"), 5);
  EXPECT_EQ(r.requestElementssCount(), 1);
  auto b = query("b");
  r.setRequestElements(b, 1);
  r.setRequestElements(query("c"), 0);
  EXPECT_EQ(r.requestElementssCount(), 2);
  EXPECT_EQ(r.requestElementsAtIndex(1), b);
  EXPECT_EQ(r.requestElementsAtIndex(0)->query()->str(), "c");
  EXPECT_EQ(r.description()->str(),
            baseText(r) + "\nrequestElementss: { " + r.requestElementss()->description()->str() + " }");
}

TEST(CollectionRequest, TwoElementsWriteAndReadInOrder) {
  TAVMapQueryCollectionRequest r;
  auto first = query("a", 1);
  r.addRequestElements(first);
  r.addRequestElements(query("bc", 2));
  EXPECT_EQ(encode(r), kTwoElements);
  first->setZoomlevel(1);  // elements are shared: the change shows in what the request writes
  EXPECT_EQ(encode(r).size(), kTwoElements.size() + 2);

  TAVMapQueryCollectionRequest back;
  ASSERT_TRUE(decode(back, kTwoElements));
  ASSERT_EQ(back.requestElementssCount(), 2);
  EXPECT_EQ(back.requestElementsAtIndex(0)->query()->str(), "a");
  EXPECT_EQ(back.requestElementsAtIndex(0)->requestType(), 1);
  EXPECT_EQ(back.requestElementsAtIndex(1)->query()->str(), "bc");
  EXPECT_EQ(back.requestElementsAtIndex(1)->requestType(), 2);
  EXPECT_EQ(back.requestElementsAtIndex(0).use_count(), 2);  // the list and this expression

  // Reading again appends after what the list holds.
  ASSERT_TRUE(decode(back, kTwoElements));
  EXPECT_EQ(back.requestElementssCount(), 4);
  EXPECT_EQ(back.requestElementsAtIndex(3)->query()->str(), "bc");
}

TEST(CollectionRequest, OtherFieldsAreSkipped) {
  const Bytes input = concat(
      {{0x0A, 0x03, 'x', 'y', 'z', 0x08, 0x01}, {0x12, 0x00}, {0x18, 0x05, 0x00, 0x02}, {0x12, 0x02, 0x10, 0x04}});
  TAVMapQueryCollectionRequest r;
  ASSERT_TRUE(decode(r, input));
  ASSERT_EQ(r.requestElementssCount(), 2);
  auto empty = r.requestElementsAtIndex(0);
  EXPECT_EQ(empty->query(), nullptr);  // a field 2 of length 0 is a map query with nothing set
  EXPECT_EQ(empty->requestType(), 0);
  EXPECT_EQ(r.requestElementsAtIndex(1)->requestType(), 4);
}

TEST(CollectionRequest, PlaceholderSlotsGoOutAsNewMapQueries) {
  TAVMapQueryCollectionRequest r;
  r.addRequestElements(Null::null());
  r.addRequestElements(query("a", 1));
  r.addRequestElements(Null::null());
  EXPECT_EQ(r.requestElementssCount(), 3);
  EXPECT_EQ(r.requestElementsAtIndex(0), nullptr);
  const Bytes empty = {0x12, 0x04, 0x0A, 0x00, 0x10, 0x00};
  const Bytes bytes = encode(r);
  EXPECT_EQ(bytes, concat({empty, {0x12, 0x05, 0x0A, 0x01, 'a', 0x10, 0x01}, empty}));

  TAVMapQueryCollectionRequest back;
  ASSERT_TRUE(decode(back, bytes));
  ASSERT_EQ(back.requestElementssCount(), 3);
  ASSERT_NE(back.requestElementsAtIndex(0), nullptr);
  EXPECT_EQ(back.requestElementsAtIndex(0)->query()->str(), "");
}

TEST(CollectionRequest, FailedElementStaysAsLastSlot) {
  const Bytes input = {0x12, 0x02, 0x10, 0x07, 0x12, 0x03, 0x38, 0x01, 0x38};
  TAVMapQueryCollectionRequest r;
  EXPECT_FALSE(decode(r, input));
  ASSERT_EQ(r.requestElementssCount(), 2);
  EXPECT_EQ(r.requestElementsAtIndex(0)->requestType(), 7);
  EXPECT_TRUE(r.requestElementsAtIndex(1)->hasZoomlevel());

  TAVMapQueryCollectionRequest bad;
  EXPECT_FALSE(decode(bad, {0x12, 0x02, 0x10, 0x07, 0x0A, 0x09}));  // a skip past the end
  EXPECT_EQ(bad.requestElementssCount(), 1);
}

TEST(CollectionRequest, ListIsShared) {
  auto list = MutableArray::make();
  TAVMapQueryCollectionRequest r;
  r.setRequestElementss(list);
  EXPECT_EQ(r.requestElementss(), list);
  list->addObject(query("a", 1));
  EXPECT_EQ(r.requestElementssCount(), 1);
  EXPECT_EQ(encode(r), (Bytes{0x12, 0x05, 0x0A, 0x01, 'a', 0x10, 0x01}));
  ASSERT_TRUE(decode(r, {0x12, 0x00}));
  EXPECT_EQ(list->count(), 2u);  // reading appends to the caller's list

  r.setRequestElementss(nullptr);
  EXPECT_EQ(r.requestElementssCount(), 0);
  EXPECT_EQ(encode(r), Bytes{});
  r.addRequestElements(query("b"));
  EXPECT_NE(r.requestElementss(), list);
  EXPECT_EQ(r.requestElementssCount(), 1);
  EXPECT_EQ(list->count(), 2u);
}

TEST(CollectionRequest, NestedQueryWithEveryChildReadsBack) {
  auto q = query("pizza", -1);
  q->setMapCenterX(-1);
  auto region = std::make_shared<TAVMapRegion>();
  region->setSpanLng(0.25);
  q->setMapRegion(region);
  auto location = std::make_shared<TAVLocation>();
  auto pair = std::make_shared<TAVLatLng>();
  pair->setLat(48.5);
  location->setLatLng(pair);
  location->setAltitude(-3);
  q->setUserLocation(location);
  auto id = std::make_shared<TAVSessionID>();
  id->setHigh(UINT64_MAX);
  q->setSessionID(id);
  TAVMapQueryCollectionRequest r;
  r.addRequestElements(q);
  const Bytes bytes = encode(r);

  TAVMapQueryCollectionRequest back;
  ASSERT_TRUE(decode(back, bytes));
  auto got = back.requestElementsAtIndex(0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->requestType(), -1);
  EXPECT_EQ(got->mapCenterX(), -1);
  EXPECT_EQ(got->mapRegion()->spanLng(), 0.25);
  EXPECT_EQ(got->userLocation()->latLng()->lat(), 48.5);
  EXPECT_EQ(got->userLocation()->altitude(), -3);
  EXPECT_EQ(got->sessionID()->high(), UINT64_MAX);
  EXPECT_EQ(encode(back), bytes);
}

TEST(CollectionRequest, DeepGroupsAreBoundedByTheInput) {
  // Thousands of nested groups under an unknown field: the skip walks them without recursion and
  // fails at the end of the input.
  const Bytes groups(4096, 0x0B);
  TAVMapQueryCollectionRequest r;
  EXPECT_FALSE(decode(r, groups));
  TAVMapQueryCollectionResponse response;
  EXPECT_FALSE(decode(response, groups));
}

TEST(CollectionResponse, HasNoFields) {
  TAVMapQueryCollectionResponse response;
  QPDataWriter writer;
  response.writeTo(writer);
  EXPECT_EQ(writer.size(), 0u);
  EXPECT_EQ(response.encodedSize(), 0u);
  EXPECT_TRUE(decode(response, {}));
  EXPECT_TRUE(decode(response, kTwoElements));
  EXPECT_TRUE(decode(response, {0x0C, 0xFF}));  // end group stops the read
  EXPECT_FALSE(decode(response, {0x0A, 0x05, 0x00}));
  EXPECT_FALSE(decode(response, {0x0F}));
  EXPECT_EQ(response.description()->str(), baseText(response));
}

TEST(ClassTable, MessagesAreFoundByName) {
  const char* names[] = {"TAVLatLng",
                         "TAVSessionID",
                         "TAVMapRegion",
                         "TAVLocation",
                         "TAVMapQuery",
                         "TAVMapQueryCollectionRequest",
                         "TAVMapQueryCollectionResponse"};
  for (const char* name : names) {
    const Class* c = classNamed(name);
    ASSERT_NE(c, nullptr) << name;
    auto instance = c->make();
    ASSERT_NE(instance, nullptr) << name;
    EXPECT_EQ(instance->className(), name);
    EXPECT_NE(std::dynamic_pointer_cast<QPCodable>(instance), nullptr) << name;
  }
  EXPECT_EQ(classNamed("TAVNoSuchMessage"), nullptr);

  TAVMapQueryCollectionRequest r;
  const Class* response = r.responseClass();
  ASSERT_NE(response, nullptr);
  EXPECT_STREQ(response->name, "TAVMapQueryCollectionResponse");
  EXPECT_NE(std::dynamic_pointer_cast<TAVMapQueryCollectionResponse>(response->make()), nullptr);
}

}  // namespace
}  // namespace tav
