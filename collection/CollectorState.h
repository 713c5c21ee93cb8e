#pragma once

// Internal: what a query collector keeps behind its public face.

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

}  // namespace tav
