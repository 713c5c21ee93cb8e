#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tav::test {

// An HTTP server (or, with httplib::SSLServer, an https one) on 127.0.0.1, on a port of the
// system's choosing, served by a thread of its own. Routes and options go on http() before
// start(); the owner calls stop() before the state its handlers use goes away.
template <class Server = httplib::Server>
class LoopbackServer {
 public:
  template <class... Args>
  explicit LoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  Server& http() { return server_; }

  // Binds and starts serving; answers whether a port was bound. The socket listens from here on
  // (connections wait in its backlog until the loop accepts), and start() returns once the loop
  // runs, because stop() only takes effect on a running loop.
  bool start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) return false;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_.store(true);
    });
    while (!server_.is_running() && !ended_.load()) std::this_thread::yield();
    return true;
  }

  // Stops serving and waits for the serving thread; nothing once stopped or never started.
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  Server server_;
  int port_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace tav::test
