/*
 * Checks the global work queues with real worker threads: which queue a priority leads to, that
 * tasks leave the caller's thread, and that each task runs exactly once even when workers queue
 * more. Tasks write to the test's locals by reference, so each test waits, within a limit, before
 * it reads the results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Thread.h"
#include "platform/WorkQueue.h"
#include "support/SafetyNet.h"
#include "support/Signal.h"

namespace tav {
namespace {

using test::safetyDeadline;
using test::Signal;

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
    // The task signals last, so both results are written before this returns.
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
      // Ids are handed out on the test's thread alone, so nextId needs no lock; -1 marks a task
      // that queues nothing further.
      const int nestedId = i < kNested ? nextId++ : -1;
      queue.async([&record, q = &queue, id, nestedId] {
        // The nested task copies nestedId, since the outer task may be gone when it runs.
        if (nestedId >= 0) q->async([&record, nestedId] { record(nestedId); });
        record(id);
      });
    }
  }
  ASSERT_EQ(nextId, kTotal);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(allRan.wait_until(lock, safetyDeadline(), [&] { return ran == kTotal; }));
  // The total alone could hide one task run twice and another never, so each of the 1800 slots has
  // to be 1.
  EXPECT_EQ(std::count(runsPerTask.begin(), runsPerTask.end(), 1), kTotal);
}

}  // namespace
}  // namespace tav
