#pragma once

// Glue between the encrypted requester and the message-protection component: the process-wide
// hardware-info block and the making and destroying of protection session handles. Internal to
// the library. Every function may be called on any thread and takes no lock.

#include <atomic>
#include <cstdint>

#include "platform/SorvicVQD.h"

namespace tav {

// The published hardware-info block: empty until the first successful fill, then set for the
// life of the process, never changed and never freed.
extern std::atomic<SorvicHardwareInfo*> kSorvicHardwareInfo;

// Fills block from the device-information service: the identifier's n bytes from byte 4 on, then
// n in bytes 0-3. False, with the block unwritten, when there is no connection, no value, a value
// that is no data, or more than 20 bytes (a block of none is false too).
bool QPInitSorvicHWInfo(SorvicHardwareInfo* block);

// The published block, made and published by compare-and-swap on first use; none while the
// service gives no usable identifier (the next call asks again).
const SorvicHardwareInfo* QPGetSorvicHWInfo();

// Makes a new handle into *slot for the low byte of selector with the component's
// SorvicVQDCreateHandle; true when its status is 0. False, with the component not called and the
// slot unchanged, when there is no hardware-info block (or no slot).
bool QPInitSVHandle(SorvicVQDHandle* slot, int32_t selector);

// Has the component destroy the handle in *slot (the empty one too) and empties the slot. Given
// no slot, does nothing.
void QPDestroySVHandle(SorvicVQDHandle* slot);

// Tests only: frees the published block and empties kSorvicHardwareInfo. No other thread may be
// using the block.
void resetSorvicHardwareInfoForTesting();

}  // namespace tav
