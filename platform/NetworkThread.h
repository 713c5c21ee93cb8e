#pragma once

// The platform network thread behind QPRequester: one thread running a libcurl multi loop that
// performs every requester's POSTs. Private to the platform layer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav/QPDataWriter.h"
#include "tav/QPRequester.h"

namespace tav {

class Data;
class Error;
class QPRequest;
class RunLoop;
class URL;

namespace net {

struct ExchangeState;

// One POST of one request. It lives inside its exchange (the first one) or in the chain that the
// exchange's first transfer begins, so a transfer costs no allocation of its own, and it never
// moves once made.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  ExchangeState* exchange = nullptr;  // the exchange that holds this transfer
  Ref<QPRequest> request;
  // The body: the request's own encoding, or what the requester's encoding made of it.
  std::optional<QPDataWriter> writer;
  Ref<Data> encodedBody;
  std::span<const uint8_t> body;
  uint32_t typeCode = 0;            // the request's, taken with the body
  bool prepared = false;            // the body has been taken
  bool oversize = false;            // network thread only, like the fields below
  bool outOfMemory = false;
  std::unique_ptr<Transfer> next;   // the exchange's next request

  // Network thread only, from its submission on.
  std::shared_ptr<ExchangeState> keep;  // the thread's hold on the exchange while it has the transfer
  Transfer* nextQueued = nullptr;       // the submission list or the waiting queue
  void* easy = nullptr;                 // CURL* while in the multi handle
  void* ownHeaders = nullptr;           // curl_slist* when the shared header lists were not used
  std::vector<uint8_t> response;        // kept only when the response is read
  size_t received = 0;

  // Lets go of the body and the response bytes.
  void dropBytes();
};

// The state of one requester's exchange, shared by the requester, its encode callbacks, the
// delivery tasks and the network thread. It outlives the requester when a transfer or a callback
// still refers to it.
struct ExchangeState {
  std::mutex mu;
  Ref<QPRequester> self;  // guarded by mu: the requester's hold on itself while its exchange runs

  // Fixed when the requester is made.
  std::weak_ptr<QPRequesterDelegate> delegate;
  Ref<RunLoop> runLoop;  // the creating thread's; none when no delegate was given

  // The requests' transfers; the first needs no allocation.
  Transfer first;

  // Fixed by start before anything reaches another thread.
  QPRequester* owner = nullptr;  // alive while the exchange has not ended (self holds it)
  uint64_t generation = 0;       // the fork generation whose network thread has the transfers
  Ref<URL> url;
  QPRequester::Limits limits;
  // When the exchange's total time is up, counted from start: a transfer that is still waiting
  // for its turn then fails as timed out, and one that begins gets only what is left.
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<std::atomic<bool>[]> encodeAnswered;  // one per request: its callback came

  // Network thread only.
  size_t remaining = 0;  // requests whose POST has not ended

  // Guarded by the network thread's lock: a failure, a cancel or an undelivered end for the thread,
  // linked into its list without allocating.
  ExchangeState* nextSignalled = nullptr;
  std::shared_ptr<ExchangeState> signalKeep;
  Ref<Error> failure;
  Ref<QPRequester> heldForThread;  // a hold that the thread lets go of (or delivers the end with)

  // Network thread only: let go of, or the final callback retried, at the end of a loop turn.
  ExchangeState* nextRelease = nullptr;
  Ref<QPRequester> releaseHold;  // also keeps the exchange: the requester holds it
  Ref<Error> undeliveredError;

  // The flags, together so that they take no padding, each guarded as its group above says.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> ignoresResponse{false};
  bool started = false;  // guarded by mu
  // Fixed by start: started on https (redirects stay on https); responses ignored; bodies encoded.
  bool secure = false;
  bool ignores = false;
  bool encoded = false;
  bool ended = false;            // network thread only
  bool signalled = false;        // guarded by the network thread's lock, like the next two
  bool cancelRequested = false;
  bool endUndelivered = false;   // the final callback could not be queued yet; failure is its error
  bool releaseLinked = false;    // network thread only, like the next one
  bool deliveryPending = false;
};

class NetworkThread {
 public:
  // The process's network thread, started on first use and never stopped; none when it could not
  // be started.
  static NetworkThread* shared();

  // Queue work for the thread and wake it; none of them allocates. Any thread may call these.
  // Hands the thread transfer (at most once), whose exchange keep holds.
  void submit(Transfer& transfer, std::shared_ptr<ExchangeState> keep);
  // Ends exchange with error, stopping its other transfers. The first failure counts.
  void fail(std::shared_ptr<ExchangeState> exchange, Ref<Error> error);
  // Stops every transfer of exchange; self, the requester's hold on itself, is let go on the
  // network thread.
  void cancel(std::shared_ptr<ExchangeState> exchange, Ref<QPRequester> self);
  // The exchange has ended but its final callback could not be queued for want of memory: the
  // thread queues it (error none: success) as soon as it can, holding self until then.
  void deliverEnd(std::shared_ptr<ExchangeState> exchange, Ref<QPRequester> self, Ref<Error> error);

  struct State;

 private:
  explicit NetworkThread(State* state) : state_(state) {}
  State* state_;  // never freed: the thread runs until the process ends
};

// Marks exchange as ended (no error: it succeeded) and queues the final delegate callback when
// there is a delegate. Answers the requester's hold on itself, for the caller to let go of once it
// no longer touches the requester. undelivered is set when the callback was due but could not be
// queued for want of memory; the caller then keeps the hold and tries again (deliver).
[[nodiscard]] Ref<QPRequester> endExchange(ExchangeState& exchange, const Ref<Error>& error, bool& undelivered);
// Queues the final callback of an ended exchange; false when memory ran out.
bool deliver(ExchangeState& exchange, const Ref<QPRequester>& requester, const Ref<Error>& error) noexcept;

// An error of the requester's domain. Never fails: when memory runs out it answers an
// out-of-memory error made ahead of time.
Ref<Error> makeError(long code) noexcept;

// The out-of-memory error, made ahead of need. The first call may throw (every requester makes
// it when it is made); later calls never do.
const Ref<Error>& outOfMemoryError();

// Tests only: the transport trusts exactly the certificate authorities in the PEM file at path
// for the transfers that begin afterwards (for the rest of the process).
void setCertificateAuthorityForTesting(const std::string& path);

}  // namespace net
}  // namespace tav
