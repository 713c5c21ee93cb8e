#pragma once

#include <cstdint>

#include "tav/TAVQueryCollector.h"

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
