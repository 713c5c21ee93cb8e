/*
 * Checks the writer and the reader of a protobuf-style encoding, in which a key is the varint of
 * field number << 3 | wire type. The writer tests compare output with literal bytes or with a
 * second route to the same bytes. The reader tests feed in literal bytes or the writer's output,
 * take a key with readTag and then read, enter or skip the value. A failed read yields zero or
 * null and sets an error that stays and hides the remaining input; only leaving an entered value
 * clears it. Each test builds its own writers and readers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tav/Data.h"
#include "tav/QPCodable.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/String.h"

namespace tav {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes into a vector, which gtest can compare and print when an expectation fails.
Bytes bytesOf(const QPDataWriter& w) { return Bytes(w.bytes().begin(), w.bytes().end()); }

struct WriteCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*write)(QPDataWriter&);
  Bytes expected;
};

TEST(WireWriter, EncodesEachKind) {
  // The first byte is the key: field 7 as a varint is 7 << 3 | 0 = 0x38, and field 1 as a string
  // is 1 << 3 | 2 = 0x0A. Field 16 gives 128, which no longer fits seven bits and becomes 0x80
  // 0x01. A negative int32 is sign-extended to 64 bits, which is why -1 takes ten value bytes. The
  // value 300 splits into 0x2C and 2, so it is written 0xAC 0x02.
  const WriteCase cases[] = {
      {"int32 zero", [](QPDataWriter& w) { w.writeInt32(0, 7); }, {0x38, 0x00}},
      {"int32 -1 is ten bytes", [](QPDataWriter& w) { w.writeInt32(-1, 3); },
       {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"int32 max", [](QPDataWriter& w) { w.writeInt32(INT32_MAX, 1); }, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
      {"uint32 all bits", [](QPDataWriter& w) { w.writeUint32(0xFFFFFFFFu, 2); }, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"uint64 all bits", [](QPDataWriter& w) { w.writeUint64(UINT64_MAX, 2); },
       {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"uint64 300", [](QPDataWriter& w) { w.writeUint64(300, 1); }, {0x08, 0xAC, 0x02}},
      {"double 1.5", [](QPDataWriter& w) { w.writeDouble(1.5, 1); },
       {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
      {"string abc", [](QPDataWriter& w) { w.writeString(String::make("abc").get(), 1); }, {0x0A, 0x03, 'a', 'b', 'c'}},
      {"no string is an empty field", [](QPDataWriter& w) { w.writeString(static_cast<const String*>(nullptr), 1); },
       {0x0A, 0x00}},
      {"no data is an empty field", [](QPDataWriter& w) { w.writeData(static_cast<const Data*>(nullptr), 14); },
       {0x72, 0x00}},
      {"field 16 takes a two-byte key", [](QPDataWriter& w) { w.writeUint32(1, 16); }, {0x80, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    QPDataWriter w;
    c.write(w);
    EXPECT_EQ(bytesOf(w), c.expected) << c.name;
    // The Data object has to hold the same bytes as the direct view.
    EXPECT_TRUE(w.data()->isEqualToData(c.expected)) << c.name;
  }
}

// A message with one opaque payload, to exercise nested writing without the real messages.
class Blob : public QPCodable {
 public:
  explicit Blob(size_t n) : n_(n) {}
  void writeTo(QPDataWriter& w) const override {
    std::string payload(n_, 'x');
    // With a size of 0 no field is written at all, so the message itself is empty and its parent
    // has to write a length of 0.
    if (n_ != 0) w.writeString(payload, 1);
  }
  bool readFrom(QPDataReader&) override { return true; }

 private:
  size_t n_;
};

TEST(WireWriter, NestedMessageMatchesFreshWriterForEveryLengthWidth) {
  // The lengths sit around the points where the child's length prefix grows. A payload of 125
  // makes a child of 1 + 1 + 125 = 127 bytes, the last to fit a one-byte length, and 126 makes
  // 128, which needs two. Likewise 16380 gives 16383, the last two-byte length, and 16390 needs
  // three.
  for (size_t n : {0u, 1u, 120u, 125u, 126u, 127u, 200u, 16380u, 16390u, 70000u}) {
    Blob child(n);
    QPDataWriter fresh;
    child.writeTo(fresh);
    QPDataWriter viaData;
    // A field ahead of the nested one makes the child start at an offset other than zero, where a
    // wrongly placed length would damage what is already written.
    viaData.writeInt32(5, 1);
    viaData.writeData(fresh.data().get(), 2);
    QPDataWriter viaMessage;
    viaMessage.writeInt32(5, 1);
    viaMessage.writeMessage(&child, 2);
    EXPECT_EQ(bytesOf(viaMessage), bytesOf(viaData)) << n;
  }
  QPDataWriter none;
  // A null message still leaves a field behind, with key 13 << 3 | 2 = 0x6A and length 0.
  none.writeMessage(nullptr, 13);
  EXPECT_EQ(bytesOf(none), (Bytes{0x6A, 0x00}));
}

// The plain encoding: seven bits per byte, least significant first.
Bytes referenceVarint(uint64_t value) {
  Bytes out;
  // The test comes at the end so that 0 still yields one byte. For 300 the first turn takes 0x2C
  // and leaves 2, so it emits 0xAC, and the second emits 0x02.
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    out.push_back(value != 0 ? (b | 0x80) : b);
  } while (value != 0);
  return out;
}

TEST(WireWriter, VarintsOfEveryWidthAndTheirSizes) {
  // Both sides of every bit width, alone and after a key; each read back where the reader can
  // take eight bytes at once and where the varint ends the input.
  std::vector<uint64_t> values = {0};
  for (int bits = 1; bits <= 64; ++bits) {
    // Shifting a 64-bit value by 64 is undefined, so the full width is spelled out.
    uint64_t top = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    values.push_back(top);
    values.push_back(uint64_t{1} << (bits - 1));
    // The alternating bits give neighbouring seven-bit groups different contents, 0x55 and 0x2A in
    // turn, so groups put together in the wrong order change the value. For 8 bits the three
    // values are 255, 128 and 85.
    values.push_back(top & 0x5555555555555555ull);
  }
  for (uint64_t v : values) {
    Bytes varint = referenceVarint(v);
    EXPECT_EQ(QPDataWriter::varintSize(v), varint.size()) << v;
    QPDataWriter w;
    w.writeUint64(v, 3);
    Bytes expected = varint;
    // The key of field 3 as a varint: 3 << 3 = 0x18.
    expected.insert(expected.begin(), 0x18);
    EXPECT_EQ(bytesOf(w), expected) << v;
    for (bool padded : {true, false}) {
      Bytes input = expected;
      // The padding opens with the key of field 1, so the next readTag shows whether the read
      // stopped exactly at the end of the varint.
      if (padded) input.insert(input.end(), {0x08, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});
      QPDataReader r(Data::make(input.data(), input.size()));
      uint16_t f;
      uint8_t t;
      ASSERT_TRUE(r.readTag(f, t));
      EXPECT_EQ(r.readUint64(), v) << v << (padded ? " padded" : " at the end");
      EXPECT_FALSE(r.hasError()) << v;
      if (padded) {
        ASSERT_TRUE(r.readTag(f, t));
        EXPECT_EQ(f, 1) << v;
      } else {
        EXPECT_FALSE(r.hasMoreData()) << v;
      }
    }
  }
}

TEST(WireReader, UnusualVarintsReadAsTheByteLoopReadsThem) {
  struct Case {
    const char* name;
    Bytes varint;
    uint64_t value;
  };
  // Continuation bytes with empty groups add nothing, so 0xFF followed by padding is still 127.
  // Nine groups fill 63 bits, which leaves room for one bit of the tenth byte: 0x7F there
  // contributes only bit 63.
  const Case cases[] = {
      {"padded zero", {0x80, 0x80, 0x00}, 0},
      {"padded 127", {0xFF, 0x80, 0x80, 0x80, 0x00}, 127},
      {"eight bytes", {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x08},
       1 | 2ull << 7 | 3ull << 14 | 4ull << 21 | 5ull << 28 | 6ull << 35 | 7ull << 42 | 8ull << 49},
      {"tenth byte keeps its lowest bit", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 1ull << 63},
      {"ten padded bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},
  };
  for (const auto& c : cases) {
    for (bool padded : {true, false}) {
      Bytes input = c.varint;
      if (padded) input.insert(input.end(), 10, 0x00);
      QPDataReader r(Data::make(input.data(), input.size()));
      EXPECT_EQ(r.readUint64(), c.value) << c.name;
      EXPECT_FALSE(r.hasError()) << c.name;
      EXPECT_EQ(r.hasMoreData(), padded) << c.name;
    }
  }
  // Eleven bytes fail wherever they stand.
  for (bool padded : {true, false}) {
    // Ten continuation bytes call for an eleventh, more than any 64-bit value needs. The read then
    // gives 0 and no more data is reported, even when ten bytes of padding remain.
    Bytes input(10, 0x80);
    input.push_back(0x01);
    if (padded) input.insert(input.end(), 10, 0x00);
    QPDataReader r(Data::make(input.data(), input.size()));
    EXPECT_EQ(r.readUint64(), 0u);
    EXPECT_TRUE(r.hasError());
    EXPECT_FALSE(r.hasMoreData());
  }
}

TEST(WireReader, ValueReadInPlaceEndsWhereItsLengthSays) {
  // Field 1 holds two bytes: a key and the first byte of a varint whose rest follows the value.
  const Bytes input = {0x0A, 0x02, 0x08, 0x80, 0x01, 0x10, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  QPDataReader r(Data::make(input.data(), input.size()));
  uint16_t f;
  uint8_t t;
  ASSERT_TRUE(r.readTag(f, t));
  QPDataReader::Outer outer{};
  // Limits the reader to the two bytes of the value. The same outer has to be handed to leaveValue
  // afterwards.
  ASSERT_TRUE(r.enterValue(outer));
  ASSERT_TRUE(r.readTag(f, t));
  // The value ends on a byte that promises another. A read that ran past the limit would take the
  // 0x01 behind it and answer 128 without an error.
  EXPECT_EQ(r.readUint64(), 0u);
  EXPECT_TRUE(r.hasError());
  EXPECT_FALSE(r.hasMoreData());
  // Leaving the value forgets its error and goes on after it.
  r.leaveValue(outer);
  EXPECT_FALSE(r.hasError());
  ASSERT_TRUE(r.readTag(f, t));
  EXPECT_EQ(f, 0);  // the 0x01 after the value is a key of field 0
  // No value is read for field 0, so the next key is the byte right behind it: 0x10, field 2,
  // followed by its value 7.
  ASSERT_TRUE(r.readTag(f, t));
  EXPECT_EQ(f, 2);
  EXPECT_EQ(r.readUint64(), 7u);

  // A length past the end fails the reader itself.
  const Bytes bad = {0x0A, 0x05, 0x08};
  QPDataReader b(Data::make(bad.data(), bad.size()));
  ASSERT_TRUE(b.readTag(f, t));
  // The length claims five bytes and only one is left.
  EXPECT_FALSE(b.enterValue(outer));
  EXPECT_TRUE(b.hasError());
}

TEST(WireReader, ReadsBackWhatTheWriterWrote) {
  QPDataWriter w;
  w.writeInt32(-7, 1);
  w.writeUint32(0xFFFFFFFFu, 2);
  w.writeUint64(UINT64_MAX, 3);
  w.writeDouble(-2.25, 4);
  // The é takes two bytes in UTF-8, so the length has to count 6 bytes and not 5 characters.
  w.writeString("héllo", 5);
  const uint8_t raw[] = {0, 1, 2};
  w.writeData(std::span<const uint8_t>(raw), 6);
  // The reader only moves forward, so the reads below follow the order of the writes.
  QPDataReader r(w.data());
  uint16_t f;
  uint8_t t;
  ASSERT_TRUE(r.readTag(f, t));
  EXPECT_EQ(f, 1);
  EXPECT_EQ(t, 0);
  // Travels as a ten-byte varint, of which the low 32 bits give -7 again.
  EXPECT_EQ(r.readInt32(), -7);
  r.readTag(f, t);
  EXPECT_EQ(r.readUint32(), 0xFFFFFFFFu);
  r.readTag(f, t);
  EXPECT_EQ(r.readUint64(), UINT64_MAX);
  r.readTag(f, t);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(r.readDouble(), -2.25);
  r.readTag(f, t);
  EXPECT_EQ(r.readString()->str(), "héllo");
  r.readTag(f, t);
  EXPECT_EQ(f, 6);
  EXPECT_TRUE(r.readData()->isEqualToData(raw));
  EXPECT_FALSE(r.hasMoreData());
  EXPECT_FALSE(r.hasError());
}

TEST(WireReader, NarrowingReadsKeepLow32Bits) {
  // A uint64 of 2^32 + 5 read as uint32/int32 keeps the low 32 bits, as protobuf does.
  QPDataWriter w;
  w.writeUint64((1ull << 32) + 5, 1);
  // Written twice because each read uses up one value.
  w.writeUint64((1ull << 32) + 5, 1);
  QPDataReader r(w.data());
  uint16_t f;
  uint8_t t;
  r.readTag(f, t);
  EXPECT_EQ(r.readUint32(), 5u);
  r.readTag(f, t);
  EXPECT_EQ(r.readInt32(), 5);
  EXPECT_FALSE(r.hasError());
}

struct BadCase {
  const char* name;
  Bytes input;
  int op;  // 0: read key then skip; 1: read varint value; 2: double; 3: string; 4: data
};

TEST(WireReader, MalformedInputFailsWithoutOverRead) {
  // Field 3 supplies the keys of most skip cases: 0x1E and 0x1F carry wire types 6 and 7, and 0x1B
  // opens a group that 0x24, the end key of field 4, must not close. The huge length is 2^63 - 1,
  // which a bounds check that adds it to a position could overflow.
  const BadCase cases[] = {
      {"varint of eleven bytes", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1},
      {"varint that ends early", {0x08, 0xFF}, 1},
      {"double that ends early", {0x09, 0x01, 0x02, 0x03}, 2},
      {"string length past the end", {0x0A, 0x05, 'a', 'b'}, 3},
      {"huge length", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 4},
      {"length that is missing", {0x0A}, 4},
      {"skip wire type 6", {0x1E, 0x00}, 0},
      {"skip wire type 7", {0x1F, 0x00}, 0},
      {"skip a group that never ends", {0x1B, 0x08, 0x01}, 0},
      {"skip a group closed by another field", {0x1B, 0x24}, 0},
      {"skip fixed32 that ends early", {0x1D, 0x01}, 0},
      {"skip fixed64 that ends early", {0x19, 0x01}, 0},
      {"skip bytes past the end", {0x1A, 0x03, 0x00}, 0},
      {"key longer than 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 0},
  };
  for (const auto& c : cases) {
    // Copy into an exactly sized heap buffer so that AddressSanitizer sees any over-read.
    auto data = Data::make(c.input.data(), c.input.size());
    QPDataReader r(data);
    uint16_t f;
    uint8_t t;
    bool keyRead = r.readTag(f, t);
    // The overlong key already fails in readTag, so ok starts from that result and skipValue is
    // not called for it.
    bool ok = keyRead;
    switch (c.op) {
      case 0: ok = keyRead && r.skipValue(f, t); break;
      case 1: EXPECT_EQ(r.readUint64(), 0u) << c.name; break;
      case 2: EXPECT_EQ(r.readDouble(), 0.0) << c.name; break;
      case 3: EXPECT_EQ(r.readString(), nullptr) << c.name; break;
      case 4: EXPECT_EQ(r.readData(), nullptr) << c.name; break;
    }
    if (c.op == 0) {
      EXPECT_FALSE(ok) << c.name;
    }
    EXPECT_TRUE(r.hasError()) << c.name;
    // Holds even where unread bytes remain, so a loop that decodes while there is more data ends
    // after an error.
    EXPECT_FALSE(r.hasMoreData()) << c.name;
    // The error stays.
    EXPECT_EQ(r.readUint32(), 0u) << c.name;
    EXPECT_TRUE(r.hasError()) << c.name;
  }
}

TEST(WireReader, SkipsEveryWellFormedWireTypeAndNestedGroups) {
  const Bytes input = {
      0x08, 0x96, 0x01,                                // varint
      0x11, 1, 2, 3, 4, 5, 6, 7, 8,                    // fixed64
      0x1A, 0x02, 0xAA, 0xBB,                          // bytes
      0x25, 1, 2, 3, 4,                                // fixed32
      0x2B, 0x08, 0x01, 0x33, 0x34, 0x0A, 0x00, 0x2C,  // group 5 holding group 6
      0x38, 0x2A,                                      // field 7 = 42, read after the skips
  };
  QPDataReader r(Data::make(input.data(), input.size()));
  uint16_t f;
  uint8_t t;
  // Five turns for five fields: the group counts as one, because skipping from its start key 0x2B
  // takes everything up to the matching end key 0x2C, including the inner group 6.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(r.readTag(f, t));
    ASSERT_TRUE(r.skipValue(f, t)) << "field " << f;
  }
  ASSERT_TRUE(r.readTag(f, t));
  EXPECT_EQ(f, 7);
  EXPECT_EQ(r.readInt32(), 42);
  EXPECT_FALSE(r.hasMoreData());
  EXPECT_FALSE(r.hasError());
}

TEST(WireReader, DeeplyNestedGroupsEachCloseWithTheirOwnField) {
  // Groups of fields 1 to 15, then 1 to 15 again: thirty open at once, closed innermost first.
  auto nested = [](int wrongAt) {
    Bytes in;
    // Field numbers stay within 1 to 15 so that every key fits one byte: i = 0 gives 0x0B, i = 14
    // gives 0x7B and i = 15 gives 0x0B again.
    for (int i = 0; i < 30; ++i) in.push_back(static_cast<uint8_t>((i % 15 + 1) << 3 | 3));
    in.insert(in.end(), {0x08, 0x01});
    // The end key at wrongAt gets the next field number, for example 5 instead of 4 at index 3. No
    // index equals -1, so that argument builds a correct input.
    for (int i = 29; i >= 0; --i) in.push_back(static_cast<uint8_t>(((i == wrongAt ? i + 1 : i) % 15 + 1) << 3 | 4));
    in.insert(in.end(), {0x10, 0x02});
    return in;
  };
  uint16_t f;
  uint8_t t;
  Bytes good = nested(-1);
  QPDataReader r(Data::make(good.data(), good.size()));
  ASSERT_TRUE(r.readTag(f, t));
  ASSERT_TRUE(r.skipValue(f, t));
  ASSERT_TRUE(r.readTag(f, t));
  // Field 2 stands right behind the outermost end key, so the skip consumed all thirty groups and
  // nothing more.
  EXPECT_EQ(f, 2);
  // One mismatch near the innermost group, one further out, and one on the very last end key.
  for (int wrongAt : {25, 3, 0}) {
    Bytes bad = nested(wrongAt);
    QPDataReader b(Data::make(bad.data(), bad.size()));
    ASSERT_TRUE(b.readTag(f, t));
    EXPECT_FALSE(b.skipValue(f, t)) << wrongAt;
    EXPECT_TRUE(b.hasError()) << wrongAt;
  }
}

TEST(WireReader, FieldNumbersBeyondSixteenBitsAreNeverTakenForKnownFields) {
  // Field 65537 (0x10001) would truncate to field 1; it must come back as field 0 and skip.
  QPDataWriter w;
  w.writeUint32(9, 65537);
  w.writeUint32(3, 1);
  QPDataReader r(w.data());
  uint16_t f;
  uint8_t t;
  ASSERT_TRUE(r.readTag(f, t));
  EXPECT_EQ(f, 0);
  EXPECT_EQ(t, 0);
  ASSERT_TRUE(r.skipValue(f, t));
  ASSERT_TRUE(r.readTag(f, t));
  EXPECT_EQ(f, 1);
  EXPECT_EQ(r.readUint32(), 3u);

  // A group under a large field number is skipped up to its own end key.
  const Bytes group = {0x8B, 0x80, 0x20, 0x08, 0x01, 0x8C, 0x80, 0x20, 0x10, 0x02};  // field 65537
  QPDataReader g(Data::make(group.data(), group.size()));
  ASSERT_TRUE(g.readTag(f, t));
  EXPECT_EQ(f, 0);
  EXPECT_EQ(t, 3);
  // The caller can only hand back field 0, yet the skip has to end at the key 0x8C 0x80 0x20,
  // which is 65537 << 3 | 4.
  ASSERT_TRUE(g.skipValue(f, t));
  ASSERT_TRUE(g.readTag(f, t));
  EXPECT_EQ(f, 2);
}

TEST(WireReader, KnownFieldReadWithItsOwnOperationWhateverTheWireType) {
  // Key 0x09 says fixed64, but a uint64 read takes the bytes after it as a varint.
  const Bytes input = {0x09, 0x05};
  QPDataReader r(Data::make(input.data(), input.size()));
  uint16_t f;
  uint8_t t;
  r.readTag(f, t);
  EXPECT_EQ(t, 1);
  // The wire type is reported in t but not enforced: the read that the caller picks decides how
  // the bytes are taken.
  EXPECT_EQ(r.readUint64(), 5u);
  EXPECT_FALSE(r.hasError());
}

TEST(WireReader, EmptyAndNoData) {
  // A null reference counts as empty input, not as an error.
  QPDataReader r(Ref<Data>{});
  EXPECT_FALSE(r.hasMoreData());
  EXPECT_FALSE(r.hasError());
  QPDataReader e(Data::make(nullptr, 0));
  EXPECT_FALSE(e.hasMoreData());
}

}  // namespace
}  // namespace tav
