// A collection server on 127.0.0.1 for the benchmarks, run as a process of its own so that it
// neither shares the measured process's CPU nor limits the client. One thread, epoll, HTTP/1.1
// keep-alive: every request is counted and answered with an empty 200 ("Content-Length: 0").
//
//   tav_sink [--silent]     --silent reads and counts requests but never answers
//
// It prints "port <n>" on stdout once it listens, then serves commands read from stdin:
//   "c"       prints "count <n>": the requests received so far
//   "w <n>"   prints "count <m>" as soon as at least n requests have been received
// and exits when stdin reaches its end (the parent closed the pipe or ended), telling stderr how
// many requests and connections it had.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct Connection {
  std::string in;
  std::string out;
  bool continued = false;  // "100 Continue" already sent for the request at the front of `in`
};

bool silent = false;
long requests = 0;
long accepted = 0;
std::vector<long> waiting;  // the n of pending "w <n>" commands

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Case-insensitive search for a header's value in a request head; empty when absent.
std::string_view header(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2, end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    pos = end;
  }
  return {};
}

void answerWaiting() {
  for (size_t i = 0; i < waiting.size();) {
    if (requests >= waiting[i]) {
      std::printf("count %ld\n", requests);
      std::fflush(stdout);
      waiting[i] = waiting.back();
      waiting.pop_back();
    } else {
      ++i;
    }
  }
}

// Takes every complete request off the front of c.in; false if the stream is malformed.
bool serve(Connection& c) {
  for (;;) {
    size_t headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return c.in.size() < (1u << 16);
    std::string_view head(c.in.data(), headEnd);
    std::string_view length = header(head, "Content-Length");
    if (!header(head, "Transfer-Encoding").empty()) return false;
    size_t bodyLength = length.empty() ? 0 : std::strtoul(std::string(length).c_str(), nullptr, 10);
    if (c.in.size() < headEnd + 4 + bodyLength) {
      std::string_view expect = header(head, "Expect");
      if (!c.continued && expect.size() >= 12 && strncasecmp(expect.data(), "100-continue", 12) == 0) {
        if (!silent) c.out += kContinue;
        c.continued = true;
      }
      return true;
    }
    c.in.erase(0, headEnd + 4 + bodyLength);
    c.continued = false;
    ++requests;
    if (!silent) c.out += kAnswer;
  }
}

// Writes what is pending; false if the peer is gone.
bool flush(int fd, Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") == 0) silent = true;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tav_sink");
    return 1;
  }
  setNonBlocking(listener);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = STDIN_FILENO;
  epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev);

  std::unordered_map<int, Connection> connections;
  std::string commands;
  std::vector<epoll_event> events(256);
  char buffer[65536];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          connections[c];
          ++accepted;
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
      } else if (fd == STDIN_FILENO) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
          std::fprintf(stderr, "tav_sink: %ld requests on %ld connections\n", requests, accepted);
          return 0;
        }
        commands.append(buffer, static_cast<size_t>(got));
        for (size_t nl; (nl = commands.find('\n')) != std::string::npos; commands.erase(0, nl + 1)) {
          if (commands[0] == 'c') {
            std::printf("count %ld\n", requests);
            std::fflush(stdout);
          } else if (commands[0] == 'w') {
            waiting.push_back(std::strtol(commands.c_str() + 1, nullptr, 10));
            answerWaiting();
          }
        }
      } else {
        Connection& c = connections[fd];
        bool alive = true;
        for (;;) {
          ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            c.in.append(buffer, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) alive = false;
          break;
        }
        const long before = requests;
        if (!serve(c)) alive = false;
        if (alive) alive = flush(fd, c);
        if (requests != before) answerWaiting();
        if (!alive) {
          ::close(fd);
          connections.erase(fd);
        }
      }
    }
  }
}
