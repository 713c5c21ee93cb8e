// The query collector, end to end: a real loopback server receives what submitQuery sends, and
// the bodies are decoded with the standard protobuf library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "tav_interop.pb.h"
#include "collection/SubmissionFields.h"
#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVSessionID.h"
#include "platform/Clock.h"
#include "platform/Preferences.h"
#include "platform/UUID.h"
#include "support/ClosedPort.h"
#include "support/CollectionServer.h"
#include "support/TempDir.h"
#include "tav/QPRequester.h"
#include "tav/TAVLatLng.h"
#include "tav/TAVLocation.h"
#include "tav/TAVQueryCollector.h"
#include "tav/URL.h"

namespace tav {
namespace {

using test::CollectionServer;
using test::LoopThread;
using test::RequesterRecorder;
using test::serveUntil;

// The clock and UUID seams take plain functions, so their state is process-wide.
std::atomic<double> gClock{0.0};
std::atomic<int> gUUIDsTaken{0};

double testClock() { return gClock.load(); }

// The n-th UUID taken (from 0) holds the bytes 16n to 16n+15 (mod 256): the first is 0x00..0x0F.
UUIDBytes countingUUID() {
  const int n = gUUIDsTaken.fetch_add(1);
  UUIDBytes bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(16 * n + static_cast<int>(i));
  return bytes;
}

struct Halves {
  uint64_t low = 0, high = 0;
  bool operator==(const Halves&) const = default;
};

// The halves that the n-th UUID of countingUUID gives, read little-endian.
Halves halvesOfUUID(int n) {
  Halves h;
  for (int i = 7; i >= 0; --i) {
    h.low = (h.low << 8) | static_cast<uint8_t>(16 * n + i);
    h.high = (h.high << 8) | static_cast<uint8_t>(16 * n + 8 + i);
  }
  return h;
}

// Decodes one received body: a collection request holding exactly one map query.
tavpb::TAVMapQuery decodeOnlyQuery(const CollectionServer::Received& received) {
  tavpb::TAVMapQueryCollectionRequest request;
  EXPECT_TRUE(request.ParseFromString(received.body)) << "not a complete collection request";
  EXPECT_EQ(request.requestelementss_size(), 1);
  return request.requestelementss_size() > 0 ? request.requestelementss(0) : tavpb::TAVMapQuery();
}

// The decoded queries that the server received, by query text.
std::map<std::string, tavpb::TAVMapQuery> byQueryText(const std::vector<CollectionServer::Received>& received) {
  std::map<std::string, tavpb::TAVMapQuery> out;
  for (const auto& r : received) {
    tavpb::TAVMapQuery q = decodeOnlyQuery(r);
    out[q.query()] = q;
  }
  return out;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(prefs_.path().empty());
    Preferences::setRootOverride(prefs_.path());
    gClock = 1.0e9;
    gUUIDsTaken = 0;
    setClockForTesting(&testClock);
    setUUIDSourceForTesting(&countingUUID);
  }
  void TearDown() override {
    setClockForTesting(nullptr);
    setUUIDSourceForTesting(nullptr);
    Preferences::setRootOverride(std::nullopt);
    // Nothing of a test outlives it: every requester it made has ended.
    EXPECT_TRUE(serveUntil([&] { return recorder_.allEnded(); }));
  }

  void setCollectionURL(const std::string& text) {
    prefs_.write(test::kDomainFile, "{\"TAVCollectionURL\": \"" + text + "\"}");
  }

  // A collector whose server URL is the test server's.
  Ref<TAVQueryCollector> collectorForServer() {
    setCollectionURL(server_.url());
    return std::make_shared<TAVQueryCollector>();
  }

  void submit(TAVQueryCollector& collector, const std::string& text, TAVCenterCoordinate center = {1.0, 2.0},
              Ref<TAVLocation> location = nullptr) {
    collector.submitQuery(String::make(text), 1, center, 5, 7, 10, std::move(location));
  }

  test::TempDir prefs_;
  CollectionServer server_;
  RequesterRecorder recorder_;
};

TEST_F(CollectorTest, ServerURLComesFromThePreferenceOrTheBuiltInEndpoint) {
  const std::string builtIn = builtInCollectionURLText();
  ASSERT_EQ(builtIn, "https://" TAV_COLLECTION_HOST "/vqd/sqc");
  struct Case {
    const char* what;
    std::optional<std::string> file;  // the preferences file, or none
    std::optional<std::string> url;   // the collector's URL, or none
  };
  const Case cases[] = {
      {"no preferences file", std::nullopt, builtIn},
      {"file without the key", R"({"DeviceName": "box"})", builtIn},
      {"empty value", R"({"TAVCollectionURL": ""})", builtIn},
      {"value that is no text", R"({"TAVCollectionURL": 42})", builtIn},
      {"a URL", R"({"TAVCollectionURL": "http://127.0.0.1:9/vqd/sqc"})", "http://127.0.0.1:9/vqd/sqc"},
      // The built-in URL never takes the place of a value that is no URL.
      {"no URL", R"({"TAVCollectionURL": "not a url"})", std::nullopt},
      {"a blank", R"({"TAVCollectionURL": " "})", std::nullopt},
      {"no host", R"({"TAVCollectionURL": "http:///vqd/sqc"})", std::nullopt},
      {"a NUL byte", R"({"TAVCollectionURL": "http://127.0.0.1:9/vqd\u0000/sqc"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(std::filesystem::path(prefs_.path()) / test::kDomainFile);
    if (c.file) prefs_.write(test::kDomainFile, *c.file);
    auto collector = std::make_shared<TAVQueryCollector>();
    const Ref<URL>& url = TAVQueryCollectorTestAccess::serverURL(*collector);
    if (c.url) {
      ASSERT_NE(url, nullptr);
      EXPECT_EQ(url->absoluteString(), *c.url);
    } else {
      EXPECT_EQ(url, nullptr);
    }
  }
}

TEST_F(CollectorTest, WithoutAURLEverySubmissionEndsWithoutSending) {
  setCollectionURL("not a url");
  auto collector = std::make_shared<TAVQueryCollector>();
  submit(*collector, "nowhere");
  submit(*collector, "nowhere either");
  // The requesters were made and have ended already: nothing was left to send.
  EXPECT_EQ(recorder_.made().size(), 2u);
  EXPECT_TRUE(recorder_.allEnded());
}

// Every field of the query that a submission builds, as the server receives it.
TEST_F(CollectorTest, ServerReceivesEveryFieldOfTheQuery) {
  auto collector = collectorForServer();
  auto latLng = std::make_shared<TAVLatLng>();
  latLng->setLat(48.8566);
  latLng->setLng(-2.3522);
  auto location = std::make_shared<TAVLocation>();
  location->setLatLng(latLng);
  location->setType(-1);
  location->setTimestamp(1.7e9);
  location->setAltitude(-12);
  location->setHorizontalAccuracy(5.5);
  location->setSpeed(0.0);
  gClock = 5000.0;
  collector->submitQuery(String::make("coffee"), -3, {12.9, -12.9}, /*latSpan=*/5, /*lonSpan=*/7, /*zoomLevel=*/15,
                         location);

  const auto received = server_.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].contentType, "application/x-protobuf");
  EXPECT_EQ(received[0].requestType, "1001");
  const tavpb::TAVMapQuery q = decodeOnlyQuery(received[0]);

  EXPECT_EQ(q.query(), "coffee");
  EXPECT_EQ(static_cast<int32_t>(q.requesttype()), -3);
  ASSERT_TRUE(q.has_mapcenterx() && q.has_mapcentery());
  EXPECT_EQ(q.mapcenterx(), 12);
  EXPECT_EQ(q.mapcentery(), -12);
  // The spans are paired crosswise: mapSpanX is the longitude span.
  ASSERT_TRUE(q.has_mapspanx() && q.has_mapspany());
  EXPECT_EQ(q.mapspanx(), 7);
  EXPECT_EQ(q.mapspany(), 5);
  ASSERT_TRUE(q.has_zoomlevel());
  EXPECT_EQ(q.zoomlevel(), 15);
  // Nothing else is set.
  EXPECT_FALSE(q.has_clientimgfmt());
  EXPECT_FALSE(q.has_tilesizex());
  EXPECT_FALSE(q.has_tilesizey());
  EXPECT_FALSE(q.has_clientimgmaxwidth());
  EXPECT_FALSE(q.has_clientimgmaxheight());
  EXPECT_FALSE(q.has_mapregion());

  ASSERT_TRUE(q.has_sessionid());
  EXPECT_EQ(q.sessionid().low(), 0x0706050403020100u);
  EXPECT_EQ(q.sessionid().high(), 0x0F0E0D0C0B0A0908u);

  ASSERT_TRUE(q.has_userlocation());
  const tavpb::TAVLocation& l = q.userlocation();
  EXPECT_EQ(l.latlng().lat(), 48.8566);
  EXPECT_EQ(l.latlng().lng(), -2.3522);
  ASSERT_TRUE(l.has_type());
  EXPECT_EQ(static_cast<int32_t>(l.type()), -1);
  ASSERT_TRUE(l.has_timestamp());
  EXPECT_EQ(l.timestamp(), 1.7e9);
  ASSERT_TRUE(l.has_altitude());
  EXPECT_EQ(l.altitude(), -12);
  ASSERT_TRUE(l.has_horizontalaccuracy());
  EXPECT_EQ(l.horizontalaccuracy(), 5.5);
  ASSERT_TRUE(l.has_speed());
  EXPECT_EQ(l.speed(), 0.0);
  EXPECT_FALSE(l.has_verticalaccuracy());
  EXPECT_FALSE(l.has_heading());
  EXPECT_FALSE(l.has_course());
}

TEST_F(CollectorTest, AbsentLocationAndTextAreLeftOut) {
  auto collector = collectorForServer();
  collector->submitQuery(nullptr, 0, {}, 0, 0, 0, nullptr);
  const auto received = server_.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  const tavpb::TAVMapQuery q = decodeOnlyQuery(received[0]);
  EXPECT_FALSE(q.has_userlocation());
  EXPECT_EQ(q.query(), "");  // a query without text still carries the required field
  // Zeros are still present.
  EXPECT_TRUE(q.has_mapcenterx() && q.has_mapspanx() && q.has_zoomlevel() && q.has_sessionid());
}

TEST_F(CollectorTest, CentreIsTruncatedTowardZeroAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int32_t expected;
  };
  const Case cases[] = {
      {12.9, 12},
      {-12.9, -12},
      {0.999, 0},
      {-0.5, 0},
      {2147483647.0, 2147483647},
      {2147483647.9, 2147483647},
      {2147483648.0, 2147483647},
      {1e300, 2147483647},
      {-2147483648.0, -2147483648},
      {-2147483648.9, -2147483648},
      {-2147483649.0, -2147483648},
      {-1e300, -2147483648},
      {nan, 0},
      {-nan, 0},
      {inf, 2147483647},
      {-inf, -2147483648},
  };
  auto collector = collectorForServer();
  // Each case goes once as the first double and once as the second.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const double other = static_cast<double>(i);
    submit(*collector, "x" + std::to_string(i), {cases[i].value, other});
    submit(*collector, "y" + std::to_string(i), {other, cases[i].value});
  }
  const auto queries = byQueryText(server_.waitFor(2 * std::size(cases)));
  ASSERT_EQ(queries.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].value);
    const auto& x = queries.at("x" + std::to_string(i));
    const auto& y = queries.at("y" + std::to_string(i));
    EXPECT_EQ(x.mapcenterx(), cases[i].expected);
    EXPECT_EQ(x.mapcentery(), static_cast<int32_t>(i));
    EXPECT_EQ(y.mapcenterx(), static_cast<int32_t>(i));
    EXPECT_EQ(y.mapcentery(), cases[i].expected);
  }
}

// The 900-second rule, submission by submission, as the server sees the identifier.
TEST_F(CollectorTest, SessionIdentifierIsRenewedOnce900SecondsHavePassed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    double clock;
    int uuid;  // the UUID whose halves the query carries; -1: the all-zero identifier
  };
  const Step steps[] = {
      {100.0, -1},   // first submission below 900: the all-zero identifier stays
      {899.9, -1},   //
      {900.0, 0},    // exactly 900 since the start value 0: renews
      {1500.0, 0},   // a steady stream does not push the renewal back
      {1799.9, 0},   // 899.9 after the renewal
      {1800.0, 1},   // 900.0 after it
      {100.0, 1},    // clock set back: no renewal
      {2699.9, 1},   //
      {2700.0, 2},   // 900 past the stored time again
      {nan, 3},      // a difference that is not a number renews
      {10.0, 4},     // and so does the next one, measured from the stored NaN
      {20.0, 4},
  };
  auto collector = collectorForServer();
  for (size_t i = 0; i < std::size(steps); ++i) {
    gClock = steps[i].clock;
    submit(*collector, "step " + std::to_string(i));
  }
  EXPECT_EQ(gUUIDsTaken.load(), 5);

  const auto queries = byQueryText(server_.waitFor(std::size(steps)));
  ASSERT_EQ(queries.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto& q = queries.at("step " + std::to_string(i));
    ASSERT_TRUE(q.has_sessionid());
    const Halves sent{q.sessionid().low(), q.sessionid().high()};
    EXPECT_EQ(sent, steps[i].uuid < 0 ? Halves{} : halvesOfUUID(steps[i].uuid));
  }
}

// Every query holds the collector's one identifier object, which a renewal changes in place.
TEST_F(CollectorTest, RenewalChangesTheIdentifierThatEarlierQueriesHold) {
  RequesterRecorder keeper(/*keepAlive=*/true);
  auto collector = collectorForServer();
  const Ref<TAVSessionID> shared = TAVQueryCollectorTestAccess::sessionID(*collector);
  EXPECT_EQ(shared->low(), 0u);
  EXPECT_EQ(shared->high(), 0u);

  gClock = 1000.0;
  submit(*collector, "earlier");
  ASSERT_EQ(keeper.kept().size(), 1u);
  const auto& requests = keeper.kept()[0]->requests();
  ASSERT_EQ(requests.size(), 1u);
  auto request = std::dynamic_pointer_cast<TAVMapQueryCollectionRequest>(requests[0]);
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(request->requestElementssCount(), 1);
  const Ref<TAVMapQuery> earlier = request->requestElementsAtIndex(0);
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->sessionID(), shared);
  EXPECT_EQ((Halves{earlier->sessionID()->low(), earlier->sessionID()->high()}), halvesOfUUID(0));

  gClock = 1900.0;
  submit(*collector, "later");
  EXPECT_EQ(TAVQueryCollectorTestAccess::sessionID(*collector), shared);
  EXPECT_EQ((Halves{earlier->sessionID()->low(), earlier->sessionID()->high()}), halvesOfUUID(1));
  server_.waitFor(2);
}

TEST_F(CollectorTest, SubmissionsFromManyThreadsEachCarryAWholeIdentifier) {
  auto collector = collectorForServer();
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const int n = next++;
        // Every submission renews: each clock reading is 1000 s past the one before.
        gClock.store(1000.0 * (n + 1));
        submit(*collector, "q" + std::to_string(n));
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto queries = byQueryText(server_.waitFor(kThreads * kEach));
  ASSERT_EQ(queries.size(), static_cast<size_t>(kThreads * kEach));
  // Whichever order the renewals came in, no identifier is a mix of two UUIDs.
  std::vector<Halves> possible;
  for (int n = 0; n < gUUIDsTaken.load(); ++n) possible.push_back(halvesOfUUID(n));
  possible.push_back(Halves{});
  for (const auto& [text, q] : queries) {
    const Halves sent{q.sessionid().low(), q.sessionid().high()};
    EXPECT_NE(std::find(possible.begin(), possible.end(), sent), possible.end()) << text;
  }
}

// A server that is not there: the caller goes on, the requester ends by itself.
TEST_F(CollectorTest, ClosedPortEndsTheRequester) {
  const int port = test::closedLoopbackPort();
  ASSERT_GT(port, 0);
  setCollectionURL("http://127.0.0.1:" + std::to_string(port) + "/vqd/sqc");
  auto collector = std::make_shared<TAVQueryCollector>();
  submit(*collector, "into the void");
  ASSERT_EQ(recorder_.made().size(), 1u);
  EXPECT_TRUE(serveUntil([&] { return recorder_.allEnded(); }));
  EXPECT_EQ(recorder_.cancelCount(), 0u);
}

// A server that holds every request: cancelAllSubmissions, sent to a third collector, ends every
// transfer of two other collectors, each cancel on the thread that submitted.
TEST_F(CollectorTest, CancelAllEndsStalledTransfersOnTheirSubmittingThreads) {
  CollectionServer stalling(/*stall=*/true);
  struct Settings {
    const QPRequester::Limits saved = QPRequester::limits();
    Settings() {
      QPRequester::Limits patient = saved;
      patient.connectTimeoutSeconds = 300;
      patient.totalTimeoutSeconds = 300;  // no transfer ends by itself while the test runs
      QPRequester::setLimits(patient);
      TavQueryCollectionRequester::setCancelWaitForTesting(test::kSafetyNet);
    }
    ~Settings() {
      TavQueryCollectionRequester::setCancelWaitForTesting({});
      QPRequester::setLimits(saved);
    }
  } settings;

  setCollectionURL(stalling.url());
  auto first = std::make_shared<TAVQueryCollector>();
  auto second = std::make_shared<TAVQueryCollector>();
  {
    LoopThread t1([&] {
      submit(*first, "t1 a");
      submit(*first, "t1 b");
    });
    LoopThread t2([&] {
      submit(*second, "t2 a");
      submit(*second, "t2 b");
    });
    // All four bodies have arrived and wait for an answer that does not come.
    ASSERT_EQ(stalling.waitFor(4).size(), 4u);
    ASSERT_EQ(recorder_.made().size(), 4u);
    EXPECT_FALSE(recorder_.allEnded());

    std::make_shared<TAVQueryCollector>()->cancelAllSubmissions();

    // The post returned after every cancel had run, each on its requester's creating thread.
    const auto cancels = recorder_.cancels();
    ASSERT_EQ(cancels.size(), 4u);
    for (const auto& c : cancels) {
      EXPECT_TRUE(c.ranOn == t1.thread() || c.ranOn == t2.thread());
      EXPECT_EQ(c.ranOn, c.creator);
    }
    // The server still holds the requests: the transfers ended because they were cancelled.
    EXPECT_TRUE(serveUntil([&] { return recorder_.allEnded(); }));
    EXPECT_EQ(stalling.received().size(), 4u);
  }
}

}  // namespace
}  // namespace tav
