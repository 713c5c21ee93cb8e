// Memory running out at every allocation of one submitQuery, in turn: on the submitting thread,
// then on the network thread. Whatever fails, the process lives, submitQuery returns, nothing of
// the submission is kept alive for good, and the server gets the query at most once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "platform/Preferences.h"
#include "support/ChildProcessServer.h"
#include "support/FailingAllocator.h"
#include "support/TempDir.h"
#include "tav/String.h"
#include "tav/TAVQueryCollector.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using test::FailOn;

class CollectorMemoryTest : public ::testing::Test {
 protected:
  // The server runs in a child process, so that the network thread is the only other thread here.
  static void SetUpTestSuite() { server_ = new test::ChildProcessServer("/vqd/sqc", ""); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    ASSERT_GT(server_->port(), 0);
    ASSERT_FALSE(prefs_.path().empty());
    prefs_.write(test::kDomainFile, "{\"TAVCollectionURL\": \"" + server_->url("/vqd/sqc") + "\"}");
    Preferences::setRootOverride(prefs_.path());
    collector_ = std::make_shared<TAVQueryCollector>();
    Preferences::setRootOverride(std::nullopt);
  }

  // Submits one query with memory failing at the nth allocation; answers whether that allocation
  // came (a smaller submission than nth allocations leaves it unfailed).
  bool submit(size_t nth, FailOn where) {
    std::weak_ptr<TavQueryCollectionRequester> made;
    auto hooks = std::make_shared<TavQueryCollectionRequester::TestHooks>();
    hooks->didInit = [&made](const Ref<TavQueryCollectionRequester>& requester) { made = requester; };
    TavQueryCollectionRequester::setTestHooks(hooks);
    const Ref<String> text = String::make("bakery");
    test::armAllocationFailure(nth, where);
    collector_->submitQuery(text, 1, {13.4, 52.5}, 2, 3, 17, nullptr);
    bool failed = where == FailOn::ArmingThread ? test::disarmAllocationFailure() : false;
    // The requester lets go of itself when its exchange ends, on the network thread.
    const bool released = test::serveUntil([&] { return made.expired(); }, std::chrono::steady_clock::now() + 10s);
    if (where == FailOn::OtherThreads) failed = test::disarmAllocationFailure();
    TavQueryCollectionRequester::setTestHooks(nullptr);
    EXPECT_TRUE(released) << "the submission's requester was kept alive at allocation " << nth;
    // Whatever arrived came once at most.
    EXPECT_LE(server_->takePosts(), 1) << "at allocation " << nth;
    return failed;
  }

  void sweep(FailOn where) {
    // A run without failures first: connections and lazily made state are in place.
    submit(0, where);
    for (size_t nth = 1; nth < 2000; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      if (!submit(nth, where) || HasFailure()) return;
    }
    ADD_FAILURE() << "the sweep did not reach the end of the submission";
  }

  static test::ChildProcessServer* server_;
  test::TempDir prefs_;
  Ref<TAVQueryCollector> collector_;
};

test::ChildProcessServer* CollectorMemoryTest::server_ = nullptr;

TEST_F(CollectorMemoryTest, EveryAllocationFailingOnTheSubmittingThreadLeavesNothingBehind) {
  sweep(FailOn::ArmingThread);
}

TEST_F(CollectorMemoryTest, EveryAllocationFailingOnTheNetworkThreadLeavesNothingBehind) {
  sweep(FailOn::OtherThreads);
}

}  // namespace
}  // namespace tav
