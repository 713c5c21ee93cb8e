/*
 * Submits queries from a pool in six rounds to a loopback port, waits for their requesters to end,
 * and prints how far heap use has moved; it asserts nothing.
 */
#include <gtest/gtest.h>
#include "SoakSupport.h"
#include "environment/TempDir.h"
#include "platform/Preferences.h"
#include "tav/TAVQueryCollector.h"
#include "collection/CollectionServer.h"
namespace tav {
using namespace soak;
TEST(Scratch, Rounds) {
  test::TempDir prefs; Preferences::setRootOverride(prefs.path());
  const int closed = test::closedLoopbackPort();
  prefs.write(test::kDomainFile, "{\"TAVCollectionURL\": \"http://127.0.0.1:" + std::to_string(closed) + "/vqd/sqc\"}");
  auto collector = std::make_shared<TAVQueryCollector>();
  RequesterTally tally(100000);
  // Read after the collector and tally exist, so building them is not counted; later figures are
  // cumulative.
  size_t base = heapInUse();
  for (int r = 0; r < 6; ++r) {
    {
      SubmitterPool pool(8, 1250, [&](size_t, size_t i) { collector->submitQuery(String::make("s" + std::to_string(i)), 1, {}, 0,0,0,nullptr); });
      pool.waitSubmitted();
      serveUntil([&]{return tally.allEnded();}, deadlineIn());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Signed operands let a heap below base print as negative instead of wrapping.
    printf("round %d: +%zd KiB\n", r, ((ssize_t)heapInUse() - (ssize_t)base) / 1024);
  }
}
}
