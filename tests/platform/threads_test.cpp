#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/AssertionHandler.h"
#include "platform/Clock.h"
#include "platform/Dictionary.h"
#include "platform/NotificationCenter.h"
#include "platform/Thread.h"
#include "platform/UUID.h"
#include "platform/WorkQueue.h"

namespace tav {
namespace {

using Clock = RunLoop::Clock;
using namespace std::chrono_literals;

// Every wait in these tests is for an event that does happen; the deadline only keeps a broken
// build from hanging.
Clock::time_point safetyDeadline() { return Clock::now() + 60s; }

// A one-shot event between threads.
class Signal {
 public:
  void set() {
    // Notified under the lock: the waiter may destroy the signal as soon as it sees it set.
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, safetyDeadline(), [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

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

// --- Notification centre ------------------------------------------------------------------------

class Recorder : public Object {
 public:
  Recorder(NotificationCenter& center, std::vector<std::string>& log, std::string name)
      : center_(center), log_(log), name_(std::move(name)) {}
  ~Recorder() override {
    log_.push_back(name_ + " destroyed");
    if (removeOnDestroy) center_.removeObserver(this);
  }
  void observe(const std::string& note, std::function<void(Recorder&, const Notification&)> extra = nullptr) {
    center_.addObserver(shared_from_this(), note, [extra](Object& observer, const Notification& n) {
      auto& self = static_cast<Recorder&>(observer);
      self.log_.push_back(self.name_ + " got " + n.name);
      if (extra) extra(self, n);
    });
  }
  const std::string& name() const { return name_; }
  bool removeOnDestroy = true;

 private:
  NotificationCenter& center_;
  std::vector<std::string>& log_;
  std::string name_;
};

using Log = std::vector<std::string>;

TEST(NotificationCenter, DeliversToTheObserversOfTheNameInRegistrationOrder) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
  NotificationCenter center;
  Log log;
  auto a = std::make_shared<Recorder>(center, log, "a");
  auto b = std::make_shared<Recorder>(center, log, "b");
  auto c = std::make_shared<Recorder>(center, log, "c");
  Ref<Object> sender = std::make_shared<Object>();
  Ref<Dictionary> info = Dictionary::make();
  const Object* seenSender = nullptr;
  const Dictionary* seenInfo = nullptr;
  b->observe("n", [&](Recorder&, const Notification& note) {
    seenSender = note.object.get();
    seenInfo = note.userInfo.get();
  });
  a->observe("n");
  c->observe("other");
  a->observe("other");

  center.postNotificationName("n", sender, info);
  EXPECT_EQ(log, (Log{"b got n", "a got n"}));
  EXPECT_EQ(seenSender, sender.get());
  EXPECT_EQ(seenInfo, info.get());

  log.clear();
  center.postNotificationName("nobody listens");
  center.postNotificationName("N");
  EXPECT_EQ(log, Log{});

  // Removal takes the observer off every name.
  center.removeObserver(a.get());
  center.postNotificationName("n");
  center.postNotificationName("other");
  EXPECT_EQ(log, (Log{"b got n", "c got other"}));
}

TEST(NotificationCenter, AnObserverDestroyedBeforeThePostReceivesNothing) {
  NotificationCenter center;
  Log log;
  auto removes = std::make_shared<Recorder>(center, log, "removes itself");
  auto forgets = std::make_shared<Recorder>(center, log, "forgets");
  forgets->removeOnDestroy = false;  // left to the weak hold
  auto stays = std::make_shared<Recorder>(center, log, "stays");
  removes->observe("n");
  forgets->observe("n");
  stays->observe("n");
  removes.reset();
  forgets.reset();
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"removes itself destroyed", "forgets destroyed", "stays got n"}));
}

TEST(NotificationCenter, HandlersMayPostAddAndRemoveDuringDelivery) {
  NotificationCenter center;
  Log log;
  auto first = std::make_shared<Recorder>(center, log, "first");
  auto second = std::make_shared<Recorder>(center, log, "second");
  auto nested = std::make_shared<Recorder>(center, log, "nested");
  auto late = std::make_shared<Recorder>(center, log, "late");
  int posts = 0;
  first->observe("n", [&](Recorder& self, const Notification&) {
    if (++posts > 1) return;
    center.removeObserver(second.get());  // registered after: not called in this delivery
    center.removeObserver(&self);         // itself: never again
    late->observe("n");                   // joins after the post began: not called in it
    center.postNotificationName("m");     // a post from inside a delivery
  });
  second->observe("n");
  nested->observe("m");

  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"first got n", "nested got m"}));
  log.clear();
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"late got n"}));
}

TEST(NotificationCenter, AnObserverWhoseLastReferenceGoesDuringItsDeliveryLivesToTheEndOfIt) {
  NotificationCenter center;
  Log log;
  auto dying = std::make_shared<Recorder>(center, log, "dying");
  auto next = std::make_shared<Recorder>(center, log, "next");
  dying->observe("n", [&](Recorder& self, const Notification&) {
    dying.reset();  // the only other reference
    log.push_back(self.name() + " still usable");
  });
  next->observe("n");
  center.postNotificationName("n");
  // Destroyed after its handler returned, removing itself without a deadlock; delivery goes on.
  EXPECT_EQ(log, (Log{"dying got n", "dying still usable", "dying destroyed", "next got n"}));
}

TEST(NotificationCenter, ConcurrentPostsAddsAndRemovals) {
  struct Watched : Object {
    std::atomic<bool> dying{false};
    NotificationCenter* center = nullptr;
    bool removeOnDestroy = false;
    ~Watched() override {
      dying = true;
      if (removeOnDestroy) center->removeObserver(this);
    }
  };
  NotificationCenter center;
  std::atomic<int> calledWhileDying{0};
  std::atomic<int> delivered{0};
  auto handler = [&](Object& observer, const Notification&) {
    if (static_cast<Watched&>(observer).dying.load()) ++calledWhileDying;
    ++delivered;
  };
  auto longLived = std::make_shared<Watched>();
  center.addObserver(longLived, "n", handler);

  constexpr int kPosters = 4;
  constexpr int kChurners = 3;
  constexpr int kIterations = 300;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) center.postNotificationName(i % 2 ? "n" : "m");
    });
  }
  for (int c = 0; c < kChurners; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kIterations; ++i) {
        auto observer = std::make_shared<Watched>();
        observer->center = &center;
        observer->removeOnDestroy = (i + c) % 2 == 0;
        center.addObserver(observer, "n", handler);
        center.addObserver(observer, "m", handler);
        if (i % 3 == 0) center.removeObserver(observer.get());
      }  // destroyed here, perhaps while a post holds it
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calledWhileDying.load(), 0);
  EXPECT_GE(delivered.load(), kPosters * kIterations / 2);  // the long-lived observer's share
}

// --- Work queues --------------------------------------------------------------------------------

TEST(WorkQueue, EachPriorityHasOneQueueRunningTasksOffTheCallersThread) {
  const std::vector<std::pair<long, long>> cases = {
      {kWorkQueuePriorityHigh, kWorkQueuePriorityHigh},
      {kWorkQueuePriorityDefault, kWorkQueuePriorityDefault},
      {kWorkQueuePriorityLow, kWorkQueuePriorityLow},
      {kWorkQueuePriorityBackground, kWorkQueuePriorityBackground},
      {7, kWorkQueuePriorityDefault},  // unknown priorities share the default queue
  };
  for (const auto& [asked, expected] : cases) {
    SCOPED_TRACE(asked);
    WorkQueue& queue = WorkQueue::global(asked);
    EXPECT_EQ(&queue, &WorkQueue::global(expected));
    EXPECT_EQ(queue.priority(), expected);
    Signal ran;
    std::thread::id ranOn;
    Ref<Thread> caller = Thread::current();
    bool callerWasCurrent = true;
    queue.async([&] {
      ranOn = std::this_thread::get_id();
      callerWasCurrent = caller->isCurrent();
      ran.set();
    });
    ASSERT_TRUE(ran.wait());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(callerWasCurrent);
  }
}

TEST(WorkQueue, ManyTasksAllRunOnce) {
  constexpr int kPerQueue = 400;
  constexpr int kNested = 50;  // of them, the first ones queue one more task from a worker
  const long priorities[] = {kWorkQueuePriorityHigh, kWorkQueuePriorityDefault, kWorkQueuePriorityLow,
                             kWorkQueuePriorityBackground};
  constexpr int kTotal = 4 * (kPerQueue + kNested);
  std::mutex mutex;
  std::condition_variable allRan;
  int ran = 0;
  std::vector<int> runsPerTask(kTotal, 0);
  auto record = [&](int id) {
    std::lock_guard lock(mutex);
    ++runsPerTask[id];
    if (++ran == kTotal) allRan.notify_all();
  };
  int nextId = 0;
  for (long priority : priorities) {
    WorkQueue& queue = WorkQueue::global(priority);
    for (int i = 0; i < kPerQueue; ++i) {
      const int id = nextId++;
      const int nestedId = i < kNested ? nextId++ : -1;
      queue.async([&record, q = &queue, id, nestedId] {
        if (nestedId >= 0) q->async([&record, nestedId] { record(nestedId); });
        record(id);
      });
    }
  }
  ASSERT_EQ(nextId, kTotal);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(allRan.wait_until(lock, safetyDeadline(), [&] { return ran == kTotal; }));
  EXPECT_EQ(std::count(runsPerTask.begin(), runsPerTask.end(), 1), kTotal);
}

// --- UUIDs and the clock ------------------------------------------------------------------------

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

TEST(Clock, IsWallClockSecondsAndCanBeReplaced) {
  // The reference is the system's real-time clock read directly (time() lags it: it is coarse).
  auto realTime = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double before = realTime();
  const double now = currentAbsoluteTime();
  const double after = realTime();
  EXPECT_GE(now, before - 1e-6);  // allowing for the rounding of the two conversions
  EXPECT_LE(now, after + 1e-6);

  setClockForTesting([] { return 899.9; });
  EXPECT_EQ(currentAbsoluteTime(), 899.9);
  setClockForTesting(nullptr);
  EXPECT_GE(currentAbsoluteTime(), before);
}

// --- Assertion handler --------------------------------------------------------------------------

class AssertionHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    AssertionHandler::setCurrentThreadHandler(nullptr);
    AssertionHandler::setProcessHandler(nullptr);
  }
  const Object subject;
  const AssertionReport report{"decodeResponseData:", &subject, "encryption/VQDRequester", 236,
                               "SorvicVQDProcessResponse failure should not allocate data"};
};

TEST_F(AssertionHandlerTest, TheDefaultWritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  AssertionHandler::handleFailure(report);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Assertion failure in decodeResponseData:, encryption/VQDRequester:236: "
            "SorvicVQDProcessResponse failure should not allocate data\n");
}

TEST_F(AssertionHandlerTest, TheThreadsHandlerComesFirstThenTheProcessHandler) {
  std::mutex mutex;
  Log log;
  AssertionHandler::setProcessHandler([&](const AssertionReport& r) {
    std::lock_guard lock(mutex);
    log.push_back("process " + r.method);
  });
  AssertionHandler::setCurrentThreadHandler([&](const AssertionReport& r) {
    EXPECT_EQ(r.object, &subject);
    EXPECT_EQ(r.line, 236);
    EXPECT_EQ(r.file, "encryption/VQDRequester");
    std::lock_guard lock(mutex);
    log.push_back("thread " + r.method);
  });
  AssertionHandler::handleFailure(report);
  std::thread([&] { AssertionHandler::handleFailure(report); }).join();  // no handler of its own
  EXPECT_EQ(log, (Log{"thread decodeResponseData:", "process decodeResponseData:"}));

  // A handler that clears itself while it runs; the next report falls back to the process.
  log.clear();
  AssertionHandler::setCurrentThreadHandler([&](const AssertionReport&) {
    AssertionHandler::setCurrentThreadHandler(nullptr);
    log.push_back("once");
  });
  AssertionHandler::handleFailure(report);
  AssertionHandler::handleFailure(report);
  EXPECT_EQ(log, (Log{"once", "process decodeResponseData:"}));

  // Clearing the process handler restores the default line.
  AssertionHandler::setProcessHandler(nullptr);
  ::testing::internal::CaptureStderr();
  AssertionHandler::handleFailure(report);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Assertion failure in decodeResponseData:"),
            std::string::npos);
}

}  // namespace
}  // namespace tav
