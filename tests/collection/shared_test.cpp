// The process's shared collector. Its first use is what is tested, so this program has a single
// test: under CTest every test runs in a process of its own.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "support/CollectionServer.h"
#include "TestSupport.h"
#include "support/TempDir.h"
#include "platform/Preferences.h"
#include "tav/TAVQueryCollector.h"
#include "tav/URL.h"
#include "tav_interop.pb.h"

namespace tav {
namespace {

TEST(SharedCollectorTest, RacingFirstCallsAllGetTheOneCollectorWhichReadsThePreferenceOnce) {
  test::TempDir prefs;
  test::CollectionServer server;
  test::RequesterRecorder recorder;
  prefs.write(test::kDomainFile, "{\"TAVCollectionURL\": \"" + server.url() + "\"}");
  Preferences::setRootOverride(prefs.path());

  constexpr int kThreads = 32;
  std::vector<Ref<TAVQueryCollector>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = TAVQueryCollector::sharedCollector();
    });
  }
  for (auto& t : threads) t.join();

  const Ref<TAVQueryCollector> shared = TAVQueryCollector::sharedCollector();
  ASSERT_NE(shared, nullptr);
  for (const auto& c : got) EXPECT_EQ(c, shared);
  got.clear();

  // The URL came from the preference, read when the collector was made and not again.
  prefs.write(test::kDomainFile, R"({"TAVCollectionURL": "http://127.0.0.1:9/elsewhere"})");
  ASSERT_NE(TAVQueryCollectorTestAccess::serverURL(*shared), nullptr);
  EXPECT_EQ(TAVQueryCollectorTestAccess::serverURL(*shared)->absoluteString(), server.url());

  shared->submitQuery(String::make("shared"), 2, {1.5, -1.5}, 3, 4, 5, nullptr);
  const auto received = server.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  tavpb::TAVMapQueryCollectionRequest request;
  ASSERT_TRUE(request.ParseFromString(received[0].body));
  ASSERT_EQ(request.requestelementss_size(), 1);
  EXPECT_EQ(request.requestelementss(0).query(), "shared");
  EXPECT_TRUE(test::serveUntil([&] { return recorder.allEnded(); }));
  Preferences::setRootOverride(std::nullopt);
}

}  // namespace
}  // namespace tav
