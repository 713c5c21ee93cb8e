// Uses only the installed public headers and libtav.so: what a host does with the library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <tav/Class.h>
#include <tav/Error.h>
#include <tav/QPCodable.h>
#include <tav/QPDataWriter.h>
#include <tav/QPRequester.h>
#include <tav/RunLoop.h>
#include <tav/String.h>
#include <tav/TAVEnvironment.h>
#include <tav/TAVLatLng.h>
#include <tav/TAVLocation.h>
#include <tav/TAVQueryCollector.h>
#include <tav/URL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace tav;

namespace {

// A one-exchange HTTP server on loopback: reads one request and answers 503, keeping the request
// line and the body it got.
class OneShotServer {
 public:
  OneShotServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      std::perror("loopback server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    // Neither the wait for the client nor a read waits longer than this: a client that never
    // comes fails the program instead of hanging it.
    const timeval limit{30, 0};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~OneShotServer() {
    join();
    close(listener_);
  }

  int port() const { return port_; }
  // Waits until the exchange is over; the request's line and body are read after that.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& requestLine() const { return requestLine_; }
  const std::string& body() const { return body_; }

 private:
  void serveOne() {
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    const timeval limit{30, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t bodyLength = 0;
    for (;;) {
      if (headerEnd != std::string::npos && received.size() >= headerEnd + 4 + bodyLength) break;
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = received.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = received.find("Content-Length: ");
        if (at != std::string::npos && at < headerEnd) bodyLength = std::strtoul(received.c_str() + at + 16, nullptr, 10);
      }
    }
    requestLine_ = received.substr(0, received.find("\r\n"));
    if (headerEnd != std::string::npos) body_ = received.substr(headerEnd + 4);
    const char answer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(connection, answer, sizeof answer - 1);
    close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string requestLine_;
  std::string body_;
};

// A request message of the host's own: field 1, the text "ping".
class PingRequest : public QPRequest {
 public:
  void writeTo(QPDataWriter& writer) const override { writer.writeString("ping", 1); }
  bool readFrom(QPDataReader&) override { return true; }
  uint32_t requestTypeCode() const override { return 1; }
  const Class* responseClass() const override { return classNamed("TAVLatLng"); }
  std::string_view className() const override { return "PingRequest"; }
};

// Told on the run loop of the thread that made the requester.
class Delegate : public QPRequesterDelegate {
 public:
  void requesterDidFinish(QPRequester&) override { told(0); }
  void requesterDidFail(QPRequester&, const Ref<Error>& error) override {
    told(error && error->domain()->str() == kQPErrorDomain ? error->code() : -1);
  }

  bool wasTold = false;
  long code = 0;
  std::thread::id thread;

 private:
  void told(long c) {
    wasTold = true;
    code = c;
    thread = std::this_thread::get_id();
  }
};

}  // namespace

int main() {
  if (TAVUserAgent()->str() != "Quenwick") return 1;
  if (TAVErrorDomain()->str() != "TAVErrorDomain") return 1;

  auto latLng = std::make_shared<TAVLatLng>();
  latLng->setLat(52.52);
  latLng->setLng(13.405);
  auto location = std::make_shared<TAVLocation>();
  location->setLatLng(latLng);
  location->setHorizontalAccuracy(8.0);
  std::printf("%s\n", location->description()->str().c_str());

  // The collector sends to the URL of the preferences (the caller's environment points it at a
  // port on which nothing listens); the call returns at once either way.
  Ref<TAVQueryCollector> collector = TAVQueryCollector::sharedCollector();
  if (!collector) return 1;
  collector->submitQuery(String::make("museum"), 1, {13.4, 52.5}, 2, 3, 12, location);
  collector->cancelAllSubmissions();
  std::printf("platform id %s, user agent %s\n", TAVPlatformId()->str().c_str(), TAVUserAgent()->str().c_str());

  // The encrypted requester, found by name, against a server that answers 503: the delegate hears
  // of the failure on this thread's run loop, which this thread serves until then.
  const Class* requesterClass = classNamed("VQDRequester");
  if (requesterClass == nullptr || requesterClass->initWithURLDelegateEncryption == nullptr) return 1;
  int status = 0;
  {
    OneShotServer server;
    auto delegate = std::make_shared<Delegate>();
    auto requester = std::dynamic_pointer_cast<QPRequester>(requesterClass->initWithURLDelegateEncryption(
        URL::withString("http://127.0.0.1:" + std::to_string(server.port()) + "/vqd/ping"), delegate, 1));
    if (!requester) return 1;
    requester->addRequest(std::make_shared<PingRequest>());
    requester->start();
    const bool told = RunLoop::current()->runUntil([&] { return delegate->wasTold; },
                                                   RunLoop::Clock::now() + std::chrono::seconds(30));
    if (!told || delegate->thread != std::this_thread::get_id() || delegate->code != 503) status = 1;
    // The body went out sealed: a version byte 1, then 24 bytes of nonce, the 6 bytes of the
    // message and a 16-byte tag.
    server.join();
    if (server.requestLine() != "POST /vqd/ping HTTP/1.1" || server.body().size() != 47 || server.body()[0] != 1)
      status = 1;
  }
  std::printf("encrypted requester: status %d\n", status);
  return status;
}
