#pragma once

#include "tav/Export.h"
#include "tav/Object.h"

namespace tav {

class String;

// The error domain that the library's error objects carry: "TAVErrorDomain", the same object on
// every call.
TAV_EXPORT Ref<String> TAVErrorDomain();

// The one code of the error domain in use: a request body that the encrypted requester failed to
// encode.
inline constexpr long TAVErrorCodeRequestNotEncoded = 6002;

// Identifiers of the host's environment. Every function may be called on any thread at any time,
// setters and getters together included. A returned Ref is the caller's own: it stays valid
// whatever a setter does later. None of them throws.

// The user-agent text "Quenwick", the same object on every call.
TAV_EXPORT Ref<String> TAVUserAgent();

// The locale identifier, worked out on every call from the user's first preferred language and
// the current locale's country code ("en" and "US" give "en_US"; "zh-Hant" gives "zh_TW",
// "zh-Hans" "zh_CN", and "nb" counts as "no"); the current locale's identifier when there is no
// preferred language.
TAV_EXPORT Ref<String> TAVLocaleId();

// The host application's bundle identifier, asked of the platform on every call; none when the
// host has none.
TAV_EXPORT Ref<String> TAVAppName();

// The platform identifier, "com.kestrine.<device name>" or, for a host in developer mode that is
// no system application, "com.kestrine.<device name>:developer". The device name is the
// preference DeviceName as stored, else the device's own name lower-cased. Worked out on the first
// call and kept for the life of the process: every call gives the same object.
TAV_EXPORT Ref<String> TAVPlatformId();

// Product information from the system version record: the software version is the record's
// product version, the product version is the record's build version. A value is read on first
// use and kept until its setter replaces it; while a value is missing, each call reads the record
// again and may give none.
TAV_EXPORT Ref<String> TAVSoftwareVersion();
TAV_EXPORT Ref<String> TAVProductVersion();
TAV_EXPORT Ref<String> TAVProductName();

// Replace the kept value with the very object given (shared, not copied); none empties it, so
// that the next getter call reads the record again. Given the object already kept, nothing
// changes.
TAV_EXPORT void TAVSetSoftwareVersion(Ref<String> softwareVersion);
TAV_EXPORT void TAVSetProductVersion(Ref<String> productVersion);
TAV_EXPORT void TAVSetProductName(Ref<String> productName);

}  // namespace tav
