#include "environment/TAVEnvironment.h"

#include <string>

#include "environment/TAVDefaults.h"
#include "platform/AtomicRef.h"
#include "platform/Dictionary.h"
#include "platform/MutableArray.h"
#include "platform/SystemInfo.h"
#include "tav/String.h"

namespace tav {
namespace {

// The kept values. Each slot is an atomic shared reference: a getter takes a reference of its
// own, so a setter that replaces the value on another thread never frees it under the caller.
// Made on first use and never destroyed, so that a call made while the process exits stays safe.
struct Slots {
  AtomicRef<String> _platformId;
  AtomicRef<String> _softwareVersion;
  AtomicRef<String> _productVersion;
  AtomicRef<String> _productName;
};

Slots& slots() {
  static auto* kept = new Slots();
  return *kept;
}

// Used when neither the preference nor the platform gives a device name.
constexpr std::string_view kUnknownDeviceName = "unknown";

// A copy of the record's text entry under key, or none.
Ref<String> copyEntry(const Dictionary& record, std::string_view key) {
  Ref<String> entry = record.get<String>(key);
  return entry ? String::make(entry->str()) : nullptr;
}

// Reads the system version record once and publishes its three values into those of the
// product-information slots that are empty.
void _initializeProductInfo() {
  Ref<Dictionary> record = SystemInfo::copySystemVersion();
  if (!record) return;
  // Every copy is made before anything is published.
  Ref<String> name = copyEntry(*record, SystemInfo::kProductName);
  Ref<String> build = copyEntry(*record, SystemInfo::kBuildVersion);
  Ref<String> version = copyEntry(*record, SystemInfo::kProductVersion);
  // Only into empty slots: a value that a setter or another thread put in place stays.
  if (name) slots()._productName.publishIfEmpty(std::move(name));
  if (build) slots()._productVersion.publishIfEmpty(std::move(build));
  if (version) slots()._softwareVersion.publishIfEmpty(std::move(version));
}

Ref<String> productInfo(AtomicRef<String>& slot) {
  if (Ref<String> value = slot.load()) return value;
  _initializeProductInfo();
  return slot.load();
}

void setProductInfo(AtomicRef<String>& slot, Ref<String> value) {
  // Handing back the very object kept changes nothing.
  if (slot.load() == value) return;
  slot.store(std::move(value));
}

}  // namespace

Ref<String> TAVUserAgent() {
  static const Ref<String>* const userAgent = new Ref<String>(String::make("Quenwick"));
  return *userAgent;
}

Ref<String> TAVLocaleId() {
  Ref<MutableArray> languages = SystemInfo::preferredLanguages();
  Ref<String> first;
  if (languages && languages->count() != 0) first = std::dynamic_pointer_cast<String>(languages->objectAtIndex(0));
  if (!first) return SystemInfo::currentLocaleIdentifier();

  if (first->isEqualToString("zh-Hant")) return String::make("zh_TW");
  if (first->isEqualToString("zh-Hans")) return String::make("zh_CN");
  Ref<String> language = first->isEqualToString("nb") ? String::make("no") : first;

  Ref<String> country = SystemInfo::currentLocaleCountryCode();
  if (!country || country->length() == 0) return language;
  return String::make(language->str() + "_" + country->str());
}

Ref<String> TAVAppName() { return SystemInfo::mainBundleIdentifier(); }

Ref<String> computePlatformId() {
  uint8_t developerFlag = 0;
  bool systemApplication = SystemInfo::isSystemApplication(&developerFlag);

  std::string deviceName;
  if (auto stored = std::dynamic_pointer_cast<String>(TAVGetDefault(String::make(TAVDeviceNameKey), nullptr))) {
    deviceName = stored->str();  // exactly as stored
  } else if (Ref<String> own = SystemInfo::deviceName(); own && own->length() != 0) {
    deviceName = SystemInfo::lowerCased(own->str());
  } else {
    deviceName = kUnknownDeviceName;
  }

  std::string id = "com.kestrine." + deviceName;
  if (!systemApplication && developerFlag != 0) id += ":developer";
  return String::make(id);
}

namespace {

// Works out the platform identifier and publishes it when none is kept yet.
void _initializePlatformInfo() { slots()._platformId.publishIfEmpty(computePlatformId()); }

}  // namespace

Ref<String> TAVPlatformId() {
  if (Ref<String> id = slots()._platformId.load()) return id;
  _initializePlatformInfo();
  return slots()._platformId.load();
}

Ref<String> TAVSoftwareVersion() { return productInfo(slots()._softwareVersion); }
Ref<String> TAVProductVersion() { return productInfo(slots()._productVersion); }
Ref<String> TAVProductName() { return productInfo(slots()._productName); }

void TAVSetSoftwareVersion(Ref<String> softwareVersion) {
  setProductInfo(slots()._softwareVersion, std::move(softwareVersion));
}
void TAVSetProductVersion(Ref<String> productVersion) {
  setProductInfo(slots()._productVersion, std::move(productVersion));
}
void TAVSetProductName(Ref<String> productName) { setProductInfo(slots()._productName, std::move(productName)); }

void resetPlatformIdForTesting() { slots()._platformId.store(nullptr); }

void resetProductInfoForTesting() {
  slots()._softwareVersion.store(nullptr);
  slots()._productVersion.store(nullptr);
  slots()._productName.store(nullptr);
}

}  // namespace tav
