#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "platform/UUID.h"

namespace tav {
namespace {

TEST(UUID, RealUUIDsAreRandomVersion4InRfc4122ByteOrder) {
  std::set<UUIDBytes> seen;
  for (int i = 0; i < 100; ++i) {
    UUIDBytes u = makeUUID();
    // In RFC 4122 order the version is the high nibble of byte 6 and the variant the top bits of
    // byte 8; a layout with the first fields swapped would put random bits there.
    EXPECT_EQ(u[6] >> 4, 4) << i;
    EXPECT_EQ(u[8] & 0xC0, 0x80) << i;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, TheSourceCanBeReplacedAndRestored) {
  setUUIDSourceForTesting([] {
    UUIDBytes b;
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  });
  EXPECT_EQ(makeUUID(), (UUIDBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  setUUIDSourceForTesting(nullptr);
  EXPECT_EQ(makeUUID()[6] >> 4, 4);
}

}  // namespace
}  // namespace tav
