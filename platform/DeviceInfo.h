#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

class Data;

// A connection to the device-information service, made by DeviceInfo::connect.
class DeviceInfoConnection : public Object {
 public:
  std::string_view className() const override { return "DeviceInfoConnection"; }
  bool isConnected() const { return connected_.load(std::memory_order_acquire); }

 private:
  friend class DeviceInfo;
  std::atomic<bool> connected_{true};
};

// The device-information service: values that describe the device, each stored under a domain
// key and a key. The one value it knows is the device's Sorvic hardware identifier, taken from the
// machine id: /etc/machine-id, or /var/lib/dbus/machine-id when that is missing, whose text of 32
// hexadecimal digits (surrounding white space ignored) gives 16 bytes. A file that holds anything
// else gives no value. Every call reads the file afresh.
//
// Any thread may call these at any time. Each operation can be replaced in tests through
// setHooks().
class DeviceInfo {
 public:
  // The domain and key of the device's Sorvic hardware identifier (a Data value).
  static constexpr std::string_view kDomainHardware = "DeviceHardware";
  static constexpr std::string_view kKeySorvicHardwareIdentifier = "SorvicHardwareIdentifier";

  // A new connection, or none when the service cannot be reached.
  static Ref<DeviceInfoConnection> connect();
  // The value under domain and key, a new object of the caller's own; none when the connection is
  // none or disconnected, or the service has no such value.
  static Ref<Object> copyValue(const Ref<DeviceInfoConnection>& connection, std::string_view domain,
                               std::string_view key);
  // Ends a connection (none: nothing); copyValue answers none on it afterwards.
  static void disconnect(const Ref<DeviceInfoConnection>& connection);

  // Test seam: operations to use in place of the real ones; a hook left empty keeps the real
  // one. A hook must be safe to call from any thread.
  struct Hooks {
    std::function<Ref<DeviceInfoConnection>()> connect;
    std::function<Ref<Object>(const Ref<DeviceInfoConnection>&, std::string_view domain, std::string_view key)>
        copyValue;
    std::function<void(const Ref<DeviceInfoConnection>&)> disconnect;
  };
  static void setHooks(Hooks hooks);
  static void resetHooks();

  // The pieces of the real service.

  // A connection object as the real service makes it (also for hooks that answer one).
  static Ref<DeviceInfoConnection> makeConnection();
  // The identifier in a machine-id text: 32 hexadecimal digits (either case) between optional
  // white space give 16 bytes; anything else gives none.
  static Ref<Data> parseMachineId(std::string_view text);
  // The identifier from the machine-id file at path; none when it cannot be read or parsed.
  static Ref<Data> readMachineId(const std::string& path);
};

}  // namespace tav
