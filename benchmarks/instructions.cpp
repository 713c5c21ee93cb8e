// tav_instructions OPERATION N: runs one operation N times inside measuredLoop, for
// benchmarks/callgrind.sh, which counts the instructions of that function on the calling thread
// (callgrind --toggle-collect=measuredLoop --separate-threads=yes) at two values of N: the
// difference divided by the difference of N is the cost of one operation, free of set-up.
//
//   encode_ours   encode the sample collection request into a new buffer
//   encode_peer   libprotobuf SerializeToString of the same request
//   decode_ours   decode those bytes into new messages
//   decode_peer   libprotobuf ParseFromString of them
//   submit_ours   submitQuery of the sample query to a dead endpoint
//   submit_peer   build and encode the request that submitQuery sends
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "Samples.h"
#include "tav/QPDataReader.h"
#include "tav/TAVQueryCollector.h"

using namespace tav;

extern "C" __attribute__((noinline)) void measuredLoop(long n, const std::function<void()>& op) {
  for (long i = 0; i < n; ++i) op();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OPERATION N\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  const long n = std::atol(argv[2]);
  if (op == "encode_ours") {
    auto request = bench::sampleRequest();
    measuredLoop(n, [&] {
      QPDataWriter writer(request->encodedSize());
      request->writeTo(writer);
      benchmark::DoNotOptimize(writer.bytes().data());
    });
  } else if (op == "encode_peer") {
    auto request = bench::samplePeerRequest();
    measuredLoop(n, [&] {
      std::string out;
      request.SerializeToString(&out);
      benchmark::DoNotOptimize(out.data());
    });
  } else if (op == "decode_ours") {
    const std::string bytes = bench::encodedSample();
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    measuredLoop(n, [&] {
      auto request = std::make_shared<TAVMapQueryCollectionRequest>();
      QPDataReader reader(view);
      bool ok = request->readFrom(reader);
      benchmark::DoNotOptimize(ok);
    });
  } else if (op == "decode_peer") {
    const std::string bytes = bench::encodedSample();
    measuredLoop(n, [&] {
      tavpb::TAVMapQueryCollectionRequest request;
      bool ok = request.ParseFromString(bytes);
      benchmark::DoNotOptimize(ok);
    });
  } else if (op == "submit_ours") {
    bench::pointPreferencesAt(bench::deadEndpoint());
    auto collector = std::make_shared<TAVQueryCollector>();
    auto text = String::make(bench::sampleText());
    auto location = bench::sampleLocation();
    measuredLoop(n, [&] { collector->submitQuery(text, 2, {-122.4, 37.7}, 5, 7, 14, location); });
    collector->cancelAllSubmissions();
  } else if (op == "submit_peer") {
    auto text = String::make(bench::sampleText());
    auto location = bench::sampleLocation();
    auto session = bench::sampleSession();
    measuredLoop(n, [&] {
      auto request = bench::buildRequest(text, session, location);
      QPDataWriter writer(request->encodedSize());
      request->writeTo(writer);
      benchmark::DoNotOptimize(writer.takeData());
    });
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  return 0;
}
