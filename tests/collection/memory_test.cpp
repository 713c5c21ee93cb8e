// Memory running out at every allocation of one submitQuery, in turn: on the submitting thread,
// then on the network thread. Whatever fails, the process lives, submitQuery returns, nothing of
// the submission is kept alive for good, and the server gets the query at most once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "platform/Preferences.h"
#include "support/FailingAllocator.h"
#include "support/TempDir.h"
#include "tav/String.h"
#include "tav/TAVQueryCollector.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using test::FailOn;

// A collection server in a child process (so that the network thread is the only other thread
// here): it answers every POST with an empty 200 and writes one byte per request to a pipe.
class Server {
 public:
  Server() {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(posts_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(posts_[0]);
      serve(ready[1], posts_[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(posts_[1]);
    ::fcntl(posts_[0], F_SETFL, O_NONBLOCK);
    if (::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(ready[0]);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(posts_[0]);
  }

  int port() const { return port_; }
  // POSTs that arrived since the last call.
  int takePosts() {
    int n = 0;
    char byte;
    while (::read(posts_[0], &byte, 1) == 1) ++n;
    return n;
  }

 private:
  // One connection at a time, keep-alive: enough for one client that sends one request at once.
  static void serve(int ready, int posts) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::_exit(1);
    }
    int port = ntohs(address.sin_port);
    (void)!::write(ready, &port, sizeof port);
    for (;;) {
      int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      std::string pending;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // Each request: headers, then a body of Content-Length bytes.
        for (;;) {
          size_t end = pending.find("\r\n\r\n");
          if (end == std::string::npos) break;
          size_t body = 0;
          size_t field = pending.find("Content-Length:");
          if (field != std::string::npos && field < end) body = std::stoul(pending.substr(field + 15));
          if (pending.size() < end + 4 + body) break;
          pending.erase(0, end + 4 + body);
          // Counted before the answer: once the client has its answer, the count is in.
          (void)!::write(posts, "p", 1);
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          (void)!::write(connection, answer, sizeof answer - 1);
        }
      }
      ::close(connection);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int posts_[2] = {-1, -1};
};

class CollectorMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.port(), 0);
    ASSERT_FALSE(prefs_.path().empty());
    prefs_.write(test::kDomainFile, "{\"TAVCollectionURL\": \"http://127.0.0.1:" + std::to_string(server_.port()) +
                                        "/vqd/sqc\"}");
    Preferences::setRootOverride(prefs_.path());
    collector_ = std::make_shared<TAVQueryCollector>();
    Preferences::setRootOverride(std::nullopt);
  }

  // Submits one query with memory failing at the nth allocation; answers whether that allocation
  // came (a smaller submission than nth allocations leaves it unfailed).
  bool submit(size_t nth, FailOn where) {
    std::weak_ptr<TavQueryCollectionRequester> made;
    auto hooks = std::make_shared<TavQueryCollectionRequester::TestHooks>();
    hooks->didInit = [&made](const Ref<TavQueryCollectionRequester>& requester) { made = requester; };
    TavQueryCollectionRequester::setTestHooks(hooks);
    const Ref<String> text = String::make("bakery");
    test::armAllocationFailure(nth, where);
    collector_->submitQuery(text, 1, {13.4, 52.5}, 2, 3, 17, nullptr);
    bool failed = where == FailOn::ArmingThread ? test::disarmAllocationFailure() : false;
    // The requester lets go of itself when its exchange ends, on the network thread.
    const bool released = test::serveUntil([&] { return made.expired(); }, std::chrono::steady_clock::now() + 10s);
    if (where == FailOn::OtherThreads) failed = test::disarmAllocationFailure();
    TavQueryCollectionRequester::setTestHooks(nullptr);
    EXPECT_TRUE(released) << "the submission's requester was kept alive at allocation " << nth;
    // Whatever arrived came once at most.
    EXPECT_LE(server_.takePosts(), 1) << "at allocation " << nth;
    return failed;
  }

  void sweep(FailOn where) {
    // A run without failures first: connections and lazily made state are in place.
    submit(0, where);
    for (size_t nth = 1; nth < 2000; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      if (!submit(nth, where) || HasFailure()) return;
    }
    ADD_FAILURE() << "the sweep did not reach the end of the submission";
  }

  static Server server_;
  test::TempDir prefs_;
  Ref<TAVQueryCollector> collector_;
};

Server CollectorMemoryTest::server_;

TEST_F(CollectorMemoryTest, EveryAllocationFailingOnTheSubmittingThreadLeavesNothingBehind) {
  sweep(FailOn::ArmingThread);
}

TEST_F(CollectorMemoryTest, EveryAllocationFailingOnTheNetworkThreadLeavesNothingBehind) {
  sweep(FailOn::OtherThreads);
}

}  // namespace
}  // namespace tav
