#pragma once

#include <gmock/gmock.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "encryption/QPSorvicGlue.h"
#include "platform/DeviceInfo.h"
#include "platform/SorvicVQD.h"
#include "platform/Thread.h"
#include "tav/Data.h"

namespace tav::test {

// A safety net for waits; tests never rely on it for ordering.
inline constexpr auto kGenerousWait = std::chrono::seconds(30);

inline std::vector<uint8_t> bytesOf(const Ref<Data>& data) {
  return data != nullptr ? data->vector() : std::vector<uint8_t>{};
}

inline std::vector<uint8_t> patternBytes(size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 31 * i);
  return bytes;
}

// Runs the calling thread's run loop until done answers true (or the safety net ends it).
inline bool runLoopUntil(const std::function<bool()>& done) {
  return RunLoop::current()->runUntil(done, RunLoop::Clock::now() + kGenerousWait);
}

// Has the device-information service answer `value` for the hardware identifier (none: no value),
// or no connection at all, and starts from an empty hardware-info block; both undone at the end.
class ScopedDeviceIdentifier {
 public:
  struct Options {
    bool connects = true;
    std::function<void()> onCopy;  // called by every copy of the value, before it answers
  };

  explicit ScopedDeviceIdentifier(std::optional<std::vector<uint8_t>> value)
      : ScopedDeviceIdentifier(std::move(value), Options{}) {}
  ScopedDeviceIdentifier(std::optional<std::vector<uint8_t>> value, Options options)
      : value_(std::move(value)), options_(std::move(options)) {
    resetSorvicHardwareInfoForTesting();
    DeviceInfo::Hooks hooks;
    hooks.connect = [this]() -> Ref<DeviceInfoConnection> {
      connects.fetch_add(1);
      return options_.connects ? DeviceInfo::makeConnection() : nullptr;
    };
    hooks.copyValue = [this](const Ref<DeviceInfoConnection>& connection, std::string_view domain,
                             std::string_view key) -> Ref<Object> {
      copies.fetch_add(1);
      if (options_.onCopy) options_.onCopy();
      if (connection == nullptr || domain != DeviceInfo::kDomainHardware ||
          key != DeviceInfo::kKeySorvicHardwareIdentifier || !value_) {
        return nullptr;
      }
      return Data::make(value_->data(), value_->size());
    };
    hooks.disconnect = [this](const Ref<DeviceInfoConnection>&) { disconnects.fetch_add(1); };
    DeviceInfo::setHooks(std::move(hooks));
  }
  ~ScopedDeviceIdentifier() {
    DeviceInfo::resetHooks();
    resetSorvicHardwareInfoForTesting();
  }
  ScopedDeviceIdentifier(const ScopedDeviceIdentifier&) = delete;
  ScopedDeviceIdentifier& operator=(const ScopedDeviceIdentifier&) = delete;

  std::atomic<int> connects{0};
  std::atomic<int> copies{0};
  std::atomic<int> disconnects{0};

 private:
  std::optional<std::vector<uint8_t>> value_;
  Options options_;
};

// A recording double of the message-protection component, installed for the life of the object.
class MockComponent {
 public:
  MOCK_METHOD(uint32_t, createHandle, (SorvicVQDHandle * slot, uint8_t selector, const SorvicHardwareInfo* info));
  MOCK_METHOD(uint32_t, generateRequest,
              (SorvicVQDHandle handle, uint8_t selector, const uint8_t* body, uint32_t length, uint8_t** output,
               uint32_t* outputLength));
  MOCK_METHOD(uint32_t, processResponse,
              (SorvicVQDHandle handle, const uint8_t* body, uint32_t length, uint8_t** output,
               uint32_t* outputLength));
  MOCK_METHOD(void, freeBuffer, (uint8_t * buffer));
  MOCK_METHOD(void, destroyHandle, (SorvicVQDHandle handle));

  MockComponent() {
    installed().store(this);
    setSorvicVQDOperationsForTesting(&kTrampolines);
  }

  // How many destroyHandle calls have returned. Counted after the mock has done all its work, as
  // the call's last touch of this object, so a test that has seen the count may destroy the mock.
  // Each count wakes the run loop of the thread that made the mock.
  int destroysDone() const { return destroysDone_.load(); }
  void resetDestroysDone() { destroysDone_.store(0); }
  ~MockComponent() {
    setSorvicVQDOperationsForTesting(nullptr);
    installed().store(nullptr);
  }

 private:
  static std::atomic<MockComponent*>& installed() {
    static std::atomic<MockComponent*> mock{nullptr};
    return mock;
  }
  const Ref<RunLoop> wake_ = RunLoop::current();
  std::atomic<int> destroysDone_{0};
  static constexpr SorvicVQDOperations kTrampolines{
      [](SorvicVQDHandle* slot, uint8_t selector, const SorvicHardwareInfo* info) {
        return installed().load()->createHandle(slot, selector, info);
      },
      [](SorvicVQDHandle handle, uint8_t selector, const uint8_t* body, uint32_t length, uint8_t** output,
         uint32_t* outputLength) {
        return installed().load()->generateRequest(handle, selector, body, length, output, outputLength);
      },
      [](SorvicVQDHandle handle, const uint8_t* body, uint32_t length, uint8_t** output, uint32_t* outputLength) {
        return installed().load()->processResponse(handle, body, length, output, outputLength);
      },
      [](uint8_t* buffer) { installed().load()->freeBuffer(buffer); },
      [](SorvicVQDHandle handle) {
        MockComponent* mock = installed().load();
        Ref<RunLoop> wake = mock->wake_;
        mock->destroyHandle(handle);
        mock->destroysDone_.fetch_add(1);
        wake->wakeUp();
      },
  };
};

// A handle value of the double; never dereferenced.
inline SorvicVQDHandle fakeHandle(uintptr_t n) { return reinterpret_cast<SorvicVQDHandle>(0x1000 * n); }

// A component buffer holding bytes, as the double hands it out (given back with std::free).
inline uint8_t* mallocCopy(const std::vector<uint8_t>& bytes) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return buffer;
}

// The encoded form written directly against libsodium from the steps in the README's "Encoded bodies of the encrypted requester",
// as a server would; shares nothing with the component.
namespace reference {

inline constexpr uint8_t kRequest = 1;
inline constexpr uint8_t kResponse = 2;

using Key = std::array<uint8_t, 32>;

inline Key directionKey(std::span<const uint8_t> id, uint8_t selector, uint8_t direction) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  Key master{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, master.size());
  static constexpr char kLabel[] = "VQD device master key v1";
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kLabel), 24);
  crypto_generichash_update(&state, id.data(), id.size());
  crypto_generichash_final(&state, master.data(), master.size());
  Key key{};
  crypto_kdf_derive_from_key(key.data(), key.size(), uint64_t{direction} * 256 + selector, "VQDbody1",
                             master.data());
  return key;
}

inline std::vector<uint8_t> seal(std::span<const uint8_t> id, uint8_t selector, uint8_t direction,
                                 std::span<const uint8_t> plain) {
  const Key key = directionKey(id, selector, direction);
  std::vector<uint8_t> out(1 + 24 + plain.size() + 16);
  out[0] = 0x01;
  randombytes_buf(out.data() + 1, 24);
  const uint8_t ad[3] = {0x01, direction, selector};
  unsigned long long sealedLength = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &sealedLength, plain.data(), plain.size(), ad, 3,
                                             nullptr, out.data() + 1, key.data());
  out.resize(25 + sealedLength);
  return out;
}

inline std::optional<std::vector<uint8_t>> open(std::span<const uint8_t> id, uint8_t selector, uint8_t direction,
                                                std::span<const uint8_t> sealed) {
  if (sealed.size() < 41 || sealed[0] != 0x01) return std::nullopt;
  const Key key = directionKey(id, selector, direction);
  const uint8_t ad[3] = {0x01, direction, selector};
  std::vector<uint8_t> plain(sealed.size() - 41);
  unsigned long long plainLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLength, nullptr, sealed.data() + 25,
                                                 sealed.size() - 25, ad, 3, sealed.data() + 1, key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(plainLength);
  return plain;
}

}  // namespace reference
}  // namespace tav::test
