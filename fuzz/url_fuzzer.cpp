// Feeds arbitrary texts to the URL parser (the collection URL of the preferences); a URL it makes
// must have a scheme and a host, hold no NUL byte, and its own text must read back as a URL.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tav/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tav::Ref<tav::URL> url = tav::URL::withString(text);
  if (!url) return 0;
  const std::string& full = url->absoluteString();
  if (url->scheme().empty() || url->host().empty() || full.find('\0') != std::string::npos ||
      text.find('\0') != std::string_view::npos) {
    std::fprintf(stderr, "a URL without a scheme or host, or with a NUL: %s\n", full.c_str());
    std::abort();
  }
  if (!tav::URL::withString(full)) {
    std::fprintf(stderr, "the URL's own text is no URL: %s\n", full.c_str());
    std::abort();
  }
  return 0;
}
