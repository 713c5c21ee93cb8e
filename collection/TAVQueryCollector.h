#pragma once

#include <cstdint>
#include <mutex>

#include "tav/Object.h"
#include "tav/TAVQueryCollector.h"

namespace tav {

class TAVSessionID;
class URL;

struct TAVQueryCollector::State {
  State();

  // Renews the session identifier when 900 seconds or more have passed since its last renewal.
  // The caller holds mutex.
  void updateSessionIDIfNeeded();

  // The collector's state, for the library's own tests.
  static const State& of(const TAVQueryCollector& collector) { return *collector.state_; }

  Ref<URL> serverURL;
  double lastSessionCreationTime = 0.0;
  Ref<TAVSessionID> sessionID;
  // Guards the session state; held by a submission only while it renews the identifier and
  // encodes its request.
  std::mutex mutex;
};

// The built-in collection server URL: "https://" TAV_COLLECTION_HOST "/vqd/sqc".
const char* builtInCollectionURLText();

// A map-centre double as a signed 32-bit integer: truncated toward zero, the nearest limit beyond
// the range, 0 for a value that is not a number.
int32_t centerToInt32(double value);

// Eight bytes read as an unsigned 64-bit number, bytes[0] least significant, whatever the
// machine's byte order.
uint64_t readLittleEndian64(const uint8_t* bytes);

}  // namespace tav
