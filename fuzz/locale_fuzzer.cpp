// Feeds arbitrary locale settings to the pieces that make the locale id: the preferred languages,
// the current locale identifier and its country code, then the locale id itself. Input: a first
// byte whose low four bits tell which of LANGUAGE, LC_ALL, LC_MESSAGES and LANG are set, then
// their values in that order, separated by NUL bytes (no environment value holds one).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "environment/TAVEnvironment.h"
#include "platform/MutableArray.h"
#include "platform/SystemInfo.h"
#include "tav/String.h"

namespace {

constexpr std::array<const char*, 4> kNames = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
std::array<std::optional<std::string>, 4> settings;  // this input's environment

std::optional<std::string> lookUp(const char* name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (std::string_view(name) == kNames[i]) return settings[i];
  }
  return std::nullopt;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tav::SystemInfo;
  static const bool installed = [] {
    // The locale id asks the platform through these answers; route them to this input's settings.
    SystemInfo::Hooks hooks;
    hooks.preferredLanguages = [] { return SystemInfo::preferredLanguages(lookUp); };
    hooks.currentLocaleIdentifier = [] { return SystemInfo::currentLocaleIdentifier(lookUp); };
    hooks.currentLocaleCountryCode = [] { return SystemInfo::currentLocaleCountryCode(lookUp); };
    SystemInfo::setHooks(hooks);
    return true;
  }();
  (void)installed;
  if (size == 0) return 0;
  const uint8_t mask = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t i = 0; i < kNames.size(); ++i) {
    size_t end = rest.find('\0');
    std::string_view value = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    settings[i] = (mask >> i & 1) ? std::optional<std::string>(value) : std::nullopt;
  }

  tav::Ref<tav::MutableArray> languages = SystemInfo::preferredLanguages(lookUp);
  if (languages && languages->count() == 0) fail("an empty list of languages");
  tav::Ref<tav::String> identifier = SystemInfo::currentLocaleIdentifier(lookUp);
  if (!identifier || identifier->length() == 0) fail("no locale identifier");
  tav::Ref<tav::String> country = SystemInfo::currentLocaleCountryCode(lookUp);
  if (country && identifier->str().find(country->str()) == std::string::npos) {
    fail("a country code that the identifier does not hold");
  }
  tav::Ref<tav::String> localeId = tav::TAVLocaleId();
  if (!localeId || localeId->length() == 0) fail("no locale id");
  return 0;
}
