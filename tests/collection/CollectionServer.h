#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tav::test {

// A collection server on loopback, on a port of the system's choosing. It keeps the headers and
// body of every POST to /vqd/sqc. In stalling mode it holds every request open, without
// answering, until release() or its destruction.
class CollectionServer {
 public:
  struct Received {
    std::string body;
    std::string contentType;
    std::string requestType;  // the X-TAV-Request-Type header
  };

  explicit CollectionServer(bool stall = false) : stall_(stall) {
    server_.set_keep_alive_timeout(1);
    server_.Post("/vqd/sqc", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      received_.push_back({req.body, req.get_header_value("Content-Type"), req.get_header_value("X-TAV-Request-Type")});
      changed_.notify_all();
      if (stall_) changed_.wait(lock, [this] { return !stall_; });
      res.status = 200;
      res.set_content("", "application/x-protobuf");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) return;
    // The socket listens from here on; connections wait in its backlog until the loop accepts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the loop runs.
    while (!server_.is_running()) std::this_thread::yield();
  }

  ~CollectionServer() {
    release();
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  CollectionServer(const CollectionServer&) = delete;
  CollectionServer& operator=(const CollectionServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vqd/sqc"; }

  // Waits until count requests have come (or the safety net runs out); answers what came.
  std::vector<Received> waitFor(size_t count, std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, safetyNet, [&] { return received_.size() >= count; });
    return received_;
  }

  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  // Lets every held request, and every later one, be answered.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stall_ = false;
    }
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool stall_;
  int port_ = -1;
  std::thread thread_;
};

// A loopback port on which nothing listens: bound without listening, then closed again, so a
// connection to it is refused.
inline int closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tav::test
