#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "support/SafetyNet.h"
#include "support/Signal.h"

namespace tav {
namespace {

using Clock = RunLoop::Clock;
using namespace std::chrono_literals;

// Every wait in these tests is for an event that does happen; the deadline only keeps a broken
// build from hanging.
using test::safetyDeadline;
using test::Signal;

// Runs a callback when destroyed; held in a task's captures to see when and where they go.
struct OnDestroy {
  explicit OnDestroy(std::function<void()> f) : callback(std::move(f)) {}
  ~OnDestroy() { callback(); }
  std::function<void()> callback;
};

// A thread that serves its run loop until stopped.
class ServingThread {
 public:
  ServingThread()
      : worker_([this] {
          thread_ = Thread::current();
          started_.set();
          RunLoop::current()->runUntil([this] { return stop_.load(); }, safetyDeadline());
        }) {
    EXPECT_TRUE(started_.wait());
  }
  ~ServingThread() {
    stop_ = true;
    thread_->runLoop()->wakeUp();
    worker_.join();
  }
  const Ref<Thread>& thread() const { return thread_; }

 private:
  Signal started_;
  std::atomic<bool> stop_{false};
  Ref<Thread> thread_;
  std::thread worker_;  // last: starts once the members above exist
};

// A thread that does not serve its run loop until released; then it serves it once and ends.
class ParkedThread {
 public:
  ParkedThread()
      : worker_([this] {
          thread_ = Thread::current();
          started_.set();
          mayServe_.wait();
          RunLoop::current()->runOnce();
        }) {
    EXPECT_TRUE(started_.wait());
  }
  ~ParkedThread() { serveOnceAndJoin(); }
  const Ref<Thread>& thread() const { return thread_; }
  void serveOnceAndJoin() {
    mayServe_.set();
    if (worker_.joinable()) worker_.join();
  }

 private:
  Signal started_;
  Signal mayServe_;
  Ref<Thread> thread_;
  std::thread worker_;  // last: starts once the members above exist
};

// A thread that has ended.
Ref<Thread> endedThread() {
  Ref<Thread> ended;
  std::thread([&] { ended = Thread::current(); }).join();
  return ended;
}

// The two forms of performAndWait; the deadline is far enough never to matter.
using PerformAndWait = std::function<bool(Thread&, std::function<void()>)>;
const std::vector<std::pair<const char*, PerformAndWait>> kPerformForms = {
    {"no deadline", [](Thread& t, std::function<void()> task) { return t.performAndWait(std::move(task)); }},
    {"deadline",
     [](Thread& t, std::function<void()> task) { return t.performAndWait(std::move(task), safetyDeadline()); }},
};

// --- Threads ------------------------------------------------------------------------------------

TEST(Thread, CurrentIsOneObjectPerThreadThatOutlivesTheThread) {
  Ref<Thread> self = Thread::current();
  EXPECT_EQ(self, Thread::current());
  EXPECT_TRUE(self->isCurrent());
  EXPECT_FALSE(self->isFinished());
  EXPECT_EQ(self->runLoop(), RunLoop::current());
  EXPECT_TRUE(RunLoop::current()->isAlive());

  Ref<Thread> other;
  bool otherSawItselfTwice = false;
  bool selfCurrentThere = true;
  std::thread([&] {
    other = Thread::current();
    otherSawItselfTwice = other == Thread::current() && other->isCurrent();
    selfCurrentThere = self->isCurrent();
  }).join();
  EXPECT_NE(other, self);
  EXPECT_TRUE(otherSawItselfTwice);
  EXPECT_FALSE(selfCurrentThere);
  EXPECT_FALSE(other->isCurrent());
  EXPECT_TRUE(other->isFinished());
  EXPECT_FALSE(other->runLoop()->isAlive());
}

TEST(PerformAndWait, RunsOnTheTargetAndReturnsOnceTheTaskAndItsCapturesAreGone) {
  ServingThread target;
  for (const auto& [form, perform] : kPerformForms) {
    SCOPED_TRACE(form);
    Ref<Thread> ranOn;
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    // Plain variables: the sanitizer checks that the task's writes happen before the return.
    EXPECT_TRUE(perform(*target.thread(), [&ranOn, captured = std::move(captured)] { ranOn = Thread::current(); }));
    EXPECT_EQ(ranOn, target.thread());
    EXPECT_TRUE(watch.expired());
  }
}

TEST(PerformAndWait, OnTheCurrentThreadRunsAtOnce) {
  const std::vector<std::pair<const char*, PerformAndWait>> forms = {
      kPerformForms[0],
      {"deadline already passed",
       [](Thread& t, std::function<void()> task) { return t.performAndWait(std::move(task), Clock::now() - 1s); }},
  };
  for (const auto& [form, perform] : forms) {
    SCOPED_TRACE(form);
    std::vector<std::string> order;
    // A task queued earlier would run first if the new one went through the queue.
    ASSERT_TRUE(RunLoop::current()->perform([&] { order.push_back("queued"); }));
    EXPECT_TRUE(perform(*Thread::current(), [&] { order.push_back("at once"); }));
    EXPECT_EQ(order, std::vector<std::string>{"at once"});
    EXPECT_EQ(RunLoop::current()->runOnce(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"at once", "queued"}));
  }
}

TEST(PerformAndWait, AnEndedThreadAnswersFalseAndReleasesTheTask) {
  const std::vector<std::pair<const char*, Ref<Thread>>> targets = {
      {"thread that ended", endedThread()},
      {"Thread made by hand, of no thread", std::make_shared<Thread>()},
  };
  for (const auto& [name, target] : targets) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(target->isFinished());
    for (const auto& [form, perform] : kPerformForms) {
      SCOPED_TRACE(form);
      bool ran = false;
      auto captured = std::make_shared<int>(1);
      std::weak_ptr<int> watch = captured;
      EXPECT_FALSE(perform(*target, [&ran, captured = std::move(captured)] { ran = true; }));
      EXPECT_FALSE(ran);
      EXPECT_TRUE(watch.expired());
    }
    EXPECT_FALSE(target->runLoop()->perform([] {}));
  }
}

TEST(PerformAndWait, TheTargetEndingWhileTheCallerWaitsReleasesItWithFalse) {
  for (const auto& [form, perform] : kPerformForms) {
    SCOPED_TRACE(form);
    Ref<Thread> self = Thread::current();
    Signal targetStarted;
    Signal targetMayEnd;
    Ref<Thread> target;
    // The target never serves its run loop: it only waits to be told to end.
    std::thread targetThread([&] {
      target = Thread::current();
      targetStarted.set();
      targetMayEnd.wait();
    });
    ASSERT_TRUE(targetStarted.wait());
    // This task runs here only while this thread waits below, so after its own task is queued.
    std::thread helper([&] { EXPECT_TRUE(self->performAndWait([&] { targetMayEnd.set(); })); });

    bool ran = false;
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    EXPECT_FALSE(perform(*target, [&ran, captured = std::move(captured)] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
    targetThread.join();
    helper.join();
  }
}

TEST(PerformAndWait, APassedDeadlineWithdrawsATaskThatHasNotBegun) {
  ParkedThread parked;
  const Ref<Thread>& target = parked.thread();

  bool ran = false;
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  EXPECT_FALSE(target->performAndWait([&ran, captured = std::move(captured)] { ran = true; }, Clock::now()));
  EXPECT_TRUE(watch.expired());  // withdrawn and released by the caller, not left in the queue
  parked.serveOnceAndJoin();
  EXPECT_FALSE(ran);  // the target served its loop, and the withdrawn task did not run
}

TEST(PerformAndWait, AThrowWhileTheCallerServesItsLoopWithdrawsTheTask) {
  ParkedThread parked;
  const Ref<Thread>& target = parked.thread();

  for (const auto& [name, perform] : kPerformForms) {
    SCOPED_TRACE(name);
    // A task of the caller's own loop, run while it waits, throws out of performAndWait.
    RunLoop::current()->perform([] { throw std::runtime_error("from the caller's loop"); });
    bool ran = false;
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    EXPECT_THROW(perform(*target, [&ran, captured = std::move(captured)] { ran = true; }), std::runtime_error);
    EXPECT_TRUE(watch.expired());  // withdrawn: nothing of it is left in the target's queue
    EXPECT_FALSE(ran);
  }
  parked.serveOnceAndJoin();
}

TEST(PerformAndWait, ATaskThatHasBegunIsWaitedForPastTheDeadline) {
  ServingThread target;
  const auto deadline = Clock::now() + 20ms;
  bool began = false;
  bool ended = false;
  // The task outlasts the deadline (the sleep shapes the case; nothing synchronises on it).
  bool answer = target.thread()->performAndWait(
      [&] {
        began = true;
        std::this_thread::sleep_until(deadline + 20ms);
        ended = true;
      },
      deadline);
  // Either the task began in time and was waited for to its end, or it was withdrawn unrun.
  EXPECT_EQ(answer, began);
  EXPECT_EQ(ended, began);
}

TEST(PerformAndWait, ThreadsWaitingOnEachOtherAllComplete) {
  constexpr int kRounds = 50;
  for (int count : {2, 5}) {
    SCOPED_TRACE(count);
    // Each thread waits on the next one, round after round, so every wait is met by a wait.
    std::vector<Ref<Thread>> threads(count);
    std::vector<int> ranHere(count, 0);  // each slot written only on its own thread
    std::vector<int> answeredTrue(count, 0);
    std::atomic<int> finished{0};
    std::latch started(count);
    std::vector<std::thread> workers;
    for (int i = 0; i < count; ++i) {
      workers.emplace_back([&, i] {
        threads[i] = Thread::current();
        started.arrive_and_wait();
        const int next = (i + 1) % count;
        for (int round = 0; round < kRounds; ++round) {
          answeredTrue[i] += threads[next]->performAndWait([&, next] { ++ranHere[next]; });
        }
        // Keep serving until everyone is done, so that no one is left waiting on an ended thread.
        if (++finished == count) {
          for (const auto& t : threads) t->runLoop()->wakeUp();
        }
        RunLoop::current()->runUntil([&] { return finished.load() == count; }, safetyDeadline());
      });
    }
    for (auto& w : workers) w.join();
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(answeredTrue[i], kRounds);
      EXPECT_EQ(ranHere[i], kRounds);
    }
  }
}

// --- Run loops ----------------------------------------------------------------------------------

TEST(RunLoop, RunOnceRunsTheTasksQueuedNowInOrder) {
  auto loop = RunLoop::current();
  std::vector<int> order;
  EXPECT_EQ(loop->runOnce(), 0u);
  ASSERT_TRUE(loop->perform([&] {
    order.push_back(1);
    loop->perform([&] { order.push_back(4); });  // queued during the run: the next round's
  }));
  ASSERT_TRUE(loop->perform([&] { order.push_back(2); }));
  ASSERT_TRUE(loop->perform([&] { order.push_back(3); }));
  EXPECT_FALSE(loop->perform(nullptr));
  EXPECT_EQ(loop->runOnce(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop->runOnce(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RunLoop, RunUntilEndsWhenDoneOrAtTheDeadline) {
  auto loop = RunLoop::current();
  EXPECT_TRUE(loop->runUntil([] { return true; }, Clock::now() - 1s));
  EXPECT_FALSE(loop->runUntil([] { return false; }, Clock::now()));

  // Done is checked after each task: the loop stops after the task that finishes the job.
  int ran = 0;
  for (int i = 0; i < 3; ++i) loop->perform([&] { ++ran; });
  EXPECT_TRUE(loop->runUntil([&] { return ran == 2; }, safetyDeadline()));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(loop->runOnce(), 1u);

  // And on every wake: another thread finishes the job and wakes the loop, queuing nothing.
  std::atomic<bool> done{false};
  std::thread other([&] {
    done = true;
    loop->wakeUp();
  });
  EXPECT_TRUE(loop->runUntil([&] { return done.load(); }, safetyDeadline()));
  other.join();
}

TEST(RunLoop, RunOnceKeepsTheTasksAfterOneThatThrows) {
  std::vector<int> order;
  auto loop = RunLoop::current();
  loop->perform([&] { order.push_back(1); });
  loop->perform([] { throw std::runtime_error("task"); });
  loop->perform([&] { order.push_back(3); });
  EXPECT_THROW(loop->runOnce(), std::runtime_error);
  EXPECT_EQ(loop->runOnce(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(RunLoop, OnlyItsOwnThreadRunsIt) {
  auto loop = RunLoop::current();
  bool ran = false;
  ASSERT_TRUE(loop->perform([&] { ran = true; }));
  std::thread([&] {
    EXPECT_EQ(loop->runOnce(), 0u);
    EXPECT_FALSE(loop->runUntil([] { return false; }, safetyDeadline()));  // returns at once
  }).join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(loop->runOnce(), 1u);
  EXPECT_TRUE(ran);
}

TEST(RunLoop, TaskCapturesMayUseTheLoopWhenTheyAreDestroyed) {
  // A task that has run: its captures go after it, and may queue on the same loop.
  auto loop = RunLoop::current();
  bool followUpRan = false;
  auto onDestroy = std::make_shared<OnDestroy>([&] { loop->perform([&] { followUpRan = true; }); });
  ASSERT_TRUE(loop->perform([onDestroy = std::move(onDestroy)] {}));
  EXPECT_EQ(loop->runOnce(), 1u);
  EXPECT_FALSE(followUpRan);
  EXPECT_EQ(loop->runOnce(), 1u);
  EXPECT_TRUE(followUpRan);

  // Tasks dropped unrun when their thread ends are destroyed there, with the loop already closed.
  bool ran = false;
  bool destroyed = false;
  bool performAnswer = true;
  bool sawItselfEnded = false;
  std::thread([&] {
    Ref<RunLoop> own = RunLoop::current();
    auto captured = std::make_shared<OnDestroy>([&, own] {
      destroyed = true;
      performAnswer = own->perform([] {});
      sawItselfEnded = Thread::current()->isFinished();
    });
    own->perform([&ran, captured = std::move(captured)] { ran = true; });
  }).join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(performAnswer);
  EXPECT_TRUE(sawItselfEnded);
}

}  // namespace
}  // namespace tav
