#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "tav/Export.h"
#include "tav/Object.h"

namespace tav {

class Thread;

// A thread's queue of tasks for its default mode. Tasks run only while the owning thread runs
// its loop (runUntil / runOnce / run helpers below); each task runs once, in the order queued.
class TAV_EXPORT RunLoop : public Object {
 public:
  using Clock = std::chrono::steady_clock;

  // The run loop of the calling thread.
  static Ref<RunLoop> current();

  // Queues task to run in the default mode. Answers false, dropping the task, once the loop's
  // thread has ended. Any thread may call it.
  bool perform(std::function<void()> task);
  // Wakes the loop if its thread is waiting for work. Any thread may call it.
  void wakeUp();

  // Owning thread only. Runs queued tasks until done() answers true (checked after each task and
  // on every wake) or deadline passes; answers done().
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);
  // Owning thread only. Runs the tasks queued now, waiting up to timeout for the first one;
  // answers how many ran.
  size_t runOnce(Clock::duration timeout = Clock::duration::zero());

  // True while the owning thread has not ended.
  bool isAlive() const noexcept;

  std::string_view className() const override { return "RunLoop"; }

  RunLoop();
  ~RunLoop() override;

 private:
  friend class Thread;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tav
