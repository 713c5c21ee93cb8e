/*
 * Checks which handler receives an assertion report: the current thread's own first, then the one
 * for the process, and a line on standard error when neither is set. The tests share one report
 * from the fixture, which also clears both handlers afterwards.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AssertionHandler.h"

namespace tav {
namespace {

using Log = std::vector<std::string>;

class AssertionHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Handlers outlive the test that set them, and the ones here capture its local variables by
    // reference. Left in place, they would later use a log that is gone.
    AssertionHandler::setCurrentThreadHandler(nullptr);
    AssertionHandler::setProcessHandler(nullptr);
  }
  const Object subject;
  const AssertionReport report{"decodeResponseData:", &subject, "encryption/VQDRequester", 236,
                               "SorvicVQDProcessResponse failure should not allocate data"};
};

TEST_F(AssertionHandlerTest, TheDefaultWritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  AssertionHandler::handleFailure(report);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Assertion failure in decodeResponseData:, encryption/VQDRequester:236: "
            "SorvicVQDProcessResponse failure should not allocate data\n");
}

TEST_F(AssertionHandlerTest, TheThreadsHandlerComesFirstThenTheProcessHandler) {
  std::mutex mutex;
  Log log;
  AssertionHandler::setProcessHandler([&](const AssertionReport& r) {
    std::lock_guard lock(mutex);
    log.push_back("process " + r.method);
  });
  AssertionHandler::setCurrentThreadHandler([&](const AssertionReport& r) {
    EXPECT_EQ(r.object, &subject);
    EXPECT_EQ(r.line, 236);
    EXPECT_EQ(r.file, "encryption/VQDRequester");
    std::lock_guard lock(mutex);
    log.push_back("thread " + r.method);
  });
  AssertionHandler::handleFailure(report);
  // The new thread does not inherit the handler set above, so its report goes to the process
  // handler. Joining before the log is read fixes the order of the two entries.
  std::thread([&] { AssertionHandler::handleFailure(report); }).join();  // no handler of its own
  EXPECT_EQ(log, (Log{"thread decodeResponseData:", "process decodeResponseData:"}));

  // A handler that clears itself while it runs; the next report falls back to the process.
  log.clear();
  AssertionHandler::setCurrentThreadHandler([&](const AssertionReport&) {
    // The captured log is used after this call, so the handler's captures must stay alive until it
    // returns, even though it is no longer registered.
    AssertionHandler::setCurrentThreadHandler(nullptr);
    log.push_back("once");
  });
  AssertionHandler::handleFailure(report);
  AssertionHandler::handleFailure(report);
  EXPECT_EQ(log, (Log{"once", "process decodeResponseData:"}));

  // Clearing the process handler restores the default line.
  AssertionHandler::setProcessHandler(nullptr);
  ::testing::internal::CaptureStderr();
  AssertionHandler::handleFailure(report);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Assertion failure in decodeResponseData:"),
            std::string::npos);
}

}  // namespace
}  // namespace tav
