#pragma once

namespace tav {

// The current absolute wall-clock time in seconds since 1970-01-01 UTC, as a double. It goes
// back when the system clock is set back.
double currentAbsoluteTime();

// Test seam: replaces the clock for the whole process; none restores the real clock.
using ClockFunction = double (*)();
void setClockForTesting(ClockFunction clock);

}  // namespace tav
