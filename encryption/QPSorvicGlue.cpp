#include "encryption/QPSorvicGlue.h"

#include <cstring>
#include <new>

#include "platform/DeviceInfo.h"
#include "tav/Data.h"

namespace tav {

constinit std::atomic<SorvicHardwareInfo*> kSorvicHardwareInfo{nullptr};

bool QPInitSorvicHWInfo(SorvicHardwareInfo* block) {
  if (block == nullptr) return false;
  Ref<DeviceInfoConnection> connection = DeviceInfo::connect();
  if (connection == nullptr) return false;
  Ref<Object> value =
      DeviceInfo::copyValue(connection, DeviceInfo::kDomainHardware, DeviceInfo::kKeySorvicHardwareIdentifier);
  DeviceInfo::disconnect(connection);
  auto* identifier = dynamic_cast<const Data*>(value.get());
  if (identifier == nullptr) return false;
  const size_t n = identifier->length();
  if (n > sizeof block->identifier) return false;
  if (n != 0) std::memcpy(block->identifier, identifier->bytes(), n);
  block->length = static_cast<uint32_t>(n);
  return true;
}

const SorvicHardwareInfo* QPGetSorvicHWInfo() {
  if (SorvicHardwareInfo* published = kSorvicHardwareInfo.load()) return published;
  auto* block = new (std::nothrow) SorvicHardwareInfo;  // not cleared: only the first n bytes count
  if (block == nullptr) return kSorvicHardwareInfo.load();
  if (!QPInitSorvicHWInfo(block)) {
    delete block;
    return kSorvicHardwareInfo.load();
  }
  SorvicHardwareInfo* expected = nullptr;
  if (!kSorvicHardwareInfo.compare_exchange_strong(expected, block, std::memory_order_seq_cst)) delete block;
  return kSorvicHardwareInfo.load();
}

bool QPInitSVHandle(SorvicVQDHandle* slot, int32_t selector) {
  if (slot == nullptr) return false;
  const SorvicHardwareInfo* info = QPGetSorvicHWInfo();
  if (info == nullptr) return false;
  return sorvicVQDOperations().createHandle(slot, static_cast<uint8_t>(selector), info) == kSorvicVQDSuccess;
}

void QPDestroySVHandle(SorvicVQDHandle* slot) {
  if (slot == nullptr) return;
  sorvicVQDOperations().destroyHandle(*slot);
  *slot = nullptr;
}

void resetSorvicHardwareInfoForTesting() { delete kSorvicHardwareInfo.exchange(nullptr); }

}  // namespace tav
