#include "tav/TAVQueryCollector.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "collection/CollectorState.h"
#include "collection/SubmissionFields.h"
#include "collection/TavQueryCollectionRequester.h"
#include "environment/TAVDefaults.h"
#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVSessionID.h"
#include "platform/AtomicRef.h"
#include "platform/Clock.h"
#include "platform/CpuRelax.h"
#include "platform/Fork.h"
#include "platform/NotificationCenter.h"
#include "platform/UUID.h"
#include "tav/TAVLocation.h"
#include "tav/URL.h"

namespace tav {

const char* builtInCollectionURLText() { return "https://" TAV_COLLECTION_HOST "/vqd/sqc"; }

int32_t centerToInt32(double value) {
  // Every comparison with NaN is false, so it is caught first; the range tests leave only values
  // whose truncation fits, which makes the cast well defined.
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

uint64_t readLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

namespace {

// Takes a lock that is held only briefly: a waiter retries for a moment before it sleeps, which
// under contention spares the holder and the waiter a system call each.
void lockBriefly(std::mutex& mutex) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (mutex.try_lock()) return;
    cpuRelax();
  }
  mutex.lock();
}

}  // namespace

Ref<TAVQueryCollector> TAVQueryCollector::sharedCollector() {
  try {
    // Never destroyed, also not at exit: the shared collector lives until the process ends.
    static auto* const slot = new AtomicRef<TAVQueryCollector>();
    if (Ref<TAVQueryCollector> published = slot->load()) return published;
    // A loser of the race gives up its own collector inside publishIfEmpty.
    Ref<TAVQueryCollector> made = std::make_shared<TAVQueryCollector>();
    Ref<TAVQueryCollector> published = slot->publishIfEmpty(made);
    // Submitting threads hold its lock briefly; one that exists only in the parent must not leave
    // it held in a forked child.
    if (published == made) forking::holdAcrossFork(published->state_->mutex);
    return published;
  } catch (...) {
    return nullptr;
  }
}

TAVQueryCollector::State::State()
    : serverURL(URL::withString(std::dynamic_pointer_cast<String>(
                                    TAVGetDefault(String::make(TAVCollectionURLKey),
                                                  String::make(builtInCollectionURLText())))
                                    .get())),
      sessionID(std::make_shared<TAVSessionID>()) {}

TAVQueryCollector::TAVQueryCollector() : state_(std::make_unique<State>()) {}

TAVQueryCollector::~TAVQueryCollector() = default;

void TAVQueryCollector::cancelAllSubmissions() {
  try {
    NotificationCenter::defaultCenter().postNotificationName(TAVApplicationDidEnterBackgroundNotification);
  } catch (...) {
    // Nothing may leave a public call: a post that runs out of memory cancels what it reached.
  }
}

void TAVQueryCollector::State::updateSessionIDIfNeeded() {
  const double now = currentAbsoluteTime();
  // A strict less-than: exactly 900 seconds renews, and so does a difference that is not a
  // number; a clock set back gives a negative difference and keeps the identifier.
  if (now - lastSessionCreationTime < 900.0) return;
  lastSessionCreationTime = now;
  const UUIDBytes uuid = makeUUID();
  // Renewed in place: every query built so far holds this very object.
  sessionID->setHigh(readLittleEndian64(uuid.data() + 8));
  sessionID->setLow(readLittleEndian64(uuid.data()));
}

void TAVQueryCollector::submitQuery(Ref<String> query, int32_t requestType, TAVCenterCoordinate centerCoordinate,
                                    int32_t latSpan, int32_t lonSpan, int32_t zoomLevel,
                                    Ref<TAVLocation> userLocation) {
  try {
    State& state = *state_;
    // Built without the lock: the query holds the collector's very session identifier object,
    // whose value is read only when the request is encoded below.
    auto mapQuery = std::make_shared<TAVMapQuery>();
    mapQuery->setQuery(std::move(query));
    mapQuery->setRequestType(requestType);
    mapQuery->setMapCenterX(centerToInt32(centerCoordinate.first));
    mapQuery->setMapCenterY(centerToInt32(centerCoordinate.second));
    mapQuery->setMapSpanX(lonSpan);
    mapQuery->setMapSpanY(latSpan);
    mapQuery->setZoomlevel(zoomLevel);
    mapQuery->setSessionID(state.sessionID);
    mapQuery->setUserLocation(std::move(userLocation));

    auto request = std::make_shared<TAVMapQueryCollectionRequest>();
    request->addRequestElements(std::move(mapQuery));

    Ref<TavQueryCollectionRequester> requester = TavQueryCollectionRequester::makeUnregistered(state.serverURL, {});
    requester->addRequest(std::move(request));
    requester->setIgnoresResponse(true);
    {
      // Under the lock only the renewal and the encoding: no other submission can renew the
      // shared identifier while this one's bytes are written, and once written they are fixed.
      lockBriefly(state.mutex);
      std::lock_guard<std::mutex> lock(state.mutex, std::adopt_lock);
      state.updateSessionIDIfNeeded();
      requester->encodeRequests();
    }
    // Registered for the cancel notification before it starts, as any collection requester is.
    requester->registerForCancel();
    // The started requester keeps itself alive; the collector keeps nothing of the submission.
    requester->start();
  } catch (...) {
    // Out of memory for the submission: it is dropped; the caller never waits or sees an error.
  }
}

}  // namespace tav
