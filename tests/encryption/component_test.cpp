// The real message-protection component, checked against the encoded form written directly on
// libsodium in the test (the README's "Encoded bodies of the encrypted requester"), through the requester and on its own.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "EncryptionTesting.h"
#include "encryption/VQDRequester.h"
#include "platform/AssertionHandler.h"
#include "platform/SorvicVQD.h"

namespace tav::test {
namespace {

const std::vector<uint8_t> kDeviceId = patternBytes(16, 0x5a);

// The real component with a known device identifier; any assertion report fails the test.
class RealComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fail = [](const AssertionReport& r) { ADD_FAILURE() << "assertion report: " << r.description; };
    AssertionHandler::setCurrentThreadHandler(fail);
    AssertionHandler::setProcessHandler(fail);
  }
  void TearDown() override {
    AssertionHandler::setCurrentThreadHandler(nullptr);
    AssertionHandler::setProcessHandler(nullptr);
  }

  // Encodes body with requester on this thread and serves the run loop until the callback came.
  static Ref<Data> encode(const Ref<VQDRequester>& requester, const std::vector<uint8_t>& body) {
    std::mutex mutex;
    bool called = false;
    Ref<Data> encoded;
    Ref<RunLoop> loop = RunLoop::current();
    requester->encodeRequestData(Data::make(body), [&](const Ref<Data>& data, const Ref<Error>& error) {
      EXPECT_EQ(error, nullptr);
      std::lock_guard lock(mutex);
      encoded = data;
      called = true;
      loop->wakeUp();
    });
    EXPECT_TRUE(runLoopUntil([&] {
      std::lock_guard lock(mutex);
      return called;
    }));
    return encoded;
  }

  ScopedDeviceIdentifier device{kDeviceId};
};

TEST_F(RealComponent, AnEncodedRequestOpensWithTheDocumentedScheme) {
  struct Case {
    int32_t selector;
    uint8_t byte;
    size_t bodySize;
  } cases[] = {{257, 1, 0}, {-1, 255, 1}, {7, 7, 128}, {7, 7, 1024}, {0, 0, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selector << " / " << c.bodySize);
    auto requester = VQDRequester::initWithURL(nullptr, {}, c.selector);
    const std::vector<uint8_t> body = patternBytes(c.bodySize);
    Ref<Data> first = encode(requester, body);
    Ref<Data> second = encode(requester, body);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->length(), body.size() + 41);
    EXPECT_EQ(first->bytes()[0], 0x01);
    EXPECT_NE(bytesOf(first), bytesOf(second));  // a fresh nonce each time
    for (const Ref<Data>& sealed : {first, second}) {
      std::optional<std::vector<uint8_t>> opened = reference::open(kDeviceId, c.byte, reference::kRequest, sealed->span());
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, body);
    }
    // Bound to its device, selector and direction.
    EXPECT_FALSE(reference::open(patternBytes(16, 0x5b), c.byte, reference::kRequest, first->span()));
    EXPECT_FALSE(reference::open(kDeviceId, c.byte ^ 1, reference::kRequest, first->span()));
    EXPECT_FALSE(reference::open(kDeviceId, c.byte, reference::kResponse, first->span()));
  }
}

TEST_F(RealComponent, ASealedResponseDecodes) {
  auto requester = VQDRequester::initWithURL(nullptr, {}, -1);
  ASSERT_NE(encode(requester, {1}), nullptr);  // makes the handle
  for (size_t n : {size_t{0}, size_t{1}, size_t{1024}}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> plain = patternBytes(n, 3);
    Ref<Data> decoded = requester->decodeResponseData(Data::make(reference::seal(kDeviceId, 255, reference::kResponse, plain)));
    ASSERT_NE(decoded, nullptr);  // an empty body decodes to an empty data object
    EXPECT_EQ(bytesOf(decoded), plain);
  }
}

TEST_F(RealComponent, AlteredTruncatedOrForeignResponsesDecodeToNothing) {
  auto requester = VQDRequester::initWithURL(nullptr, {}, 9);
  // Before any encoding the handle is empty: even a good response gives nothing.
  const std::vector<uint8_t> good = reference::seal(kDeviceId, 9, reference::kResponse, patternBytes(64));
  EXPECT_EQ(requester->decodeResponseData(Data::make(good)), nullptr);
  ASSERT_NE(encode(requester, {1}), nullptr);
  ASSERT_NE(requester->decodeResponseData(Data::make(good)), nullptr);

  auto flipped = [&](size_t at) {
    std::vector<uint8_t> bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto truncated = [&](size_t length) { return std::vector<uint8_t>(good.begin(), good.begin() + length); };
  std::vector<uint8_t> appended = good;
  appended.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"version altered", flipped(0)},
      {"nonce altered", flipped(1)},
      {"ciphertext altered", flipped(30)},
      {"tag altered", flipped(good.size() - 1)},
      {"truncated to 40 bytes", truncated(40)},
      {"truncated to 1 byte", truncated(1)},
      {"one byte short", truncated(good.size() - 1)},
      {"one byte more", appended},
      {"another device", reference::seal(patternBytes(16, 0x5b), 9, reference::kResponse, patternBytes(64))},
      {"a shorter identifier", reference::seal(patternBytes(15, 0x5a), 9, reference::kResponse, patternBytes(64))},
      {"another selector", reference::seal(kDeviceId, 10, reference::kResponse, patternBytes(64))},
      {"the request direction", reference::seal(kDeviceId, 9, reference::kRequest, patternBytes(64))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requester->decodeResponseData(Data::make(c.body)), nullptr);
  }
  // A request echoed back is refused as a response.
  Ref<Data> request = encode(requester, patternBytes(10));
  EXPECT_EQ(requester->decodeResponseData(request), nullptr);
}

TEST_F(RealComponent, AnEmptyIdentifierIsAKeyLikeAnyOther) {
  ScopedDeviceIdentifier emptyDevice{std::vector<uint8_t>{}};
  auto requester = VQDRequester::initWithURL(nullptr, {}, 4);
  Ref<Data> sealed = encode(requester, {1, 2, 3});
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(reference::open({}, 4, reference::kRequest, sealed->span()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(reference::open(kDeviceId, 4, reference::kRequest, sealed->span()));
}

// Two encodings of one requester at once, beside decodings: every use of the handle slot is
// ordered, no handle is used after it was given up and none is leaked (the sanitizer builds
// check the last two).
TEST_F(RealComponent, ConcurrentEncodingsAndDecodingsOfOneRequester) {
  constexpr int kEncodings = 64;
  constexpr int kDecodings = 200;
  auto requester = VQDRequester::initWithURL(nullptr, {}, 21);
  const std::vector<uint8_t> body = patternBytes(100);
  const Ref<Data> response = Data::make(reference::seal(kDeviceId, 21, reference::kResponse, patternBytes(50)));
  ASSERT_NE(encode(requester, body), nullptr);

  std::mutex mutex;
  std::vector<Ref<Data>> encoded;
  Ref<RunLoop> loop = RunLoop::current();
  for (int i = 0; i < kEncodings; ++i) {
    requester->encodeRequestData(Data::make(body), [&](const Ref<Data>& data, const Ref<Error>&) {
      std::lock_guard lock(mutex);
      encoded.push_back(data);
      loop->wakeUp();
    });
  }
  std::atomic<int> decoded{0};
  std::vector<std::thread> decoders;
  for (int t = 0; t < 2; ++t) {
    decoders.emplace_back([&] {
      for (int i = 0; i < kDecodings; ++i) {
        if (requester->decodeResponseData(response) != nullptr) decoded.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(runLoopUntil([&] {
    std::lock_guard lock(mutex);
    return encoded.size() == kEncodings;
  }));
  for (std::thread& t : decoders) t.join();
  EXPECT_EQ(decoded.load(), 2 * kDecodings);
  std::lock_guard lock(mutex);
  for (const Ref<Data>& data : encoded) {
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reference::open(kDeviceId, 21, reference::kRequest, data->span()), body);
  }
}

// --- The component's own operations ---

SorvicHardwareInfo blockFor(const std::vector<uint8_t>& id) {
  SorvicHardwareInfo block{};
  block.length = static_cast<uint32_t>(id.size());
  std::memcpy(block.identifier, id.data(), id.size());
  return block;
}

TEST(SorvicVQDComponent, CreatingIntoAnOccupiedSlotGivesUpTheOldHandle) {
  const SorvicHardwareInfo block = blockFor(kDeviceId);
  SorvicVQDHandle slot = nullptr;
  ASSERT_EQ(SorvicVQDCreateHandle(&slot, 1, &block), 0u);
  SorvicVQDHandle first = slot;
  ASSERT_NE(first, nullptr);
  // Replaced: the first handle is given up by the component (the leak checker would see it
  // otherwise), and the slot holds a working new one.
  ASSERT_EQ(SorvicVQDCreateHandle(&slot, 1, &block), 0u);
  ASSERT_NE(slot, nullptr);
  // A failed creation leaves the slot and its handle as they were.
  SorvicHardwareInfo tooLong = block;
  tooLong.length = 21;
  SorvicVQDHandle held = slot;
  EXPECT_NE(SorvicVQDCreateHandle(&slot, 1, &tooLong), 0u);
  EXPECT_NE(SorvicVQDCreateHandle(&slot, 1, nullptr), 0u);
  EXPECT_NE(SorvicVQDCreateHandle(nullptr, 1, &block), 0u);
  EXPECT_EQ(slot, held);
  uint8_t* out = nullptr;
  uint32_t outLength = 0;
  ASSERT_EQ(SorvicVQDGenerateRequest(slot, 1, nullptr, 0, &out, &outLength), 0u);
  EXPECT_EQ(outLength, 41u);
  EXPECT_EQ(reference::open(kDeviceId, 1, reference::kRequest, std::span<const uint8_t>(out, outLength)),
            std::vector<uint8_t>{});
  SorvicVQDFreeBuffer(out);
  SorvicVQDDestroyHandle(slot);
  SorvicVQDDestroyHandle(nullptr);
  SorvicVQDFreeBuffer(nullptr);
}

TEST(SorvicVQDComponent, AFailedCallLeavesNoBuffer) {
  const SorvicHardwareInfo block = blockFor(kDeviceId);
  SorvicVQDHandle handle = nullptr;
  ASSERT_EQ(SorvicVQDCreateHandle(&handle, 6, &block), 0u);
  const std::vector<uint8_t> body = patternBytes(20);
  const std::vector<uint8_t> sealed = reference::seal(kDeviceId, 6, reference::kResponse, body);
  std::vector<uint8_t> altered = sealed;
  altered[sealed.size() / 2] ^= 0x80;
  std::vector<uint8_t> newerVersion = sealed;
  newerVersion[0] = 2;

  uint8_t garbage = 0;
  auto generate = [&](SorvicVQDHandle h, uint8_t selector, const uint8_t* bytes, uint32_t length) {
    uint8_t* out = &garbage;  // the caller clears these; the component must leave them cleared
    uint32_t outLength = 99;
    const uint32_t status = SorvicVQDGenerateRequest(h, selector, bytes, length, &out, &outLength);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outLength, 0u);
    return status;
  };
  auto process = [&](SorvicVQDHandle h, const uint8_t* bytes, size_t length) {
    uint8_t* out = &garbage;
    uint32_t outLength = 99;
    const uint32_t status = SorvicVQDProcessResponse(h, bytes, static_cast<uint32_t>(length), &out, &outLength);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outLength, 0u);
    return status;
  };
  EXPECT_EQ(generate(handle, 7, body.data(), 20), kSorvicVQDSelectorMismatch);
  EXPECT_EQ(generate(nullptr, 6, body.data(), 20), kSorvicVQDInvalidArgument);
  EXPECT_EQ(generate(handle, 6, nullptr, 20), kSorvicVQDInvalidArgument);
  EXPECT_EQ(generate(handle, 6, body.data(), 0xffffffffu), kSorvicVQDMalformed);  // no room for the seal
  EXPECT_EQ(process(handle, altered.data(), altered.size()), kSorvicVQDAuthenticationFailed);
  EXPECT_EQ(process(handle, newerVersion.data(), newerVersion.size()), kSorvicVQDMalformed);
  EXPECT_EQ(process(handle, sealed.data(), 40), kSorvicVQDMalformed);
  EXPECT_EQ(process(handle, sealed.data(), 0), kSorvicVQDMalformed);
  EXPECT_EQ(process(nullptr, sealed.data(), sealed.size()), kSorvicVQDInvalidArgument);
  EXPECT_EQ(process(handle, nullptr, sealed.size()), kSorvicVQDInvalidArgument);
  EXPECT_NE(SorvicVQDGenerateRequest(handle, 6, body.data(), 20, nullptr, nullptr), 0u);

  uint8_t* out = nullptr;
  uint32_t outLength = 0;
  ASSERT_EQ(SorvicVQDProcessResponse(handle, sealed.data(), static_cast<uint32_t>(sealed.size()), &out, &outLength), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + outLength), body);
  SorvicVQDFreeBuffer(out);
  SorvicVQDDestroyHandle(handle);
}

}  // namespace
}  // namespace tav::test
