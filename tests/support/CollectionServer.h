#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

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
    server_.http().set_keep_alive_timeout(1);
    server_.http().Post("/vqd/sqc", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      received_.push_back({req.body, req.get_header_value("Content-Type"), req.get_header_value("X-TAV-Request-Type")});
      changed_.notify_all();
      if (stall_) changed_.wait(lock, [this] { return !stall_; });
      res.status = 200;
      res.set_content("", "application/x-protobuf");
    });
    server_.start();
  }

  ~CollectionServer() {
    release();
    server_.stop();
  }
  CollectionServer(const CollectionServer&) = delete;
  CollectionServer& operator=(const CollectionServer&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return server_.url("/vqd/sqc"); }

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
  LoopbackServer<> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool stall_;
};

}  // namespace tav::test
