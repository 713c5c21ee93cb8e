#pragma once

#include <chrono>
#include <functional>

#include "support/SafetyNet.h"
#include "tav/RunLoop.h"

namespace tav::test {

// Serves the calling thread's run loop until done() answers true or the deadline passes; answers
// done(). Looks at done() at least every few milliseconds, so a condition that another thread
// makes true without waking this loop is seen too. Calls each() once per turn (e.g. to sample the
// heap).
inline bool serveUntil(const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline = safetyDeadline(),
                       const std::function<void()>& each = {}) {
  const Ref<RunLoop> loop = RunLoop::current();
  while (!done()) {
    if (each) each();
    if (std::chrono::steady_clock::now() >= deadline) return done();
    loop->runOnce(std::chrono::milliseconds(2));
  }
  return true;
}

// The same, for a time from now.
inline bool serveUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration within,
                       const std::function<void()>& each = {}) {
  return serveUntil(done, std::chrono::steady_clock::now() + within, each);
}

}  // namespace tav::test
