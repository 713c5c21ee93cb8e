#pragma once

#include <functional>

#include "tav/Object.h"

namespace tav {

// Priorities of the global work queues.
enum WorkQueuePriority : long {
  kWorkQueuePriorityHigh = 2,
  kWorkQueuePriorityDefault = 0,
  kWorkQueuePriorityLow = -2,
  kWorkQueuePriorityBackground = -32768,
};

// A global work queue: a small pool of worker threads, made on first use and kept for the life
// of the process. Tasks run concurrently, in no guaranteed order. A forked child starts a new
// pool on its first use of the queue; the tasks queued in the parent do not run there.
class WorkQueue {
 public:
  // The shared queue of a priority (an unknown priority gives the default queue).
  static WorkQueue& global(long priority);

  // Runs task on one of the queue's threads, later. Never runs it on the calling thread.
  void async(std::function<void()> task);

  long priority() const { return priority_; }

  // A queue of threads workers (at least one), started with its first task.
  WorkQueue(long priority, unsigned threads);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

 private:
  struct State;
  struct Pools;
  // The pool of the current fork generation, started on first use in it.
  State* state();
  long priority_;
  unsigned threads_;
  Pools* pools_;  // never freed: the queue lives as long as the process
};

}  // namespace tav
