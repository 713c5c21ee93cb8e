/*
 * Pins down the behaviour of the small value objects: numbers, strings, arrays, dictionaries,
 * URLs, errors and raw data. Many checks go through description(), whose text is compared exactly,
 * including line breaks and indentation. Each test builds its own objects and shares no state with
 * the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/Description.h"
#include "platform/Dictionary.h"
#include "platform/MutableArray.h"
#include "platform/Null.h"
#include "platform/Number.h"
#include "tav/Data.h"
#include "tav/Error.h"
#include "tav/String.h"
#include "tav/URL.h"

namespace tav {
namespace {

TEST(Number, RemembersItsKind) {
  auto i = Number::withInt32(-1);
  auto d = Number::withDouble(1.5);
  auto u = Number::withUint64(UINT64_MAX);
  EXPECT_EQ(i->kind(), Number::Kind::Int32);
  EXPECT_EQ(d->kind(), Number::Kind::Double);
  EXPECT_EQ(u->kind(), Number::Kind::UInt64);
  EXPECT_EQ(i->description()->str(), "-1");
  EXPECT_EQ(u->description()->str(), "18446744073709551615");
  EXPECT_EQ(d->description()->str(), "1.5");
  EXPECT_TRUE(i->isEqualToNumber(*Number::withInt32(-1)));
  // Converted to 64 bits, -1 has the same bit pattern as 18446744073709551615. The two must still
  // differ, so equality has to respect the sign.
  EXPECT_FALSE(i->isEqualToNumber(*Number::withUint64(static_cast<uint64_t>(-1))));
  // NaN becomes 0 and values out of range stop at the nearest limit. A plain cast from double to
  // int32_t would be undefined for all three inputs.
  EXPECT_EQ(Number::withDouble(NAN)->int32Value(), 0);
  EXPECT_EQ(Number::withDouble(1e20)->int32Value(), INT32_MAX);
  EXPECT_EQ(Number::withDouble(-1e20)->int32Value(), INT32_MIN);
}

TEST(MutableString, ChangesShowInEveryHolder) {
  auto s = MutableString::make("ab");
  // A second reference to the same object, not a copy: "ab" grows by "c" and "4" and shows as
  // "abc4" here too.
  Ref<String> shared = s;
  s->append("c");
  s->appendFormat("%d", 4);
  EXPECT_EQ(shared->str(), "abc4");
  EXPECT_EQ(String::format("%s-%lf", "x", 1.5)->str(), "x-1.500000");
}

TEST(MutableArray, SetAtIndexAppendsAtCountAndIgnoresBeyond) {
  auto a = MutableArray::make();
  a->setObjectAtIndex(String::make("a"), 0);
  // The count is 1, so index 5 lies beyond the end and changes nothing. Index 1 below equals the
  // count and therefore appends.
  a->setObjectAtIndex(String::make("z"), 5);
  EXPECT_EQ(a->count(), 1u);
  a->setObjectAtIndex(Null::null(), 1);
  EXPECT_EQ(a->count(), 2u);
  // Null is an object that fills a slot, unlike the null pointer returned for an index past the
  // end.
  EXPECT_TRUE(isNull(a->objectAtIndex(1).get()));
  EXPECT_EQ(a->objectAtIndex(2), nullptr);
  a->setObjectAtIndex(String::make("b"), 0);
  EXPECT_EQ(std::static_pointer_cast<String>(a->objectAtIndex(0))->str(), "b");
  EXPECT_EQ(a->description()->str(), "(\n    b,\n    <null>\n)");
}

TEST(Dictionary, NestedTextForm) {
  auto inner = Dictionary::make();
  inner->setObject(Number::withDouble(2), "lat");
  auto outer = Dictionary::make();
  outer->setObject(inner, "latLng");
  outer->setObject(String::make("q"), "query");
  EXPECT_EQ(outer->count(), 2u);
  // Compares pointers: the dictionary hands back the object it was given.
  EXPECT_EQ(outer->get<Dictionary>("latLng"), inner);
  EXPECT_EQ(outer->objectForKey("missing"), nullptr);
  // A double without a fraction prints as "2", and each level of nesting indents by four more
  // spaces.
  EXPECT_EQ(outer->description()->str(), "{\n    latLng = {\n        lat = 2;\n    };\n    query = q;\n}");
}

TEST(URL, ParsesAbsoluteURLsOnly) {
  auto u = URL::withString("https://Example.org:8443/vqd/sqc");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "Example.org");
  EXPECT_EQ(u->path(), "/vqd/sqc");
  auto v6 = URL::withString("http://user:pw@[::1]:8080/x?q#f");
  ASSERT_NE(v6, nullptr);
  // The host keeps its brackets and leaves out the user, the password and the port.
  EXPECT_EQ(v6->host(), "[::1]");
  auto ftp = URL::withString("ftp://h/x");  // parses; requesters refuse it
  ASSERT_NE(ftp, nullptr);
  EXPECT_EQ(ftp->scheme(), "ftp");
}

TEST(URL, TextsThatAreNoURL) {
  using namespace std::string_literals;
  // The s suffix takes the length from the literal. Built from a plain C string, the texts with a
  // NUL would be cut short before they reached the parser.
  for (const std::string& bad : {
           ""s, "not a url"s, "example.org/path"s, "http://"s, "://x"s,
           // no host: libcurl alone would take the first path segment as the host
           "http:///vqd"s, "http:///vqd/sqc"s, "https:///"s, "http:/example.org/vqd"s, "http:example.org"s,
           "http://user@/vqd"s, "http://:8080/vqd"s, "http://?q"s, "http://#f"s, "file:///etc/passwd"s,
           // a NUL byte anywhere: a C string reader would stop at it
           "http://example.org/vqd\0/sqc"s, "http://example.org\0.evil/"s, "\0http://example.org/"s,
           "http://example.org/\0"s,
           // libcurl would normalise the stray escapes into a text that it refuses itself
           "h://1%h%1%7file:///\xff"s}) {
    EXPECT_EQ(URL::withString(bad), nullptr) << testing::PrintToString(bad);
  }
}

TEST(Error, CarriesDomainCodeAndNoUserInfo) {
  auto e = Error::make(String::make("D"), 6002);
  EXPECT_EQ(e->domain()->str(), "D");
  EXPECT_EQ(e->code(), 6002);
  EXPECT_EQ(e->userInfo(), nullptr);
  EXPECT_EQ(e->description()->str(), "Error Domain=D Code=6002");
}

TEST(Object, AbsentObjectText) {
  std::string out;
  appendDescription(out, nullptr);
  EXPECT_EQ(out, "(null)");
  // The length is passed because the bytes contain NULs. The text shows hex in groups of four
  // bytes, so the fifth byte stands alone.
  EXPECT_EQ(Data::make("\x0a\x00\x10\x00\x01", 5)->description()->str(), "<0a001000 01>");
}

}  // namespace
}  // namespace tav
