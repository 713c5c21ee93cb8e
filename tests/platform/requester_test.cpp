/*
 * Runs QPRequester against an HTTP server on the loopback interface and compares what arrives
 * there with what the delegate is told. A test picks the server's behaviour by the path, adds Ping
 * messages, calls start and then serves its own run loop, through which the callbacks reach the
 * thread that made the requester. TestServer records a request before answering it, Recorder lists
 * the callbacks, and Counter carries counts between threads. Two requester subclasses report their
 * destruction or replace the encoding, for the tests of lifetime, cancel and encoded messages.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "tav/Class.h"
#include "tav/Data.h"
#include "tav/Error.h"
#include "tav/QPCodable.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/QPRequester.h"
#include "tav/String.h"
#include "tav/URL.h"
#include "support/ClosedPort.h"
#include "support/LoopbackServer.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Safety net only: every wait ends as soon as its condition holds.
constexpr auto kDeadline = 20s;

// ----- A tiny request and response ------------------------------------------------------------

class Pong : public QPCodable {
 public:
  void writeTo(QPDataWriter& writer) const override { writer.writeString(text, 1); }
  // Takes field 1 if it is length-delimited and skips everything else; if the field comes twice,
  // the last one wins. A tag, string or skipped value that can't be read makes the whole message
  // unreadable.
  bool readFrom(QPDataReader& reader) override {
    uint16_t field;
    uint8_t type;
    while (reader.hasMoreData()) {
      if (!reader.readTag(field, type)) return false;
      if (field == 1 && type == QPDataReader::LengthDelimited) {
        Ref<String> value = reader.readString();
        if (!value) return false;
        text = value->str();
      } else if (!reader.skipValue(field, type)) {
        return false;
      }
    }
    return !reader.hasError();
  }
  std::string_view className() const override { return "Pong"; }
  std::string text;
};

// The static local is made once and keeps its address to the end of the process, which matters
// because a Ping holds only a pointer to it.
const Class* pongClass() {
  static const Class cls{"Pong", []() -> Ref<Object> { return std::make_shared<Pong>(); }};
  return &cls;
}

class Ping : public QPRequest {
 public:
  // The defaults suit most tests: the type code 1001 and a Pong as the response. Both can be
  // replaced to tell requests apart or to make a response fail.
  explicit Ping(std::string text, uint32_t code = 1001, const Class* response = pongClass())
      : text(std::move(text)), code(code), response(response) {}
  void writeTo(QPDataWriter& writer) const override { writer.writeString(text, 1); }
  bool readFrom(QPDataReader&) override { return true; }
  uint32_t requestTypeCode() const override { return code; }
  const Class* responseClass() const override { return response; }
  std::string_view className() const override { return "Ping"; }
  // Public so that tests can change the text between addRequest, encodeRequests and start and see
  // which state was sent.
  std::string text;
  uint32_t code;
  const Class* response;
};

// Field 1 as a string of up to 127 bytes: what Ping and Pong write.
std::string field1(const std::string& text) { return std::string("\x0a", 1) + char(text.size()) + text; }

// XOR with the same value undoes itself, so this both encodes and decodes: 0x0A becomes 0x50, and
// 0x50 becomes 0x0A again.
std::string xorBytes(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ 0x5A);
  return bytes;
}

// ----- Waiting --------------------------------------------------------------------------------

class Counter {
 public:
  void add() {
    // Notified under the lock: a waiter may destroy the counter as soon as it sees the count.
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Waits for the total since construction, which never goes down, so a count reached earlier
  // returns at once. False means that the deadline passed first.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// ----- The server -----------------------------------------------------------------------------

struct Received {
  // typeCode is the request type header as text, and empty if the header was not sent.
  std::string path, body, contentType, typeCode;
  bool hasExpect;
};

// Handlers run on the server's threads while the test reads from its own, so mu_ guards both
// received_ and released_. The path decides how a request is answered.
class TestServer {
 public:
  TestServer() {
    // The signal's default action would end the whole test process; ignoring it turns such a write
    // into an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);  // the server writes to connections that clients have closed
    // An idle connection that a client keeps open is given up after one second, so it does not
    // occupy a server thread for long.
    server_.http().set_keep_alive_timeout(1);
    // Wraps a member function into a route handler that first records the request and then lets
    // the member function answer it.
    auto recorded = [this](void (TestServer::*handler)(const httplib::Request&, httplib::Response&)) {
      return [this, handler](const httplib::Request& req, httplib::Response& res) {
        {
          // The lock ends with this block, before the handler runs: stall locks the same mutex and
          // would otherwise deadlock.
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back({req.path, req.body, req.get_header_value("Content-Type"),
                               req.get_header_value("X-TAV-Request-Type"), req.has_header("Expect")});
        }
        // Counted after the request is stored, so a test woken by waitForArrivals finds it in
        // received().
        arrived_.add();
        (this->*handler)(req, res);
      };
    };
    server_.http().Post("/ok", recorded(&TestServer::echoTypeCode));
    server_.http().Post(R"(/status/(\d+))", recorded(&TestServer::status));
    server_.http().Post("/unreadable", recorded(&TestServer::unreadable));
    server_.http().Post("/big", recorded(&TestServer::big));
    server_.http().Post("/stream", recorded(&TestServer::stream));
    server_.http().Post(R"(/redirect/(\d+))", recorded(&TestServer::redirect));
    server_.http().Post("/to-file", recorded(&TestServer::toFile));
    server_.http().Post("/stall", recorded(&TestServer::stall));
    server_.http().Post("/xor", recorded(&TestServer::xorPong));
    server_.start();
  }
  ~TestServer() {
    // Opens the gate first, so that no handler is still waiting in stall when the server is
    // stopped.
    release();
    server_.stop();
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  // Returns a copy made under the lock, so callers can walk through it while further requests
  // arrive.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  int count(const std::string& path) {
    int n = 0;
    // A match adds 1, since true converts to 1. The loop keeps the copy from received() alive
    // until it ends.
    for (const Received& r : received()) n += r.path == path;
    return n;
  }
  // Waits until n requests have arrived in all.
  bool waitForArrivals(int n) { return arrived_.waitFor(n); }
  // Lets every stalled handler answer.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the mutex, so a handler between its check and its sleep cannot miss the change.
      // It is never reset: later requests to /stall are answered at once.
      released_ = true;
    }
    gate_.notify_all();
  }

 private:
  void echoTypeCode(const httplib::Request& req, httplib::Response& res) {
    // Sends the type code back as the response text, which lets a test match each response to its
    // request.
    res.set_content(field1(req.get_header_value("X-TAV-Request-Type")), "application/x-protobuf");
  }
  void status(const httplib::Request& req, httplib::Response& res) {
    // The number comes from the path. The body is readable whatever the status, so a failure in
    // these cases is due to the status alone.
    res.status = std::stoi(req.matches[1]);
    res.set_content(field1("ok"), "application/x-protobuf");
  }
  void unreadable(const httplib::Request&, httplib::Response& res) {
    // The bytes are the tag 0a, the length 5 and then only one byte of text.
    res.set_content(std::string("\x0a\x05ok", 3), "application/x-protobuf");  // length runs past the end
  }
  void big(const httplib::Request&, httplib::Response& res) {
    // The size is known beforehand and goes out as the content length, so a client can refuse the
    // response before reading the body.
    res.set_content(std::string(256 * 1024, 'x'), "application/x-protobuf");
  }
  void stream(const httplib::Request&, httplib::Response& res) {
    // Never ends by itself: only a client that stops reading ends it.
    res.set_chunked_content_provider("application/x-protobuf", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'x');
      // Handing back the result of write ends the stream once the client has closed the
      // connection.
      return sink.write(chunk.data(), chunk.size());
    });
  }
  // The number in the path is how many redirects are still to come. From /redirect/3 the client
  // gets 307, 301 and 302 in turn, and /redirect/0 then answers like /ok.
  void redirect(const httplib::Request& req, httplib::Response& res) {
    int hops = std::stoi(req.matches[1]);
    if (hops == 0) return echoTypeCode(req, res);
    // The first entry is a filler, since zero hops have returned above. Four hops or more answer
    // with 308.
    static const int kinds[] = {0, 302, 301, 307};  // each must keep the POST and its body
    res.status = hops < 4 ? kinds[hops] : 308;
    res.set_header("Location", "/redirect/" + std::to_string(hops - 1));
  }
  void toFile(const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // Sends the client away from HTTP to a local file, which it must refuse to follow.
    res.set_header("Location", "file:///etc/passwd");
  }
  void stall(const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting gives up the mutex, so other requests can still be recorded and release can set the
    // flag.
    gate_.wait(lock, [&] { return released_; });
    res.set_content(field1("late"), "application/x-protobuf");
  }
  void xorPong(const httplib::Request&, httplib::Response& res) {
    res.set_content(xorBytes(field1("ok")), "application/x-protobuf");
  }

  test::LoopbackServer<> server_;
  std::mutex mu_;
  std::condition_variable gate_;
  bool released_ = false;
  std::vector<Received> received_;
  Counter arrived_;
};

// ----- Delegate and requesters ----------------------------------------------------------------

// Records every callback; all of them must come on the thread that made it.
class Recorder : public QPRequesterDelegate {
 public:
  void requesterDidReceiveResponse(QPRequester&, const Ref<QPRequest>& request, const Ref<QPCodable>& response) override {
    check();
    events.push_back("response");
    // Keeps the request beside its response, because responses may arrive in another order than
    // the requests were added.
    responses.emplace_back(request, response);
  }
  void requesterDidFinish(QPRequester& requester) override {
    check();
    events.push_back("finish");
    // Asked from inside the callback: the requester must already count as finished when it tells
    // the delegate.
    finishedWhenTold = requester.isFinished();
  }
  void requesterDidFail(QPRequester&, const Ref<Error>& error) override {
    check();
    events.push_back("fail");
    errors.push_back(error);
  }
  // Looks at the last event only, so a callback that came after the end would still show in the
  // list of events.
  bool ended() const { return !events.empty() && (events.back() == "finish" || events.back() == "fail"); }
  // Serves this thread's run loop until the exchange has ended.
  bool runUntilEnded() {
    // Gives false if the deadline passes first. The callbacks run on this same thread, which is
    // why events has no lock.
    return RunLoop::current()->runUntil([this] { return ended(); }, Clock::now() + kDeadline);
  }
  std::string pongText(size_t i) const {
    // A missing response or one of another type gives a marker text, so the comparison fails
    // readably without a null access.
    auto pong = std::dynamic_pointer_cast<Pong>(responses.at(i).second);
    return pong ? pong->text : "(not a Pong)";
  }

  std::vector<std::string> events;
  std::vector<std::pair<Ref<QPRequest>, Ref<QPCodable>>> responses;
  std::vector<Ref<Error>> errors;
  bool finishedWhenTold = false;
  bool wrongThread = false;

 private:
  // The flag stays set once a single callback has come on another thread.
  void check() { wrongThread |= std::this_thread::get_id() != thread_; }
  // Taken at construction, so the delegate must be made on the thread that creates the requester.
  std::thread::id thread_ = std::this_thread::get_id();
};

// Tells when it is destroyed, and wakes a run loop for whoever serves it meanwhile.
class ObservedRequester : public QPRequester {
 public:
  // The delegate comes as a weak_ptr, so the test has to hold it itself for callbacks to arrive.
  // The counter is a bare pointer and must outlive the requester.
  ObservedRequester(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate, Counter* destroyed)
      : QPRequester(std::move(url), std::move(delegate)), destroyed_(destroyed), loop_(RunLoop::current()) {}
  // May run on another thread than the test's. The count rises before the wake-up; the other way
  // round, the loop could check its condition too early and sleep on.
  ~ObservedRequester() override {
    destroyed_->add();
    loop_->wakeUp();
  }

 private:
  Counter* destroyed_;
  // A strong reference, because the thread that made the requester may have ended before the
  // requester is destroyed, and wakeUp is called on its loop even then.
  Ref<RunLoop> loop_;
};

// Encodes and decodes by XOR-ing every byte; the encoding answers from a thread of its own.
class XorRequester : public QPRequester {
 public:
  // All but the first and the last name the step that goes wrong. HoldEncoding keeps the callback
  // until the test calls answerHeld or dropHeld.
  enum Mode { Works, EncodeError, EncodeNothing, DecodeNothing, HoldEncoding };

  XorRequester(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate, Mode mode)
      : QPRequester(std::move(url), std::move(delegate)), mode_(mode) {}
  // Destroying a std::thread that was not joined would end the program.
  ~XorRequester() override { joinEncoders(); }

  bool usesEncodedMessages() const override { return true; }
  void encodeRequestData(const Ref<Data>& body, EncodeCallback callback) override {
    if (mode_ == HoldEncoding) {
      // Moved, not copied, so that dropHeld can let go of the callback altogether.
      held_ = std::move(callback);
      heldBody_ = body;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The thread gets copies of the mode and the body and owns the callback. It never touches the
    // requester itself.
    encoders_.emplace_back([mode = mode_, body, callback = std::move(callback)] {
      // The callback takes the encoded data and an error. This mode passes only an error, the next
      // one neither of the two.
      if (mode == EncodeError) return callback(nullptr, Error::make(String::make("TestDomain"), 42));
      if (mode == EncodeNothing) return callback(nullptr, nullptr);
      // Built from pointer and length, since the bytes may contain NULs.
      std::string bytes(reinterpret_cast<const char*>(body->bytes()), body->length());
      std::string encoded = xorBytes(bytes);
      callback(Data::make(encoded.data(), encoded.size()), nullptr);
    });
  }
  Ref<Data> decodeResponseData(const Ref<Data>& body) override {
    // Null tells the requester that decoding failed, which the test expects as
    // kErrorDecodingFailed.
    if (mode_ == DecodeNothing) return nullptr;
    std::string decoded = xorBytes(std::string(reinterpret_cast<const char*>(body->bytes()), body->length()));
    return Data::make(decoded.data(), decoded.size());
  }

  // HoldEncoding: answers the held encoding now, with the encoded bytes.
  void answerHeld() {
    // Needs an encoding that is being held: start must have run in HoldEncoding mode, and dropHeld
    // must not have been called.
    std::string bytes = xorBytes(std::string(reinterpret_cast<const char*>(heldBody_->bytes()), heldBody_->length()));
    held_(Data::make(bytes.data(), bytes.size()), nullptr);
  }
  // HoldEncoding: lets go of the held callback without answering it.
  void dropHeld() {
    // Destroys the callback without a call, which the requester must notice by itself.
    held_ = nullptr;
    heldBody_.reset();
  }
  // Takes the list under the lock but joins outside it, so encodeRequestData is not blocked
  // meanwhile. A second call finds the list empty, so a test may call this before the destructor
  // does.
  void joinEncoders() {
    std::vector<std::thread> encoders;
    {
      std::lock_guard<std::mutex> lock(mu_);
      encoders.swap(encoders_);
    }
    for (std::thread& t : encoders) t.join();
  }

 private:
  Mode mode_;
  std::mutex mu_;
  std::vector<std::thread> encoders_;
  EncodeCallback held_;
  Ref<Data> heldBody_;
};

// Every test gets a server of its own, so recorded requests and arrival counts start from zero.
class QPRequesterTest : public ::testing::Test {
 protected:
  // The limits are shared by all requesters; setting the defaults again keeps a test that lowered
  // them from affecting the next.
  ~QPRequesterTest() override { QPRequester::setLimits(QPRequester::Limits{}); }

  Ref<QPRequester> make(const std::string& path, const Ref<Recorder>& delegate = nullptr) {
    return QPRequester::initWithURL(URL::withString(server.url(path)), delegate);
  }

  TestServer server;
};

// ----- Sending and receiving ------------------------------------------------------------------

TEST_F(QPRequesterTest, PostsExactBodyWithFramingHeadersAndDeliversResponseOnCreatingThread) {
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/ok", delegate);
  auto ping = std::make_shared<Ping>("abc", 1001);
  requester->addRequest(ping);
  requester->start();
  ASSERT_TRUE(delegate->runUntilEnded());

  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/ok");
  // The literal is split because "abc" would be read as more hex digits of the escape. The body is
  // tag, length 3 and three letters: five bytes.
  EXPECT_EQ(received[0].body, std::string("\x0a\x03" "abc", 5));
  EXPECT_EQ(received[0].contentType, "application/x-protobuf");
  EXPECT_EQ(received[0].typeCode, "1001");
  EXPECT_FALSE(received[0].hasExpect);

  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "finish"}));
  EXPECT_FALSE(delegate->wrongThread);
  EXPECT_TRUE(delegate->finishedWhenTold);
  ASSERT_EQ(delegate->responses.size(), 1u);
  EXPECT_EQ(delegate->responses[0].first, ping);  // the very request
  // /ok echoes the type code, so this text shows that the header arrived and the response was
  // decoded.
  EXPECT_EQ(delegate->pongText(0), "1001");
  EXPECT_TRUE(requester->isFinished());
  EXPECT_FALSE(requester->isCancelled());
}

TEST_F(QPRequesterTest, SendsEveryRequestAndEndsOnceAllHaveAnswered) {
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/ok", delegate);
  // A body above 1 MiB is where libcurl would otherwise ask for "100 Continue".
  std::string large(3 << 19, 'q');
  // 3 << 19 is 1,572,864 bytes, one and a half MiB.
  auto big = std::make_shared<Ping>(large, 7);
  // The largest uint32_t; a signed conversion on the way would send it as -1.
  auto maxCode = std::make_shared<Ping>("m", 4294967295u);
  auto zero = std::make_shared<Ping>("", 0);
  requester->addRequest(big);
  requester->addRequest(maxCode);
  requester->addRequest(zero);
  requester->start();
  ASSERT_TRUE(delegate->runUntilEnded());

  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "response", "response", "finish"}));
  std::map<std::string, std::string> codeOf;  // response text (the echoed code) by request
  for (size_t i = 0; i < delegate->responses.size(); ++i) {
    // Responses may come in any order, so they are filed under the first letter of their request.
    // The empty text gives an empty key, as substr(0, 1) allows.
    codeOf[static_cast<Ping&>(*delegate->responses[i].first).text.substr(0, 1)] = delegate->pongText(i);
  }
  EXPECT_EQ(codeOf, (std::map<std::string, std::string>{{"q", "7"}, {"m", "4294967295"}, {"", "0"}}));

  std::map<std::string, Received> byCode;
  for (const Received& r : server.received()) byCode[r.typeCode] = r;
  ASSERT_EQ(byCode.size(), 3u);
  // The length of this text does not fit into the single byte that field1 writes, so the writer
  // itself makes the expected body.
  QPDataWriter expected;
  expected.writeString(large, 1);
  // Compared inside EXPECT_TRUE, so a failure does not print two bodies of over a MiB.
  EXPECT_TRUE(byCode["7"].body == std::string(expected.bytes().begin(), expected.bytes().end()));
  EXPECT_FALSE(byCode["7"].hasExpect);
  // An empty string is still written, as a tag and a length of zero.
  EXPECT_EQ(byCode["0"].body, std::string("\x0a\x00", 2));
}

TEST_F(QPRequesterTest, TakesTheBytesAtStart) {
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/ok", delegate);
  auto ping = std::make_shared<Ping>("before");
  requester->addRequest(ping);
  ping->text = "now";
  requester->start();
  // start must have taken the bytes before it returns, so this change can't reach the server. The
  // change before start does.
  ping->text = "after";
  ASSERT_TRUE(delegate->runUntilEnded());
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].body, field1("now"));
}

TEST_F(QPRequesterTest, EncodeRequestsTakesTheBytesThenStartEncodesOnlyTheRest) {
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/ok", delegate);
  auto first = std::make_shared<Ping>("early", 1);
  requester->addRequest(first);
  requester->encodeRequests();
  // Comes after encodeRequests, so request 1 must still go out as "early". A start that encoded
  // everything again would send "changed".
  first->text = "changed";
  auto second = std::make_shared<Ping>("late", 2);
  requester->addRequest(second);
  requester->start();
  second->text = "after";
  ASSERT_TRUE(delegate->runUntilEnded());
  std::map<std::string, std::string> bodyOf;
  for (const Received& r : server.received()) bodyOf[r.typeCode] = r.body;
  EXPECT_EQ(bodyOf, (std::map<std::string, std::string>{{"1", field1("early")}, {"2", field1("late")}}));
}

TEST_F(QPRequesterTest, FollowsUpToThreeRedirectsKeepingTheBody) {
  auto delegate = std::make_shared<Recorder>();
  // Three redirects make four requests in all, from /redirect/3 down to /redirect/0.
  auto requester = make("/redirect/3", delegate);
  requester->addRequest(std::make_shared<Ping>("abc"));
  requester->start();
  ASSERT_TRUE(delegate->runUntilEnded());
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "finish"}));
  ASSERT_EQ(server.count("/redirect/0"), 1);
  // Each hop waits for the answer to the one before, so the last recorded request is the one to
  // /redirect/0.
  EXPECT_EQ(server.received().back().body, field1("abc"));
  EXPECT_EQ(server.received().back().typeCode, "1001");
}

TEST_F(QPRequesterTest, IgnoredResponseIsNeitherReadNorDelivered) {
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/unreadable", delegate);
  // The same path without this setting fails with kErrorUnreadableResponse, so a plain "finish"
  // shows that the body was not decoded.
  requester->setIgnoresResponse(true);
  EXPECT_TRUE(requester->ignoresResponse());
  requester->addRequest(std::make_shared<Ping>("abc"));
  requester->start();
  ASSERT_TRUE(delegate->runUntilEnded());
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"finish"}));
  EXPECT_EQ(server.count("/unreadable"), 1);
}

TEST_F(QPRequesterTest, NoRequestsFinishesWithoutSending) {
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/ok", delegate);
  requester->start();
  // The requester is finished as soon as start returns, while the delegate's callback still waits
  // for the run loop.
  EXPECT_TRUE(requester->isFinished());
  ASSERT_TRUE(delegate->runUntilEnded());
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"finish"}));
  EXPECT_TRUE(server.received().empty());
}

// ----- Failures -------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string path;  // on the test server; empty: a closed port
  bool ignoresResponse;
  // An HTTP status, a libcurl result code or one of the requester's own kError codes, depending on
  // where the exchange failed.
  long code;
};

TEST_F(QPRequesterTest, FailuresEndTheExchangeWithOneError) {
  QPRequester::Limits limits;
  // 64 KiB: /big announces four times as much, and /stream passes it sooner or later because it
  // does not end by itself.
  limits.maxResponseBytes = 64 * 1024;
  QPRequester::setLimits(limits);
  const FailureCase cases[] = {
      {"server error", "/status/500", false, 500},
      {"not found", "/status/404", false, 404},
      {"not found, response ignored", "/status/404", true, 404},
      {"a 3xx without a location", "/status/300", false, 300},
      {"unreadable body", "/unreadable", false, QPRequester::kErrorUnreadableResponse},
      {"closed port", "", false, 7},                          // CURLE_COULDNT_CONNECT
      {"too large, announced", "/big", false, 63},            // CURLE_FILESIZE_EXCEEDED
      {"too large, endless stream", "/stream", false, 63},
      {"too large, endless stream, ignored", "/stream", true, 63},
      {"redirect to file:", "/to-file", false, 1},            // CURLE_UNSUPPORTED_PROTOCOL
      {"four redirects", "/redirect/4", false, 47},           // CURLE_TOO_MANY_REDIRECTS
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<Recorder>();
    std::string url = c.path.empty() ? "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/ok" : server.url(c.path);
    auto requester = QPRequester::initWithURL(URL::withString(url), delegate);
    requester->setIgnoresResponse(c.ignoresResponse);
    requester->addRequest(std::make_shared<Ping>("abc"));
    requester->start();
    ASSERT_TRUE(delegate->runUntilEnded());
    // One "fail" and nothing else: no response before it and no "finish" after it.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"fail"}));
    EXPECT_FALSE(delegate->wrongThread);
    ASSERT_EQ(delegate->errors.size(), 1u);
    ASSERT_TRUE(delegate->errors[0]->domain());
    EXPECT_EQ(delegate->errors[0]->domain()->str(), "QPErrorDomain");
    EXPECT_EQ(delegate->errors[0]->code(), c.code);
    EXPECT_TRUE(requester->isFinished());
  }
}

TEST_F(QPRequesterTest, OneFailedRequestFailsTheWholeExchange) {
  auto delegate = std::make_shared<Recorder>();
  // Both requests go to the same URL; a response class that makes no message fails the second.
  static const Class noMessage{"NoMessage", []() -> Ref<Object> { return String::make("not a message"); }};
  auto requester = make("/ok", delegate);
  requester->addRequest(std::make_shared<Ping>("a"));
  // The server answers both requests alike. The second fails only in the client, because its class
  // makes a String where a message is needed.
  requester->addRequest(std::make_shared<Ping>("b", 1001, &noMessage));
  requester->start();
  ASSERT_TRUE(delegate->runUntilEnded());
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_EQ(delegate->errors[0]->code(), QPRequester::kErrorUnreadableResponse);
  EXPECT_EQ(delegate->events.back(), "fail");
  // The first response may or may not have been delivered before the second failed; both are
  // allowed.
  EXPECT_LE(delegate->responses.size(), 1u);
}

TEST_F(QPRequesterTest, TotalTimeoutEndsAStalledExchange) {
  QPRequester::Limits limits;
  // /stall does not answer while this test runs, so only the timeout can end the exchange.
  limits.totalTimeoutSeconds = 1;
  QPRequester::setLimits(limits);
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/stall", delegate);
  requester->addRequest(std::make_shared<Ping>("abc"));
  requester->start();
  ASSERT_TRUE(delegate->runUntilEnded());
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_EQ(delegate->errors[0]->code(), 28);  // CURLE_OPERATION_TIMEDOUT
}

TEST_F(QPRequesterTest, RefusesAtStartWhatItCannotSend) {
  struct Case {
    const char* name;
    Ref<URL> url;
    long code;
  } cases[] = {
      {"no URL", nullptr, QPRequester::kErrorNoURL},
      {"file:", std::make_shared<URL>("file:///etc/passwd", "file", "", "/etc/passwd"),
       QPRequester::kErrorUnsupportedURL},
      {"ftp: to the test server", URL::withString("ftp://127.0.0.1:" + std::to_string(server.port()) + "/ok"),
       QPRequester::kErrorUnsupportedURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null URL would fail with kErrorNoURL and hide what the case is about. For the same reason
    // the file: URL is built directly, as URL::withString gives null for a URL without a host.
    if (c.code != QPRequester::kErrorNoURL) {
      ASSERT_TRUE(c.url);
    }
    // Without a delegate: the exchange has ended when start returns.
    auto silent = QPRequester::initWithURL(c.url, {});
    silent->addRequest(std::make_shared<Ping>("abc"));
    silent->start();
    EXPECT_TRUE(silent->isFinished());
    // With one: the failure comes through the run loop.
    auto delegate = std::make_shared<Recorder>();
    auto told = QPRequester::initWithURL(c.url, delegate);
    told->addRequest(std::make_shared<Ping>("abc"));
    told->start();
    EXPECT_TRUE(delegate->events.empty());  // not from inside start
    ASSERT_TRUE(delegate->runUntilEnded());
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0]->code(), c.code);
  }
  // None of the cases got as far as sending a request.
  EXPECT_TRUE(server.received().empty());
}

// ----- Lifetime and cancel --------------------------------------------------------------------

TEST_F(QPRequesterTest, KeepsItselfAliveUntilTheExchangeEndsAndQueuesNothingWithoutDelegate) {
  Counter destroyed;
  // Made directly and not through initWithURL, since the test needs the subclass that reports its
  // destruction.
  auto requester = std::make_shared<ObservedRequester>(URL::withString(server.url("/stall")),
                                                       std::weak_ptr<QPRequesterDelegate>(), &destroyed);
  std::weak_ptr<QPRequester> weak = requester;
  requester->addRequest(std::make_shared<Ping>("abc"));
  requester->start();
  // Drops the test's only strong reference. From here on the requester lives only if the exchange
  // holds it.
  requester.reset();
  ASSERT_TRUE(server.waitForArrivals(1));
  EXPECT_FALSE(weak.expired());  // the exchange is still waiting for the server
  server.release();
  // Waits on the counter without serving the run loop, so the exchange has to end and let go
  // without help from this thread.
  ASSERT_TRUE(destroyed.waitFor(1));
  EXPECT_TRUE(weak.expired());
  // Zero means that the loop had nothing to run: without a delegate no callback was queued.
  EXPECT_EQ(RunLoop::current()->runOnce(), 0u);
}

TEST_F(QPRequesterTest, CancelStopsAStalledExchangeAndNothingComesAfterwards) {
  for (bool fromOtherThread : {false, true}) {
    SCOPED_TRACE(fromOtherThread ? "cancel from another thread" : "cancel on the creating thread");
    Counter destroyed;
    auto delegate = std::make_shared<Recorder>();
    auto requester = std::make_shared<ObservedRequester>(URL::withString(server.url("/stall")), delegate, &destroyed);
    requester->addRequest(std::make_shared<Ping>("abc"));
    // The server serves both rounds and its arrival count is a running total, so the second round
    // has to wait for 2, not 1.
    int arrivedBefore = static_cast<int>(server.received().size());
    requester->start();
    ASSERT_TRUE(server.waitForArrivals(arrivedBefore + 1));
    if (fromOtherThread) {
      // The thread holds a reference of its own and is joined at once, so cancel has returned
      // before the checks below.
      std::thread([r = requester] { r->cancel(); }).join();
    } else {
      requester->cancel();
    }
    requester->cancel();  // again: no effect
    EXPECT_TRUE(requester->isCancelled());
    EXPECT_TRUE(requester->isFinished());
    requester.reset();
    // Released while the server still holds the request: the cancel did not wait for it.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return destroyed.count() == 1; }, Clock::now() + kDeadline));
    // The run loop was served just before, so a callback queued in spite of the cancel would have
    // shown up here.
    EXPECT_TRUE(delegate->events.empty());
  }
  // Only now may the handlers of both rounds answer, long after their requesters have gone.
  server.release();
}

TEST_F(QPRequesterTest, ProcessExitsCleanlyWithATransferInFlight) {
  // This style starts the test program afresh for the child process. A plain fork would copy only
  // the calling thread and leave the server's threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 3 means that the request was in flight when the process exited, 4 that it did not arrive
  // in time. A crash or a hang at exit gives neither.
  EXPECT_EXIT(
      {
        auto requester = make("/stall");
        requester->addRequest(std::make_shared<Ping>("abc"));
        requester->start();
        requester.reset();
        if (server.waitForArrivals(1)) std::exit(3);
        std::exit(4);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(QPRequesterTest, CancelBeforeStartSendsNothing) {
  auto delegate = std::make_shared<Recorder>();
  auto requester = make("/ok", delegate);
  std::weak_ptr<QPRequester> weak = requester;
  requester->addRequest(std::make_shared<Ping>("abc"));
  // Cancelled before start, the requester already counts as ended, so the later start must neither
  // send nor report anything.
  requester->cancel();
  requester->start();
  EXPECT_TRUE(requester->isCancelled());
  EXPECT_TRUE(requester->isFinished());
  requester.reset();
  EXPECT_TRUE(weak.expired());  // start took no hold on it
  EXPECT_EQ(RunLoop::current()->runOnce(), 0u);
  EXPECT_TRUE(delegate->events.empty());
}

// ----- Encoded messages -----------------------------------------------------------------------

TEST_F(QPRequesterTest, EncodedMessagesTravelEncodedAndAreDecoded) {
  struct Case {
    const char* name;
    XorRequester::Mode mode;
    std::vector<std::string> events;
    // 42 comes from the encoder's own error; the kError codes come from the requester.
    long code;  // of the failure; 0: none
    int sent;
  } cases[] = {
      {"encoded both ways", XorRequester::Works, {"response", "finish"}, 0, 1},
      {"encoding fails", XorRequester::EncodeError, {"fail"}, 42, 0},
      {"encoding gives nothing", XorRequester::EncodeNothing, {"fail"}, QPRequester::kErrorEncodingFailed, 0},
      {"decoding gives nothing", XorRequester::DecodeNothing, {"fail"}, QPRequester::kErrorDecodingFailed, 1},
  };
  // The cases share one server, so its count is compared with a running total: 1, 1, 1 and then 2.
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<Recorder>();
    auto requester = std::make_shared<XorRequester>(URL::withString(server.url("/xor")), delegate, c.mode);
    requester->addRequest(std::make_shared<Ping>("abc"));
    requester->start();
    ASSERT_TRUE(delegate->runUntilEnded());
    // Joined on the test's thread while it still holds the requester, so the destructor finds no
    // threads left, whichever thread it runs on.
    requester->joinEncoders();
    EXPECT_EQ(delegate->events, c.events);
    EXPECT_FALSE(delegate->wrongThread);
    if (c.code != 0) {
      ASSERT_EQ(delegate->errors.size(), 1u);
      EXPECT_EQ(delegate->errors[0]->code(), c.code);
      // The encoder's error must reach the delegate unchanged, with its own domain. Where the
      // encoder or decoder gives nothing, the requester makes an error in its own domain.
      EXPECT_EQ(delegate->errors[0]->domain()->str(), c.code == 42 ? "TestDomain" : "QPErrorDomain");
    } else {
      EXPECT_EQ(delegate->pongText(0), "ok");
    }
    sent += c.sent;
    EXPECT_EQ(server.count("/xor"), sent);
  }
  // Both requests that were sent must have travelled encoded, including the one whose response
  // could not be decoded.
  for (const Received& r : server.received()) EXPECT_EQ(r.body, xorBytes(field1("abc")));
}

TEST_F(QPRequesterTest, EncodingAnsweredAfterCancelSendsNothing) {
  auto held = std::make_shared<XorRequester>(URL::withString(server.url("/xor")), std::weak_ptr<QPRequesterDelegate>(),
                                             XorRequester::HoldEncoding);
  held->addRequest(std::make_shared<Ping>("abc"));
  held->start();
  // The exchange is cancelled while it waits for its encoding, so the answer that follows comes
  // too late and must be discarded.
  held->cancel();
  held->answerHeld();

  // A later exchange goes through the same network thread after the answered one.
  auto delegate = std::make_shared<Recorder>();
  auto later = make("/ok", delegate);
  later->addRequest(std::make_shared<Ping>("abc"));
  later->start();
  ASSERT_TRUE(delegate->runUntilEnded());
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "finish"}));
  EXPECT_EQ(server.count("/xor"), 0);
}

TEST_F(QPRequesterTest, AnEncodingDroppedUnansweredEndsTheExchange) {
  // As when the thread that was to deliver the encoding ends with the delivery still queued.
  auto delegate = std::make_shared<Recorder>();
  Counter destroyed;
  std::weak_ptr<XorRequester> watch;
  {
    auto held = std::make_shared<XorRequester>(URL::withString(server.url("/xor")), delegate, XorRequester::HoldEncoding);
    watch = held;
    held->addRequest(std::make_shared<Ping>("abc"));
    held->start();
    // The callback goes away without having been called. If that went unnoticed, the exchange
    // would wait for ever and keep its requester alive.
    held->dropHeld();
  }
  ASSERT_TRUE(delegate->runUntilEnded());
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"fail"}));
  EXPECT_EQ(delegate->errors.at(0)->code(), QPRequester::kErrorEncodingFailed);
  // The requester may be released a little after the delegate was told, so the loop is served
  // until the weak reference has expired.
  EXPECT_TRUE(RunLoop::current()->runUntil([&] { return watch.expired(); }, Clock::now() + kDeadline));
  EXPECT_EQ(server.count("/xor"), 0);
}

// ----- Many at once ---------------------------------------------------------------------------

TEST_F(QPRequesterTest, ManyRequestersFromSeveralThreadsAllEndAndAreReleased) {
  constexpr int kThreads = 4, kEach = 40;
  Counter destroyed;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Made on threads that never serve a run loop and may end before the answers arrive.
        // Without a delegate, nothing needs those loops.
        auto requester = std::make_shared<ObservedRequester>(URL::withString(server.url("/ok")),
                                                             std::weak_ptr<QPRequesterDelegate>(), &destroyed);
        requester->addRequest(std::make_shared<Ping>("abc"));
        requester->setIgnoresResponse(true);
        requester->start();
      }
    });
  }
  // Joining only shows that every exchange was started; the destroyed count below shows that all 4
  // * 40 = 160 have ended and were released.
  for (std::thread& t : submitters) t.join();
  ASSERT_TRUE(destroyed.waitFor(kThreads * kEach));
  EXPECT_EQ(server.count("/ok"), kThreads * kEach);
}

}  // namespace
}  // namespace tav
