#include "platform/DeviceInfo.h"

#include <array>

#include "platform/AtomicRef.h"
#include "platform/SmallFile.h"
#include "tav/Data.h"

namespace tav {
namespace {

constexpr size_t kMachineIdDigits = 32;
// Room for the digits, a newline and a little white space; a longer file is no machine id.
constexpr size_t kMaxMachineIdFile = 256;

// The installed hooks; never destroyed, so that a call made while the process exits stays safe.
AtomicRef<DeviceInfo::Hooks>& installedHooks() {
  static auto* slot = new AtomicRef<DeviceInfo::Hooks>();
  return *slot;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Ref<DeviceInfoConnection> DeviceInfo::makeConnection() { return std::make_shared<DeviceInfoConnection>(); }

Ref<DeviceInfoConnection> DeviceInfo::connect() {
  if (auto hooks = installedHooks().load(); hooks && hooks->connect) return hooks->connect();
  return makeConnection();
}

Ref<Object> DeviceInfo::copyValue(const Ref<DeviceInfoConnection>& connection, std::string_view domain,
                                  std::string_view key) {
  if (auto hooks = installedHooks().load(); hooks && hooks->copyValue) return hooks->copyValue(connection, domain, key);
  if (connection == nullptr || !connection->isConnected()) return nullptr;
  if (domain != kDomainHardware || key != kKeySorvicHardwareIdentifier) return nullptr;
  if (Ref<Data> id = readMachineId("/etc/machine-id")) return id;
  return readMachineId("/var/lib/dbus/machine-id");
}

void DeviceInfo::disconnect(const Ref<DeviceInfoConnection>& connection) {
  if (auto hooks = installedHooks().load(); hooks && hooks->disconnect) return hooks->disconnect(connection);
  if (connection != nullptr) connection->connected_.store(false, std::memory_order_release);
}

void DeviceInfo::setHooks(Hooks hooks) { installedHooks().store(std::make_shared<Hooks>(std::move(hooks))); }

void DeviceInfo::resetHooks() { installedHooks().store(nullptr); }

Ref<Data> DeviceInfo::parseMachineId(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.size() != kMachineIdDigits) return nullptr;
  std::array<uint8_t, kMachineIdDigits / 2> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return nullptr;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return Data::make(bytes.data(), bytes.size());
}

Ref<Data> DeviceInfo::readMachineId(const std::string& path) {
  std::optional<std::string> text = readSmallFile(path, kMaxMachineIdFile);
  return text ? parseMachineId(*text) : nullptr;
}

}  // namespace tav
