#include "platform/Preferences.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/AtomicRef.h"
#include "platform/SmallFile.h"
#include "tav/String.h"

namespace tav {
namespace {

// The override root; never destroyed, so that a call made while the process exits stays safe.
AtomicRef<std::string>& rootOverride() {
  static auto* slot = new AtomicRef<std::string>();
  return *slot;
}

bool isValidDomain(std::string_view domain) {
  if (domain.empty() || domain.front() != '/') return false;
  if (domain.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= domain.size()) {
    size_t end = domain.find('/', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view component = domain.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> currentRoot() {
  if (Ref<std::string> root = rootOverride().load()) return *root;
  // Each variable is read once, into a copy, in this call.
  if (const char* env = std::getenv("TAV_PREFERENCES_ROOT"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/share/tav/preferences";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Preferences::fileForDomain(std::string_view domain) {
  if (!isValidDomain(domain)) return std::nullopt;
  std::optional<std::string> root = currentRoot();
  if (!root) return std::nullopt;
  std::string path = std::move(*root);
  path.append(domain);
  path.append(".json");
  return path;
}

Ref<String> Preferences::copyValue(const Ref<String>& key, const Ref<String>& domain) {
  if (!key || !domain) return nullptr;
  try {
    std::optional<std::string> path = fileForDomain(domain->str());
    if (!path) return nullptr;
    std::optional<std::string> text = readSmallFile(*path, kMaxFileSize);
    if (!text) return nullptr;
    return valueInFile(*text, key->str());
  } catch (...) {
    // Out of memory while reading: no value.
    return nullptr;
  }
}

Ref<String> Preferences::valueInFile(std::string_view content, std::string_view key) {
  // The JSON reader takes a NUL byte for the end of its input and would ignore what follows it;
  // a raw NUL is never valid JSON, so such a file is malformed.
  if (content.find('\0') != std::string_view::npos) return nullptr;
  try {
    nlohmann::json root = nlohmann::json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return nullptr;
    auto it = root.find(key);
    if (it == root.end() || !it->is_string()) return nullptr;
    return String::make(it->get_ref<const std::string&>());
  } catch (...) {
    // Out of memory while parsing: no value.
    return nullptr;
  }
}

void Preferences::setRootOverride(std::optional<std::string> root) {
  rootOverride().store(root ? std::make_shared<std::string>(std::move(*root)) : nullptr);
}

}  // namespace tav
