#include "platform/SorvicVQD.h"

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// The scheme, step by step, is in the README's "Encoded bodies of the encrypted requester"; keep the two in step.

struct tav::SorvicVQDSession {
  uint8_t master[crypto_kdf_KEYBYTES];  // BLAKE2b-256 of the label and the hardware identifier
  uint8_t selector;
};

namespace tav {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kDirectionRequest = 1;
constexpr uint8_t kDirectionResponse = 2;
constexpr char kMasterLabel[] = "VQD device master key v1";  // hashed without its terminating zero
constexpr size_t kMasterLabelLength = sizeof kMasterLabel - 1;
constexpr char kKeyContext[crypto_kdf_CONTEXTBYTES + 1] = "VQDbody1";
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kHeaderBytes = 1 + kNonceBytes;
constexpr size_t kOverheadBytes = kHeaderBytes + kTagBytes;

static_assert(crypto_kdf_KEYBYTES == crypto_generichash_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
static_assert(kNonceBytes == 24 && kTagBytes == 16);

// sodium_init once per process, on first use, from whichever thread comes first.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The direction's subkey: id = direction * 256 + selector, context "VQDbody1".
void deriveKey(uint8_t (&key)[crypto_aead_xchacha20poly1305_ietf_KEYBYTES], const SorvicVQDSession& session,
               uint8_t direction) {
  crypto_kdf_derive_from_key(key, sizeof key, (uint64_t{direction} << 8) | session.selector, kKeyContext,
                             session.master);
}

bool validOutputs(uint8_t** output, uint32_t* outputLength) {
  if (output == nullptr || outputLength == nullptr) return false;
  *output = nullptr;
  *outputLength = 0;
  return true;
}

constexpr SorvicVQDOperations kRealOperations{
    &SorvicVQDCreateHandle, &SorvicVQDGenerateRequest, &SorvicVQDProcessResponse,
    &SorvicVQDFreeBuffer,   &SorvicVQDDestroyHandle,
};
constinit std::atomic<const SorvicVQDOperations*> gOperations{&kRealOperations};

}  // namespace

uint32_t SorvicVQDCreateHandle(SorvicVQDHandle* slot, uint8_t selector, const SorvicHardwareInfo* info) {
  if (slot == nullptr || info == nullptr) return kSorvicVQDInvalidArgument;
  const uint32_t n = info->length;
  if (n > sizeof info->identifier) return kSorvicVQDInvalidArgument;
  if (!sodiumReady()) return kSorvicVQDUnavailable;
  auto* session = new (std::nothrow) SorvicVQDSession;
  if (session == nullptr) return kSorvicVQDOutOfMemory;

  uint8_t input[kMasterLabelLength + sizeof info->identifier];
  std::memcpy(input, kMasterLabel, kMasterLabelLength);
  if (n != 0) std::memcpy(input + kMasterLabelLength, info->identifier, n);
  crypto_generichash(session->master, sizeof session->master, input, kMasterLabelLength + n, nullptr, 0);
  sodium_memzero(input, sizeof input);
  session->selector = selector;

  SorvicVQDHandle previous = *slot;
  *slot = session;
  SorvicVQDDestroyHandle(previous);
  return kSorvicVQDSuccess;
}

uint32_t SorvicVQDGenerateRequest(SorvicVQDHandle handle, uint8_t selector, const uint8_t* body, uint32_t length,
                                  uint8_t** output, uint32_t* outputLength) {
  if (!validOutputs(output, outputLength)) return kSorvicVQDInvalidArgument;
  if (handle == nullptr || (body == nullptr && length != 0)) return kSorvicVQDInvalidArgument;
  if (selector != handle->selector) return kSorvicVQDSelectorMismatch;
  const uint64_t total = uint64_t{length} + kOverheadBytes;
  if (total > UINT32_MAX) return kSorvicVQDMalformed;
  auto* sealed = static_cast<uint8_t*>(std::malloc(total));
  if (sealed == nullptr) return kSorvicVQDOutOfMemory;

  static const uint8_t kNoBytes = 0;
  const uint8_t ad[3] = {kVersion, kDirectionRequest, selector};
  uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  deriveKey(key, *handle, kDirectionRequest);
  sealed[0] = kVersion;
  randombytes_buf(sealed + 1, kNonceBytes);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed + kHeaderBytes, nullptr, length != 0 ? body : &kNoBytes, length,
                                             ad, sizeof ad, nullptr, sealed + 1, key);
  sodium_memzero(key, sizeof key);
  *output = sealed;
  *outputLength = static_cast<uint32_t>(total);
  return kSorvicVQDSuccess;
}

uint32_t SorvicVQDProcessResponse(SorvicVQDHandle handle, const uint8_t* body, uint32_t length, uint8_t** output,
                                  uint32_t* outputLength) {
  if (!validOutputs(output, outputLength)) return kSorvicVQDInvalidArgument;
  if (handle == nullptr || (body == nullptr && length != 0)) return kSorvicVQDInvalidArgument;
  if (length < kOverheadBytes || body[0] != kVersion) return kSorvicVQDMalformed;
  const uint32_t plainLength = length - static_cast<uint32_t>(kOverheadBytes);
  // One byte at least, so that an empty body still comes in a buffer.
  auto* plain = static_cast<uint8_t*>(std::malloc(plainLength != 0 ? plainLength : 1));
  if (plain == nullptr) return kSorvicVQDOutOfMemory;

  const uint8_t ad[3] = {kVersion, kDirectionResponse, handle->selector};
  uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  deriveKey(key, *handle, kDirectionResponse);
  const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain, nullptr, nullptr, body + kHeaderBytes, length - kHeaderBytes, ad, sizeof ad, body + 1, key);
  sodium_memzero(key, sizeof key);
  if (opened != 0) {
    std::free(plain);
    return kSorvicVQDAuthenticationFailed;
  }
  *output = plain;
  *outputLength = plainLength;
  return kSorvicVQDSuccess;
}

void SorvicVQDFreeBuffer(uint8_t* buffer) { std::free(buffer); }

void SorvicVQDDestroyHandle(SorvicVQDHandle handle) {
  if (handle == nullptr) return;
  sodium_memzero(handle, sizeof *handle);
  delete handle;
}

const SorvicVQDOperations& sorvicVQDOperations() { return *gOperations.load(std::memory_order_acquire); }

void setSorvicVQDOperationsForTesting(const SorvicVQDOperations* operations) {
  gOperations.store(operations != nullptr ? operations : &kRealOperations, std::memory_order_release);
}

}  // namespace tav
