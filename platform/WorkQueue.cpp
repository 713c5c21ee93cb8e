#include "platform/WorkQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Fork.h"

namespace tav {

namespace {

struct QueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  unsigned workers = 0;
};

// Lower priorities run their workers at a higher nice value; higher ones would need privileges
// and keep the default.
int niceIncrementFor(long priority) {
  if (priority == kWorkQueuePriorityBackground) return 10;
  if (priority < kWorkQueuePriorityDefault) return 5;
  return 0;
}

const char* threadName(long priority) {
  switch (priority) {
    case kWorkQueuePriorityHigh: return "tav.high";
    case kWorkQueuePriorityLow: return "tav.low";
    case kWorkQueuePriorityBackground: return "tav.background";
    default: return "tav.default";
  }
}

void workerMain(QueueState* state, long priority) {
  pthread_setname_np(pthread_self(), threadName(priority));
  if (int increment = niceIncrementFor(priority)) {
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    int current = getpriority(PRIO_PROCESS, tid);
    setpriority(PRIO_PROCESS, tid, current + increment);  // a failure only leaves the default
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return !state->tasks.empty(); });
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
    task = nullptr;  // destroyed before the next wait, outside the lock
  }
}

bool startWorker(QueueState* state, long priority) {
  try {
    std::thread(workerMain, state, priority).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

unsigned poolSize() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 2u, 4u);
}

}  // namespace

struct WorkQueue::State : QueueState {};

struct WorkQueue::Pools {
  forking::PerFork<State> current;
};

WorkQueue::WorkQueue(long priority, unsigned threads)
    : priority_(priority), threads_(std::max(threads, 1u)), pools_(new Pools) {}

WorkQueue::State* WorkQueue::state() {
  return pools_->current.get([this] {
    // The workers and their state live for the rest of the process (or are left behind in a
    // forked child): nothing ever joins them, so process exit never waits for a queue.
    auto* state = new State;
    unsigned started = 0;
    for (unsigned i = 0; i < threads_; ++i) {
      if (startWorker(state, priority_)) ++started;
    }
    state->workers = started;
    return state;
  });
}

WorkQueue& WorkQueue::global(long priority) {
  // Constant-initialised slots, each filled once under the creation lock, so that a fork never
  // finds one half made. A queue stays the same object in a forked child: its pool is renewed.
  static constexpr long kKnown[] = {kWorkQueuePriorityHigh, kWorkQueuePriorityDefault, kWorkQueuePriorityLow,
                                     kWorkQueuePriorityBackground};
  static constinit std::atomic<WorkQueue*> queues[std::size(kKnown)] = {};
  const auto* found = std::find(std::begin(kKnown), std::end(kKnown), priority);
  if (found == std::end(kKnown)) found = &kKnown[1];  // an unknown priority gives the default queue
  std::atomic<WorkQueue*>& slot = queues[found - kKnown];
  if (WorkQueue* queue = slot.load(std::memory_order_acquire)) return *queue;
  std::lock_guard<std::mutex> lock(forking::creationMutex());
  WorkQueue* queue = slot.load(std::memory_order_relaxed);
  if (!queue) {
    queue = new WorkQueue(*found, poolSize());  // starts no thread: its pool comes with the first task
    slot.store(queue, std::memory_order_release);
  }
  return *queue;
}

void WorkQueue::async(std::function<void()> task) {
  if (!task) return;
  State* pool = state();
  bool needWorker = false;
  {
    std::lock_guard lock(pool->mutex);
    pool->tasks.push_back(std::move(task));
    if (pool->workers == 0) {
      // No worker could be started so far: try again rather than keep the task forever.
      needWorker = true;
      pool->workers = 1;
    }
  }
  pool->ready.notify_one();
  if (needWorker && !startWorker(pool, priority_)) {
    std::lock_guard lock(pool->mutex);
    pool->workers = 0;
  }
}

}  // namespace tav
