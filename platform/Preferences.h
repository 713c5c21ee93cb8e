#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

class String;

// The per-domain preferences store: one JSON file per domain, holding one object that maps keys
// to values. The store only reads; every call opens and parses the file afresh, so a change to
// the file shows at the next call.
//
// A domain is an absolute path (no "." or ".." component, no NUL) and maps to the file
//     <root><domain>.json
// where <root> is, in this order: the override set with setRootOverride(), the environment
// variable TAV_PREFERENCES_ROOT (read on every call; empty counts as unset), or
// $HOME/.local/share/tav/preferences (no root, and so no value, when HOME is unset or empty).
//
// Example: with TAV_PREFERENCES_ROOT=/tmp/prefs the domain
// "/var/mobile/Library/Preferences/com.kestrine.TAV" is the file
// /tmp/prefs/var/mobile/Library/Preferences/com.kestrine.TAV.json, which may hold
//     {"TAVCollectionURL": "http://127.0.0.1:8080/vqd/sqc", "DeviceName": "My Box"}
//
// Any thread may call any of these at any time.
class Preferences {
 public:
  // A copy of the text stored under key in domain, as a new object of the caller's own; none when
  // the domain is not a valid path, there is no root, the file is missing, unreadable, larger
  // than kMaxFileSize or not a JSON object, the key is absent, or its value is not a string.
  // Never throws.
  static Ref<String> copyValue(const Ref<String>& key, const Ref<String>& domain);

  // The file that holds domain, or none when the domain is not valid or there is no root.
  static std::optional<std::string> fileForDomain(std::string_view domain);

  // The text stored under key in the content of a preferences file, as copyValue reads it: none
  // when the content as a whole is not a JSON object (a raw NUL byte anywhere makes it malformed),
  // the key is absent or its value is not a string. Never throws.
  static Ref<String> valueInFile(std::string_view content, std::string_view key);

  // Test seam: a root that wins over the environment (none goes back to the environment).
  static void setRootOverride(std::optional<std::string> root);

  // Files larger than this are not read.
  static constexpr size_t kMaxFileSize = 1 << 20;
};

}  // namespace tav
