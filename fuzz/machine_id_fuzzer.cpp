// Feeds arbitrary text to the machine-id parser that gives the hardware identifier; an identifier
// it gives must be 16 bytes whose hexadecimal form is the text's digits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/DeviceInfo.h"
#include "tav/Data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tav::Ref<tav::Data> id = tav::DeviceInfo::parseMachineId(text);
  if (!id) return 0;
  if (id->length() != 16) {
    std::fprintf(stderr, "identifier of %zu bytes\n", static_cast<size_t>(id->length()));
    std::abort();
  }
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex.push_back(digits[id->bytes()[i] >> 4]);
    hex.push_back(digits[id->bytes()[i] & 15]);
  }
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower.find(hex) == std::string::npos) {
    std::fprintf(stderr, "identifier %s is not the text's digits\n", hex.c_str());
    std::abort();
  }
  return 0;
}
