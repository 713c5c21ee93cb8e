// The encrypted requester's contract with the message-protection component, checked with a
// recording double of the component.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "EncryptionTesting.h"
#include "encryption/VQDRequester.h"
#include "platform/AssertionHandler.h"
#include "tav/Class.h"
#include "tav/Error.h"
#include "tav/String.h"
#include "tav/TAVEnvironment.h"
#include "tav/URL.h"

namespace tav::test {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Truly;
using ::testing::WithArgs;

// What one encoding reported through its callback.
class Recorder {
 public:
  explicit Recorder(std::function<void(std::string)> note = nullptr) : note_(std::move(note)) {}

  QPRequester::EncodeCallback callback() {
    return [this](const Ref<Data>& data, const Ref<Error>& error) {
      if (note_) note_("callback");
      Ref<RunLoop> wake = wake_;  // the recorder may be gone once the count is seen
      {
        std::lock_guard lock(mutex_);
        ++calls_;
        data_ = data;
        error_ = error;
        thread_ = std::this_thread::get_id();
      }
      wake->wakeUp();
    };
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  Ref<Data> data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  Ref<Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::thread::id thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::function<void(std::string)> note_;
  Ref<RunLoop> wake_ = RunLoop::current();
  mutable std::mutex mutex_;
  int calls_ = 0;
  Ref<Data> data_;
  Ref<Error> error_;
  std::thread::id thread_;
};

// Hands out an output as a component would: checks that the caller cleared both places first.
auto output(uint32_t status, std::optional<std::vector<uint8_t>> buffer, uint32_t length,
            uint8_t** handedOut = nullptr) {
  return [=](uint8_t** out, uint32_t* outLength) {
    EXPECT_EQ(*out, nullptr);
    EXPECT_EQ(*outLength, 0u);
    if (buffer) *out = mallocCopy(*buffer);
    if (handedOut != nullptr) *handedOut = *out;
    *outLength = length;
    return status;
  };
}

auto succeedWith(const std::vector<uint8_t>& bytes, uint8_t** handedOut = nullptr) {
  return output(0, bytes, static_cast<uint32_t>(bytes.size()), handedOut);
}

auto makeHandle(uintptr_t n) {
  return [n](SorvicVQDHandle* slot, uint8_t, const SorvicHardwareInfo* info) {
    EXPECT_EQ(info, kSorvicHardwareInfo.load());
    *slot = fakeHandle(n);
    return 0u;
  };
}

class VQDRequesterContract : public ::testing::Test {
 protected:
  void SetUp() override {
    AssertionHandler::setCurrentThreadHandler([this](const AssertionReport& r) { report("thread", r); });
    AssertionHandler::setProcessHandler([this](const AssertionReport& r) { report("process", r); });
  }
  void TearDown() override {
    AssertionHandler::setCurrentThreadHandler(nullptr);
    AssertionHandler::setProcessHandler(nullptr);
  }

  void report(const std::string& where, const AssertionReport& r) {
    note("report");
    std::lock_guard lock(mutex_);
    reports_.push_back(r);
    reportHandlers_.push_back(where);
  }
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<AssertionReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> reportHandlers() {
    std::lock_guard lock(mutex_);
    return reportHandlers_;
  }

  // Expects the requester's destruction to destroy handle once, and notes where it ran.
  void expectDestroyed(SorvicVQDHandle handle) {
    EXPECT_CALL(component, destroyHandle(Eq(handle))).WillOnce([this](SorvicVQDHandle) {
      destroyThread_ = std::this_thread::get_id();
    });
  }
  // True once a destroyHandle call has returned: the encoding task that made it touches nothing of
  // the test's afterwards.
  bool destroyed() const { return component.destroysDone() > 0; }
  // Forgets what earlier cases of a table recorded.
  void resetRecords() {
    std::lock_guard lock(mutex_);
    events_.clear();
    reports_.clear();
    reportHandlers_.clear();
    component.resetDestroysDone();
  }
  std::thread::id destroyThread() const { return destroyThread_; }

  // Gives up the test's reference and serves the run loop until the encoding has reported and its
  // task has ended (which destroys the requester).
  void releaseAndFinish(Ref<VQDRequester>& requester, const Recorder& recorder) {
    requester.reset();
    EXPECT_TRUE(runLoopUntil([&] { return destroyed() && recorder.calls() >= 1; }));
    EXPECT_EQ(recorder.calls(), 1);
  }

  std::unique_ptr<ScopedDeviceIdentifier> device = std::make_unique<ScopedDeviceIdentifier>(patternBytes(16));
  StrictMock<MockComponent> component;

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<AssertionReport> reports_;
  std::vector<std::string> reportHandlers_;
  std::thread::id destroyThread_;
};

// Waits without serving the run loop (polling; the deadline is only a safety net).
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void expectNotEncodedError(const Recorder& recorder) {
  EXPECT_EQ(recorder.data(), nullptr);
  Ref<Error> error = recorder.error();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), TAVErrorDomain());  // the very domain object
  EXPECT_EQ(error->domain()->str(), "TAVErrorDomain");
  EXPECT_EQ(error->code(), 6002);
  EXPECT_EQ(error->userInfo(), nullptr);
}

TEST(VQDRequesterClass, UsesEncodedMessages) {
  static_assert(VQDRequester::classUsesEncodedMessages());
  Ref<QPRequester> requester = VQDRequester::initWithURL(nullptr, {}, 0);
  EXPECT_TRUE(requester->usesEncodedMessages());
  EXPECT_EQ(requester->className(), "VQDRequester");
}

TEST(VQDRequesterClass, FoundByNameMakesARequesterWithURLAndSelector) {
  const Class* cls = classNamed("VQDRequester");
  ASSERT_NE(cls, nullptr);
  ASSERT_NE(cls->initWithURLDelegateEncryption, nullptr);
  auto url = URL::withString("https://collect.tav.invalid/vqd/sqc");
  auto requester = std::dynamic_pointer_cast<VQDRequester>(cls->initWithURLDelegateEncryption(url, {}, 257));
  ASSERT_NE(requester, nullptr);
  EXPECT_EQ(requester->url(), url);
  EXPECT_EQ(requester->encryptionSelector(), 257);
  EXPECT_EQ(classNamed("TAVLatLng")->initWithURLDelegateEncryption, nullptr);
}

TEST_F(VQDRequesterContract, OnlyTheLowSelectorByteReachesTheComponent) {
  struct Case {
    int32_t selector;
    uint8_t byte;
  } cases[] = {{257, 1}, {-1, 255}, {256, 0}, {INT32_MAX, 255}, {0x1234567f, 0x7f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto requester = VQDRequester::initWithURL(nullptr, {}, c.selector);
    EXPECT_EQ(requester->encryptionSelector(), c.selector);
    const std::vector<uint8_t> body = {1, 2, 3};
    uint8_t* buffer = nullptr;
    {
      InSequence order;
      EXPECT_CALL(component, createHandle(_, c.byte, _))
          .WillOnce([&](SorvicVQDHandle* slot, uint8_t, const SorvicHardwareInfo* info) {
            EXPECT_EQ(*slot, nullptr);  // a new requester's slot is empty
            return makeHandle(1)(slot, 0, info);
          });
      EXPECT_CALL(component, generateRequest(fakeHandle(1), c.byte, _, 3, _, _))
          .WillOnce([&](SorvicVQDHandle, uint8_t, const uint8_t* bytes, uint32_t length, uint8_t** out,
                        uint32_t* outLength) {
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), body);
            return succeedWith({9, 8, 7, 6}, &buffer)(out, outLength);
          });
      EXPECT_CALL(component, freeBuffer(Truly([&](uint8_t* b) { return b == buffer; }))).WillOnce(&std::free);
      expectDestroyed(fakeHandle(1));
    }
    Recorder recorder;
    requester->encodeRequestData(Data::make(body), recorder.callback());
    releaseAndFinish(requester, recorder);
    EXPECT_EQ(bytesOf(recorder.data()), (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(recorder.error(), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(&component);
    resetRecords();
  }
}

TEST_F(VQDRequesterContract, EachEncodingMakesAHandleAndOnlyTheLastIsDestroyed) {
  auto requester = VQDRequester::initWithURL(nullptr, {}, 3);
  {
    InSequence order;
    // The requester leaves the earlier handle in the slot; the component gives it up itself.
    EXPECT_CALL(component, createHandle(Truly([](SorvicVQDHandle* s) { return *s == nullptr; }), 3, _))
        .WillOnce(makeHandle(1));
    EXPECT_CALL(component, generateRequest(fakeHandle(1), 3, _, 1, _, _)).WillOnce(WithArgs<4, 5>(succeedWith({1})));
    EXPECT_CALL(component, freeBuffer(_)).WillOnce(&std::free);
    EXPECT_CALL(component, createHandle(Truly([](SorvicVQDHandle* s) { return *s == fakeHandle(1); }), 3, _))
        .WillOnce(makeHandle(2));
    EXPECT_CALL(component, generateRequest(fakeHandle(2), 3, _, 1, _, _)).WillOnce(WithArgs<4, 5>(succeedWith({2})));
    EXPECT_CALL(component, freeBuffer(_)).WillOnce(&std::free);
    EXPECT_CALL(component, processResponse(fakeHandle(2), _, 2, _, _)).WillOnce(WithArgs<3, 4>(succeedWith({5, 5})));
    EXPECT_CALL(component, freeBuffer(_)).WillOnce(&std::free);
    expectDestroyed(fakeHandle(2));
  }
  for (uint8_t i = 1; i <= 2; ++i) {
    Recorder recorder;
    requester->encodeRequestData(Data::make(std::vector<uint8_t>{i}), recorder.callback());
    EXPECT_TRUE(runLoopUntil([&] { return recorder.calls() == 1; }));
    EXPECT_EQ(bytesOf(recorder.data()), std::vector<uint8_t>{i});
  }
  // The callback of the second encoding came after its handle was made: a decoding now uses it.
  EXPECT_EQ(requester->handle(), fakeHandle(2));
  EXPECT_EQ(bytesOf(requester->decodeResponseData(Data::make(std::vector<uint8_t>{4, 4}))),
            (std::vector<uint8_t>{5, 5}));
  requester.reset();
  EXPECT_TRUE(runLoopUntil([&] { return destroyed(); }));
}

TEST_F(VQDRequesterContract, DecodingBeforeAnyEncodingUsesTheEmptyHandle) {
  struct Case {
    const char* name;
    uint32_t status;
    std::optional<std::vector<uint8_t>> buffer;
    uint32_t length;
    bool decodes;
    bool reported;
  } cases[] = {
      {"success", 0, std::vector<uint8_t>{7, 7, 7}, 3, true, false},
      {"success with empty output", 0, std::vector<uint8_t>{}, 0, true, false},
      {"failure", 4, std::nullopt, 0, false, false},
      {"failure with a buffer", 4, std::vector<uint8_t>{1, 2}, 2, false, true},
      {"failure with a length only", 1, std::nullopt, 5, false, true},
      {"failure with a buffer of no length", 9, std::vector<uint8_t>{}, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
    uint8_t* handedOut = nullptr;
    const std::vector<uint8_t> body = {0xaa, 0xbb};
    EXPECT_CALL(component, processResponse(Eq(nullptr), _, 2, _, _))
        .WillOnce([&](SorvicVQDHandle, const uint8_t* bytes, uint32_t length, uint8_t** out, uint32_t* outLength) {
          EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), body);
          return output(c.status, c.buffer, c.length, &handedOut)(out, outLength);
        });
    if (c.decodes) EXPECT_CALL(component, freeBuffer(Truly([&](uint8_t* b) { return b == handedOut; }))).WillOnce(&std::free);
    Ref<Data> decoded = requester->decodeResponseData(Data::make(body));
    if (c.decodes) {
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(bytesOf(decoded), c.buffer.value());
    } else {
      EXPECT_EQ(decoded, nullptr);
      std::free(handedOut);  // a failing component's stray buffer; the requester must not free it
    }
    std::vector<AssertionReport> reports = this->reports();
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[0].method, "decodeResponseData:");
      EXPECT_EQ(reports[0].object, requester.get());
      EXPECT_EQ(reports[0].file, "encryption/VQDRequester");
      EXPECT_EQ(reports[0].line, 236);
      EXPECT_EQ(reports[0].description, "SorvicVQDProcessResponse failure should not allocate data");
      EXPECT_EQ(reportHandlers(), std::vector<std::string>{"thread"});  // the decoding thread's handler
    }
    EXPECT_CALL(component, destroyHandle(Eq(nullptr)));
    requester.reset();
    ::testing::Mock::VerifyAndClearExpectations(&component);
    resetRecords();
  }
}

TEST_F(VQDRequesterContract, AnEmptyResponseBodyReachesNoComponentOperation) {
  auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
  EXPECT_EQ(requester->decodeResponseData(nullptr), nullptr);
  EXPECT_EQ(requester->decodeResponseData(Data::make(std::vector<uint8_t>{})), nullptr);
  ::testing::Mock::VerifyAndClearExpectations(&component);  // strict: nothing was called
  EXPECT_CALL(component, destroyHandle(Eq(nullptr)));       // destruction destroys the empty handle
  requester.reset();
}

TEST_F(VQDRequesterContract, AnEmptyRequestBodyIsStillEncoded) {
  for (bool noBody : {true, false}) {
    SCOPED_TRACE(noBody ? "no body" : "empty body");
    auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
    {
      InSequence order;
      EXPECT_CALL(component, createHandle(_, 1, _)).WillOnce(makeHandle(1));
      EXPECT_CALL(component, generateRequest(fakeHandle(1), 1, _, 0, _, _)).WillOnce(WithArgs<4, 5>(succeedWith({})));
      EXPECT_CALL(component, freeBuffer(_)).WillOnce(&std::free);
      expectDestroyed(fakeHandle(1));
    }
    Recorder recorder;
    requester->encodeRequestData(noBody ? nullptr : Data::make(std::vector<uint8_t>{}), recorder.callback());
    releaseAndFinish(requester, recorder);
    ASSERT_NE(recorder.data(), nullptr);  // an empty data object, not none
    EXPECT_EQ(recorder.data()->length(), 0u);
    EXPECT_EQ(recorder.error(), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(&component);
    resetRecords();
  }
}

TEST_F(VQDRequesterContract, AFailedHandleCreationGivesOneErrorOnTheWorkQueueThread) {
  struct Case {
    const char* name;
    std::optional<uint32_t> createStatus;  // none: no hardware-info block, the component is not called
  } cases[] = {{"status 1", 1u}, {"status 0xffffffff", 0xffffffffu}, {"no hardware-info block", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.createStatus) {
      device.reset();  // before the next one is installed: its end undoes the hooks
      device = std::make_unique<ScopedDeviceIdentifier>(patternBytes(21));
    }
    auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
    std::thread::id createThread;
    {
      InSequence order;
      if (c.createStatus) {
        EXPECT_CALL(component, createHandle(_, 1, _)).WillOnce([&](SorvicVQDHandle*, uint8_t, const SorvicHardwareInfo*) {
          createThread = std::this_thread::get_id();
          return *c.createStatus;
        });
      }
      expectDestroyed(nullptr);  // the slot still holds the empty handle
    }
    Recorder recorder;
    requester->encodeRequestData(Data::make(std::vector<uint8_t>{1}), recorder.callback());
    releaseAndFinish(requester, recorder);
    expectNotEncodedError(recorder);
    EXPECT_NE(recorder.thread(), std::this_thread::get_id());
    if (c.createStatus) {
      EXPECT_EQ(recorder.thread(), createThread);
    }
    EXPECT_TRUE(reports().empty());
    ::testing::Mock::VerifyAndClearExpectations(&component);
    resetRecords();
    device.reset();
    device = std::make_unique<ScopedDeviceIdentifier>(patternBytes(16));
  }
}

TEST_F(VQDRequesterContract, AFailedGenerationGivesOneErrorAndReportsAStrayBufferFirst) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> buffer;
    uint32_t length;
    bool reported;
  } cases[] = {
      {"neither buffer nor length", std::nullopt, 0, false},
      {"a buffer and its length", std::vector<uint8_t>{1, 2, 3, 4}, 4, true},
      {"a length only", std::nullopt, 3, true},
      {"a buffer only", std::vector<uint8_t>{}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto requester = VQDRequester::initWithURL(nullptr, {}, 2);
    uint8_t* stray = nullptr;
    std::thread::id generateThread;
    {
      InSequence order;
      EXPECT_CALL(component, createHandle(_, 2, _)).WillOnce(makeHandle(1));
      EXPECT_CALL(component, generateRequest(fakeHandle(1), 2, _, 1, _, _))
          .WillOnce([&](SorvicVQDHandle, uint8_t, const uint8_t*, uint32_t, uint8_t** out, uint32_t* outLength) {
            generateThread = std::this_thread::get_id();
            return output(3, c.buffer, c.length, &stray)(out, outLength);
          });
      expectDestroyed(fakeHandle(1));  // strict: no freeBuffer
    }
    Recorder recorder([this](std::string event) { note(std::move(event)); });
    requester->encodeRequestData(Data::make(std::vector<uint8_t>{1}), recorder.callback());
    const VQDRequester* object = requester.get();
    releaseAndFinish(requester, recorder);
    std::free(stray);
    expectNotEncodedError(recorder);
    EXPECT_EQ(recorder.thread(), generateThread);
    if (c.reported) {
      EXPECT_EQ(events(), (std::vector<std::string>{"report", "callback"}));
      std::vector<AssertionReport> reports = this->reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].method, "encodeRequestData:startRequestCallback:");
      EXPECT_EQ(reports[0].object, object);
      EXPECT_EQ(reports[0].file, "encryption/VQDRequester");
      EXPECT_EQ(reports[0].line, 185);
      EXPECT_EQ(reports[0].description, "SorvicVQDGenerateRequest failure should not allocate data");
    } else {
      EXPECT_EQ(events(), std::vector<std::string>{"callback"});
    }
    ::testing::Mock::VerifyAndClearExpectations(&component);
    resetRecords();
  }
}

TEST_F(VQDRequesterContract, ASuccessCallbackComesOnlyThroughTheAskingRunLoop) {
  // The holder gives the requester up while its encoding is under way: the encoding task holds the
  // last reference, so the requester goes, with its handle, on the work queue's thread.
  auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
  std::promise<void> released;
  std::shared_future<void> releasedSignal = released.get_future().share();
  std::thread::id workThread;
  {
    InSequence order;
    EXPECT_CALL(component, createHandle(_, 1, _)).WillOnce(makeHandle(1));
    EXPECT_CALL(component, generateRequest(fakeHandle(1), 1, _, 2, _, _))
        .WillOnce([&](SorvicVQDHandle, uint8_t, const uint8_t*, uint32_t, uint8_t** out, uint32_t* outLength) {
          workThread = std::this_thread::get_id();
          EXPECT_EQ(releasedSignal.wait_for(kGenerousWait), std::future_status::ready);
          return succeedWith({0xee, 0xff})(out, outLength);
        });
    EXPECT_CALL(component, freeBuffer(_)).WillOnce(&std::free);
    expectDestroyed(fakeHandle(1));
  }
  Recorder recorder;
  requester->encodeRequestData(Data::make(std::vector<uint8_t>{1, 2}), recorder.callback());
  std::weak_ptr<VQDRequester> watch = requester;
  requester.reset();
  released.set_value();
  // Wait for the task to end without serving the run loop: the callback must still be waiting.
  ASSERT_TRUE(waitFor([&] { return destroyed(); }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(destroyThread(), workThread);
  EXPECT_NE(workThread, std::this_thread::get_id());
  EXPECT_EQ(recorder.calls(), 0);
  EXPECT_TRUE(runLoopUntil([&] { return recorder.calls() == 1; }));
  EXPECT_EQ(recorder.thread(), std::this_thread::get_id());
  EXPECT_EQ(bytesOf(recorder.data()), (std::vector<uint8_t>{0xee, 0xff}));
  EXPECT_EQ(recorder.error(), nullptr);
  RunLoop::current()->runOnce();
  EXPECT_EQ(recorder.calls(), 1);
}

TEST_F(VQDRequesterContract, ASuccessCallbackWhoseAskingThreadHasEndedComesOnTheWorkQueue) {
  auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
  std::promise<void> askerEnded;
  std::shared_future<void> askerEndedSignal = askerEnded.get_future().share();
  std::thread::id workThread;
  {
    InSequence order;
    EXPECT_CALL(component, createHandle(_, 1, _)).WillOnce(makeHandle(1));
    EXPECT_CALL(component, generateRequest(fakeHandle(1), 1, _, 1, _, _))
        .WillOnce([&](SorvicVQDHandle, uint8_t, const uint8_t*, uint32_t, uint8_t** out, uint32_t* outLength) {
          workThread = std::this_thread::get_id();
          EXPECT_EQ(askerEndedSignal.wait_for(kGenerousWait), std::future_status::ready);
          return succeedWith({0x42})(out, outLength);
        });
    EXPECT_CALL(component, freeBuffer(_)).WillOnce(&std::free);
    expectDestroyed(fakeHandle(1));
  }
  Recorder recorder;  // wakes this thread's run loop
  std::thread asker([&] { requester->encodeRequestData(Data::make(std::vector<uint8_t>{1}), recorder.callback()); });
  asker.join();
  askerEnded.set_value();
  releaseAndFinish(requester, recorder);
  EXPECT_EQ(recorder.thread(), workThread);
  EXPECT_EQ(bytesOf(recorder.data()), std::vector<uint8_t>{0x42});
  EXPECT_EQ(recorder.error(), nullptr);
}

}  // namespace
}  // namespace tav::test
