#include "platform/Thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/Fork.h"
#include "platform/RunLoopState.h"

namespace tav {

namespace {

using Clock = RunLoop::Clock;
using runloop::detail::kNoDeadline;
using runloop::detail::waitUntil;

// The calling thread's Thread, kept in trivially destructible slots so that they can still be
// read while the thread's other thread-local objects are being destroyed.
enum class Phase : unsigned char { None, Live, Ended };
thread_local Thread* tlsThread = nullptr;
thread_local Phase tlsPhase = Phase::None;

// One task of performAndWait, shared by the waiter and the queued entry that may run it.
struct PendingPerform {
  enum class Stage { Queued, Running, Ran, Dropped, Withdrawn };

  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::Queued;
  std::function<void()> task;
  Ref<RunLoop> waiterLoop;  // woken on every change; none when the waiter serves no loop

  bool settled() {
    std::lock_guard lock(mutex);
    return stage == Stage::Ran || stage == Stage::Dropped || stage == Stage::Withdrawn;
  }

  void settle(Stage to) {
    Ref<RunLoop> loop;
    {
      std::lock_guard lock(mutex);
      stage = to;
      loop = waiterLoop;
    }
    changed.notify_all();
    if (loop) loop->wakeUp();
  }
};

// The queued entry. Whether it runs or is discarded unrun (its thread ended), the waiter hears
// of it: an entry destroyed while still queued settles the wait as dropped.
class PerformEntry {
 public:
  explicit PerformEntry(Ref<PendingPerform> pending) : pending_(std::move(pending)) {}
  PerformEntry(const PerformEntry&) = delete;
  PerformEntry& operator=(const PerformEntry&) = delete;

  ~PerformEntry() {
    std::function<void()> unrun;
    {
      std::lock_guard lock(pending_->mutex);
      if (pending_->stage != PendingPerform::Stage::Queued) return;
      unrun = std::move(pending_->task);
    }
    unrun = nullptr;  // the task's captures go before the waiter is released
    pending_->settle(PendingPerform::Stage::Dropped);
  }

  void run() {
    std::function<void()> task;
    {
      std::lock_guard lock(pending_->mutex);
      if (pending_->stage != PendingPerform::Stage::Queued) return;  // withdrawn
      pending_->stage = PendingPerform::Stage::Running;
      task = std::move(pending_->task);
    }
    // Settles even when the task throws, so that the waiter is never left behind.
    struct Settle {
      PendingPerform& pending;
      std::function<void()>& task;
      ~Settle() {
        task = nullptr;  // destroyed here, before the waiter goes on
        pending.settle(PendingPerform::Stage::Ran);
      }
    } settle{*pending_, task};
    task();
  }

 private:
  Ref<PendingPerform> pending_;
};

// The Threads of the threads that are running, so that a forked child can mark those of the
// threads it does not have as ended. The list is allocated on first use and never freed (a thread
// may still end while the process exits); both are guarded by gRegistryMutex, which a fork holds.
constinit std::mutex gRegistryMutex;
constinit std::vector<Thread*>* gLiveThreads = nullptr;

}  // namespace

// Owns the calling thread's Thread. Its destruction, as the thread ends, is the thread's end.
struct Thread::Holder {
  Ref<Thread> thread;
  ~Holder() {
    tlsThread = nullptr;
    tlsPhase = Phase::Ended;
    if (thread) Thread::end(*thread);
    thread.reset();
  }
};

void Thread::begin(Thread& thread) {
  auto& state = *thread.runLoop_->state_;
  state.owner = &thread;
  std::lock_guard registry(gRegistryMutex);
  if (gLiveThreads == nullptr) gLiveThreads = new std::vector<Thread*>;
  gLiveThreads->push_back(&thread);  // may throw: the thread then stays unmade
  state.alive.store(true);
}

void Thread::end(Thread& thread) {
  // Refuse further tasks and take the queued ones in one step, so that none slips in between;
  // and leave the registry in that same step, so that a fork sees the thread either running or
  // ended.
  std::deque<std::function<void()>> unrun;
  RunLoop::State* ended;
  {
    std::lock_guard registry(gRegistryMutex);
    if (gLiveThreads != nullptr) std::erase(*gLiveThreads, &thread);
    ended = thread.runLoop_->state_.get();
    std::lock_guard lock(ended->mutex);
    ended->alive.store(false);
    unrun.swap(ended->queue);
  }
  ended->changed.notify_all();
  // Outside the lock: a task's captures may do anything, even queue on this very loop (refused).
  while (!unrun.empty()) {
    unrun.pop_front();
  }
}

void Thread::afterForkInChild() {
  // The child has one thread, this one. The other threads' locks, queues and condition variables
  // may have been caught in use, so every run loop gets a new state, ended for the other threads,
  // and the old states are left as they are. The tasks queued before the fork are left with
  // them, this thread's too: they came from the parent's threads and exchanges (a delivery, a
  // wait's entry whose lock may be held), which the child does not carry on.
  if (gLiveThreads == nullptr) return;
  for (Thread* thread : *gLiveThreads) {
    auto fresh = std::make_unique<RunLoop::State>();  // without memory the child keeps the old one
    fresh->owner = thread;
    fresh->alive.store(thread == tlsThread);
    auto& slot = thread->runLoop_->state_;
    forking::abandonLocked(slot.release());
    slot = std::move(fresh);
  }
  std::erase_if(*gLiveThreads, [](Thread* thread) { return thread != tlsThread; });
}

namespace forking::detail {

void threadsPrepareFork() { gRegistryMutex.lock(); }

void threadsParentAfterFork() { gRegistryMutex.unlock(); }

void threadsChildAfterFork() {
  try {
    Thread::afterForkInChild();
  } catch (...) {
    // No memory for a fresh state: the loops not yet reached keep their old ones. Nothing may leave
    // a fork handler, and the registry's lock is released all the same.
  }
  gRegistryMutex.unlock();
}

}  // namespace forking::detail

// ---------------------------------------------------------------------------------------------

Thread::Thread() : runLoop_(std::make_shared<RunLoop>()) {}

Thread::~Thread() = default;

Ref<Thread> Thread::current() {
  if (tlsPhase == Phase::Ended) {
    // Called while the thread's own state is being torn down: a Thread that has already ended.
    return std::make_shared<Thread>();
  }
  thread_local Holder holder;
  if (!holder.thread) {
    (void)forking::generation();  // installs the fork handlers before a thread is registered
    auto thread = std::make_shared<Thread>();
    begin(*thread);
    holder.thread = std::move(thread);
    tlsThread = holder.thread.get();
    tlsPhase = Phase::Live;
  }
  return holder.thread;
}

bool Thread::isCurrent() const { return tlsThread == this; }

bool Thread::isFinished() const { return !runLoop_->isAlive(); }

bool Thread::performAndWait(std::function<void()> task) {
  return performAndWait(std::move(task), kNoDeadline);
}

bool Thread::performAndWait(std::function<void()> task, Clock::time_point deadline) {
  if (!task) return false;
  if (isCurrent()) {
    task();
    return true;
  }

  // The caller serves its own loop while it waits; a caller whose thread is ending has none.
  Ref<RunLoop> ownLoop;
  if (tlsPhase != Phase::Ended) ownLoop = Thread::current()->runLoop();

  auto pending = std::make_shared<PendingPerform>();
  pending->task = std::move(task);
  pending->waiterLoop = ownLoop;
  auto entry = std::make_shared<PerformEntry>(pending);
  if (!runLoop_->perform([entry = std::move(entry)] { entry->run(); })) {
    return false;  // the entry is gone and has released the task
  }

  auto wait = [&](Clock::time_point until) {
    if (ownLoop) {
      ownLoop->runUntil([&] { return pending->settled(); }, until);
    } else {
      std::unique_lock lock(pending->mutex);
      waitUntil(pending->changed, lock, until, [&] {
        return pending->stage != PendingPerform::Stage::Queued &&
               pending->stage != PendingPerform::Stage::Running;
      });
    }
  };

  // When a task of the caller's own loop throws while it waits, the queued task must not outlive
  // this call: it is withdrawn, or, when it has begun, waited for (without serving) to its end.
  auto abandon = [&] {
    std::function<void()> withdrawn;
    std::unique_lock lock(pending->mutex);
    if (pending->stage == PendingPerform::Stage::Queued) {
      pending->stage = PendingPerform::Stage::Withdrawn;
      withdrawn = std::move(pending->task);
      lock.unlock();
      return;  // withdrawn is destroyed here, outside the lock
    }
    pending->changed.wait(lock, [&] {
      return pending->stage != PendingPerform::Stage::Queued && pending->stage != PendingPerform::Stage::Running;
    });
  };
  auto waitOrAbandon = [&](Clock::time_point until) {
    try {
      wait(until);
    } catch (...) {
      abandon();
      throw;
    }
  };

  waitOrAbandon(deadline);
  std::function<void()> withdrawn;
  {
    std::lock_guard lock(pending->mutex);
    switch (pending->stage) {
      case PendingPerform::Stage::Ran:
        return true;
      case PendingPerform::Stage::Dropped:
      case PendingPerform::Stage::Withdrawn:
        return false;
      case PendingPerform::Stage::Queued:
        pending->stage = PendingPerform::Stage::Withdrawn;
        withdrawn = std::move(pending->task);
        break;
      case PendingPerform::Stage::Running:
        break;
    }
  }
  if (withdrawn) {
    withdrawn = nullptr;  // destroyed here, outside every lock
    return false;
  }
  // The task has begun: it is waited for until it ends, whatever the deadline.
  waitOrAbandon(kNoDeadline);
  std::lock_guard lock(pending->mutex);
  return pending->stage == PendingPerform::Stage::Ran;
}

}  // namespace tav
