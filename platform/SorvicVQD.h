#pragma once

// The message-protection component: seals request bodies for the device's server and opens the
// server's response bodies, within a protection session handle bound to the device's
// hardware-info block and an encryption selector byte. Built on libsodium; the encoded form is
// described in the README's "Encoded bodies of the encrypted requester".
//
// Every operation may be called on any thread, and for different handles at the same time. A
// handle is never changed after it is made, so several calls may use one handle at once; it must
// not be destroyed while a call uses it (the caller orders that).

#include <cstdint>

namespace tav {

// The device's hardware-info block: a length n (0 to 20, machine byte order) and 20 bytes of
// which the first n hold the hardware identifier; the rest are undefined and never read.
struct SorvicHardwareInfo {
  uint32_t length;
  uint8_t identifier[20];
};
static_assert(sizeof(SorvicHardwareInfo) == 24, "the hardware-info block is 24 bytes");

// An opaque protection session handle; null is the empty handle.
using SorvicVQDHandle = struct SorvicVQDSession*;

// Statuses: 0 is success, every other value a failure.
enum : uint32_t {
  kSorvicVQDSuccess = 0,
  kSorvicVQDInvalidArgument = 1,   // a null handle, slot, block or output place; n > 20
  kSorvicVQDSelectorMismatch = 2,  // a request sealed with a selector other than the handle's
  kSorvicVQDMalformed = 3,         // too short, an unknown version, or too large for 32 bits
  kSorvicVQDAuthenticationFailed = 4,  // altered, or sealed for another device, selector or direction
  kSorvicVQDOutOfMemory = 5,
  kSorvicVQDUnavailable = 6,       // the cryptographic library could not be initialised
};

// Makes a handle for the first info->length bytes of the hardware identifier and selector into
// *slot. A handle that *slot already holds is given up (destroyed) once the new one is in place.
// On failure *slot is unchanged: a handle it held stays valid and still belongs to the caller.
// Only reads *info.
uint32_t SorvicVQDCreateHandle(SorvicVQDHandle* slot, uint8_t selector, const SorvicHardwareInfo* info);

// Seals length bytes at body (none read when length is 0) as a request body. selector must be the
// handle's. The caller sets *output to null and *outputLength to 0 first; on success *output is a
// new buffer of *outputLength bytes, to be given back with SorvicVQDFreeBuffer. On failure both
// stay null and 0.
uint32_t SorvicVQDGenerateRequest(SorvicVQDHandle handle, uint8_t selector, const uint8_t* body,
                                  uint32_t length, uint8_t** output, uint32_t* outputLength);

// Opens a response body sealed for this handle's device and selector. Outputs as for
// SorvicVQDGenerateRequest; a decoded body of 0 bytes still comes in a buffer.
uint32_t SorvicVQDProcessResponse(SorvicVQDHandle handle, const uint8_t* body, uint32_t length,
                                  uint8_t** output, uint32_t* outputLength);

// Gives back an output buffer (null: nothing).
void SorvicVQDFreeBuffer(uint8_t* buffer);

// Gives up a handle: its keys are wiped and its memory freed. The empty handle: nothing.
void SorvicVQDDestroyHandle(SorvicVQDHandle handle);

// The component's operations as the library calls them: the real ones by default. Tests install
// a recording double with setSorvicVQDOperationsForTesting.
struct SorvicVQDOperations {
  uint32_t (*createHandle)(SorvicVQDHandle* slot, uint8_t selector, const SorvicHardwareInfo* info);
  uint32_t (*generateRequest)(SorvicVQDHandle handle, uint8_t selector, const uint8_t* body, uint32_t length,
                              uint8_t** output, uint32_t* outputLength);
  uint32_t (*processResponse)(SorvicVQDHandle handle, const uint8_t* body, uint32_t length, uint8_t** output,
                              uint32_t* outputLength);
  void (*freeBuffer)(uint8_t* buffer);
  void (*destroyHandle)(SorvicVQDHandle handle);
};

// The installed operations (the real ones unless a test replaced them).
const SorvicVQDOperations& sorvicVQDOperations();

// Test seam: installs operations (kept by address, so they must outlive their use); none
// restores the real ones.
void setSorvicVQDOperationsForTesting(const SorvicVQDOperations* operations);

}  // namespace tav
