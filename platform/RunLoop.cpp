#include "tav/RunLoop.h"

#include <deque>
#include <functional>
#include <mutex>

#include "platform/RunLoopState.h"
#include "platform/Thread.h"

namespace tav {

namespace {

using Clock = RunLoop::Clock;
using runloop::detail::kNoDeadline;
using runloop::detail::waitUntil;

}  // namespace

RunLoop::RunLoop() : state_(std::make_unique<State>()) {}

RunLoop::~RunLoop() = default;

Ref<RunLoop> RunLoop::current() { return Thread::current()->runLoop(); }

bool RunLoop::perform(std::function<void()> task) {
  if (!task) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->alive.load()) {
      state_->queue.push_back(std::move(task));
      task = nullptr;
    }
  }
  if (task) return false;  // refused: destroyed here, outside the lock
  state_->changed.notify_all();
  return true;
}

void RunLoop::wakeUp() {
  {
    std::lock_guard lock(state_->mutex);
    state_->wakePending = true;
  }
  state_->changed.notify_all();
}

bool RunLoop::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  auto isDone = [&] { return done && done(); };
  if (!state_->ownedByCaller()) return isDone();
  for (;;) {
    if (isDone()) return true;
    std::function<void()> task;
    if (deadline != kNoDeadline && Clock::now() >= deadline) break;  // also under a stream of tasks
    {
      std::unique_lock lock(state_->mutex);
      if (state_->queue.empty() && !state_->wakePending) {
        waitUntil(state_->changed, lock, deadline,
                  [&] { return !state_->queue.empty() || state_->wakePending; });
      }
      if (!state_->queue.empty()) {
        task = std::move(state_->queue.front());
        state_->queue.pop_front();
      } else if (state_->wakePending) {
        state_->wakePending = false;
        continue;
      } else {
        break;  // deadline
      }
    }
    task();
    task = nullptr;  // destroyed before the lock is taken again
  }
  return isDone();
}

size_t RunLoop::runOnce(Clock::duration timeout) {
  if (!state_->ownedByCaller()) return 0;
  std::deque<std::function<void()>> batch;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty() && timeout > Clock::duration::zero()) {
      const auto now = Clock::now();
      // Saturated: a timeout too long to add to the clock waits without a deadline.
      const auto deadline = timeout >= kNoDeadline - now ? kNoDeadline : now + timeout;
      state_->changed.wait_until(lock, deadline,
                                 [&] { return !state_->queue.empty() || state_->wakePending; });
    }
    state_->wakePending = false;
    batch.swap(state_->queue);
  }
  size_t ran = 0;
  while (!batch.empty()) {
    std::function<void()> task = std::move(batch.front());
    batch.pop_front();
    try {
      task();
    } catch (...) {
      // The tasks after a throwing one go back to the front of the queue, unrun and in order.
      task = nullptr;
      std::lock_guard lock(state_->mutex);
      while (!batch.empty()) {
        state_->queue.push_front(std::move(batch.back()));
        batch.pop_back();
      }
      throw;
    }
    ++ran;
  }
  return ran;
}

bool RunLoop::isAlive() const noexcept { return state_->alive.load(); }

}  // namespace tav
