// A host that forks after the library's threads have started: the child has none of them, and its
// first use must start fresh ones; the parent goes on as before. Each child reports its failed
// checks through a pipe and its exit status (no test assertions in the child), and is bounded by
// an alarm so that it never hangs the suite.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SoakSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/Thread.h"
#include "platform/WorkQueue.h"
#include "support/LoopbackServer.h"
#include "support/RunLoopWaits.h"
#include "support/TempDir.h"
#include "tav/Class.h"
#include "tav/QPCodable.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/QPRequester.h"
#include "tav/String.h"
#include "tav/TAVQueryCollector.h"
#include "tav/URL.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" int __lsan_do_recoverable_leak_check();
// The test server's threads do not exist in a child: what only their stacks held looks leaked.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcpp-httplib.so\n";
}
#endif

namespace tav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Safety nets only: every wait ends as soon as its condition holds.
constexpr auto kDeadline = 20s;
constexpr unsigned kChildAlarmSeconds = 40;

// ----- A request and the server ---------------------------------------------------------------

class Ping : public QPRequest {
 public:
  explicit Ping(std::string text) : text(std::move(text)) {}
  void writeTo(QPDataWriter& writer) const override { writer.writeString(text, 1); }
  bool readFrom(QPDataReader&) override { return true; }
  uint32_t requestTypeCode() const override { return 1001; }
  const Class* responseClass() const override { return nullptr; }
  std::string_view className() const override { return "Ping"; }
  std::string text;
};

// Counts the bodies that arrive (Ping's field 1); /hold answers only once released.
class Server {
 public:
  Server() {
    std::signal(SIGPIPE, SIG_IGN);
    server_.http().set_keep_alive_timeout(1);
    server_.http().Post("/ok", [this](const httplib::Request& req, httplib::Response&) { record(req); });
    server_.http().Post("/hold", [this](const httplib::Request& req, httplib::Response&) {
      record(req);
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_for(lock, kDeadline, [&] { return released_; });
    });
    server_.start();
  }
  ~Server() {
    release();
    server_.stop();
  }

  std::string urlText(const std::string& path) const { return server_.url(path); }
  Ref<URL> url(const std::string& path) const { return URL::withString(String::make(urlText(path)).get()); }
  int posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  bool waitForPosts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kDeadline, [&] { return posts_ >= n; });
  }
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_[text];
  }
  bool waitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kDeadline, [&] { return bodies_[text] > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void record(const httplib::Request& req) {
    // Field 1 of up to 127 bytes: a tag, a length, the text.
    std::string text = req.body.size() >= 2 ? req.body.substr(2) : std::string();
    std::lock_guard<std::mutex> lock(mu_);
    ++posts_;
    ++bodies_[text];
    changed_.notify_all();
  }

  test::LoopbackServer<> server_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  std::map<std::string, int> bodies_;
  int posts_ = 0;
};

// ----- Requesters -----------------------------------------------------------------------------

// Counts the final callbacks of every requester it is the delegate of.
class Ends : public QPRequesterDelegate {
 public:
  void requesterDidFinish(QPRequester& requester) override { ++finished[&requester]; }
  void requesterDidFail(QPRequester& requester, const Ref<Error>&) override { ++failed[&requester]; }
  int endsOf(QPRequester& requester) { return finished[&requester] + failed[&requester]; }

  std::map<QPRequester*, int> finished;
  std::map<QPRequester*, int> failed;
};

Ref<QPRequester> startPing(const Ref<URL>& url, const std::shared_ptr<Ends>& ends, const std::string& text) {
  auto requester = QPRequester::initWithURL(url, ends);
  requester->setIgnoresResponse(true);
  requester->addRequest(std::make_shared<Ping>(text));
  requester->start();
  return requester;
}

// Serves the calling thread's run loop until done() or this file's safety net, which ends before
// a child's alarm.
bool serveUntil(const std::function<bool()>& done, Clock::duration within = kDeadline) {
  return test::serveUntil(done, within);
}

// ----- The child ------------------------------------------------------------------------------

// Runs body in a forked child and answers what it reported: empty when every check held. The
// child ends with _exit, so that nothing of the parent's (test framework, static objects) runs
// there.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(kChildAlarmSeconds);  // a hang ends the child, and the parent sees the signal
    std::string failures;
    try {
      failures = body();
    } catch (...) {
      failures = "an exception left the child's checks";
    }
    (void)!::write(fds[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  const auto until = Clock::now() + std::chrono::seconds(kChildAlarmSeconds + 20);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child is gone
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "the child hung: " + report;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFSIGNALED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status)) + ": " + report;
  if (WEXITSTATUS(status) != 0 && report.empty()) return "the child exited with " + std::to_string(WEXITSTATUS(status));
  return report;
}

// ----- Tests ----------------------------------------------------------------------------------

// The thread sanitizer does not support threads started in the child of a multithreaded process:
// the C library hands the new threads the stacks, and so the thread ids, of the parent's threads,
// which the sanitizer still counts as its own, and it stops the child ("dup thread with used id").
#ifdef __SANITIZE_THREAD__
#define SKIP_UNDER_THREAD_SANITIZER() \
  GTEST_SKIP() << "the thread sanitizer cannot follow threads started after a multithreaded fork"
#else
#define SKIP_UNDER_THREAD_SANITIZER() static_cast<void>(0)
#endif

// The parent's network thread has run (and holds an exchange in flight) when the process forks.
// In the child, requesters get through to the server and each ends exactly once; the parent's
// exchange in flight and its later ones end in the parent.
TEST(Fork, ChildRequestsEndOnceEachAndTheParentCarriesOn) {
  SKIP_UNDER_THREAD_SANITIZER();
  Server server;
  auto ends = std::make_shared<Ends>();
  Ref<QPRequester> before = startPing(server.url("/ok"), ends, "parent before");
  ASSERT_TRUE(serveUntil([&] { return ends->endsOf(*before) > 0; }));
  ASSERT_EQ(ends->finished[before.get()], 1);
  Ref<QPRequester> held = startPing(server.url("/hold"), ends, "parent held");
  ASSERT_TRUE(server.waitFor("parent held"));
  // Most likely its final callback is queued on this thread's loop, unserved, at the fork.
  Ref<QPRequester> undelivered = startPing(server.url("/ok"), ends, "parent undelivered");
  ASSERT_TRUE(server.waitFor("parent undelivered"));
  std::this_thread::sleep_for(100ms);

  const std::string report = inChild([&]() -> std::string {
    // Cancelling an exchange of the parent's leaves the child's own network thread untouched.
    held->cancel();
    constexpr int kRequests = 5;
    auto childEnds = std::make_shared<Ends>();
    std::vector<Ref<QPRequester>> requesters;
    for (int i = 0; i < kRequests; ++i) {
      requesters.push_back(startPing(server.url("/ok"), childEnds, "child " + std::to_string(i)));
    }
    const bool allEnded = serveUntil([&] {
      for (auto& r : requesters) {
        if (childEnds->endsOf(*r) == 0) return false;
      }
      return true;
    });
    // A late second callback would come soon after the first.
    serveUntil([] { return false; }, 100ms);
    std::string failures;
    if (!allEnded) failures += "not every child requester ended; ";
    for (auto& r : requesters) {
      if (childEnds->finished[r.get()] != 1 || childEnds->failed[r.get()] != 0) {
        failures += "a child requester ended " + std::to_string(childEnds->finished[r.get()]) + " times done and " +
                    std::to_string(childEnds->failed[r.get()]) + " times failed; ";
      }
    }
    // The parent's exchanges are not carried into the child: they never end here.
    if (ends->endsOf(*held) != 0) failures += "the parent's held exchange ended in the child; ";
    if (ends->endsOf(*undelivered) != 0) failures += "a parent's exchange was delivered in the child; ";
#ifdef __SANITIZE_ADDRESS__
    // What the child left behind of the parent stays reachable: no leak to report at its exit.
    if (__lsan_do_recoverable_leak_check() != 0) failures += "the leak checker found leaks in the child; ";
#endif
    return failures;
  });
  EXPECT_EQ(report, "");

  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.count("child " + std::to_string(i)), 1) << i;
  server.release();
  EXPECT_TRUE(serveUntil([&] { return ends->endsOf(*held) > 0; }));
  EXPECT_EQ(ends->finished[held.get()], 1);
  EXPECT_TRUE(serveUntil([&] { return ends->endsOf(*undelivered) > 0; }));
  EXPECT_EQ(ends->finished[undelivered.get()], 1);
  Ref<QPRequester> after = startPing(server.url("/ok"), ends, "parent after");
  ASSERT_TRUE(serveUntil([&] { return ends->endsOf(*after) > 0; }));
  EXPECT_EQ(ends->finished[after.get()], 1);
  EXPECT_EQ(server.count("parent held"), 1);
  EXPECT_EQ(server.count("parent after"), 1);
}

// The shared job in a child: the collector's submissions (requesters without a delegate, each
// of which lets go of itself when its exchange ends) all reach the server and all end.
TEST(Fork, ChildCollectorSubmissionsArriveAndEnd) {
  SKIP_UNDER_THREAD_SANITIZER();
  Server server;
  test::TempDir prefs;
  ASSERT_FALSE(prefs.path().empty());
  prefs.write(test::kDomainFile, "{\"TAVCollectionURL\": \"" + server.urlText("/ok") + "\"}");
  Preferences::setRootOverride(prefs.path());
  auto collector = std::make_shared<TAVQueryCollector>();
  {
    // The fork comes once the parent's submission has ended and its network thread is idle: a
    // thread inside the address sanitizer's allocator at the fork would leave its lock held in
    // the child. (The library's own locks are held across a fork; see the next test.)
    soak::RequesterTally parent(1);
    collector->submitQuery(String::make("parent"), 1, {}, 0, 0, 0, nullptr);
    ASSERT_TRUE(server.waitForPosts(1));
    ASSERT_TRUE(serveUntil([&] { return parent.allEnded(); }));
  }

  constexpr size_t kSubmissions = 200;
  const std::string report = inChild([&]() -> std::string {
    soak::RequesterTally tally(kSubmissions);
    for (size_t i = 0; i < kSubmissions; ++i) {
      collector->submitQuery(String::make("child " + std::to_string(i)), 1, {}, 0, 0, 0, nullptr);
    }
    std::string failures;
    if (tally.made() != kSubmissions) failures += "not every submission made a requester; ";
    if (!serveUntil([&] { return tally.allEnded(); })) {
      failures += std::to_string(tally.alive()) + " submissions did not end; ";
    }
    return failures;
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(server.posts(), static_cast<int>(1 + kSubmissions));
  Preferences::setRootOverride(std::nullopt);
}

// A thread that exists only in the parent may be inside the notification centre at the fork (the
// network thread releasing a requester, a host thread making one): the centre's locks are held
// across the fork, so the child never finds one of them held for good.
TEST(Fork, ChildFindsTheNotificationCentreUnlocked) {
  NotificationCenter& center = NotificationCenter::defaultCenter();
  constexpr std::string_view kName = "ForkTestChurn";
  const NotificationCenter::Callback ignore = [](Object&, const Notification&) {};
  auto observer = std::make_shared<Object>();
  {
    // The name's first registration records it; the churn below then allocates nothing.
    NotificationCenter::Registration first;
    center.addObserver(first, observer, kName, ignore);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> turns{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      std::vector<Ref<Object>> observers;
      for (int i = 0; i < 16; ++i) observers.push_back(std::make_shared<Object>());
      std::vector<NotificationCenter::Registration> nodes(observers.size());
      while (!stop.load()) {
        for (size_t i = 0; i < nodes.size(); ++i) center.addObserver(nodes[i], observers[i], kName, ignore);
        for (auto& node : nodes) NotificationCenter::removeObserver(node);
        turns.fetch_add(1);
      }
    });
  }
  while (turns.load() < 100) std::this_thread::yield();

  // A post takes every lock of the centre: without the locks held across the fork, one of these
  // children would most likely find one held.
  std::string report;
  for (int fork = 0; fork < 5 && report.empty(); ++fork) {
    report = inChild([&]() -> std::string {
      auto own = std::make_shared<Object>();
      for (int i = 0; i < 100; ++i) {
        NotificationCenter::Registration node;
        center.addObserver(node, own, kName, ignore);
        center.postNotificationName(kName);
      }
      return "";
    });
  }
  stop.store(true);
  for (auto& thread : churn) thread.join();
  EXPECT_EQ(report, "");
}

// Every thread but the forking one exists only in the parent: the child sees them as ended, so
// waiting on one never blocks, while the forking thread's own loop goes on taking tasks. (The
// child starts no thread here, so this one also runs under the thread sanitizer.)
TEST(Fork, ChildSeesTheParentsOtherThreadsEnded) {
  std::atomic<bool> stop{false};
  Ref<Thread> other;
  std::mutex mu;
  std::condition_variable ready;
  std::thread serving([&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      other = Thread::current();
    }
    ready.notify_all();
    while (!stop.load()) RunLoop::current()->runOnce(5ms);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(ready.wait_for(lock, kDeadline, [&] { return other != nullptr; }));
  }
  ASSERT_TRUE(other->performAndWait([] {}, Clock::now() + kDeadline));

  const std::string report = inChild([&]() -> std::string {
    std::string failures;
    if (!other->isFinished()) failures += "another thread of the parent counts as running; ";
    const auto began = Clock::now();
    bool ran = false;
    if (other->performAndWait([&] { ran = true; }, Clock::now() + kDeadline) || ran) {
      failures += "a task ran on a thread the child does not have; ";
    }
    if (Clock::now() - began > kDeadline / 2) failures += "waiting on an ended thread blocked; ";
    if (Thread::current()->isFinished()) failures += "the forking thread counts as ended; ";
    bool ownRan = false;
    if (!RunLoop::current()->perform([&] { ownRan = true; })) failures += "the forking thread's loop refuses tasks; ";
    if (!serveUntil([&] { return ownRan; })) failures += "the forking thread's loop does not run its tasks; ";
    return failures;
  });
  EXPECT_EQ(report, "");

  // The parent's thread is unaffected.
  EXPECT_FALSE(other->isFinished());
  EXPECT_TRUE(other->performAndWait([] {}, Clock::now() + kDeadline));
  stop.store(true);
  serving.join();
}

// The global work queue's workers exist only in the parent: the child runs its own tasks on a
// fresh pool, and not the tasks that the parent had queued.
TEST(Fork, ChildRunsItsOwnWorkQueueTasksNotTheParents) {
  SKIP_UNDER_THREAD_SANITIZER();
  const pid_t parentPid = ::getpid();
  std::atomic<bool> open{false};
  std::atomic<int> parentTasksInChild{0};
  std::atomic<int> parentTasksRun{0};
  std::atomic<int> parentTasksBegun{0};
  WorkQueue& queue = WorkQueue::global(kWorkQueuePriorityDefault);
  // More tasks than the pool has workers: some still wait in the queue at the fork.
  constexpr int kParentTasks = 16;
  for (int i = 0; i < kParentTasks; ++i) {
    queue.async([&] {
      if (::getpid() != parentPid) {
        parentTasksInChild.fetch_add(1);
        return;
      }
      parentTasksBegun.fetch_add(1);
      while (!open.load()) std::this_thread::sleep_for(1ms);
      parentTasksRun.fetch_add(1);
    });
  }
  // The fork comes once every worker has started and sits in its task: a thread that is still
  // starting may hold the sanitizer allocator's lock, which the child would then wait on for good.
  for (int settled = 0, last = -1, rounds = 0; settled < 5 && rounds < 500; ++rounds) {
    std::this_thread::sleep_for(10ms);
    const int begun = parentTasksBegun.load();
    settled = (begun > 0 && begun == last) ? settled + 1 : 0;
    last = begun;
  }

  const std::string report = inChild([&]() -> std::string {
    std::string failures;
    std::atomic<bool> own{false};
    queue.async([&] { own.store(true); });
    if (!serveUntil([&] { return own.load(); })) failures += "the child's own work queue task did not run; ";
    // The parent's queued tasks came before the child's: had they been carried over, the
    // child's workers would have taken them first.
    serveUntil([] { return false; }, 100ms);
    if (parentTasksInChild.load() != 0) failures += "the parent's queued tasks ran in the child; ";
    return failures;
  });
  EXPECT_EQ(report, "");

  open.store(true);
  EXPECT_TRUE(serveUntil([&] { return parentTasksRun.load() == kParentTasks; }));
  EXPECT_EQ(parentTasksInChild.load(), 0);
}

}  // namespace
}  // namespace tav
