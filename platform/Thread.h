#pragma once

#include <chrono>
#include <functional>

#include "platform/Object.h"

namespace tav {

class RunLoop;

namespace forking::detail {
void threadsChildAfterFork();
}

// A thread of the process. Every thread, whoever started it, has one Thread object, made on its
// first use and kept alive by whoever holds a reference, also after the thread has ended. In a
// forked child, the Threads of every thread but the one that forked count as ended, and no run
// loop holds the tasks queued before the fork.
class TAV_EXPORT Thread : public Object {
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
  bool isAlive() const;

  std::string_view className() const override { return "RunLoop"; }

  RunLoop();
  ~RunLoop() override;

 private:
  friend class Thread;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tav
