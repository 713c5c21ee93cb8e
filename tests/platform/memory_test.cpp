// Memory running out at every allocation of one submission, in turn: on the thread that makes
// and starts the requester, then on the network thread. Whatever fails, the process lives, the
// requester's delegate hears exactly one end (finish or fail) and the requester is released.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "platform/Thread.h"
#include "support/ChildProcessServer.h"
#include "support/FailingAllocator.h"
#include "tav/Class.h"
#include "tav/Error.h"
#include "tav/QPCodable.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/QPRequester.h"
#include "tav/String.h"
#include "tav/URL.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FailOn;

class Pong : public QPCodable {
 public:
  void writeTo(QPDataWriter&) const override {}
  bool readFrom(QPDataReader& reader) override {
    uint16_t field;
    uint8_t type;
    while (reader.hasMoreData()) {
      if (!reader.readTag(field, type) || !reader.skipValue(field, type)) return false;
    }
    return !reader.hasError();
  }
};

const Class* pongClass() {
  static const Class cls{"MemoryPong", []() -> Ref<Object> { return std::make_shared<Pong>(); }};
  return &cls;
}

class Ping : public QPRequest {
 public:
  void writeTo(QPDataWriter& writer) const override { writer.writeString("a ping of some length", 1); }
  bool readFrom(QPDataReader&) override { return true; }
  uint32_t requestTypeCode() const override { return 3; }
  const Class* responseClass() const override { return pongClass(); }
};

class Ends : public QPRequesterDelegate {
 public:
  void requesterDidFinish(QPRequester&) override { ++ends; }
  void requesterDidFail(QPRequester&, const Ref<Error>& error) override {
    ++ends;
    code = error ? error->code() : -1;
  }
  int ends = 0;
  long code = 0;
};

// The server runs in a child process, so that the network thread is the only other thread here.
class MemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::ChildProcessServer("/ok", std::string("\x0a\x05hello\x10\x07", 9));
    ASSERT_GT(server_->port(), 0);
    url_ = new std::string(server_->url("/ok"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete url_;
  }

  struct Run {
    bool started = false;  // start was reached (making the requester may fail first)
    int ends = 0;
    bool released = false;
    long code = 0;
  };

  // One submission with a response read and a delegate, memory failing at the nth allocation.
  static Run submit(size_t nth, FailOn where, bool& failed) {
    Run run;
    auto ends = std::make_shared<Ends>();
    auto url = URL::withString(*url_);
    auto request = std::make_shared<Ping>();
    std::weak_ptr<QPRequester> weak;
    test::armAllocationFailure(nth, where);
    try {
      auto requester = QPRequester::initWithURL(url, ends);
      weak = requester;
      requester->addRequest(request);
      run.started = true;
      requester->start();
      // The run loop's own work below is not the library's: only the library's calls are swept.
      if (where == FailOn::ArmingThread) failed = test::disarmAllocationFailure();
    } catch (const std::bad_alloc&) {
      // Making the requester or adding its request may fail; start must not.
      EXPECT_FALSE(run.started) << "start threw at allocation " << nth;
    }
    if (run.started) {
      // The requester may be let go of on the network thread after its callback: looked at often.
      const auto deadline = Clock::now() + 10s;
      while (!(ends->ends > 0 && weak.expired()) && Clock::now() < deadline) {
        RunLoop::current()->runUntil([&] { return ends->ends > 0 && weak.expired(); }, Clock::now() + 5ms);
      }
      // Anything else that was queued comes now.
      RunLoop::current()->runOnce();
    }
    if (where == FailOn::OtherThreads || !run.started) failed = test::disarmAllocationFailure();
    run.ends = ends->ends;
    run.code = ends->code;
    run.released = weak.expired();
    return run;
  }

  static void sweep(FailOn where) {
    // A run without failures first: handles, connections and lazily made state are in place.
    bool failed = false;
    ASSERT_EQ(submit(0, where, failed).ends, 1);
    for (size_t nth = 1; nth < 2000; ++nth) {
      Run run = submit(nth, where, failed);
      SCOPED_TRACE("allocation " + std::to_string(nth));
      if (run.started) {
        EXPECT_EQ(run.ends, 1);
        EXPECT_TRUE(run.released);
        if (run.ends != 1 || !run.released) return;
      }
      if (!failed) return;  // the submission took fewer allocations: every one has failed once
    }
    ADD_FAILURE() << "the sweep did not reach the end of the submission";
  }

  static test::ChildProcessServer* server_;
  static std::string* url_;
};

test::ChildProcessServer* MemoryTest::server_ = nullptr;
std::string* MemoryTest::url_ = nullptr;

TEST_F(MemoryTest, EveryAllocationFailingOnTheCallingThreadEndsTheExchangeOnce) { sweep(FailOn::ArmingThread); }

TEST_F(MemoryTest, EveryAllocationFailingOnTheNetworkThreadEndsTheExchangeOnce) { sweep(FailOn::OtherThreads); }

}  // namespace
}  // namespace tav
