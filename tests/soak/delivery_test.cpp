// Soak of the main job against live loopback servers: many submissions from many threads, every
// body decoded with the standard protobuf library; and a storm of cancels while threads submit.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SoakSupport.h"
#include "support/CollectionServer.h"
#include "support/TempDir.h"
#include "platform/Clock.h"
#include "platform/Preferences.h"
#include "platform/UUID.h"
#include "tav/TAVQueryCollector.h"
#include "tav_interop.pb.h"

namespace tav {
namespace {

using soak::deadlineIn;
using soak::RequesterTally;
using soak::scaled;
using test::serveUntil;
using soak::SubmitterPool;

constexpr size_t kSubmitters = 8;

// The clock and UUID seams take plain functions, so their state is process-wide.
//
// The k-th reading of the clock (from 0) is 900 * (k / every + 1) + 0.01 * (k % every): the
// readings k = 0, every, 2 * every, ... are each exactly 900 seconds past the one before, the
// readings between are less than 900 past it. Every submission reads the clock once, under the
// collector's lock, so the submissions that renew are the 0th, the every-th, ... in the order in
// which they take that lock, whichever threads they come from.
std::atomic<uint64_t> gClockReadings{0};
std::atomic<uint64_t> gRenewEvery{1};

double steppingClock() {
  const uint64_t k = gClockReadings.fetch_add(1);
  const uint64_t every = gRenewEvery.load();
  return 900.0 * static_cast<double>(k / every + 1) + 0.01 * static_cast<double>(k % every);
}

// The n-th UUID (from 0) reads, little-endian, as low = kLowTag | n and high = kHighTag | n.
constexpr uint64_t kLowTag = 0xA5A5000000000000u;
constexpr uint64_t kHighTag = 0x5A5A000000000000u;
std::atomic<uint64_t> gUUIDsTaken{0};

UUIDBytes numberedUUID() {
  const uint64_t n = gUUIDsTaken.fetch_add(1);
  UUIDBytes bytes;
  for (size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>((kLowTag | n) >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>((kHighTag | n) >> (8 * i));
  }
  return bytes;
}

// The renewal whose UUID an identifier holds; -1 when it is no numbered UUID.
int64_t renewalOf(uint64_t low, uint64_t high) {
  const uint64_t n = low & ~kLowTag;
  if ((low & kLowTag) != kLowTag || high != (kHighTag | n) || n >= (uint64_t{1} << 32)) return -1;
  return static_cast<int64_t>(n);
}

class SoakDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback test server writes to connections that clients have closed.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(prefs_.path().empty());
    Preferences::setRootOverride(prefs_.path());
  }
  void TearDown() override {
    setClockForTesting(nullptr);
    setUUIDSourceForTesting(nullptr);
    TavQueryCollectionRequester::setCancelWaitForTesting({});
    Preferences::setRootOverride(std::nullopt);
  }

  // A collector of the test's own whose server URL is url.
  Ref<TAVQueryCollector> collectorFor(const std::string& url) {
    prefs_.write(test::kDomainFile, "{\"TAVCollectionURL\": \"" + url + "\"}");
    return std::make_shared<TAVQueryCollector>();
  }

  test::TempDir prefs_;
};

std::string queryText(size_t thread, size_t index) { return std::to_string(thread) + "/" + std::to_string(index); }

TEST_F(SoakDelivery, EverySubmissionArrivesOnceWithTheSessionOfItsTurn) {
  const size_t perThread = scaled(10000, kSubmitters) / kSubmitters;
  const size_t total = perThread * kSubmitters;
  const uint64_t every = std::max<uint64_t>(1, total / 10);
  gClockReadings = 0;
  gRenewEvery = every;
  gUUIDsTaken = 0;
  setClockForTesting(&steppingClock);
  setUUIDSourceForTesting(&numberedUUID);

  test::CollectionServer server;
  ASSERT_GT(server.port(), 0);
  auto collector = collectorFor(server.url());
  RequesterTally tally(total);
  {
    SubmitterPool pool(kSubmitters, perThread, [&](size_t t, size_t i) {
      collector->submitQuery(String::make(queryText(t, i)), 7, {1.5, -2.5}, 3, 4, 12, nullptr);
    });
    pool.waitSubmitted();
    ASSERT_TRUE(serveUntil([&] { return tally.allEnded(); }, deadlineIn())) << tally.alive() << " still alive";
  }
  ASSERT_EQ(tally.made(), total);
  ASSERT_EQ(gClockReadings.load(), total) << "each submission reads the clock once";
  const uint64_t renewals = (total + every - 1) / every;
  EXPECT_EQ(gUUIDsTaken.load(), renewals);

  // Every requester has ended, so each exchange that succeeded has been recorded by the server.
  const auto received = server.waitFor(total);
  EXPECT_EQ(received.size(), total);

  std::vector<std::vector<int>> arrivals(kSubmitters, std::vector<int>(perThread, 0));
  std::vector<std::vector<int64_t>> renewalAt(kSubmitters, std::vector<int64_t>(perThread, -2));
  std::map<int64_t, size_t> perRenewal;
  size_t undecodable = 0, wrongShape = 0, unknownText = 0, wrongFields = 0, wrongHeaders = 0;
  for (const auto& r : received) {
    if (r.contentType != "application/x-protobuf" || r.requestType != "1001") ++wrongHeaders;
    tavpb::TAVMapQueryCollectionRequest request;
    if (!request.ParseFromString(r.body)) {
      ++undecodable;
      continue;
    }
    if (request.requestelementss_size() != 1) {
      ++wrongShape;
      continue;
    }
    const tavpb::TAVMapQuery& q = request.requestelementss(0);
    size_t t = 0, i = 0;
    if (std::sscanf(q.query().c_str(), "%zu/%zu", &t, &i) != 2 || t >= kSubmitters || i >= perThread ||
        q.query() != queryText(t, i)) {
      ++unknownText;
      continue;
    }
    if (q.requesttype() != 7u || q.mapcenterx() != 1 || q.mapcentery() != -2 || q.mapspanx() != 4 ||
        q.mapspany() != 3 || q.zoomlevel() != 12 || !q.has_sessionid() || q.has_userlocation()) {
      ++wrongFields;
    }
    ++arrivals[t][i];
    const int64_t renewal = renewalOf(q.sessionid().low(), q.sessionid().high());
    renewalAt[t][i] = renewal;
    ++perRenewal[renewal];
  }
  EXPECT_EQ(undecodable, 0u);
  EXPECT_EQ(wrongShape, 0u) << "a request holds exactly one query";
  EXPECT_EQ(unknownText, 0u);
  EXPECT_EQ(wrongFields, 0u);
  EXPECT_EQ(wrongHeaders, 0u);

  size_t missing = 0, duplicated = 0;
  for (const auto& thread : arrivals) {
    for (int n : thread) {
      missing += n == 0;
      duplicated += n > 1;
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(duplicated, 0u);

  // The renewals came at the 0th, every-th, ... submission: each identifier went out on `every`
  // consecutive submissions (the last one on what is left), and none is the all-zero one or a mix.
  std::map<int64_t, size_t> expected;
  for (uint64_t m = 0; m < renewals; ++m) expected[static_cast<int64_t>(m)] = std::min(every, total - m * every);
  EXPECT_EQ(perRenewal, expected);

  // One thread's submissions follow each other, so their identifiers never go back to an earlier
  // renewal.
  for (size_t t = 0; t < kSubmitters; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_TRUE(std::is_sorted(renewalAt[t].begin(), renewalAt[t].end()));
  }
}

// Cancels posted from several threads, and by the submitting threads themselves, while 8 threads
// submit. No post may deadlock, and each cancel runs on the thread that made the requester.
TEST_F(SoakDelivery, CancelStormWhileThreadsSubmit) {
  constexpr size_t kCancellers = 4;
  constexpr size_t kSubmitterCancelsEvery = 64;
  const size_t perThread = scaled(10000, kSubmitters) / kSubmitters;
  const size_t total = perThread * kSubmitters;
  // No exchange ends by a timeout during the test, and a cancel is never handed to the posting
  // thread while the creating thread serves its run loop.
  soak::ScopedLimits patient(60, 300);
  TavQueryCollectionRequester::setCancelWaitForTesting(
      std::chrono::duration_cast<std::chrono::milliseconds>(soak::kSafetyNet));

  struct Case {
    const char* what;
    bool answering;  // answers every request (ends race with cancels), or holds them all
  };
  for (const Case& c : {Case{"answering server", true}, Case{"holding server", false}}) {
    SCOPED_TRACE(c.what);
    test::CollectionServer answering;
    soak::RawServer holding(soak::RawServer::Mode::Hold);
    ASSERT_GT(answering.port(), 0);
    ASSERT_GT(holding.port(), 0);
    auto collector = collectorFor(c.answering ? answering.url() : holding.url());
    RequesterTally tally(total);
    std::atomic<size_t> posts{0};
    {
      SubmitterPool pool(kSubmitters, perThread, [&](size_t t, size_t i) {
        collector->submitQuery(String::make(queryText(t, i)), 1, {}, 0, 0, 0, nullptr);
        if (i % kSubmitterCancelsEvery == kSubmitterCancelsEvery - 1) {
          collector->cancelAllSubmissions();
          posts.fetch_add(1);
        }
      });
      std::atomic<size_t> cancellersDone{0};
      std::vector<std::thread> cancellers;
      for (size_t n = 0; n < kCancellers; ++n) {
        cancellers.emplace_back([&] {
          while (!pool.allSubmitted()) {
            std::make_shared<TAVQueryCollector>()->cancelAllSubmissions();
            posts.fetch_add(1);
          }
          cancellersDone.fetch_add(1);
        });
      }
      pool.waitSubmitted();
      if (!serveUntil([&] { return cancellersDone.load() == kCancellers; }, deadlineIn())) soak::dieHung("cancelling");
      for (auto& t : cancellers) t.join();
      // What is still in flight ends with one last cancel.
      collector->cancelAllSubmissions();
      ++posts;
      EXPECT_TRUE(serveUntil([&] { return tally.allEnded(); }, deadlineIn())) << tally.alive() << " still alive";
    }
    EXPECT_EQ(tally.made(), total);
    EXPECT_GT(posts.load(), kSubmitters);
    EXPECT_GT(tally.cancels(), 0u);
    EXPECT_EQ(tally.cancelsOnCreatingThread(), tally.cancels()) << "a cancel ran on another thread";
    if (!c.answering) {
      // Nothing answers and nothing times out: every requester ended because it was cancelled.
      EXPECT_GE(tally.cancels(), total);
    }
    std::printf("[ soak     ] %s: %zu submissions, %zu posts, %zu cancels\n", c.what, total, posts.load(),
                tally.cancels());
  }
}

}  // namespace
}  // namespace tav
