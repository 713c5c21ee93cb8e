// Feeds arbitrary file contents to the preferences reader under the two keys the library reads;
// a value it gives must come from a content without a raw NUL byte.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/Preferences.h"
#include "tav/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"TAVCollectionURL", "DeviceName"}) {
    tav::Ref<tav::String> value = tav::Preferences::valueInFile(content, key);
    if (value && content.find('\0') != std::string_view::npos) {
      std::fprintf(stderr, "a value from a content with a NUL byte\n");
      std::abort();
    }
  }
  return 0;
}
