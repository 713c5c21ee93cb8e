#pragma once

// Shared pieces of the soak and fault suites: scaled counts, the heap in use, a tally of the
// requesters that submissions make, a pool of submitting threads that serve their run loops, and
// a raw loopback server whose connections misbehave on purpose.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime's allocator interface (whose header g++ does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define TAV_SOAK_SANITIZER_HEAP 1
#endif

#include "collection/TavQueryCollectionRequester.h"
#include "platform/Thread.h"
#include "support/RunLoopWaits.h"
#include "tav/QPRequester.h"

namespace tav::soak {

// Safety net for every wait: long enough never to cut a healthy run short, short enough that a
// hang fails the test instead of the CI job.
inline constexpr std::chrono::seconds kSafetyNet{90};

inline std::chrono::steady_clock::time_point deadlineIn(std::chrono::seconds s = kSafetyNet) {
  return std::chrono::steady_clock::now() + s;
}

// The fraction of the default counts to run: TAV_SOAK_SCALE (a number in (0, 1]; anything else
// counts as 1).
inline double soakScale() {
  const char* text = std::getenv("TAV_SOAK_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0.0) || value > 1.0) return 1.0;
  return value;
}

// A default count, scaled; at least minimum.
inline size_t scaled(size_t count, size_t minimum = 1) {
  const auto n = static_cast<size_t>(std::llround(static_cast<double>(count) * soakScale()));
  return std::max(n, minimum);
}

// Bytes the allocator has handed out and not had back. The sanitizers count exactly; glibc counts
// the chunks in use in every arena plus its directly mapped blocks.
inline size_t heapInUse() {
#ifdef TAV_SOAK_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Ends the process with a message: for a wait that a deadlock would never end, where unwinding
// would only hang again joining the stuck threads.
[[noreturn]] inline void dieHung(const std::string& what) {
  std::fprintf(stderr, "soak: %s did not finish within the safety net: hang or deadlock\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Counts what the requester hooks report while it lives. Holds the live requesters weakly.
class RequesterTally {
 public:
  explicit RequesterTally(size_t expected = 0) {
    live_.reserve(expected);  // so the tally itself does not grow the heap while it is measured
    auto hooks = std::make_shared<TavQueryCollectionRequester::TestHooks>();
    hooks->didInit = [this](const Ref<TavQueryCollectionRequester>& requester) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++made_;
      live_.push_back(requester);
    };
    hooks->willCancel = [this](TavQueryCollectionRequester& requester) {
      cancels_.fetch_add(1);
      if (requester.thread() == Thread::current()) {
        onCreatingThread_.fetch_add(1);
      } else if (requester.thread()->isFinished()) {
        afterCreatorEnded_.fetch_add(1);
      }
    };
    TavQueryCollectionRequester::setTestHooks(std::move(hooks));
  }
  ~RequesterTally() { TavQueryCollectionRequester::setTestHooks(nullptr); }
  RequesterTally(const RequesterTally&) = delete;
  RequesterTally& operator=(const RequesterTally&) = delete;

  size_t made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  // Requesters not yet destroyed. Forgets the others: a weak reference keeps the memory of an
  // object made with make_shared, so holding on to them would look like a leak.
  size_t alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
    return live_.size();
  }
  bool allEnded() const { return alive() == 0; }
  // Cancels run, and of them those that ran on the requester's creating thread, and those that
  // ran elsewhere because that thread had ended.
  size_t cancels() const { return cancels_.load(); }
  size_t cancelsOnCreatingThread() const { return onCreatingThread_.load(); }
  size_t cancelsAfterCreatorEnded() const { return afterCreatorEnded_.load(); }

 private:
  mutable std::mutex mutex_;
  size_t made_ = 0;
  mutable std::vector<std::weak_ptr<TavQueryCollectionRequester>> live_;
  std::atomic<size_t> cancels_{0};
  std::atomic<size_t> onCreatingThread_{0};
  std::atomic<size_t> afterCreatorEnded_{0};
};

// Threads that each call submit(thread, i) for i below perThread, serving their run loop between
// two submissions, and then go on serving it until stop(): a requester's cancel runs on its
// creating thread only while that thread serves its run loop.
class SubmitterPool {
 public:
  using Submit = std::function<void(size_t thread, size_t index)>;

  SubmitterPool(size_t threads, size_t perThread, Submit submit) : threads_(threads) {
    for (size_t t = 0; t < threads; ++t) {
      workers_.emplace_back([this, t, perThread, submit] {
        const Ref<RunLoop> loop = RunLoop::current();
        for (size_t i = 0; i < perThread; ++i) {
          submit(t, i);
          loop->runOnce();
        }
        submitted_.fetch_add(1);
        while (!stop_.load()) loop->runOnce(std::chrono::milliseconds(5));
      });
    }
  }
  ~SubmitterPool() { stop(); }
  SubmitterPool(const SubmitterPool&) = delete;
  SubmitterPool& operator=(const SubmitterPool&) = delete;

  // Serves the caller's run loop until every thread has made all its submissions.
  void waitSubmitted(std::chrono::steady_clock::time_point deadline = deadlineIn()) {
    if (!test::serveUntil([&] { return submitted_.load() == threads_; }, deadline)) dieHung("submitting");
  }
  bool allSubmitted() const { return submitted_.load() == threads_; }

  void stop() {
    stop_.store(true);
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    workers_.clear();
  }

 private:
  const size_t threads_;
  std::atomic<size_t> submitted_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// Saves QPRequester's limits and puts them back at the end of a scope.
class ScopedLimits {
 public:
  ScopedLimits(long connectSeconds, long totalSeconds, long maxResponseBytes = QPRequester::Limits{}.maxResponseBytes)
      : saved_(QPRequester::limits()) {
    QPRequester::setLimits({connectSeconds, totalSeconds, maxResponseBytes});
  }
  ~ScopedLimits() { QPRequester::setLimits(saved_); }
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;

 private:
  const QPRequester::Limits saved_;
};

// A TCP server on 127.0.0.1 that does one fixed thing with every connection. Writes never raise
// SIGPIPE (MSG_NOSIGNAL), so a signal that reaches the process comes from the code under test.
class RawServer {
 public:
  enum class Mode {
    Hold,               // accept, never read or answer; connections stay open until the end
    NeverAccept,        // a full accept queue that is never served: connecting does not finish
    HugeWithLength,     // a 200 announcing kHugeBody bytes, then as many of them as the client takes
    HugeUntilClose,     // a 200 without a length: kHugeBody bytes, then close
    EndlessChunked,     // a chunked 200 whose chunks never end
    ResetOnAccept,      // an RST right after accepting
    ResetMidRequest,    // read the first bytes of the request, then an RST
    ResetAfterRequest,  // read the request, then an RST
    ResetMidResponse,   // the headers and part of the announced body, then an RST
  };
  static constexpr size_t kHugeBody = size_t{64} << 20;

  explicit RawServer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::listen(listener_, mode == Mode::NeverAccept ? 0 : 1024) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    if (mode == Mode::NeverAccept) {
      // With a backlog of 0 one finished connection fills the accept queue; the kernel then drops
      // every further SYN, so other clients stay in their connect.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port_ = -1;
      return;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      port_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    stop_.store(true);
    if (wake_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] auto ignored = ::write(wake_[1], &byte, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
      // Workers look at stop_ at least every 50 ms; the last one lets go of mutex_ last of all.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return running_ == 0; });
    }
    for (int fd : held_) ::close(fd);
    for (int fd : {listener_, filler_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vqd/sqc"; }

  size_t accepted() const { return accepted_.load(); }
  // Connections whose handling has ended (the client went away, or the server was done).
  size_t handled() const { return handled_.load(); }
  // Of the response modes: the most body bytes that one connection took before it went away.
  size_t mostBodyBytesSent() const { return mostSent_.load(); }
  // Connections on which a huge body was sent to the end.
  size_t wholeBodiesSent() const { return wholeBodies_.load(); }

  // Waits until at least n connections have been accepted (or deadline); answers whether they were.
  bool waitAccepted(size_t n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return accepted_.load() >= n; });
  }

 private:
  void acceptLoop() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stop_.load()) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == Mode::Hold) {
          held_.push_back(fd);
        } else {
          // Detached, so that an ended worker leaves nothing behind on the heap that is measured;
          // the destructor waits for the running ones.
          ++running_;
          std::thread([this, fd] {
            serve(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            changed_.notify_all();
          }).detach();
        }
        accepted_.fetch_add(1);
      }
      changed_.notify_all();
    }
  }

  static void reset(int fd) {
    const linger hard{1, 0};  // close sends an RST instead of a FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }

  // Reads one request: the headers, then as many body bytes as Content-Length says.
  bool readRequest(int fd) {
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t need = 0;
    for (;;) {
      if (headerEnd != std::string::npos && data.size() >= headerEnd + need) return true;
      pollfd p{fd, POLLIN, 0};
      if (stop_.load()) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        headerEnd = end + 4;
        std::string headers = data.substr(0, headerEnd);
        std::transform(headers.begin(), headers.end(), headers.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const size_t at = headers.find("content-length:");
        if (at != std::string::npos) need = std::strtoul(headers.c_str() + at + 15, nullptr, 10);
      }
    }
  }

  // Sends all of bytes unless the client goes away or the server stops; answers whether it did.
  bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_.load()) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void noteSent(size_t bytes) {
    size_t seen = mostSent_.load();
    while (bytes > seen && !mostSent_.compare_exchange_weak(seen, bytes)) {
    }
  }

  // Sends up to limit body bytes (endless when limit is 0), framed as chunks or not; answers how
  // many went out.
  size_t sendBody(int fd, size_t limit, bool chunked) {
    static const std::string block(64 * 1024, 'x');
    static const std::string chunk = [] {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", block.size());
      return size + block + "\r\n";
    }();
    size_t sent = 0;
    while (limit == 0 || sent < limit) {
      if (!sendAll(fd, chunked ? std::string_view(chunk) : std::string_view(block))) break;
      sent += block.size();
    }
    return sent;
  }

  void serve(int fd) {
    switch (mode_) {
      case Mode::ResetOnAccept:
        reset(fd);
        break;
      case Mode::ResetMidRequest: {
        char head[16];
        pollfd p{fd, POLLIN, 0};
        while (!stop_.load() && ::poll(&p, 1, 50) == 0) {
        }
        [[maybe_unused]] auto got = ::recv(fd, head, sizeof head, 0);
        reset(fd);
        break;
      }
      case Mode::ResetAfterRequest:
        readRequest(fd);
        reset(fd);
        break;
      case Mode::ResetMidResponse:
        if (readRequest(fd)) {
          sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 1000\r\n\r\n");
          sendAll(fd, std::string(100, '\0'));
        }
        reset(fd);
        break;
      case Mode::HugeWithLength:
      case Mode::HugeUntilClose:
      case Mode::EndlessChunked: {
        if (readRequest(fd)) {
          const bool withLength = mode_ == Mode::HugeWithLength;
          const bool chunked = mode_ == Mode::EndlessChunked;
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\n";
          if (withLength) head += "Content-Length: " + std::to_string(kHugeBody) + "\r\n";
          if (chunked) head += "Transfer-Encoding: chunked\r\n";
          if (!withLength && !chunked) head += "Connection: close\r\n";
          head += "\r\n";
          if (sendAll(fd, head)) {
            const size_t sent = sendBody(fd, chunked ? 0 : kHugeBody, chunked);
            noteSent(sent);
            if (sent >= kHugeBody) wholeBodies_.fetch_add(1);
          }
        }
        ::close(fd);
        break;
      }
      case Mode::Hold:
      case Mode::NeverAccept:
        ::close(fd);
        break;
    }
    handled_.fetch_add(1);
  }

  const Mode mode_;
  int listener_ = -1;
  int filler_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t running_ = 0;     // workers under way; guarded by mutex_
  std::vector<int> held_;  // guarded by mutex_
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> handled_{0};
  std::atomic<size_t> mostSent_{0};
  std::atomic<size_t> wholeBodies_{0};
};

}  // namespace tav::soak
