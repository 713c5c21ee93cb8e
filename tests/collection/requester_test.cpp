// The collection requester's cancel notification: who receives it, and on which thread the
// cancel runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "collection/TavQueryCollectionRequester.h"
#include "platform/Dictionary.h"
#include "platform/NotificationCenter.h"
#include "platform/Thread.h"
#include "tav/Class.h"
#include "tav/String.h"

namespace tav {
namespace {

using test::LoopThread;
using test::RequesterRecorder;
using test::serveUntil;

void postCancel() {
  NotificationCenter::defaultCenter().postNotificationName(TAVApplicationDidEnterBackgroundNotification);
}

class CollectionRequesterTest : public ::testing::Test {
 protected:
  // Long enough that a creating thread that serves its run loop always runs its own cancel.
  void SetUp() override { TavQueryCollectionRequester::setCancelWaitForTesting(test::kSafetyNet); }
  void TearDown() override { TavQueryCollectionRequester::setCancelWaitForTesting({}); }

  RequesterRecorder recorder_;
};

TEST_F(CollectionRequesterTest, RemembersItsCreatingThreadAndIsRegisteredByName) {
  auto requester = TavQueryCollectionRequester::initWithURL(nullptr, {});
  EXPECT_EQ(requester->thread(), Thread::current());
  EXPECT_EQ(requester->className(), "TavQueryCollectionRequester");

  const Class* cls = classNamed("TavQueryCollectionRequester");
  ASSERT_NE(cls, nullptr);
  Ref<Object> made = cls->make();
  ASSERT_TRUE(std::dynamic_pointer_cast<TavQueryCollectionRequester>(made));
}

// Which posts cancel: the name alone counts; sender and user info are not looked at.
TEST_F(CollectionRequesterTest, OnlyTheCancelNameCancelsWhateverTheSender) {
  auto userInfo = Dictionary::make();
  userInfo->setObject(String::make("value"), "key");
  struct Case {
    std::string name;
    Ref<Object> sender;
    Ref<Dictionary> userInfo;
    bool cancels;
  };
  const Case cases[] = {
      {std::string(TAVApplicationDidEnterBackgroundNotification), nullptr, nullptr, true},
      {std::string(TAVApplicationDidEnterBackgroundNotification), String::make("outsider"), userInfo, true},
      {"TAVApplicationWillEnterForegroundNotification", nullptr, nullptr, false},
      {"TAVApplicationDidEnterBackground", nullptr, nullptr, false},
      {"", nullptr, nullptr, false},
  };
  auto requester = TavQueryCollectionRequester::initWithURL(nullptr, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = recorder_.cancelCount();
    NotificationCenter::defaultCenter().postNotificationName(c.name, c.sender, c.userInfo);
    EXPECT_EQ(recorder_.cancelCount() - before, c.cancels ? 1u : 0u);
  }
}

TEST_F(CollectionRequesterTest, PostOnTheCreatingThreadCancelsAtOnce) {
  auto requester = TavQueryCollectionRequester::initWithURL(nullptr, {});
  postCancel();
  // No run loop was served: the cancel ran within the delivery.
  const auto cancels = recorder_.cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].requester, requester.get());
  EXPECT_EQ(cancels[0].ranOn, Thread::current());
}

TEST_F(CollectionRequesterTest, DestroyedRequesterReceivesNothing) {
  std::weak_ptr<TavQueryCollectionRequester> weak;
  {
    auto requester = TavQueryCollectionRequester::initWithURL(nullptr, {});
    weak = requester;
  }
  ASSERT_TRUE(weak.expired());
  postCancel();
  EXPECT_EQ(recorder_.cancelCount(), 0u);
}

// Each requester cancels on its own creating thread, and the posting thread goes on only after
// every cancel has run.
TEST_F(CollectionRequesterTest, CancelRunsOnEachCreatingThreadThatServesItsRunLoop) {
  Ref<TavQueryCollectionRequester> first, second;
  LoopThread t1([&] { first = TavQueryCollectionRequester::initWithURL(nullptr, {}); });
  LoopThread t2([&] { second = TavQueryCollectionRequester::initWithURL(nullptr, {}); });
  ASSERT_EQ(first->thread(), t1.thread());
  ASSERT_EQ(second->thread(), t2.thread());

  postCancel();

  const auto cancels = recorder_.cancels();
  ASSERT_EQ(cancels.size(), 2u);
  for (const auto& c : cancels) {
    EXPECT_EQ(c.ranOn, c.creator);
    EXPECT_NE(c.ranOn, Thread::current());
  }
  EXPECT_NE(cancels[0].requester, cancels[1].requester);
  // Dropped on their own threads: the requesters outlive nothing they refer to.
  t1.run([&] { first.reset(); });
  t2.run([&] { second.reset(); });
}

TEST_F(CollectionRequesterTest, EndedCreatingThreadCancelsOnThePostingThread) {
  Ref<TavQueryCollectionRequester> requester;
  std::thread([&] { requester = TavQueryCollectionRequester::initWithURL(nullptr, {}); }).join();
  ASSERT_TRUE(requester->thread()->isFinished());

  postCancel();

  const auto cancels = recorder_.cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].ranOn, Thread::current());
}

// A creating thread that is alive but does not serve its run loop: after the bounded wait the
// cancel runs on the posting thread, and the withdrawn task never runs on the creating thread.
TEST_F(CollectionRequesterTest, BusyCreatingThreadCancelsOnThePostingThreadOnce) {
  TavQueryCollectionRequester::setCancelWaitForTesting(std::chrono::milliseconds(20));
  Ref<TavQueryCollectionRequester> requester;
  std::promise<void> made, posted;
  std::thread busy([&] {
    requester = TavQueryCollectionRequester::initWithURL(nullptr, {});
    made.set_value();
    posted.get_future().wait();  // busy: its run loop is not served until the post has returned
    RunLoop::current()->runOnce();  // whatever is queued by now runs here
  });
  made.get_future().wait();

  postCancel();
  posted.set_value();
  busy.join();

  const auto cancels = recorder_.cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].ranOn, Thread::current());
}

// The posting thread serves its own run loop while it waits, and a task there may throw. That
// throw does not leave the delivery: the requester it interrupted is cancelled from the posting
// thread, and so is the next one, after the bounded wait.
TEST_F(CollectionRequesterTest, AThrowInThePostersOwnLoopStillCancelsEveryRequester) {
  TavQueryCollectionRequester::setCancelWaitForTesting(std::chrono::milliseconds(20));
  Ref<TavQueryCollectionRequester> first, second;
  std::promise<void> made, posted;
  std::thread busy([&] {
    first = TavQueryCollectionRequester::initWithURL(nullptr, {});
    second = TavQueryCollectionRequester::initWithURL(nullptr, {});
    made.set_value();
    posted.get_future().wait();
    RunLoop::current()->runOnce(std::chrono::milliseconds(0));
  });
  made.get_future().wait();

  RunLoop::current()->perform([] { throw std::runtime_error("a task of the posting thread"); });
  EXPECT_NO_THROW(postCancel());
  posted.set_value();
  busy.join();

  const auto cancels = recorder_.cancels();
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].requester, first.get());
  EXPECT_EQ(cancels[1].requester, second.get());
  for (const auto& c : cancels) EXPECT_EQ(c.ranOn, Thread::current());
  EXPECT_TRUE(first->isCancelled());
  EXPECT_TRUE(second->isCancelled());
}

// Two threads that make requesters and post at the same time wait on each other; each serves its
// own run loop while it waits, so both finish, and every cancel still runs on the requester's
// creating thread.
TEST_F(CollectionRequesterTest, TwoThreadsPostingAtOnceDoNotDeadlock) {
  constexpr int kRounds = 50;
  std::atomic<int> finished{0};
  auto poster = [&] {
    for (int round = 0; round < kRounds; ++round) {
      auto requester = TavQueryCollectionRequester::initWithURL(nullptr, {});
      postCancel();
    }
    ++finished;
    // Keep serving until the other thread is done, since it may still wait for this one.
    serveUntil([&] { return finished.load() == 2; });
  };
  std::thread a(poster), b(poster);
  a.join();
  b.join();

  EXPECT_EQ(finished.load(), 2);
  const auto cancels = recorder_.cancels();
  // Each post cancels at least its own thread's live requester.
  EXPECT_GE(cancels.size(), 2u * kRounds);
  for (const auto& c : cancels) EXPECT_EQ(c.ranOn, c.creator);
}

}  // namespace
}  // namespace tav
