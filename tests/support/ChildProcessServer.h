#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tav::test {

// An HTTP server on 127.0.0.1 in a forked child process, so that a test's own process has no
// thread of the server's (the allocation sweeps count every allocation of the other threads).
// Every POST to path is answered with a 200 and body; each is counted before it is answered.
class ChildProcessServer {
 public:
  ChildProcessServer(const std::string& path, const std::string& body) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(posts_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(posts_[0]);
      httplib::Server server;
      const int posts = posts_[1];
      server.Post(path, [posts, body](const httplib::Request&, httplib::Response& res) {
        // Counted before the answer: once the client has its answer, the count is in.
        (void)!::write(posts, "p", 1);
        res.set_content(body, "application/x-protobuf");
      });
      int port = server.bind_to_any_port("127.0.0.1");
      (void)!::write(ready[1], &port, sizeof port);
      server.listen_after_bind();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(posts_[1]);
    ::fcntl(posts_[0], F_SETFL, O_NONBLOCK);
    if (::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(ready[0]);
  }
  ~ChildProcessServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (posts_[0] >= 0) ::close(posts_[0]);
  }
  ChildProcessServer(const ChildProcessServer&) = delete;
  ChildProcessServer& operator=(const ChildProcessServer&) = delete;

  // The port, or 0 when the server could not be started.
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // POSTs that arrived since the last call.
  int takePosts() {
    int n = 0;
    char byte;
    while (::read(posts_[0], &byte, 1) == 1) ++n;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int posts_[2] = {-1, -1};
};

}  // namespace tav::test
