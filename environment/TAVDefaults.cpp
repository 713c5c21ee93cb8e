#include "environment/TAVDefaults.h"

#include "platform/Preferences.h"
#include "tav/String.h"

namespace tav {

Ref<String> TAVDefaultsDomain() {
  // Made on first use (thread-safe) and never destroyed, so that it outlives every caller.
  static const Ref<String>* const sDefaultsDomain =
      new Ref<String>(String::make("/var/mobile/Library/Preferences/com.kestrine.TAV"));
  return *sDefaultsDomain;
}

Ref<Object> TAVGetDefault(const Ref<String>& key, const Ref<Object>& defaultValue) {
  Ref<String> value = Preferences::copyValue(key, TAVDefaultsDomain());
  if (value && value->length() != 0) return value;
  return defaultValue;
}

Ref<String> TAVErrorDomain() {
  static const Ref<String>* const errorDomain = new Ref<String>(String::make("TAVErrorDomain"));
  return *errorDomain;
}

}  // namespace tav
