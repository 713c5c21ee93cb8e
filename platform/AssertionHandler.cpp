#include "platform/AssertionHandler.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace tav {

namespace {

// The calling thread's handler. The flag is trivially destructible, so a report made while the
// thread's state is torn down still finds out that the slot is gone and uses the process handler.
thread_local bool threadSlotGone = false;

struct ThreadSlot {
  AssertionHandler::Function handler;
  ~ThreadSlot() { threadSlotGone = true; }
};

ThreadSlot* threadSlot() {
  if (threadSlotGone) return nullptr;
  thread_local ThreadSlot slot;
  return &slot;
}

struct ProcessSlot {
  std::mutex mutex;
  AssertionHandler::Function handler;
};

ProcessSlot& processSlot() {
  // Never destroyed: reports may come while the process exits.
  static ProcessSlot* slot = new ProcessSlot;
  return *slot;
}

void writeToStandardError(const AssertionReport& report) {
  std::string line = "Assertion failure in " + report.method + ", " + report.file + ":" +
                     std::to_string(report.line) + ": " + report.description + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void AssertionHandler::handleFailure(const AssertionReport& report) {
  // A copy is called, so that a handler may replace itself while it runs.
  Function handler;
  if (ThreadSlot* slot = threadSlot(); slot && slot->handler) {
    handler = slot->handler;
  } else {
    ProcessSlot& process = processSlot();
    std::lock_guard lock(process.mutex);
    handler = process.handler;
  }
  if (handler) {
    handler(report);
  } else {
    writeToStandardError(report);
  }
}

void AssertionHandler::setCurrentThreadHandler(Function handler) {
  if (ThreadSlot* slot = threadSlot()) {
    Function previous = std::exchange(slot->handler, std::move(handler));
  }
}

void AssertionHandler::setProcessHandler(Function handler) {
  ProcessSlot& process = processSlot();
  Function previous;  // destroyed after the lock is released
  std::lock_guard lock(process.mutex);
  previous = std::exchange(process.handler, std::move(handler));
}
}  // namespace tav
