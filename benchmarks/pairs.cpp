// tav_pairs: every benchmark pair (ours beside the peer a user would otherwise pick) measured in
// one process, in alternating rounds: each round runs one batch of every side, starting with a
// different side each round, so that a drift of the machine touches both sides alike. Each round
// gives one value per side and metric; benchmarks/table.py turns the rounds of several runs into
// the ratio table (the median of each run's per-round ratios, and their spread over the runs).
//
//   tav_pairs [--rounds N] [--only GROUP[,GROUP...]]
//
// Prints one JSON object per line: {"group", "side", "metric", "values": [one per round]}.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "BareCurl.h"
#include "CountingAllocator.h"
#include "Samples.h"
#include "SinkProcess.h"
#include "collection/TavQueryCollectionRequester.h"
#include "encryption/QPSorvicGlue.h"
#include "encryption/VQDRequester.h"
#include "platform/SorvicVQD.h"
#include "platform/Thread.h"
#include "tav/Data.h"
#include "tav/QPDataReader.h"
#include "tav/TAVQueryCollector.h"

using namespace tav;
using bench::allocationCounts;

namespace {

using Clock = std::chrono::steady_clock;
using Metrics = std::map<std::string, double>;

struct Side {
  std::string name;
  std::function<Metrics()> batch;  // runs one batch and returns its per-operation figures
};

int gRounds = 9;
std::set<std::string> gOnly;

void emit(const std::string& group, const std::string& side, const std::string& metric, const std::vector<double>& values) {
  std::ostringstream out;
  out << "{\"group\": \"" << group << "\", \"side\": \"" << side << "\", \"metric\": \"" << metric << "\", \"values\": [";
  for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << "]}\n";
  std::fputs(out.str().c_str(), stdout);
  std::fflush(stdout);
}

bool wanted(const std::string& group) { return gOnly.empty() || gOnly.count(group) != 0; }

// One warm-up batch of each side, then gRounds rounds, the first side of round r being side r.
void runGroup(const std::string& group, const std::vector<Side>& sides, int rounds = gRounds) {
  for (const auto& side : sides) side.batch();
  std::map<std::string, std::map<std::string, std::vector<double>>> values;  // side -> metric -> rounds
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < sides.size(); ++k) {
      const Side& side = sides[(static_cast<size_t>(r) + k) % sides.size()];
      for (const auto& [metric, value] : side.batch()) values[side.name][metric].push_back(value);
    }
  }
  for (const auto& side : sides) {
    for (const auto& [metric, v] : values[side.name]) emit(group, side.name, metric, v);
  }
  std::fprintf(stderr, "tav_pairs: %s done\n", group.c_str());
}

double processCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The counters at one instant.
struct Mark {
  Clock::time_point time;
  bench::AllocationCounts allocations;
  double cpuNs;
  static Mark now() {
    Mark m;
    m.cpuNs = processCpuNs();
    m.allocations = allocationCounts();
    m.time = Clock::now();
    return m;
  }
};

double nsBetween(const Mark& a, const Mark& b) { return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b.time - a.time).count()); }

// Time and calling-thread allocations per operation of a loop of n calls of op on this thread.
template <class Op>
Metrics timeLoop(long n, Op&& op) {
  const Mark begin = Mark::now();
  for (long i = 0; i < n; ++i) op();
  const Mark end = Mark::now();
  const double ops = static_cast<double>(n);
  return {{"ns/op", nsBetween(begin, end) / ops},
          {"thread allocs/op", static_cast<double>(end.allocations.thisThread - begin.allocations.thisThread) / ops},
          {"all allocs/op", static_cast<double>(end.allocations.allThreads - begin.allocations.allThreads) / ops}};
}

// The requesters that submissions make, watched so that a batch can wait until they have ended.
class RequesterWatch {
 public:
  RequesterWatch() {
    made_.reserve(1 << 17);
    auto hooks = std::make_shared<TavQueryCollectionRequester::TestHooks>();
    hooks->didInit = [this](const Ref<TavQueryCollectionRequester>& requester) {
      std::lock_guard<std::mutex> lock(mu_);
      made_.push_back(requester);
    };
    TavQueryCollectionRequester::setTestHooks(hooks);
  }
  ~RequesterWatch() { TavQueryCollectionRequester::setTestHooks(nullptr); }

  // Waits until every requester made so far has ended; false after the timeout.
  bool drain(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto deadline = Clock::now() + timeout;
    bool all = true;
    for (const auto& weak : made_) {
      while (!weak.expired()) {
        if (Clock::now() > deadline) {
          all = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    made_.clear();
    if (!all) std::fprintf(stderr, "tav_pairs: requesters still alive after %llds\n", static_cast<long long>(timeout.count()));
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<TavQueryCollectionRequester>> made_;
};

struct Submitter {
  Ref<TAVQueryCollector> collector;
  Ref<String> text = String::make(bench::sampleText());
  Ref<TAVLocation> location = bench::sampleLocation();
  explicit Submitter(const std::string& url) {
    bench::pointPreferencesAt(url);
    collector = std::make_shared<TAVQueryCollector>();
  }
  void submit() { collector->submitQuery(text, 2, {-122.4, 37.7}, 5, 7, 14, location); }
};

// What submitQuery costs its caller beyond the bytes: the peer builds and encodes the same request.
Metrics buildAndEncode(long n) {
  auto text = String::make(bench::sampleText());
  auto location = bench::sampleLocation();
  auto session = bench::sampleSession();
  return timeLoop(n, [&] {
    auto request = bench::buildRequest(text, session, location);
    QPDataWriter writer(request->encodedSize());
    request->writeTo(writer);
    benchmark::DoNotOptimize(writer.takeData());
  });
}

// n submissions on this thread; all-thread allocations count until every requester has ended.
Metrics submitBatch(Submitter& s, RequesterWatch& watch, long n) {
  const Mark begin = Mark::now();
  Metrics m = timeLoop(n, [&] { s.submit(); });
  watch.drain();
  const Mark end = Mark::now();
  m["all allocs/op"] = static_cast<double>(end.allocations.allThreads - begin.allocations.allThreads) / static_cast<double>(n);
  return m;
}

void codecPairs() {
  constexpr long n = 20000;
  if (wanted("encode")) {
    auto request = bench::sampleRequest();
    auto peer = bench::samplePeerRequest();
    if (peer.SerializeAsString() != bench::encodedSample()) std::fprintf(stderr, "tav_pairs: the peer writes other bytes\n");
    runGroup("encode", {{"ours", [&] {
                           return timeLoop(n, [&] {
                             QPDataWriter writer(request->encodedSize());
                             request->writeTo(writer);
                             benchmark::DoNotOptimize(writer.bytes().data());
                           });
                         }},
                        {"peer", [&] {
                           return timeLoop(n, [&] {
                             std::string out;
                             peer.SerializeToString(&out);
                             benchmark::DoNotOptimize(out.data());
                           });
                         }}});
  }
  if (wanted("decode")) {
    const std::string bytes = bench::encodedSample();
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    runGroup("decode", {{"ours", [&] {
                           return timeLoop(n, [&] {
                             auto request = std::make_shared<TAVMapQueryCollectionRequest>();
                             QPDataReader reader(view);
                             bool ok = request->readFrom(reader);
                             benchmark::DoNotOptimize(ok);
                           });
                         }},
                        {"peer", [&] {
                           return timeLoop(n, [&] {
                             tavpb::TAVMapQueryCollectionRequest request;
                             bool ok = request.ParseFromString(bytes);
                             benchmark::DoNotOptimize(ok);
                           });
                         }}});
  }
}

void submitPairs() {
  constexpr long n = 5000;
  RequesterWatch watch;
  if (wanted("submit_dead")) {
    Submitter dead(bench::deadEndpoint());
    runGroup("submit_dead", {{"ours", [&] { return submitBatch(dead, watch, n); }}, {"peer", [&] { return buildAndEncode(n); }}});
  }
  if (wanted("submit_busy")) {
    SinkProcess sink;
    Submitter busy(sink.url());
    runGroup("submit_busy", {{"ours", [&] { return submitBatch(busy, watch, n); }}, {"peer", [&] { return buildAndEncode(n); }}});
  }
  if (wanted("threads")) {
    // Wall time per submission with 1, 8 and 16 threads submitting 8000 in all.
    constexpr long total = 8000;
    Submitter dead(bench::deadEndpoint());
    auto threads = [&](int count) {
      return [&, count] {
        std::mutex mu;
        std::condition_variable cv;
        bool go = false;
        std::vector<std::thread> workers;
        for (int t = 0; t < count; ++t) {
          workers.emplace_back([&] {
            {
              std::unique_lock<std::mutex> lock(mu);
              cv.wait(lock, [&] { return go; });
            }
            for (long i = 0; i < total / count; ++i) dead.submit();
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let every thread park
        const auto begin = Clock::now();
        {
          std::lock_guard<std::mutex> lock(mu);
          go = true;
        }
        cv.notify_all();
        for (auto& w : workers) w.join();
        const auto end = Clock::now();
        watch.drain();
        return Metrics{{"ns/op", static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()) / total}};
      };
    };
    runGroup("threads", {{"t1", threads(1)}, {"t8", threads(8)}, {"t16", threads(16)}});
  }
  if (wanted("heap")) {
    // Live heap growth per submission with 20,000 in flight: the sink reads the requests of its
    // connections but never answers, so the others wait for a connection.
    constexpr long inFlight = 20000;
    SinkProcess sink(/*silent=*/true);
    Submitter s(sink.url());
    runGroup(
        "heap",
        {{"ours", [&] {
            const long before = allocationCounts().liveBytes;
            for (long i = 0; i < inFlight; ++i) s.submit();
            // Until the network thread has taken them all: the heap stops changing.
            long last = allocationCounts().liveBytes;
            for (int i = 0; i < 200; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              long now = allocationCounts().liveBytes;
              if (std::labs(now - last) < 1024) break;
              last = now;
            }
            const long grown = allocationCounts().liveBytes - before;
            s.collector->cancelAllSubmissions();
            watch.drain();
            return Metrics{{"heap bytes/op", static_cast<double>(grown) / inFlight}};
          }}},
        std::min(gRounds, 5));
  }
  if (wanted("sustained")) {
    // 2000 POSTs to the sink, until every answer is in; CPU time of this process (the sink is
    // another), allocations on the calling thread and on the others.
    constexpr long posts = 2000;
    SinkProcess sink;
    Submitter s(sink.url());
    const std::string url = sink.url();
    const std::string body = bench::encodedSample();
    BareCurlPoster poster;
    long expected = 0;
    auto figures = [&](const Mark& begin, const Mark& end, bool ownThreadIsNetwork) {
      const double ops = posts;
      const double thread = static_cast<double>(end.allocations.thisThread - begin.allocations.thisThread) / ops;
      const double all = static_cast<double>(end.allocations.allThreads - begin.allocations.allThreads) / ops;
      return Metrics{{"ns/op", nsBetween(begin, end) / ops},
                     {"cpu ns/op", (end.cpuNs - begin.cpuNs) / ops},
                     {"thread allocs/op", thread},
                     {"all allocs/op", all},
                     {"network allocs/op", ownThreadIsNetwork ? all : all - thread}};
    };
    runGroup("sustained", {{"ours", [&] {
                              const Mark begin = Mark::now();
                              for (long i = 0; i < posts; ++i) s.submit();
                              expected += posts;
                              if (sink.waitFor(expected) < expected) std::fprintf(stderr, "tav_pairs: POSTs were lost\n");
                              watch.drain();
                              return figures(begin, Mark::now(), false);
                            }},
                           {"peer", [&] {
                              const Mark begin = Mark::now();
                              poster.postAll(url, body, posts);
                              const Mark end = Mark::now();
                              expected += posts;
                              return figures(begin, end, true);
                            }}});
  }
}

// The documented body encoding done with bare libsodium: key derivation and an AEAD seal.
std::vector<uint8_t> bareSeal(const std::vector<uint8_t>& body) {
  static const SorvicHardwareInfo* info = QPGetSorvicHWInfo();
  static const char kLabel[] = "VQD device master key v1";
  const uint8_t selector = 1, direction = 1;
  uint8_t master[32], key[32];
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, sizeof master);
  crypto_generichash_update(&h, reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel - 1);
  crypto_generichash_update(&h, info->identifier, info->length);
  crypto_generichash_final(&h, master, sizeof master);
  crypto_kdf_derive_from_key(key, sizeof key, direction * 256u + selector, "VQDbody1", master);
  std::vector<uint8_t> out(1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + body.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  out[0] = 0x01;
  randombytes_buf(out.data() + 1, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  const uint8_t ad[3] = {0x01, direction, selector};
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &sealed, body.data(), body.size(), ad, sizeof ad, nullptr,
                                             out.data() + 1, key);
  sodium_memzero(master, sizeof master);
  sodium_memzero(key, sizeof key);
  return out;
}

// The peer of the requester's round trip: the seal on a worker thread parked on a condition
// variable, the result handed back to the asking thread parked on another.
class SealWorker {
 public:
  SealWorker() : thread_([this] { serve(); }) {}
  ~SealWorker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    toWorker_.notify_one();
    thread_.join();
  }
  std::vector<uint8_t> seal(const std::vector<uint8_t>& body) {
    std::unique_lock<std::mutex> lock(mu_);
    job_ = &body;
    done_ = false;
    toWorker_.notify_one();
    toAsker_.wait(lock, [&] { return done_; });
    return std::move(result_);
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      toWorker_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      const auto* body = job_;
      job_ = nullptr;
      lock.unlock();
      auto sealed = bareSeal(*body);
      lock.lock();
      result_ = std::move(sealed);
      done_ = true;
      toAsker_.notify_one();
    }
  }
  std::mutex mu_;
  std::condition_variable toWorker_, toAsker_;
  const std::vector<uint8_t>* job_ = nullptr;
  std::vector<uint8_t> result_;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

void encryptionPairs() {
  if (sodium_init() < 0 || QPGetSorvicHWInfo() == nullptr) {
    std::fprintf(stderr, "tav_pairs: no libsodium or no hardware identifier; encryption pairs skipped\n");
    return;
  }
  for (size_t size : {size_t{128}, size_t{1024}}) {
    const std::string suffix = "_" + std::to_string(size);
    std::vector<uint8_t> body(size, 0x5A);
    if (wanted("vqd_roundtrip" + suffix)) {
      constexpr long n = 2000;
      auto requester = VQDRequester::initWithURL(nullptr, {}, 1);
      auto data = Data::make(body);
      auto loop = RunLoop::current();
      SealWorker worker;
      runGroup("vqd_roundtrip" + suffix, {{"ours", [&] {
                                             return timeLoop(n, [&] {
                                               bool done = false;
                                               requester->encodeRequestData(data, [&](const Ref<Data>& encoded, const Ref<Error>&) {
                                                 benchmark::DoNotOptimize(encoded);
                                                 done = true;
                                               });
                                               loop->runUntil([&] { return done; }, RunLoop::Clock::now() + std::chrono::seconds(10));
                                             });
                                           }},
                                          {"peer", [&] { return timeLoop(n, [&] { benchmark::DoNotOptimize(worker.seal(body)); }); }}});
    }
    if (wanted("vqd_task" + suffix)) {
      // The requester's encoding task without its thread hand-offs: a new handle, the seal, the copy.
      constexpr long n = 5000;
      runGroup("vqd_task" + suffix, {{"ours", [&] {
                                        return timeLoop(n, [&] {
                                          SorvicVQDHandle handle = nullptr;
                                          if (!QPInitSVHandle(&handle, 1)) return;
                                          uint8_t* out = nullptr;
                                          uint32_t length = 0;
                                          if (SorvicVQDGenerateRequest(handle, 1, body.data(), static_cast<uint32_t>(body.size()), &out, &length) == 0) {
                                            auto encoded = Data::make(out, length);
                                            SorvicVQDFreeBuffer(out);
                                            benchmark::DoNotOptimize(encoded);
                                          }
                                          QPDestroySVHandle(&handle);
                                        });
                                      }},
                                     {"peer", [&] { return timeLoop(n, [&] { benchmark::DoNotOptimize(bareSeal(body)); }); }}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      gRounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string g; std::getline(list, g, ',');) gOnly.insert(g);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--only GROUP[,GROUP...]]\n", argv[0]);
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  codecPairs();
  submitPairs();
  encryptionPairs();
  return 0;
}
