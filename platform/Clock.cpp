#include "platform/Clock.h"

#include <atomic>
#include <chrono>

namespace tav {

namespace {
// Constant-initialised: nothing runs at load time.
std::atomic<ClockFunction> clockForTesting{nullptr};
}  // namespace

double currentAbsoluteTime() {
  if (ClockFunction clock = clockForTesting.load(std::memory_order_acquire)) return clock();
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void setClockForTesting(ClockFunction clock) { clockForTesting.store(clock, std::memory_order_release); }

}  // namespace tav
