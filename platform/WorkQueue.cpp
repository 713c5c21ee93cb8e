#include "platform/WorkQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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

WorkQueue::WorkQueue(long priority, unsigned threads) : priority_(priority), state_(new State) {
  // The workers and their state live for the rest of the process: nothing ever joins them, so
  // process exit never waits for a queue.
  unsigned started = 0;
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    if (startWorker(state_, priority_)) ++started;
  }
  state_->workers = started;
}

WorkQueue& WorkQueue::global(long priority) {
  switch (priority) {
    case kWorkQueuePriorityHigh: {
      static WorkQueue* queue = new WorkQueue(kWorkQueuePriorityHigh, poolSize());
      return *queue;
    }
    case kWorkQueuePriorityLow: {
      static WorkQueue* queue = new WorkQueue(kWorkQueuePriorityLow, poolSize());
      return *queue;
    }
    case kWorkQueuePriorityBackground: {
      static WorkQueue* queue = new WorkQueue(kWorkQueuePriorityBackground, poolSize());
      return *queue;
    }
    default: {
      static WorkQueue* queue = new WorkQueue(kWorkQueuePriorityDefault, poolSize());
      return *queue;
    }
  }
}

void WorkQueue::async(std::function<void()> task) {
  if (!task) return;
  bool needWorker = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->workers == 0) {
      // No worker could be started so far: try again rather than keep the task forever.
      needWorker = true;
      state_->workers = 1;
    }
  }
  state_->ready.notify_one();
  if (needWorker && !startWorker(state_, priority_)) {
    std::lock_guard lock(state_->mutex);
    state_->workers = 0;
  }
}

}  // namespace tav
