#pragma once

#include <string_view>

#include "tav/Object.h"
#include "tav/TAVEnvironment.h"

namespace tav {

class String;

// The preference keys that the library reads.
inline constexpr std::string_view TAVCollectionURLKey = "TAVCollectionURL";
inline constexpr std::string_view TAVDeviceNameKey = "DeviceName";

// The program's preference domain, "/var/mobile/Library/Preferences/com.kestrine.TAV", handed to
// the preferences store whole. The same object on every call, from any thread; never released.
Ref<String> TAVDefaultsDomain();

// The value stored under key in the program's domain, asked of the preferences store afresh on
// every call (nothing is cached). When the store has no value, or its value has length 0, the
// answer is defaultValue itself: the very object passed, or none. A value is otherwise handed
// back unchanged (not trimmed). The stored values are texts, so a value that comes back is a
// String. Any thread; takes no lock of its own; never throws.
Ref<Object> TAVGetDefault(const Ref<String>& key, const Ref<Object>& defaultValue);

}  // namespace tav
