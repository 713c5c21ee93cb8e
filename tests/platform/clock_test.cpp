#include <gtest/gtest.h>

#include <ctime>

#include "platform/Clock.h"

namespace tav {
namespace {

TEST(Clock, IsWallClockSecondsAndCanBeReplaced) {
  // The reference is the system's real-time clock read directly (time() lags it: it is coarse).
  auto realTime = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double before = realTime();
  const double now = currentAbsoluteTime();
  const double after = realTime();
  EXPECT_GE(now, before - 1e-6);  // allowing for the rounding of the two conversions
  EXPECT_LE(now, after + 1e-6);

  setClockForTesting([] { return 899.9; });
  EXPECT_EQ(currentAbsoluteTime(), 899.9);
  setClockForTesting(nullptr);
  EXPECT_GE(currentAbsoluteTime(), before);
}

}  // namespace
}  // namespace tav
