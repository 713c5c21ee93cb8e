// The transport's TLS floor and https redirects, against loopback servers whose certificates come
// from a test CA made here. The process runs with a lax OpenSSL configuration (lax-openssl.cnf:
// TLS 1.0 allowed, security level 0), so the refusals below come from the library's own floor.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/NetworkThread.h"
#include "platform/Thread.h"
#include "tav/Error.h"
#include "tav/QPCodable.h"
#include "tav/QPDataWriter.h"
#include "tav/QPRequester.h"
#include "tav/String.h"
#include "tav/URL.h"
#include "support/LoopbackServer.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A minimal request: its body is one string in field 1, and it names no response class, which fits
// post() telling the requester to ignore the response.
class Ping : public QPRequest {
 public:
  void writeTo(QPDataWriter& writer) const override { writer.writeString("ping", 1); }
  bool readFrom(QPDataReader&) override { return true; }
  uint32_t requestTypeCode() const override { return 7; }
  const Class* responseClass() const override { return nullptr; }
  std::string_view className() const override { return "Ping"; }
};

// Records how an exchange ended. Both callbacks count in ends, while error stays null unless the
// failure callback ran, so a null error means success only once ends is 1.
class Outcome : public QPRequesterDelegate {
 public:
  void requesterDidFinish(QPRequester&) override { ++ends; }
  void requesterDidFail(QPRequester&, const Ref<Error>& e) override {
    ++ends;
    error = e;
  }
  int ends = 0;
  Ref<Error> error;
};

// Posts one request to url and serves the run loop until the exchange ends: none when it succeeded.
Ref<Error> post(const std::string& url) {
  auto outcome = std::make_shared<Outcome>();
  auto requester = QPRequester::initWithURL(URL::withString(url), outcome);
  requester->setIgnoresResponse(true);
  requester->addRequest(std::make_shared<Ping>());
  requester->start();
  // The callbacks are awaited on this thread's run loop. The limit of twenty seconds turns a
  // callback that never comes into a failed expectation instead of a hang.
  EXPECT_TRUE(RunLoop::current()->runUntil([&] { return outcome->ends > 0; }, std::chrono::steady_clock::now() + 20s));
  // After a timeout ends is still 0, so this fails too and the null error returned below cannot
  // pass for a success unnoticed.
  EXPECT_EQ(outcome->ends, 1);
  return outcome->error;
}

// Answers an empty string on success and a text naming the command otherwise, so that comparing
// with "" prints which step broke. The command's own output is discarded.
std::string run(const std::string& command) {
  // The tool gets the platform's own configuration, not the lax one of this process.
  std::string full = "env -u OPENSSL_CONF " + command + " >/dev/null 2>&1";
  return std::system(full.c_str()) == 0 ? "" : "failed: " + command;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a connection that the peer has closed would otherwise raise SIGPIPE, whose
    // default action ends the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("tav-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    std::ofstream(d + "/leaf.ext") << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n";
    // The order matters: the CA has to exist before it signs, and each request before it becomes a
    // certificate. The leaves differ in key size, 2048 bits against 1024.
    for (const std::string& step : {
             "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                 "/ca.pem -subj /CN=tav-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE"
                 " -addext keyUsage=critical,keyCertSign,cRLSign",
             "openssl req -newkey rsa:2048 -nodes -keyout " + d + "/good.key -out " + d + "/good.csr -subj /CN=127.0.0.1",
             "openssl req -newkey rsa:1024 -nodes -keyout " + d + "/weak.key -out " + d + "/weak.csr -subj /CN=127.0.0.1",
             "openssl x509 -req -in " + d + "/good.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
                 d + "/leaf.ext -out " + d + "/good.pem",
             "openssl x509 -req -in " + d + "/weak.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
                 d + "/leaf.ext -out " + d + "/weak.pem",
         }) {
      // A failed step returns from here, so the authority below is set only when all the files
      // were made.
      ASSERT_EQ(run(step), "");
    }
    net::setCertificateAuthorityForTesting(d + "/ca.pem");
  }
  static void TearDownTestSuite() {
    // With an error code argument remove_all reports trouble there instead of throwing out of the
    // tear-down.
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
  }
  static std::string file(const char* name) { return (*dir_ / name).string(); }

  // An https server with leaf's certificate; maxVersion limits its protocol versions.
  struct Server {
    Server(const std::string& leaf, int maxVersion = 0)
        : server([leaf, maxVersion](SSL_CTX& ctx) {
            // With 0 the context keeps its protocol range. With TLS1_VERSION both bounds become
            // TLS 1.0, so nothing newer can be negotiated.
            if (maxVersion != 0) {
              SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION);
              SSL_CTX_set_max_proto_version(&ctx, maxVersion);
            }
            // Has to come before the certificate is loaded: at level 2, for example, OpenSSL
            // rejects a 1024-bit RSA key, and the server would fail before the client had anything
            // to refuse.
            SSL_CTX_set_security_level(&ctx, 0);
            return SSL_CTX_use_certificate_chain_file(&ctx, file((leaf + ".pem").c_str()).c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(&ctx, file((leaf + ".key").c_str()).c_str(), SSL_FILETYPE_PEM) == 1;
          }) {
      server.http().Post("/ok", [this](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("", "application/x-protobuf");
      });
      server.http().Post("/to-http", [this](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.status = 302;
        res.set_header("Location", redirectTarget);
      });
      server.http().set_keep_alive_timeout(1);
      server.start();
    }
    // Runs before the members are destroyed, so no handler is left to touch requests or
    // redirectTarget after they are gone.
    ~Server() { server.stop(); }
    std::string url(const char* path) const { return server.url(path, "https"); }

    test::LoopbackServer<httplib::SSLServer> server;
    // Counted in the handlers, on the server's threads, and read by the test's thread, hence
    // atomic.
    std::atomic<int> requests{0};
    // Read when a request arrives, so a test may set it after the server has started but has to do
    // so before it posts.
    std::string redirectTarget;
  };

  static fs::path* dir_;
};

fs::path* TlsTest::dir_ = nullptr;

// The control case: it shows that the CA, the leaf and the server work together, so the refusals
// in the next test are not due to a broken setup.
TEST_F(TlsTest, ACertificateFromTheTrustedAuthoritySucceeds) {
  Server server("good");
  EXPECT_EQ(post(server.url("/ok")), nullptr);
  EXPECT_EQ(server.requests.load(), 1);
}

TEST_F(TlsTest, WeakKeysAndOldProtocolsAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    const char* leaf;
    int maxVersion;
  };
  // Each case spoils one thing: the first has a weak key with the full protocol range, the others
  // a good key with old protocols.
  for (const Case& c : {Case{"RSA-1024 leaf", "weak", 0}, Case{"TLS 1.0 only", "good", TLS1_VERSION},
                        Case{"TLS 1.1 only", "good", TLS1_1_VERSION}}) {
    SCOPED_TRACE(c.name);
    Server server(c.leaf, c.maxVersion);
    Ref<Error> error = post(server.url("/ok"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain()->str(), kQPErrorDomain);
    EXPECT_GE(error->code(), 1);
    EXPECT_LE(error->code(), 99);  // a transport failure
    EXPECT_EQ(server.requests.load(), 0) << error->code();
  }
}

TEST_F(TlsTest, ARedirectFromHttpsToHttpFailsWithoutConnectingToTheHttpTarget) {
  // A bare listener: any connection to it would be waiting in its queue afterwards.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back for
  // the redirect target.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  Server server("good");
  server.redirectTarget = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ok";
  Ref<Error> error = post(server.url("/to-http"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), QPRequester::kErrorInsecureRedirect);
  EXPECT_EQ(server.requests.load(), 1);
  // A finished connection makes a listener readable even if nobody accepts it. Waiting 200 ms also
  // catches one that arrives slightly late.
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 200), 0) << "the http target was connected to";
  ::close(listener);
}

}  // namespace
}  // namespace tav

// OpenSSL reads its configuration when a library loaded before main first initialises it, so the
// test runs itself again with the lax configuration in its environment.
int main(int argc, char** argv) {
  const char* conf = std::getenv("OPENSSL_CONF");
  // After the exec the variable matches and this branch is skipped, so the process restarts itself
  // only once.
  if (conf == nullptr || std::string(conf) != TAV_LAX_OPENSSL_CONF) {
    ::setenv("OPENSSL_CONF", TAV_LAX_OPENSSL_CONF, 1);
    ::execv("/proc/self/exe", argv);
    // Reached only if execv failed, since a successful exec does not return.
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
