// The device-information service and the glue that builds the hardware-info block and handles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "EncryptionTesting.h"
#include "encryption/QPSorvicGlue.h"
#include "platform/DeviceInfo.h"
#include "support/TempDir.h"
#include "tav/String.h"

namespace tav::test {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Return;
using ::testing::StrictMock;

// --- The device-information service ---

TEST(DeviceInfoMachineId, ParsesThirtyTwoHexDigitsAndNothingElse) {
  const std::vector<uint8_t> expected = {0x3d, 0x12, 0x19, 0xc7, 0xc4, 0xc5, 0x40, 0x4a,
                                         0xaa, 0x1f, 0x6d, 0x2a, 0x48, 0xad, 0xfd, 0xa4};
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", true},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", true},
      {" \t3d1219c7c4c5404aaa1f6d2a48adfda4\r\n\n", true},
      {"", false},
      {"\n", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", false},    // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda4a", false},  // 33 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfdag", false},   // not hexadecimal
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", false},
      {"3d1219c7c4c5404a aa1f6d2a48adfda4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Ref<Data> id = DeviceInfo::parseMachineId(c.text);
    if (c.parses) {
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(bytesOf(id), expected);
    } else {
      EXPECT_EQ(id, nullptr);
    }
  }
}

TEST(DeviceInfoMachineId, ReadsTheFileAndRefusesWhatIsNoMachineId) {
  TempDir dir;
  dir.write("machine-id", "00112233445566778899aabbccddeeff\n");
  dir.write("long", std::string(4096, 'a'));
  Ref<Data> id = DeviceInfo::readMachineId(dir.path() + "/machine-id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(bytesOf(id), (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                               0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  EXPECT_EQ(DeviceInfo::readMachineId(dir.path() + "/missing"), nullptr);
  EXPECT_EQ(DeviceInfo::readMachineId(dir.path()), nullptr);  // a directory
  EXPECT_EQ(DeviceInfo::readMachineId(dir.path() + "/long"), nullptr);
}

TEST(DeviceInfoService, AnswersOnlyItsKeyAndOnlyWhileConnected) {
  DeviceInfo::resetHooks();
  Ref<DeviceInfoConnection> connection = DeviceInfo::connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(DeviceInfo::copyValue(connection, DeviceInfo::kDomainHardware, "OtherKey"), nullptr);
  EXPECT_EQ(DeviceInfo::copyValue(connection, "OtherDomain", DeviceInfo::kKeySorvicHardwareIdentifier), nullptr);
  EXPECT_EQ(DeviceInfo::copyValue(nullptr, DeviceInfo::kDomainHardware, DeviceInfo::kKeySorvicHardwareIdentifier),
            nullptr);
  Ref<Object> value =
      DeviceInfo::copyValue(connection, DeviceInfo::kDomainHardware, DeviceInfo::kKeySorvicHardwareIdentifier);
  Ref<Data> expected = DeviceInfo::readMachineId("/etc/machine-id");
  if (expected == nullptr) expected = DeviceInfo::readMachineId("/var/lib/dbus/machine-id");
  if (expected != nullptr) {
    auto id = std::dynamic_pointer_cast<Data>(value);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(bytesOf(id), bytesOf(expected));
  } else {
    EXPECT_EQ(value, nullptr);
  }
  DeviceInfo::disconnect(connection);
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(DeviceInfo::copyValue(connection, DeviceInfo::kDomainHardware, DeviceInfo::kKeySorvicHardwareIdentifier),
            nullptr);
}

// --- The hardware-info block ---

TEST(SorvicHardwareInfo, IdentifiersOfUpToTwentyBytesArePublished) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{20}}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> id = patternBytes(n);
    ScopedDeviceIdentifier device(id);
    const SorvicHardwareInfo* block = QPGetSorvicHWInfo();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block, kSorvicHardwareInfo.load());
    EXPECT_EQ(block->length, n);
    EXPECT_EQ(std::vector<uint8_t>(block->identifier, block->identifier + n), id);
    EXPECT_EQ(device.disconnects.load(), 1);
    // Published once: later calls answer the same block without asking the service.
    EXPECT_EQ(QPGetSorvicHWInfo(), block);
    EXPECT_EQ(device.connects.load(), 1);
  }
}

TEST(SorvicHardwareInfo, LengthIsStoredInMachineByteOrder) {
  ScopedDeviceIdentifier device(patternBytes(20));
  const SorvicHardwareInfo* block = QPGetSorvicHWInfo();
  ASSERT_NE(block, nullptr);
  uint32_t length;
  std::memcpy(&length, reinterpret_cast<const uint8_t*>(block), 4);
  EXPECT_EQ(length, 20u);
}

TEST(SorvicHardwareInfo, FailedAttemptsKeepNothingAndTheNextCallAsksAgain) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> value;
    bool connects;
    int disconnects;  // per attempt
  } cases[] = {
      {"21 bytes", patternBytes(21), true, 1},
      {"64 bytes", patternBytes(64), true, 1},
      {"no value", std::nullopt, true, 1},
      {"no connection", std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDeviceIdentifier device(c.value, {.connects = c.connects, .onCopy = nullptr});
    EXPECT_EQ(QPGetSorvicHWInfo(), nullptr);
    EXPECT_EQ(QPGetSorvicHWInfo(), nullptr);
    EXPECT_EQ(kSorvicHardwareInfo.load(), nullptr);
    EXPECT_EQ(device.connects.load(), 2);
    EXPECT_EQ(device.disconnects.load(), 2 * c.disconnects);
  }
}

TEST(SorvicHardwareInfo, AValueThatIsNoDataIsRefused) {
  resetSorvicHardwareInfoForTesting();
  DeviceInfo::Hooks hooks;
  hooks.copyValue = [](const Ref<DeviceInfoConnection>&, std::string_view, std::string_view) -> Ref<Object> {
    return String::make("0123456789");
  };
  DeviceInfo::setHooks(hooks);
  EXPECT_EQ(QPGetSorvicHWInfo(), nullptr);
  DeviceInfo::resetHooks();
}

TEST(SorvicHardwareInfo, FillLeavesTheBlockUnwrittenWhenRefused) {
  ScopedDeviceIdentifier device(patternBytes(21));
  SorvicHardwareInfo block;
  std::memset(&block, 0xee, sizeof block);
  EXPECT_FALSE(QPInitSorvicHWInfo(&block));
  EXPECT_EQ(block.length, 0xeeeeeeeeu);
  EXPECT_FALSE(QPInitSorvicHWInfo(nullptr));
}

TEST(SorvicHardwareInfo, ARaceOfThreadsPublishesOneBlock) {
  constexpr int kThreads = 8;
  std::latch allAsking(kThreads);
  // Every thread waits inside its own fill until all of them are there, so that each makes a block
  // of its own and they meet at the compare-and-swap.
  ScopedDeviceIdentifier device(patternBytes(20), {.connects = true, .onCopy = [&] { allAsking.arrive_and_wait(); }});
  std::vector<const SorvicHardwareInfo*> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { answers[i] = QPGetSorvicHWInfo(); });
  for (std::thread& t : threads) t.join();
  const SorvicHardwareInfo* published = kSorvicHardwareInfo.load();
  ASSERT_NE(published, nullptr);
  for (const SorvicHardwareInfo* answer : answers) EXPECT_EQ(answer, published);
  EXPECT_EQ(device.connects.load(), kThreads);
  EXPECT_EQ(published->length, 20u);
  // The blocks that lost the swap were freed: the leak checker of the address-sanitizer build
  // would report them otherwise.
}

// --- Handles ---

class SorvicHandleGlue : public ::testing::Test {
 protected:
  StrictMock<MockComponent> component;
};

TEST_F(SorvicHandleGlue, CreatesWithTheLowSelectorByteAndThePublishedBlock) {
  ScopedDeviceIdentifier device(patternBytes(0));
  struct Case {
    int32_t selector;
    uint8_t byte;
    uint32_t status;
    bool made;
  } cases[] = {
      {257, 1, 0, true}, {-1, 255, 0, true}, {0, 0, 0, true}, {INT32_MIN, 0, 0, true},
      {5, 5, 1, false},  {5, 5, 0xffffffffu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    SorvicVQDHandle slot = nullptr;
    EXPECT_CALL(component, createHandle(&slot, c.byte, _))
        .WillOnce([&](SorvicVQDHandle* s, uint8_t, const SorvicHardwareInfo* info) {
          EXPECT_EQ(info, kSorvicHardwareInfo.load());
          EXPECT_EQ(info->length, 0u);
          if (c.status == 0) *s = fakeHandle(1);
          return c.status;
        });
    EXPECT_EQ(QPInitSVHandle(&slot, c.selector), c.made);
    ::testing::Mock::VerifyAndClearExpectations(&component);
  }
}

TEST_F(SorvicHandleGlue, NoBlockMeansNoComponentCallAndAnUnchangedSlot) {
  ScopedDeviceIdentifier device(patternBytes(21));
  SorvicVQDHandle slot = fakeHandle(3);
  EXPECT_FALSE(QPInitSVHandle(&slot, 1));
  EXPECT_FALSE(QPInitSVHandle(&slot, 1));
  EXPECT_EQ(slot, fakeHandle(3));
  EXPECT_EQ(device.connects.load(), 2);  // each attempt asked the service again
  EXPECT_FALSE(QPInitSVHandle(nullptr, 1));
}

TEST_F(SorvicHandleGlue, DestroyHandsOverWhatTheSlotHoldsAndEmptiesIt) {
  SorvicVQDHandle slot = fakeHandle(4);
  EXPECT_CALL(component, destroyHandle(fakeHandle(4)));
  QPDestroySVHandle(&slot);
  EXPECT_EQ(slot, nullptr);

  EXPECT_CALL(component, destroyHandle(Eq(nullptr)));
  QPDestroySVHandle(&slot);
  EXPECT_EQ(slot, nullptr);

  QPDestroySVHandle(nullptr);  // strict: no call
}

}  // namespace
}  // namespace tav::test
