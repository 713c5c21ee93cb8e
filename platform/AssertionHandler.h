#pragma once

#include <functional>
#include <string>

#include "tav/Object.h"

namespace tav {

// A failed internal expectation, as reported by the code that noticed it.
struct AssertionReport {
  std::string method;       // the operation that failed, e.g. "decodeResponseData:"
  const Object* object;     // the object whose operation failed
  std::string file;         // the source unit, e.g. "encryption/VQDRequester"
  int line;
  std::string description;
};

// Receives assertion reports. The handler of the current thread is used; a thread with none set
// uses the process-wide handler, whose default writes one line to standard error. Handlers return:
// the reporting code then goes on as after any failure.
class AssertionHandler {
 public:
  using Function = std::function<void(const AssertionReport&)>;

  // Reports to the current thread's handler.
  static void handleFailure(const AssertionReport& report);

  // Sets the calling thread's handler; none falls back to the process-wide handler.
  static void setCurrentThreadHandler(Function handler);
  // Sets the process-wide handler; none restores the default.
  static void setProcessHandler(Function handler);
};

}  // namespace tav
