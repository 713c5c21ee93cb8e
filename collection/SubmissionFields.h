#pragma once

// Internal: the values the query collector puts into its submissions beyond what the caller gives
// (the URL used when the preferences name none, the session identifier's halves, the map centre).

#include <cstdint>

namespace tav {

// The built-in collection server URL: "https://" TAV_COLLECTION_HOST "/vqd/sqc".
const char* builtInCollectionURLText();

// A map-centre double as a signed 32-bit integer: truncated toward zero, the nearest limit beyond
// the range, 0 for a value that is not a number.
int32_t centerToInt32(double value);

// Eight bytes read as an unsigned 64-bit number, bytes[0] least significant, whatever the
// machine's byte order.
uint64_t readLittleEndian64(const uint8_t* bytes);

}  // namespace tav
