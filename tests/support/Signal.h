#pragma once

#include <condition_variable>
#include <mutex>

#include "support/SafetyNet.h"

namespace tav::test {

// A one-shot event between threads.
class Signal {
 public:
  void set() {
    // Notified under the lock: the waiter may destroy the signal as soon as it sees it set.
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  // Waits until set (or the safety net runs out); answers whether it was set.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, safetyDeadline(), [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace tav::test
