// Each benchmark pair measures the library beside the peer a user would otherwise pick, on the
// same input, in the same run. Names end in _ours or _peer; benchmarks/ratios.py turns a run into
// the table of ratios in README.md.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <sodium.h>

#include "AllocationCounter.h"
#include "BareCurl.h"
#include "LoopbackSink.h"
#include "collection/TavQueryCollectionRequester.h"
#include "tav/TAVQueryCollector.h"
#include "encryption/QPSorvicGlue.h"
#include "encryption/VQDRequester.h"
#include "messages/TAVLatLng.h"
#include "messages/TAVLocation.h"
#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVSessionID.h"
#include "platform/Data.h"
#include "platform/Preferences.h"
#include "platform/QPDataReader.h"
#include "platform/QPDataWriter.h"
#include "platform/SorvicVQD.h"
#include "platform/String.h"
#include "platform/Thread.h"
#include "tav_interop.pb.h"

using namespace tav;

namespace {

// The query that a submission builds: text, request type, centre, span, zoom level, session
// identifier and a location with four optional readings.
Ref<TAVLocation> sampleLocation() {
  auto latLng = std::make_shared<TAVLatLng>();
  latLng->setLat(37.7749);
  latLng->setLng(-122.4194);
  auto location = std::make_shared<TAVLocation>();
  location->setLatLng(latLng);
  location->setTimestamp(1767139200.25);
  location->setAltitude(16);
  location->setHorizontalAccuracy(5.0);
  location->setSpeed(1.5);
  return location;
}

Ref<TAVSessionID> sampleSession() {
  auto session = std::make_shared<TAVSessionID>();
  session->setLow(0x0706050403020100ull);
  session->setHigh(0x0F0E0D0C0B0A0908ull);
  return session;
}

// What submitQuery builds for the sample query.
Ref<TAVMapQueryCollectionRequest> buildRequest(const Ref<String>& text, const Ref<TAVSessionID>& session,
                                               const Ref<TAVLocation>& location) {
  auto query = std::make_shared<TAVMapQuery>();
  query->setQuery(text);
  query->setRequestType(2);
  query->setMapCenterX(-122);
  query->setMapCenterY(37);
  query->setMapSpanX(7);
  query->setMapSpanY(5);
  query->setZoomlevel(14);
  query->setSessionID(session);
  query->setUserLocation(location);
  auto request = std::make_shared<TAVMapQueryCollectionRequest>();
  request->addRequestElements(query);
  return request;
}

Ref<TAVMapQueryCollectionRequest> sampleRequest() {
  return buildRequest(String::make("coffee near the harbour"), sampleSession(), sampleLocation());
}

tavpb::TAVMapQueryCollectionRequest samplePeerRequest() {
  tavpb::TAVMapQueryCollectionRequest request;
  auto* q = request.add_requestelementss();
  q->set_query("coffee near the harbour");
  q->set_requesttype(2);
  q->set_mapcenterx(-122);
  q->set_mapcentery(37);
  q->set_mapspanx(7);
  q->set_mapspany(5);
  q->set_zoomlevel(14);
  auto* loc = q->mutable_userlocation();
  loc->mutable_latlng()->set_lat(37.7749);
  loc->mutable_latlng()->set_lng(-122.4194);
  loc->set_timestamp(1767139200.25);
  loc->set_altitude(16);
  loc->set_horizontalaccuracy(5.0);
  loc->set_speed(1.5);
  q->mutable_sessionid()->set_low(0x0706050403020100ull);
  q->mutable_sessionid()->set_high(0x0F0E0D0C0B0A0908ull);
  return request;
}

std::string encodedSample() {
  auto request = sampleRequest();
  QPDataWriter writer(request->encodedSize());
  request->writeTo(writer);
  auto bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void countAllocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations()));
}

// 1. Encoding the collection request into a new buffer.
void BM_Encode_ours(benchmark::State& state) {
  auto request = sampleRequest();
  long before = bench::allocations();
  for (auto _ : state) {
    QPDataWriter writer(request->encodedSize());
    request->writeTo(writer);
    benchmark::DoNotOptimize(writer.bytes().data());
  }
  countAllocations(state, before);
}
BENCHMARK(BM_Encode_ours);

void BM_Encode_peer(benchmark::State& state) {
  auto request = samplePeerRequest();
  if (request.SerializeAsString() != encodedSample()) state.SkipWithError("the peer writes other bytes");
  long before = bench::allocations();
  for (auto _ : state) {
    std::string out;
    request.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  countAllocations(state, before);
}
BENCHMARK(BM_Encode_peer);

// 2. Decoding those bytes into new messages.
void BM_Decode_ours(benchmark::State& state) {
  const std::string bytes = encodedSample();
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    auto request = std::make_shared<TAVMapQueryCollectionRequest>();
    QPDataReader reader(view);
    bool ok = request->readFrom(reader);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Decode_ours);

void BM_Decode_peer(benchmark::State& state) {
  const std::string bytes = encodedSample();
  for (auto _ : state) {
    tavpb::TAVMapQueryCollectionRequest request;
    bool ok = request.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Decode_peer);

// A preferences root of the benchmark's own whose TAVCollectionURL is url.
void pointPreferencesAt(const std::string& url) {
  static const std::string root = [] {
    std::string dir = (std::filesystem::temp_directory_path() / ("tav-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir + "/var/mobile/Library/Preferences");
    return dir;
  }();
  std::ofstream(root + "/var/mobile/Library/Preferences/com.kestrine.TAV.json") << "{\"TAVCollectionURL\": \"" << url << "\"}";
  Preferences::setRootOverride(root);
}

int closedPort() {
  // A port on which nothing listens: bind one, then close it.
  httplib::Server probe;
  int port = probe.bind_to_any_port("127.0.0.1");
  probe.stop();
  return port;
}

// The requesters that submissions make, watched so that a run can wait until they have all ended.
class RequesterWatch {
 public:
  RequesterWatch() {
    auto hooks = std::make_shared<TavQueryCollectionRequester::TestHooks>();
    hooks->didInit = [this](const Ref<TavQueryCollectionRequester>& requester) {
      std::lock_guard<std::mutex> lock(mu_);
      made_.push_back(requester);
    };
    TavQueryCollectionRequester::setTestHooks(hooks);
  }
  ~RequesterWatch() { TavQueryCollectionRequester::setTestHooks(nullptr); }

  // Cancels what is still in flight and waits until every requester has ended.
  void cancelAndDrain(TAVQueryCollector& collector) {
    collector.cancelAllSubmissions();
    std::lock_guard<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& weak : made_) {
      while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    made_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<TavQueryCollectionRequester>> made_;
};

// 3. submitQuery on the caller's thread, beside building and encoding the same request alone.
// Every repetition starts with an idle network thread: the requesters of the one before have
// been cancelled and have ended.
void submitLoop(benchmark::State& state, const std::string& url) {
  pointPreferencesAt(url);
  auto collector = std::make_shared<TAVQueryCollector>();
  auto text = String::make("coffee near the harbour");
  auto location = sampleLocation();
  RequesterWatch watch;
  long before = bench::allocations();
  for (auto _ : state) {
    collector->submitQuery(text, 2, {-122.4, 37.7}, 5, 7, 14, location);
  }
  countAllocations(state, before);  // includes the network thread's, made meanwhile
  watch.cancelAndDrain(*collector);
}

void BM_Submit_deadEndpoint_ours(benchmark::State& state) {
  submitLoop(state, "http://127.0.0.1:" + std::to_string(closedPort()) + "/vqd/sqc");
}
BENCHMARK(BM_Submit_deadEndpoint_ours)->Iterations(20000);

void BM_Submit_busyNetwork_ours(benchmark::State& state) {
  LoopbackSink sink;
  submitLoop(state, "http://127.0.0.1:" + std::to_string(sink.port()) + "/vqd/sqc");
}
BENCHMARK(BM_Submit_busyNetwork_ours)->Iterations(20000);

void BM_Submit_peer(benchmark::State& state) {
  auto text = String::make("coffee near the harbour");
  auto location = sampleLocation();
  auto session = sampleSession();
  long before = bench::allocations();
  for (auto _ : state) {
    auto request = buildRequest(text, session, location);
    QPDataWriter writer(request->encodedSize());
    request->writeTo(writer);
    benchmark::DoNotOptimize(writer.takeData());
  }
  countAllocations(state, before);
}
BENCHMARK(BM_Submit_peer)->Iterations(20000);

// 4. Sustained submissions to a loopback sink, beside a bare libcurl multi loop.
constexpr long kSustained = 2000;

void BM_Sustained_ours(benchmark::State& state) {
  LoopbackSink sink;
  pointPreferencesAt("http://127.0.0.1:" + std::to_string(sink.port()) + "/vqd/sqc");
  auto collector = std::make_shared<TAVQueryCollector>();
  auto text = String::make("coffee near the harbour");
  auto location = sampleLocation();
  long expected = 0;
  for (auto _ : state) {
    for (long i = 0; i < kSustained; ++i) collector->submitQuery(text, 2, {-122.4, 37.7}, 5, 7, 14, location);
    expected += kSustained;
    if (!sink.waitFor(expected)) state.SkipWithError("submissions were lost");
  }
  state.SetItemsProcessed(state.iterations() * kSustained);
}
BENCHMARK(BM_Sustained_ours)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Sustained_peer(benchmark::State& state) {
  LoopbackSink sink;
  const std::string url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/vqd/sqc";
  const std::string body = encodedSample();
  BareCurlPoster poster;
  for (auto _ : state) poster.postAll(url, body, kSustained);
  state.SetItemsProcessed(state.iterations() * kSustained);
}
BENCHMARK(BM_Sustained_peer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 5. Encoding a body for the encrypted requester, handle creation included, beside the bare
// libsodium calls of the documented scheme: key derivation and an AEAD seal.
void BM_VQDEncode_ours(benchmark::State& state) {
  auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
  auto body = Data::make(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A));
  auto loop = RunLoop::current();
  for (auto _ : state) {
    bool done = false;
    requester->encodeRequestData(body, [&](const Ref<Data>& encoded, const Ref<Error>&) {
      benchmark::DoNotOptimize(encoded);
      done = true;
    });
    loop->runUntil([&] { return done; }, RunLoop::Clock::now() + std::chrono::seconds(10));
  }
}
BENCHMARK(BM_VQDEncode_ours)->Arg(128)->Arg(1024);

// The requester's encoding task without its two thread hops: a new handle, the seal, the copy.
void BM_VQDEncodeComponent_ours(benchmark::State& state) {
  std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5A);
  SorvicVQDHandle handle = nullptr;
  for (auto _ : state) {
    if (!QPInitSVHandle(&handle, 1)) state.SkipWithError("no handle");
    uint8_t* out = nullptr;
    uint32_t length = 0;
    if (SorvicVQDGenerateRequest(handle, 1, body.data(), static_cast<uint32_t>(body.size()), &out, &length) != 0) {
      state.SkipWithError("no encoding");
    }
    auto encoded = Data::make(out, length);
    SorvicVQDFreeBuffer(out);
    benchmark::DoNotOptimize(encoded);
  }
  QPDestroySVHandle(&handle);
}
BENCHMARK(BM_VQDEncodeComponent_ours)->Arg(128)->Arg(1024);

void BM_VQDEncode_peer(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("no libsodium");
  const SorvicHardwareInfo* info = QPGetSorvicHWInfo();
  if (info == nullptr) state.SkipWithError("no hardware identifier");
  std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5A);
  static const char kLabel[] = "VQD device master key v1";
  const uint8_t selector = 1, direction = 1;
  for (auto _ : state) {
    uint8_t master[32], key[32];
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, sizeof master);
    crypto_generichash_update(&h, reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel - 1);
    crypto_generichash_update(&h, info->identifier, info->length);
    crypto_generichash_final(&h, master, sizeof master);
    crypto_kdf_derive_from_key(key, sizeof key, direction * 256u + selector, "VQDbody1", master);
    std::vector<uint8_t> out(1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + body.size() +
                             crypto_aead_xchacha20poly1305_ietf_ABYTES);
    out[0] = 0x01;
    randombytes_buf(out.data() + 1, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    const uint8_t ad[3] = {0x01, direction, selector};
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &sealed, body.data(), body.size(), ad, sizeof ad,
                                               nullptr, out.data() + 1, key);
    sodium_memzero(master, sizeof master);
    sodium_memzero(key, sizeof key);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_VQDEncode_peer)->Arg(128)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
