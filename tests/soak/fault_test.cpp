// Fault soak of the main job: servers that are not there, that never answer, that answer with
// bodies too large or endless, or that reset the connection. Every requester must end, nothing
// may leak, the heap must come back to where it was, and no signal may reach the process.
//
// SIGPIPE keeps its default action in this program (the test servers write with MSG_NOSIGNAL):
// a write of the code under test to a reset connection that raised it would end the process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SoakSupport.h"
#include "support/ClosedPort.h"
#include "support/CollectionServer.h"
#include "support/TempDir.h"
#include "platform/Preferences.h"
#include "tav/TAVQueryCollector.h"

namespace tav {
namespace {

using soak::deadlineIn;
using soak::heapInUse;
using soak::RawServer;
using soak::RequesterTally;
using soak::scaled;
using test::serveUntil;
using soak::SubmitterPool;

constexpr size_t kSubmitters = 8;

// What a run of submissions may leave on the heap beyond a baseline taken before it: the network
// thread keeps handles and connections for reuse, and the allocator its own bookkeeping. 10,000
// requesters that were kept would weigh over ten times this, and 100 bytes kept per submission
// about as much.
constexpr size_t kHeapTolerance = size_t{1} << 20;

class SoakFault : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction current = {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL) << "SIGPIPE must keep its default action here";
    ASSERT_FALSE(prefs_.path().empty());
    Preferences::setRootOverride(prefs_.path());
  }
  void TearDown() override {
    TavQueryCollectionRequester::setCancelWaitForTesting({});
    Preferences::setRootOverride(std::nullopt);
  }

  Ref<TAVQueryCollector> collectorFor(const std::string& url) {
    prefs_.write(test::kDomainFile, "{\"TAVCollectionURL\": \"" + url + "\"}");
    return std::make_shared<TAVQueryCollector>();
  }

  struct Round {
    size_t made = 0;
    size_t peakGrowth = 0;  // the largest heap growth over the baseline seen while it ran
  };

  // total submissions from kSubmitters threads that serve their run loops; then cancelAll when
  // asked; returns once every requester has ended (a failure when one has not by the safety net).
  // Each query's text is padded to queryBytes.
  Round run(TAVQueryCollector& collector, RequesterTally& tally, size_t total, bool cancelAfterwards, size_t baseline,
            size_t queryBytes = 0) {
    Round round;
    const auto sample = [&] {
      const size_t now = heapInUse();
      if (now > baseline) round.peakGrowth = std::max(round.peakGrowth, now - baseline);
    };
    const size_t before = tally.made();
    {
      SubmitterPool pool(kSubmitters, total / kSubmitters, [&](size_t, size_t i) {
        std::string text = "soak " + std::to_string(i);
        if (text.size() < queryBytes) text.resize(queryBytes, 'q');
        collector.submitQuery(String::make(std::move(text)), 1, {}, 0, 0, 0, nullptr);
      });
      pool.waitSubmitted();
      sample();
      if (cancelAfterwards) collector.cancelAllSubmissions();
      EXPECT_TRUE(serveUntil([&] { return tally.allEnded(); }, deadlineIn(), sample))
          << tally.alive() << " requesters still alive";
    }
    round.made = tally.made() - before;
    return round;
  }

  // Waits until the heap is back within the tolerance of baseline (the network thread lets go of
  // the last transfers of a round in its next turn); answers the growth that remains.
  static size_t settledGrowth(size_t baseline) {
    size_t growth = 0;
    serveUntil(
        [&] {
          const size_t now = heapInUse();
          growth = now > baseline ? now - baseline : 0;
          return growth <= kHeapTolerance;
        },
        deadlineIn(std::chrono::seconds(20)));
    return growth;
  }

  test::TempDir prefs_;
};

// 10,000 submissions to a port where nothing listens, and 10,000 to a server that accepts and
// never answers (with limits of 1 s to connect and 2 s in all, ended by the timeouts and by one
// cancelAll). Each case first runs a warm-up round of the same size to the same target, so that
// what the network thread keeps for reuse, and the capacity of its queues, are in the baseline;
// what a second round leaves beyond it is what a round leaks.
TEST_F(SoakFault, UnreachableAndSilentServersLeaveNothingBehind) {
  const size_t total = scaled(10000, kSubmitters) / kSubmitters * kSubmitters;
  soak::ScopedLimits quick(1, 2);
  TavQueryCollectionRequester::setCancelWaitForTesting(
      std::chrono::duration_cast<std::chrono::milliseconds>(soak::kSafetyNet));

  struct Case {
    const char* what;
    bool listening;
  };
  for (const Case& c : {Case{"closed port", false}, Case{"accepts, never answers", true}}) {
    SCOPED_TRACE(c.what);
    RawServer holding(RawServer::Mode::Hold);
    const int closed = test::closedLoopbackPort();
    ASSERT_GT(holding.port(), 0);
    ASSERT_GT(closed, 0);
    auto collector =
        collectorFor(c.listening ? holding.url() : "http://127.0.0.1:" + std::to_string(closed) + "/vqd/sqc");
    RequesterTally tally(total);

    run(*collector, tally, total, c.listening, 0);
    const size_t baseline = heapInUse();
    const Round round = run(*collector, tally, total, c.listening, baseline);
    EXPECT_EQ(round.made, total);
    const size_t growth = settledGrowth(baseline);
    EXPECT_LE(growth, kHeapTolerance);
    if (c.listening) {
      EXPECT_GT(holding.accepted(), 0u);
      // Every cancel ran on its requester's creating thread, which served its run loop.
      EXPECT_EQ(tally.cancelsOnCreatingThread(), tally.cancels());
    } else {
      EXPECT_EQ(tally.cancels(), 0u) << "they end by themselves";
    }
    std::printf("[ soak     ] %s: %zu submissions, heap peak +%zu KiB, after +%zu KiB, %zu cancels\n", c.what, total,
                round.peakGrowth >> 10, growth >> 10, tally.cancels());
  }
}

// Host threads that stop serving their run loops: 8 threads submit to a server that never
// answers, and then end, or block without serving. cancelAllSubmissions must still reach every
// requester, from the posting thread, and return: waiting for each requester's thread in turn
// would keep it for thousands of cancel waits.
TEST_F(SoakFault, CancelAllReachesRequestersOfThreadsThatStoppedServing) {
  const size_t perThread = scaled(10000, kSubmitters) / kSubmitters;
  const size_t total = perThread * kSubmitters;
  soak::ScopedLimits patient(60, 300);
  TavQueryCollectionRequester::setCancelWaitForTesting(std::chrono::milliseconds(200));

  for (const bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "threads ended" : "threads blocked");
    RawServer holding(RawServer::Mode::Hold);
    ASSERT_GT(holding.port(), 0);
    auto collector = collectorFor(holding.url());
    RequesterTally tally(total);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<size_t> submitted{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kSubmitters; ++t) {
      threads.emplace_back([&] {
        for (size_t i = 0; i < perThread; ++i) {
          collector->submitQuery(String::make("stopped " + std::to_string(i)), 1, {}, 0, 0, 0, nullptr);
        }
        submitted.fetch_add(1);
        if (ended) return;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return released; });  // alive, and never serving its run loop
      });
    }
    const auto release = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
      }
      changed.notify_all();
      for (auto& t : threads) t.join();
      threads.clear();
    };
    if (!serveUntil([&] { return submitted.load() == kSubmitters; }, deadlineIn())) soak::dieHung("submitting");
    if (ended) release();

    std::atomic<bool> posted{false};
    std::thread poster([&] {
      collector->cancelAllSubmissions();
      posted = true;
    });
    if (!serveUntil([&] { return posted.load(); }, deadlineIn())) soak::dieHung("cancelAllSubmissions");
    poster.join();
    EXPECT_TRUE(serveUntil([&] { return tally.allEnded(); }, deadlineIn())) << tally.alive() << " still alive";
    EXPECT_EQ(tally.made(), total);
    EXPECT_EQ(tally.cancels(), total);
    EXPECT_EQ(tally.cancelsOnCreatingThread(), 0u);
    if (ended) {
      EXPECT_EQ(tally.cancelsAfterCreatorEnded(), total);
    }
    if (!ended) release();
  }
}

// Silent servers and no cancel at all: the connect and total timeouts alone end every requester,
// also those that waited for their turn behind the transfers under way. A warm-up round of one
// turn's worth goes first, so that the handles kept for reuse are in the baseline.
TEST_F(SoakFault, TimeoutsAloneEndEveryRequester) {
  const size_t total = scaled(128, kSubmitters) / kSubmitters * kSubmitters;
  const size_t warmUp = 64;
  soak::ScopedLimits quick(1, 2);
  for (RawServer::Mode mode : {RawServer::Mode::Hold, RawServer::Mode::NeverAccept}) {
    SCOPED_TRACE(mode == RawServer::Mode::Hold ? "accepts, never answers" : "never accepts");
    RawServer server(mode);
    ASSERT_GT(server.port(), 0);
    auto collector = collectorFor(server.url());
    RequesterTally tally(warmUp + total);
    run(*collector, tally, warmUp, /*cancelAfterwards=*/false, 0);
    const size_t baseline = heapInUse();
    const Round round = run(*collector, tally, total, /*cancelAfterwards=*/false, baseline);
    EXPECT_EQ(round.made, total);
    EXPECT_EQ(tally.cancels(), 0u);
    EXPECT_LE(settledGrowth(baseline), kHeapTolerance);
  }
}

// Responses that must not be taken whole: bodies of 64 MiB (announced or not), an endless chunked
// body, and connections reset before, during and after the request and in the middle of the
// response; one case sends requests of 1 MiB, so that the reset comes while the client is still
// writing. The total timeout is long, so a body can only end by the response size limit; memory
// stays far below the body.
TEST_F(SoakFault, HugeEndlessAndResetResponsesAreCutShort) {
  const size_t count = scaled(400, kSubmitters) / kSubmitters * kSubmitters;
  const size_t fewLarge = scaled(32, kSubmitters) / kSubmitters * kSubmitters;
  constexpr size_t kLargeQuery = size_t{1} << 20;
  constexpr long kMaxResponse = 256 * 1024;
  soak::ScopedLimits bounded(10, 300, kMaxResponse);

  struct Case {
    const char* what;
    RawServer::Mode mode;
    size_t total;
    size_t queryBytes;
    bool hugeBody;
  };
  const Case cases[] = {
      {"64 MiB announced", RawServer::Mode::HugeWithLength, count, 0, true},
      {"64 MiB until close", RawServer::Mode::HugeUntilClose, count, 0, true},
      {"endless chunked", RawServer::Mode::EndlessChunked, count, 0, false},
      {"reset on accept", RawServer::Mode::ResetOnAccept, count, 0, false},
      {"reset mid-request", RawServer::Mode::ResetMidRequest, fewLarge, kLargeQuery, false},
      {"reset after the request", RawServer::Mode::ResetAfterRequest, count, 0, false},
      {"reset mid-response", RawServer::Mode::ResetMidResponse, count, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t peak = 0, after = 0, accepted = 0;
    {
      RawServer server(c.mode);
      ASSERT_GT(server.port(), 0);
      auto collector = collectorFor(server.url());
      // A warm-up of one turn's worth puts the handles kept for reuse into the baseline.
      const size_t warmUp = std::min<size_t>(64, c.total);
      RequesterTally tally(warmUp + c.total);
      run(*collector, tally, warmUp, /*cancelAfterwards=*/false, 0, c.queryBytes);
      const size_t baseline = heapInUse();
      const Round round = run(*collector, tally, c.total, /*cancelAfterwards=*/false, baseline, c.queryBytes);
      EXPECT_EQ(round.made, c.total);
      EXPECT_EQ(tally.cancels(), 0u);
      peak = round.peakGrowth;
      // The requests themselves weigh twice their text (the text and the encoded body) until sent.
      EXPECT_LT(peak, RawServer::kHugeBody / 4 + 2 * c.total * c.queryBytes);
      // Every connection ended: the client went away from each body it would not take.
      EXPECT_TRUE(serveUntil([&] { return server.handled() == server.accepted(); }, deadlineIn()));
      accepted = server.accepted();
      EXPECT_GT(accepted, 0u);
      if (c.hugeBody) {
        EXPECT_EQ(server.wholeBodiesSent(), 0u);
        EXPECT_LT(server.mostBodyBytesSent(), RawServer::kHugeBody);
      }
      after = settledGrowth(baseline);
      EXPECT_LE(after, kHeapTolerance);
    }
    std::printf("[ soak     ] %s: %zu submissions, %zu connections, heap peak +%zu KiB, after +%zu KiB\n", c.what,
                c.total, accepted, peak >> 10, after >> 10);
  }
}

}  // namespace
}  // namespace tav
