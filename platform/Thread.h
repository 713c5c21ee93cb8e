#pragma once

#include <chrono>
#include <functional>

#include "tav/Object.h"
#include "tav/RunLoop.h"

namespace tav {

namespace forking::detail {
void threadsChildAfterFork();
}

// A thread of the process. Every thread, whoever started it, has one Thread object, made on its
// first use and kept alive by whoever holds a reference, also after the thread has ended. In a
// forked child, the Threads of every thread but the one that forked count as ended, and no run
// loop holds the tasks queued before the fork.
class Thread : public Object {
 public:
  // The calling thread's object; the same object on every call from that thread.
  static Ref<Thread> current();

  bool isCurrent() const;
  // True once the thread has ended (its thread-local state has been destroyed).
  bool isFinished() const;
  // The thread's run loop; every thread has exactly one.
  const Ref<RunLoop>& runLoop() const { return runLoop_; }

  // Runs task on this thread and waits until it has run. When this is the current thread, task
  // runs at once. Otherwise task is queued on this thread's run loop in the default mode and the
  // caller waits; while it waits, the caller serves its own run loop, so two threads that wait on
  // each other both make progress. Answers true when task has run; false, without running it,
  // when the thread has ended or ends before serving its run loop. Never waits on an ended thread.
  bool performAndWait(std::function<void()> task);
  // The same, waiting at most until deadline: when the deadline passes before the task has begun,
  // the task is withdrawn (it will never run) and the answer is false; a task that has begun is
  // waited for until it ends.
  bool performAndWait(std::function<void()> task, std::chrono::steady_clock::time_point deadline);

  std::string_view className() const override { return "Thread"; }

  // Internal: made by current().
  Thread();
  ~Thread() override;

 private:
  friend class RunLoop;
  friend void forking::detail::threadsChildAfterFork();
  struct Holder;
  // The thread has begun: its run loop takes tasks, and it is among the running threads.
  static void begin(Thread& thread);
  // The thread has ended: its run loop refuses tasks and drops the queued ones.
  static void end(Thread& thread);
  // In a forked child: every other thread has ended. The tasks queued on any run loop before the
  // fork are left behind unused.
  static void afterForkInChild();
  Ref<RunLoop> runLoop_;
};

}  // namespace tav
