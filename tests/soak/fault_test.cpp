// Fault soak of the main job: servers that are not there, that never answer, that answer with
// bodies too large or endless, or that reset the connection. Every requester must end, nothing
// may leak, the heap must come back to where it was, and no signal may reach the process.
//
// SIGPIPE keeps its default action in this program (the test servers write with MSG_NOSIGNAL):
// a write of the code under test to a reset connection that raised it would end the process.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "SoakSupport.h"
#include "environment/TempDir.h"
#include "platform/Preferences.h"
#include "tav/TAVQueryCollector.h"
#include "collection/CollectionServer.h"

namespace tav {
namespace {

using soak::deadlineIn;
using soak::heapInUse;
using soak::RawServer;
using soak::RequesterTally;
using soak::scaled;
using soak::serveUntil;
using soak::SubmitterPool;

constexpr size_t kSubmitters = 8;

// What a run of submissions left on the heap, from a baseline taken before it. Generous: the
// network thread keeps handles and connections for reuse, and the allocator its own bookkeeping.
// Thousands of requesters that were kept would weigh several times this.
constexpr size_t kHeapTolerance = size_t{3} << 20;

class SoakFault : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction current{};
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
  Round run(TAVQueryCollector& collector, RequesterTally& tally, size_t total, bool cancelAfterwards,
            size_t baseline) {
    Round round;
    const auto sample = [&] {
      const size_t now = heapInUse();
      if (now > baseline) round.peakGrowth = std::max(round.peakGrowth, now - baseline);
    };
    const size_t before = tally.made();
    {
      SubmitterPool pool(kSubmitters, total / kSubmitters, [&](size_t, size_t i) {
        collector.submitQuery(String::make("soak " + std::to_string(i)), 1, {}, 0, 0, 0, nullptr);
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
// cancelAll). Each case first runs a warm-up round to the same target, so that what the network
// thread keeps for reuse is in the baseline.
TEST_F(SoakFault, UnreachableAndSilentServersLeaveNothingBehind) {
  const size_t total = scaled(10000, kSubmitters) / kSubmitters * kSubmitters;
  const size_t warmUp = 16 * kSubmitters;
  soak::ScopedLimits quick(1, 2);
  TavQueryCollectionRequester::setCancelWaitForTesting(std::chrono::duration_cast<std::chrono::milliseconds>(soak::kSafetyNet));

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
    auto collector = collectorFor(c.listening ? holding.url() : "http://127.0.0.1:" + std::to_string(closed) + "/vqd/sqc");
    RequesterTally tally(warmUp + total);

    run(*collector, tally, warmUp, c.listening, 0);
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
    std::printf("[ soak     ] %s: %zu submissions, heap peak +%zu KiB, after +%zu KiB, %zu cancels\n", c.what,
                total, round.peakGrowth >> 10, growth >> 10, tally.cancels());
  }
}

// Silent servers and no cancel at all: the connect and total timeouts alone end every requester.
TEST_F(SoakFault, TimeoutsAloneEndEveryRequester) {
  const size_t total = scaled(256, kSubmitters) / kSubmitters * kSubmitters;
  soak::ScopedLimits quick(1, 2);
  for (RawServer::Mode mode : {RawServer::Mode::Hold, RawServer::Mode::NeverAccept}) {
    SCOPED_TRACE(mode == RawServer::Mode::Hold ? "accepts, never answers" : "never accepts");
    RawServer server(mode);
    ASSERT_GT(server.port(), 0);
    auto collector = collectorFor(server.url());
    RequesterTally tally(total);
    const size_t baseline = heapInUse();
    const Round round = run(*collector, tally, total, /*cancelAfterwards=*/false, baseline);
    EXPECT_EQ(round.made, total);
    EXPECT_EQ(tally.cancels(), 0u);
    EXPECT_LE(settledGrowth(baseline), kHeapTolerance);
  }
}

// Responses that must not be taken whole: bodies of 64 MiB (announced or not), an endless chunked
// body, and connections reset before, after and in the middle of an exchange. The total timeout
// is long, so a body can only end by the response size limit; memory stays far below the body.
TEST_F(SoakFault, HugeEndlessAndResetResponsesAreCutShort) {
  const size_t total = scaled(400, kSubmitters) / kSubmitters * kSubmitters;
  constexpr long kMaxResponse = 256 * 1024;
  soak::ScopedLimits bounded(10, 300, kMaxResponse);

  struct Case {
    const char* what;
    RawServer::Mode mode;
    bool hugeBody;
  };
  const Case cases[] = {
      {"64 MiB announced", RawServer::Mode::HugeWithLength, true},
      {"64 MiB until close", RawServer::Mode::HugeUntilClose, true},
      {"endless chunked", RawServer::Mode::EndlessChunked, false},
      {"reset on accept", RawServer::Mode::ResetOnAccept, false},
      {"reset after the request", RawServer::Mode::ResetAfterRequest, false},
      {"reset mid-response", RawServer::Mode::ResetMidResponse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t peak = 0, after = 0, accepted = 0;
    {
      RawServer server(c.mode);
      ASSERT_GT(server.port(), 0);
      auto collector = collectorFor(server.url());
      RequesterTally tally(total);
      const size_t baseline = heapInUse();
      const Round round = run(*collector, tally, total, /*cancelAfterwards=*/false, baseline);
      EXPECT_EQ(round.made, total);
      EXPECT_EQ(tally.cancels(), 0u);
      peak = round.peakGrowth;
      EXPECT_LT(peak, RawServer::kHugeBody / 4);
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
                total, accepted, peak >> 10, after >> 10);
  }
}

}  // namespace
}  // namespace tav
