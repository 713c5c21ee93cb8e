#pragma once

// The platform network thread behind QPRequester: one thread running a libcurl multi loop that
// performs every requester's POSTs. Private to the platform layer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/QPRequester.h"

namespace tav {

class Data;
class Error;
class QPDataWriter;
class QPRequest;
class RunLoop;
class URL;

namespace net {

struct Transfer;

// The state of one requester's exchange, shared by the requester, its encode callbacks, the
// delivery tasks and the network thread. It outlives the requester when a transfer or a callback
// still refers to it.
struct ExchangeState {
  std::mutex mu;
  bool started = false;   // guarded by mu
  Ref<QPRequester> self;  // guarded by mu: the requester's hold on itself while its exchange runs
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> ignoresResponse{false};

  // Fixed when the requester is made.
  std::weak_ptr<QPRequesterDelegate> delegate;
  Ref<RunLoop> runLoop;  // the creating thread's; none when no delegate was given

  // Fixed by start before anything reaches another thread.
  QPRequester* owner = nullptr;  // alive while the exchange has not ended (self holds it)
  bool encoded = false;
  std::unique_ptr<std::atomic<bool>[]> encodeAnswered;  // one per request: its callback came

  // Network thread only.
  size_t remaining = 0;  // requests whose POST has not ended
  bool ended = false;
  std::vector<Transfer*> active;
};

// One POST of one request.
struct Transfer {
  Transfer() = default;
  Transfer(Transfer&&) = default;
  ~Transfer();

  std::shared_ptr<ExchangeState> exchange;
  Ref<QPRequest> request;
  Ref<URL> url;
  uint32_t typeCode = 0;
  QPRequester::Limits limits;
  // When the exchange's total time is up, counted from start: a transfer that is still waiting
  // for its turn then fails as timed out, and one that begins gets only what is left.
  std::chrono::steady_clock::time_point deadline;
  bool ignoresResponse = false;
  // The body: bytes owned by writer or by encodedBody, which live as long as the transfer.
  Ref<QPDataWriter> writer;
  Ref<Data> encodedBody;
  std::span<const uint8_t> body;

  // Network thread only.
  void* easy = nullptr;           // CURL*
  void* ownHeaders = nullptr;     // curl_slist* when the shared header lists were not used
  std::vector<uint8_t> response;  // kept only when the response is read
  size_t received = 0;
  bool oversize = false;
};

class NetworkThread {
 public:
  // The process's network thread, started on first use and never stopped; none when it could not
  // be started.
  static NetworkThread* shared();

  // Queues work for the thread and wakes it. Any thread may call these.
  void submit(std::unique_ptr<Transfer> transfer);
  // Ends exchange with error, stopping its other transfers.
  void fail(std::shared_ptr<ExchangeState> exchange, Ref<Error> error);
  // Stops every transfer of exchange; self, the requester's hold on itself, is let go on the
  // network thread.
  void cancel(std::shared_ptr<ExchangeState> exchange, Ref<QPRequester> self);

  struct State;

 private:
  explicit NetworkThread(State* state) : state_(state) {}
  State* state_;  // never freed: the thread runs until the process ends
};

// Marks exchange as ended (no error: it succeeded) and schedules the final delegate callback when
// there is a delegate. Answers the requester's hold on itself, for the caller to let go of once it
// no longer touches the requester.
[[nodiscard]] Ref<QPRequester> endExchange(ExchangeState& exchange, const Ref<Error>& error);

// An error of the requester's domain.
Ref<Error> makeError(long code);

}  // namespace net
}  // namespace tav
