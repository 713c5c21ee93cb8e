#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A collection server on 127.0.0.1 that answers every POST with an empty 200 and counts them.
class LoopbackSink {
 public:
  LoopbackSink() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.set_keep_alive_max_count(1000000);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      bytes_ += req.body.size();
      res.status = 200;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++count_;
      }
      cv_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackSink() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  long count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // Waits until at least n requests have arrived in all; false after the timeout.
  bool waitFor(long n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
  std::atomic<long> bytes_{0};
};
