#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

class Dictionary;
class MutableArray;
class String;

// What the platform tells about the running system, the host program and the user's settings.
// Every answer is a new object of the caller's own (or none) and is worked out afresh on every
// call. Any thread may call these at any time.
//
// Each answer has a real default and can be replaced in tests through setHooks().
class SystemInfo {
 public:
  // Keys of the system version record.
  static constexpr std::string_view kProductName = "productName";
  static constexpr std::string_view kProductVersion = "productVersion";
  static constexpr std::string_view kBuildVersion = "buildVersion";

  // The system version record: a dictionary with String values under the keys above, each
  // present only when the system tells it. From /etc/os-release (or /usr/lib/os-release when
  // that is missing): product name = NAME, product version = VERSION_ID, build version =
  // BUILD_ID, or VERSION when the file has no BUILD_ID. An entry that is empty counts as
  // missing. None when neither file can be read.
  static Ref<Dictionary> copySystemVersion();

  // The device's name: the host name, as the system gives it. None when it is empty or cannot
  // be read.
  static Ref<String> deviceName();

  // Whether the host process is a system application: its executable lives directly in
  // /usr/bin, /usr/sbin, /bin or /sbin. The test also fills *flag (when flag is not null):
  // 1 when the environment variable TAV_DEVELOPER_MODE is "1" (the host runs in developer
  // mode), else 0.
  static bool isSystemApplication(uint8_t* flag);

  // The user's preferred languages, most preferred first, as String language tags such as
  // "en-GB": from LANGUAGE (a colon-separated list), else from the first of LC_ALL, LC_MESSAGES
  // and LANG that is set. Codeset and modifier are dropped ("en_GB.UTF-8@euro" is "en-GB");
  // "C", "POSIX" and entries that are no language tag give nothing. None when no entry is left.
  static Ref<MutableArray> preferredLanguages();

  // The current locale's identifier, such as "en_GB", from the first of LC_ALL, LC_MESSAGES and
  // LANG that is set, codeset and modifier dropped; "C" when none is set or the setting is "C",
  // "POSIX" or no locale name.
  static Ref<String> currentLocaleIdentifier();

  // The current locale's country code, such as "GB"; none when the locale names no region.
  static Ref<String> currentLocaleCountryCode();

  // The main bundle's identifier: the host program's executable name (the last component of
  // /proc/self/exe). None when it cannot be read.
  static Ref<String> mainBundleIdentifier();

  // Test seam: answers to use in place of the real ones. A hook left empty keeps the real answer.
  struct Hooks {
    std::function<Ref<Dictionary>()> copySystemVersion;
    std::function<Ref<String>()> deviceName;
    std::function<bool(uint8_t* flag)> isSystemApplication;
    std::function<Ref<MutableArray>()> preferredLanguages;
    std::function<Ref<String>()> currentLocaleIdentifier;
    std::function<Ref<String>()> currentLocaleCountryCode;
    std::function<Ref<String>()> mainBundleIdentifier;
  };
  // Installs hooks (replacing any earlier ones). Safe while other threads call the answers, but a
  // hook itself must be safe to call from any thread.
  static void setHooks(Hooks hooks);
  // Back to the real answers everywhere.
  static void resetHooks();

  // The pieces of the real answers, with their inputs as parameters.

  // Looks up an environment variable; none when it is unset.
  using Environment = std::function<std::optional<std::string>(const char* name)>;
  // The process environment.
  static Environment processEnvironment();

  // The version record from an os-release file; none when it cannot be read.
  static Ref<Dictionary> readSystemVersion(const std::string& path);
  // The version record from os-release text.
  static Ref<Dictionary> parseSystemVersion(std::string_view text);
  static Ref<MutableArray> preferredLanguages(const Environment& env);
  static Ref<String> currentLocaleIdentifier(const Environment& env);
  static Ref<String> currentLocaleCountryCode(const Environment& env);
  static bool isSystemExecutable(std::string_view path);
  static bool isDeveloperMode(const Environment& env);
  // text lower-cased as UTF-8, letters beyond ASCII too ("ÉCRAN" gives "écran"), with the case
  // mapping of the C.UTF-8 locale whatever locale the process has set. A byte that is not part of
  // a valid UTF-8 sequence stays as it is; ASCII letters are lower-cased everywhere.
  static std::string lowerCased(std::string_view text);
  // The identifier for an executable path: its last component, without a " (deleted)" mark.
  static Ref<String> bundleIdentifierForExecutable(std::string_view path);
};

}  // namespace tav
