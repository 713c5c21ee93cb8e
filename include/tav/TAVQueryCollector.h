#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tav/Export.h"
#include "tav/Object.h"
#include "tav/String.h"

namespace tav {

class TAVLocation;

// The map centre handed to submitQuery: two doubles, taken in this order. `first` becomes the
// query's mapCenterX and `second` its mapCenterY.
struct TAVCenterCoordinate {
  double first = 0.0;
  double second = 0.0;
};

// Collects the map queries that a host's users make and sends each one, as a collection request
// tagged with the collector's session identifier, to the collection server, without waiting for
// the answer (which nobody reads).
//
// The collection server URL comes from the preference TAVCollectionURL of the program's domain,
// read once when the collector is made, or is the built-in HTTPS endpoint when that preference is
// missing or empty. A preference from which no URL can be made leaves the collector without a URL:
// its submissions then end without sending anything.
//
// Threads: every operation may be called on any thread. A submission runs on the calling thread
// and its requester belongs to that thread: a cancel later runs there while that thread serves
// its run loop (otherwise, after a wait of a few seconds at most, on the thread that cancels).
// Submissions from several threads are serialised only for the short time it takes to renew the
// session identifier and encode the request; building the request, registering it for the cancel
// and handing its bytes to the network thread happen outside that, and none waits for the
// network.
//
// No operation throws or reports an error.
class TAV_EXPORT TAVQueryCollector : public Object {
 public:
  // The process-wide collector, made on first use (the first of any racing callers wins; the
  // others' collectors are destroyed) and kept until the process ends. None only when it could
  // not be made.
  static Ref<TAVQueryCollector> sharedCollector();

  // A collector of the caller's own, with a fresh all-zero session identifier.
  TAVQueryCollector();
  ~TAVQueryCollector() override;

  // Cancels every submission still in flight, of every collector: posts the cancel notification
  // on the process-wide notification centre, and returns once every cancel has run. Changes
  // nothing of the collector.
  void cancelAllSubmissions();

  // Sends one map query. The session identifier is renewed first when 900 seconds or more have
  // passed since its last renewal (by the wall clock; a clock set back renews nothing). The query
  // carries: query (shared, not copied; none goes out as an empty text), requestType, the
  // centre's two doubles truncated toward zero to 32-bit integers (beyond the range: the nearest
  // limit; not a number: 0), mapSpanX = lonSpan, mapSpanY = latSpan, zoomLevel, the session
  // identifier and userLocation (shared, not copied; none leaves it out). Returns at once.
  void submitQuery(Ref<String> query, int32_t requestType, TAVCenterCoordinate centerCoordinate, int32_t latSpan,
                   int32_t lonSpan, int32_t zoomLevel, Ref<TAVLocation> userLocation);

  std::string_view className() const override { return "TAVQueryCollector"; }

  // What the collector keeps (its server URL and session identifier, and the lock that guards
  // them); defined inside the library.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tav
