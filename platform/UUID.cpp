#include "platform/UUID.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cstring>

namespace tav {

namespace {
// Constant-initialised: nothing runs at load time.
std::atomic<UUIDFunction> uuidSourceForTesting{nullptr};
}  // namespace

UUIDBytes makeUUID() {
  if (UUIDFunction source = uuidSourceForTesting.load(std::memory_order_acquire)) return source();
  // libuuid keeps a uuid_t in RFC 4122 order already: byte 0 is the first two digits of the text.
  uuid_t raw;
  uuid_generate_random(raw);
  UUIDBytes bytes;
  static_assert(sizeof raw == bytes.size());
  std::memcpy(bytes.data(), raw, bytes.size());
  return bytes;
}

void setUUIDSourceForTesting(UUIDFunction source) {
  uuidSourceForTesting.store(source, std::memory_order_release);
}

}  // namespace tav
