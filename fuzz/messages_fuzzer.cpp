// Feeds arbitrary bytes to the readers of all seven messages and checks the round trip of what
// each one read (fuzz/MessageRoundTrip.h); aborts on the first mismatch.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/MessageRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string failure = tav::fuzzing::checkAllMessages(std::span<const uint8_t>(data, size));
  if (!failure.empty()) {
    std::fprintf(stderr, "round trip failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
