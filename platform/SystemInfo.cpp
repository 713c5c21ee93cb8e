#include "platform/SystemInfo.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <locale>
#include <utility>
#include <vector>

#include "platform/AtomicRef.h"
#include "platform/Dictionary.h"
#include "platform/MutableArray.h"
#include "platform/SmallFile.h"
#include "tav/String.h"

namespace tav {
namespace {

constexpr size_t kMaxOsReleaseSize = 64 * 1024;
constexpr std::string_view kDeletedMark = " (deleted)";

// The installed hooks; never destroyed, so that a call made while the process exits stays safe.
AtomicRef<SystemInfo::Hooks>& installedHooks() {
  static auto* slot = new AtomicRef<SystemInfo::Hooks>();
  return *slot;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One os-release value with shell quoting: "..." (backslash escapes), '...' (literal) or bare.
std::string unquote(std::string_view raw) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '\\' && i + 1 < raw.size()) {
      out.push_back(raw[++i]);
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A locale name without its codeset and modifier, split into its parts at '_' and '-'; none when
// it is the C locale or no locale name. The first part is the language (2 to 8 letters), each
// other part 1 to 8 letters or digits.
std::optional<std::vector<std::string>> localeParts(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = name.find_first_of("_-", start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part.size() > 8) return std::nullopt;
    for (char c : part) {
      if (!isAlpha(c) && !(isDigit(c) && !parts.empty())) return std::nullopt;
    }
    if (parts.empty() && part.size() < 2) return std::nullopt;
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The locale name in force for messages: LC_ALL, then LC_MESSAGES, then LANG; empty counts as
// unset.
std::optional<std::string> localeSetting(const SystemInfo::Environment& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back(separator);
    out.append(part);
  }
  return out;
}

std::optional<std::string> executablePath() {
  std::vector<char> buffer(PATH_MAX);
  while (buffer.size() <= 16 * PATH_MAX) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::string withoutDeletedMark(std::string_view path) {
  if (path.size() >= kDeletedMark.size() && path.substr(path.size() - kDeletedMark.size()) == kDeletedMark) {
    path.remove_suffix(kDeletedMark.size());
  }
  return std::string(path);
}

// The wide-character case mapping of the C.UTF-8 locale, made once and never destroyed; none when
// the system has no such locale (then only ASCII letters are lower-cased).
const std::ctype<wchar_t>* unicodeCaseMapping() {
  static const std::locale* const locale = []() -> const std::locale* {
    for (const char* name : {"C.UTF-8", "C.utf8"}) {
      try {
        return new std::locale(name);
      } catch (...) {
        // The system has no locale of this name (or no memory for it): the next name is tried.
      }
    }
    return nullptr;
  }();
  return locale ? &std::use_facet<std::ctype<wchar_t>>(*locale) : nullptr;
}

// The code point of the well-formed UTF-8 sequence at the start of text and its length in bytes;
// a length of 0 when the sequence is ill-formed (overlong, a surrogate, beyond U+10FFFF, cut short).
std::pair<char32_t, size_t> decodeUtf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  char32_t point;
  char32_t least;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, point = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, point = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    point = point << 6 | (byte(i) & 0x3f);
  }
  if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return {0, 0};
  return {point, length};
}

void appendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | point >> 6));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | point >> 12));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | point >> 18));
    out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  }
}

}  // namespace

std::string SystemInfo::lowerCased(std::string_view text) {
  const std::ctype<wchar_t>* mapping = unicodeCaseMapping();
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [point, length] = decodeUtf8(text);
    if (length == 0) {  // not UTF-8: the byte as it is
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(length);
    char32_t lower = point;
    if (point >= 'A' && point <= 'Z') {
      lower = point - 'A' + 'a';
    } else if (point >= 0x80 && mapping != nullptr) {
      lower = static_cast<char32_t>(mapping->tolower(static_cast<wchar_t>(point)));
      // Keep the letter when the mapping answers something that is no code point.
      if (lower > 0x10ffff || (lower >= 0xd800 && lower <= 0xdfff)) lower = point;
    }
    appendUtf8(out, lower);
  }
  return out;
}

SystemInfo::Environment SystemInfo::processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Ref<Dictionary> SystemInfo::parseSystemVersion(std::string_view text) {
  std::optional<std::string> name, versionId, buildId, version;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = unquote(line.substr(eq + 1));
    // A later assignment of the same key wins, as it would in a shell.
    if (key == "NAME") {
      name = std::move(value);
    } else if (key == "VERSION_ID") {
      versionId = std::move(value);
    } else if (key == "BUILD_ID") {
      buildId = std::move(value);
    } else if (key == "VERSION") {
      version = std::move(value);
    }
  }
  if (!buildId || buildId->empty()) buildId = version;
  auto record = Dictionary::make();
  auto put = [&](const std::optional<std::string>& value, std::string_view key) {
    if (value && !value->empty()) record->setObject(String::make(*value), key);
  };
  put(name, kProductName);
  put(versionId, kProductVersion);
  put(buildId, kBuildVersion);
  return record;
}

Ref<Dictionary> SystemInfo::readSystemVersion(const std::string& path) {
  std::optional<std::string> text = readSmallFile(path, kMaxOsReleaseSize);
  if (!text) return nullptr;
  return parseSystemVersion(*text);
}

Ref<MutableArray> SystemInfo::preferredLanguages(const Environment& env) {
  std::vector<std::string> entries;
  std::optional<std::string> list = env("LANGUAGE");
  if (list && !list->empty()) {
    std::string_view rest = *list;
    while (true) {
      size_t end = rest.find(':');
      entries.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  auto languages = MutableArray::make();
  for (const std::string& entry : entries) {
    if (auto parts = localeParts(entry)) languages->addObject(String::make(joined(*parts, '-')));
  }
  if (languages->count() == 0) {
    std::optional<std::string> setting = localeSetting(env);
    if (setting) {
      if (auto parts = localeParts(*setting)) languages->addObject(String::make(joined(*parts, '-')));
    }
  }
  return languages->count() == 0 ? nullptr : languages;
}

Ref<String> SystemInfo::currentLocaleIdentifier(const Environment& env) {
  std::optional<std::string> setting = localeSetting(env);
  std::optional<std::vector<std::string>> parts;
  if (setting) parts = localeParts(*setting);
  return String::make(parts ? joined(*parts, '_') : "C");
}

Ref<String> SystemInfo::currentLocaleCountryCode(const Environment& env) {
  std::optional<std::string> setting = localeSetting(env);
  if (!setting) return nullptr;
  std::optional<std::vector<std::string>> parts = localeParts(*setting);
  if (!parts) return nullptr;
  // The region is a part of two letters or three digits after the language ("zh_Hant_TW").
  for (size_t i = parts->size(); i-- > 1;) {
    const std::string& part = (*parts)[i];
    bool letters = part.size() == 2 && isAlpha(part[0]) && isAlpha(part[1]);
    bool digits = part.size() == 3 && isDigit(part[0]) && isDigit(part[1]) && isDigit(part[2]);
    if (letters || digits) return String::make(part);
  }
  return nullptr;
}

bool SystemInfo::isSystemExecutable(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
  std::string_view dir = path.substr(0, slash);
  return dir == "/usr/bin" || dir == "/usr/sbin" || dir == "/bin" || dir == "/sbin";
}

bool SystemInfo::isDeveloperMode(const Environment& env) {
  std::optional<std::string> value = env("TAV_DEVELOPER_MODE");
  return value && *value == "1";
}

Ref<String> SystemInfo::bundleIdentifierForExecutable(std::string_view path) {
  std::string clean = withoutDeletedMark(path);
  size_t slash = clean.rfind('/');
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty()) return nullptr;
  return String::make(name);
}

// The answers: an installed hook, else the real one.

Ref<Dictionary> SystemInfo::copySystemVersion() {
  if (auto hooks = installedHooks().load(); hooks && hooks->copySystemVersion) return hooks->copySystemVersion();
  if (auto record = readSystemVersion("/etc/os-release")) return record;
  return readSystemVersion("/usr/lib/os-release");
}

Ref<String> SystemInfo::deviceName() {
  if (auto hooks = installedHooks().load(); hooks && hooks->deviceName) return hooks->deviceName();
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return nullptr;
  return String::make(name);
}

bool SystemInfo::isSystemApplication(uint8_t* flag) {
  if (auto hooks = installedHooks().load(); hooks && hooks->isSystemApplication) {
    return hooks->isSystemApplication(flag);
  }
  if (flag != nullptr) *flag = isDeveloperMode(processEnvironment()) ? 1 : 0;
  std::optional<std::string> path = executablePath();
  return path && isSystemExecutable(withoutDeletedMark(*path));
}

Ref<MutableArray> SystemInfo::preferredLanguages() {
  if (auto hooks = installedHooks().load(); hooks && hooks->preferredLanguages) return hooks->preferredLanguages();
  return preferredLanguages(processEnvironment());
}

Ref<String> SystemInfo::currentLocaleIdentifier() {
  if (auto hooks = installedHooks().load(); hooks && hooks->currentLocaleIdentifier) {
    return hooks->currentLocaleIdentifier();
  }
  return currentLocaleIdentifier(processEnvironment());
}

Ref<String> SystemInfo::currentLocaleCountryCode() {
  if (auto hooks = installedHooks().load(); hooks && hooks->currentLocaleCountryCode) {
    return hooks->currentLocaleCountryCode();
  }
  return currentLocaleCountryCode(processEnvironment());
}

Ref<String> SystemInfo::mainBundleIdentifier() {
  if (auto hooks = installedHooks().load(); hooks && hooks->mainBundleIdentifier) return hooks->mainBundleIdentifier();
  std::optional<std::string> path = executablePath();
  return path ? bundleIdentifierForExecutable(*path) : nullptr;
}

void SystemInfo::setHooks(Hooks hooks) { installedHooks().store(std::make_shared<Hooks>(std::move(hooks))); }

void SystemInfo::resetHooks() { installedHooks().store(nullptr); }

}  // namespace tav
