#pragma once

#include <array>
#include <cstdint>

namespace tav {

using UUIDBytes = std::array<uint8_t, 16>;

// A fresh random UUID (version 4) as its 16 bytes in RFC 4122 order: byte 0 holds the first two
// hexadecimal digits of the text form.
UUIDBytes makeUUID();

// Test seam: replaces the UUID source for the whole process; none restores the real one.
using UUIDFunction = UUIDBytes (*)();
void setUUIDSourceForTesting(UUIDFunction source);

}  // namespace tav
