// Feeds arbitrary text to the system version record parser (the text of /etc/os-release); every
// entry of the record it gives must be a non-empty text under one of the three keys.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/Dictionary.h"
#include "platform/SystemInfo.h"
#include "tav/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tav::SystemInfo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tav::Ref<tav::Dictionary> record = SystemInfo::parseSystemVersion(text);
  if (!record) {
    std::fprintf(stderr, "no record from text\n");
    std::abort();
  }
  size_t entries = 0;
  for (std::string_view key : {SystemInfo::kProductName, SystemInfo::kProductVersion, SystemInfo::kBuildVersion}) {
    if (tav::Ref<tav::Object> value = record->objectForKey(key)) {
      auto entry = std::dynamic_pointer_cast<tav::String>(value);
      if (!entry || entry->length() == 0) {
        std::fprintf(stderr, "entry %.*s is no non-empty text\n", static_cast<int>(key.size()), key.data());
        std::abort();
      }
      ++entries;
    }
  }
  if (record->count() != entries) {
    std::fprintf(stderr, "record holds a key of its own\n");
    std::abort();
  }
  return 0;
}
