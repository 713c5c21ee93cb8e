// A host process that ends while its submissions are in flight: a child process (this program,
// started again with --soak-exit-child) submits many queries to a server that holds every
// connection, from threads that go on submitting and cancelling, and then calls exit(0) on its
// main thread, calls exit(0) on a submitting thread, or returns from main. It must end with
// status 0: no crash, no hang, no sanitizer report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SoakSupport.h"
#include "platform/Thread.h"
#include "support/TempDir.h"
#include "tav/QPRequester.h"
#include "tav/String.h"
#include "tav/TAVQueryCollector.h"

extern char** environ;

namespace tav {
namespace {

constexpr const char* kChildFlag = "--soak-exit-child";
constexpr size_t kChildThreads = 4;

// ----- The child ------------------------------------------------------------------------------

// Waits for the parent's go (one byte on standard input, sent once the server holds connections);
// answers whether it came. On the go the host also starts cancelling, as it would when sent to
// the background, so the process ends in the middle of cancels too: some of them wait for a
// thread that is in exit, or that no longer serves its run loop.
bool waitForGo() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(soak::kSafetyNet.count() * 1000)) <= 0) return false;
  char byte = 0;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return false;
  std::thread([] {
    for (;;) TAVQueryCollector::sharedCollector()->cancelAllSubmissions();
  }).detach();
  return true;
}

// Submits count queries through the shared collector, whose URL comes from the preferences that
// the parent set up, serving the run loop between two of them.
void submitMany(size_t thread, size_t count) {
  Ref<TAVQueryCollector> collector = TAVQueryCollector::sharedCollector();
  const Ref<RunLoop> loop = RunLoop::current();
  for (size_t i = 0; i < count; ++i) {
    collector->submitQuery(String::make("exit " + std::to_string(thread) + "/" + std::to_string(i)), 1, {}, 0, 0, 0,
                           nullptr);
    loop->runOnce();
  }
}

// Goes on submitting, and serving the run loop, until the process ends.
[[noreturn]] void submitForever(size_t thread) {
  for (;;) submitMany(thread, 1000);
}

int runChild(const std::string& mode, size_t count) {
  // Nothing ends by itself before the process does.
  QPRequester::setLimits({60, 300, QPRequester::Limits{}.maxResponseBytes});
  if (!TAVQueryCollector::sharedCollector()) return 3;
  const size_t perThread = std::max<size_t>(1, count / kChildThreads);
  std::atomic<size_t> submitted{0};

  if (mode == "exit-thread") {
    // The first submitting thread ends the process while the others go on submitting and the
    // main thread waits to join them.
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kChildThreads; ++t) {
      threads.emplace_back([&, t] {
        submitMany(t, perThread);
        submitted.fetch_add(1);
        if (t != 0) submitForever(t);
        while (submitted.load() < kChildThreads) RunLoop::current()->runOnce(std::chrono::milliseconds(5));
        std::exit(waitForGo() ? 0 : 4);
      });
    }
    for (auto& t : threads) t.join();
    return 5;  // not reached: exit ends the process first
  }

  // The submitting threads are the host's own, detached, still submitting when the process ends;
  // the main thread submits too.
  for (size_t t = 1; t < kChildThreads; ++t) {
    std::thread([&, t] {
      submitMany(t, perThread);
      submitted.fetch_add(1);
      submitForever(t);
    }).detach();
  }
  submitMany(0, perThread);
  submitted.fetch_add(1);
  while (submitted.load() < kChildThreads) RunLoop::current()->runOnce(std::chrono::milliseconds(5));
  if (!waitForGo()) return 4;
  if (mode == "exit-main") std::exit(0);
  return mode == "return" ? 0 : 6;
}

// ----- The parent -----------------------------------------------------------------------------

struct ChildResult {
  bool exited = false;
  int status = -1;         // exit status, when exited
  int signal = 0;          // the signal that ended it, when one did
  bool hung = false;       // killed after the safety net
  bool connected = false;  // the server held connections before the go
};

ChildResult runChildProcess(const std::string& mode, size_t count) {
  ChildResult result;
  soak::RawServer holding(soak::RawServer::Mode::Hold);
  test::TempDir prefs;
  if (holding.port() <= 0 || prefs.path().empty()) return result;
  prefs.write(test::kDomainFile, "{\"TAVCollectionURL\": \"" + holding.url() + "\"}");

  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go[0], STDIN_FILENO);

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAV_PREFERENCES_ROOT=", 21) != 0) envText.emplace_back(*e);
  }
  envText.push_back("TAV_PREFERENCES_ROOT=" + prefs.path());
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", flag = kChildFlag, modeArg = mode, countArg = std::to_string(count);
  char* argv[] = {exe.data(), flag.data(), modeArg.data(), countArg.data(), nullptr};

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(go[0]);
  if (spawned != 0) {
    ::close(go[1]);
    return result;
  }

  // In flight: the server holds as many connections as the network thread opens to one host.
  result.connected = holding.waitAccepted(std::min<size_t>(8, count), soak::deadlineIn());
  const char byte = 'g';
  [[maybe_unused]] auto written = ::write(go[1], &byte, 1);
  ::close(go[1]);

  // A bounded wait: polling waitpid is only the safety net against a child that hangs.
  const auto deadline = soak::deadlineIn();
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TEST(SoakExit, ProcessEndsCleanlyWithRequestsInFlight) {
  const size_t count = soak::scaled(2000, kChildThreads);
  for (const char* mode : {"exit-main", "exit-thread", "return"}) {
    SCOPED_TRACE(mode);
    const ChildResult r = runChildProcess(mode, count);
    EXPECT_TRUE(r.connected) << "the child's requests never reached the server";
    EXPECT_FALSE(r.hung) << "the child did not end";
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal << " (" << strsignal(r.signal) << ")";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace tav

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], tav::kChildFlag) == 0) {
    return tav::runChild(argv[2], std::strtoul(argv[3], nullptr, 10));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
