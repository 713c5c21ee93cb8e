#pragma once

// Internal: the state behind a RunLoop, shared by the run loop and by Thread, which begins and
// ends it with its thread and replaces it in a forked child.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/Thread.h"
#include "tav/RunLoop.h"

namespace tav {

struct RunLoop::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool wakePending = false;
  std::atomic<bool> alive{false};
  const Thread* owner = nullptr;  // set before the loop is published, never changed

  bool ownedByCaller() const { return owner != nullptr && owner->isCurrent() && alive.load(); }
};

namespace runloop::detail {

constexpr RunLoop::Clock::time_point kNoDeadline = RunLoop::Clock::time_point::max();

// Waits on cv until pred holds or deadline passes; kNoDeadline waits without a deadline.
template <class Lock, class Pred>
void waitUntil(std::condition_variable& cv, Lock& lock, RunLoop::Clock::time_point deadline, Pred pred) {
  if (deadline == kNoDeadline) {
    cv.wait(lock, pred);
  } else {
    cv.wait_until(lock, deadline, pred);
  }
}

}  // namespace runloop::detail
}  // namespace tav
