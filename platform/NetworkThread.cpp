#include "platform/NetworkThread.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <thread>
#include <utility>

#include "platform/CpuRelax.h"
#include "platform/Fork.h"
#include "platform/Thread.h"
#include "tav/Class.h"
#include "tav/Data.h"
#include "tav/Error.h"
#include "tav/QPCodable.h"
#include "tav/QPDataReader.h"
#include "tav/String.h"
#include "tav/URL.h"

namespace tav::net {
namespace {

// Connections kept to one host at once; further transfers wait in the multi handle.
constexpr long kMaxHostConnections = 8;
// Easy handles kept for reuse once their transfer has ended.
constexpr size_t kIdleHandles = 64;
// Request-type codes whose header lists are kept for the life of the thread.
constexpr size_t kSharedHeaderLists = 16;
// Transfers in the multi handle at once; later ones wait in order. libcurl's own work grows with
// the number of handles it holds, so a burst of submissions waits here instead.
constexpr size_t kMaxInMulti = 64;
// Longest wait in curl_multi_poll when libcurl has no timer of its own; any new work wakes it.
constexpr int kPollMilliseconds = 1000;
// The wait while a final callback waits for memory to be queued.
constexpr int kRetryMilliseconds = 10;
// After a turn that took new work and left nothing under way, how long the thread watches for
// more before it sleeps: a burst of submissions is then handed over without a wake-up each.
constexpr auto kLingerTime = std::chrono::microseconds(20);

struct TestAuthority {
  std::mutex mu;
  std::string path;
  std::atomic<bool> set{false};
};

TestAuthority& testAuthority() {
  static TestAuthority* authority = new TestAuthority;  // leaked: read by transfers until the end
  return *authority;
}

const Ref<String>& errorDomain() {
  // Leaked, so that an error made while the process exits never meets a destroyed domain.
  static const Ref<String>* domain = new Ref<String>(String::make(kQPErrorDomain));
  return *domain;
}

}  // namespace

// Made ahead of need: when memory has run out there is still this error to tell. The first call
// (by every requester's constructor) may throw; later ones never do.
const Ref<Error>& outOfMemoryError() {
  static const Ref<Error>* error = new Ref<Error>(Error::make(errorDomain(), QPRequester::kErrorOutOfMemory));
  return *error;
}

struct NetworkThread::State {
  CURLM* multi = nullptr;

  std::mutex mu;
  // Guarded by mu: transfers handed over, in order, and exchanges with a signal for the thread.
  Transfer* submittedHead = nullptr;
  Transfer* submittedTail = nullptr;
  ExchangeState* signalledHead = nullptr;
  ExchangeState* signalledTail = nullptr;
  // True while the thread waits in curl_multi_poll with nothing handed over; guarded by mu. Only
  // then does new work need a wake-up: a thread at work looks at the lists before it sleeps.
  bool sleeping = false;
  // Set (under mu) whenever work is handed over; cleared by the thread at the start of each turn,
  // and read without the lock while the thread lingers.
  std::atomic<bool> workQueued{false};

  // Network thread only. Both vectors have their full capacity from the start.
  std::vector<CURL*> idle;
  std::vector<std::pair<uint32_t, curl_slist*>> headerLists;
  Transfer* waitingHead = nullptr;  // not yet in the multi handle; of any exchange
  Transfer* waitingTail = nullptr;
  size_t inMulti = 0;
  std::chrono::steady_clock::time_point nextSweep;  // of the whole waiting queue
  ExchangeState* releases = nullptr;                // let go of at the end of a loop turn
  bool deliveriesPending = false;

  // Runs link (which links work into a list of mu's) under mu, marks work as queued, and wakes
  // the thread when it sleeps. Allocates nothing.
  template <class Link>
  void handOver(Link link) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu);
      link();
      workQueued.store(true, std::memory_order_relaxed);
      wake = sleeping;
      sleeping = false;  // one wake-up per sleep
    }
    if (wake) curl_multi_wakeup(multi);
  }

  // Links exchange into the signalled list (once) after fill has set its signal.
  template <class Fill>
  void signal(std::shared_ptr<ExchangeState> exchange, Fill fill) {
    handOver([&] {
      ExchangeState* e = exchange.get();
      fill(*e);
      if (e->signalled) return;
      e->signalled = true;
      e->signalKeep = std::move(exchange);
      (signalledTail ? signalledTail->nextSignalled : signalledHead) = e;
      signalledTail = e;
    });
  }

  void push(Transfer& transfer) {
    handOver([&] {
      transfer.nextQueued = nullptr;
      (submittedTail ? submittedTail->nextQueued : submittedHead) = &transfer;
      submittedTail = &transfer;
    });
  }

  // Before a sleep: false, without sleeping, when work came meanwhile.
  bool prepareToSleep() {
    std::lock_guard<std::mutex> lock(mu);
    if (submittedHead || signalledHead) return false;
    sleeping = true;
    return true;
  }

  void run();
  void turn();
  bool linger();
  void takeSignals();
  bool takeSubmissions();
  void add(Transfer& transfer);
  void startWaiting();
  void begin(Transfer& transfer);
  void remove(CURL* easy);
  void complete(CURL* easy, CURLcode result);
  void finish(ExchangeState& exchange, const Ref<Error>& error);
  void stopAll(ExchangeState& exchange);
  void letGo(Transfer& transfer);
  void release(ExchangeState& exchange, Ref<QPRequester> hold, Ref<Error> undelivered, bool pending);
  void releaseAll();
  CURL* takeHandle();
  void recycle(CURL* easy);
  curl_slist* headersFor(Transfer& transfer);
  Ref<Error> readResponse(Transfer& transfer, Ref<QPCodable>& response);
};

namespace {

curl_slist* buildHeaders(uint32_t typeCode) {
  char typeHeader[48];
  std::snprintf(typeHeader, sizeof typeHeader, "X-TAV-Request-Type: %u", static_cast<unsigned>(typeCode));
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  curl_slist* next = list ? curl_slist_append(list, typeHeader) : nullptr;
  // An empty "Expect:" keeps libcurl from waiting for "100 Continue" before a large body.
  if (next) next = curl_slist_append(next, "Expect:");
  if (!next) {
    curl_slist_free_all(list);
    return nullptr;
  }
  return next;
}

// libcurl's write callback: no exception leaves it.
size_t onWrite(char* bytes, size_t size, size_t count, void* userdata) noexcept {
  auto* transfer = static_cast<Transfer*>(userdata);
  size_t length = size * count;
  const long maxBytes = transfer->exchange->limits.maxResponseBytes;
  size_t limit = static_cast<size_t>(std::max(0L, maxBytes));
  if (length > limit - std::min(limit, transfer->received)) {
    transfer->oversize = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!transfer->exchange->ignores) {
    try {
      if (transfer->received == 0) {
        // One buffer for a response whose length is known.
        curl_off_t expected = -1;
        if (transfer->easy) curl_easy_getinfo(static_cast<CURL*>(transfer->easy), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        if (expected > 0) transfer->response.reserve(std::min(static_cast<size_t>(expected), limit));
      }
      transfer->response.insert(transfer->response.end(), bytes, bytes + length);
    } catch (...) {
      transfer->outOfMemory = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  transfer->received += length;
  return length;
}

// Queues a response's callback; false when memory ran out.
bool scheduleResponse(ExchangeState& exchange, const Ref<QPRequest>& request, Ref<QPCodable> response) noexcept {
  if (!exchange.runLoop || exchange.cancelled.load() || exchange.owner == nullptr) return true;
  auto requester = std::static_pointer_cast<QPRequester>(exchange.owner->weak_from_this().lock());
  if (!requester) return true;
  try {
    exchange.runLoop->perform([requester = std::move(requester), delegate = exchange.delegate, request,
                               response = std::move(response)] {
      if (requester->isCancelled()) return;
      if (auto target = delegate.lock()) target->requesterDidReceiveResponse(*requester, request, response);
    });
  } catch (...) {
    return false;
  }
  return true;
}

// The fixed options of an easy handle, set once when it is made.
bool configure(CURL* easy) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 3L));
  // A moved URL still gets the POST with its body (only 303 turns it into a GET).
  set(curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302)));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite));
  // The library's own TLS floor, whatever the platform's configuration allows: TLS 1.2 or later,
  // keys of at least 2048 bits (security level 2), the peer and its host name verified.
  set(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=2"));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  return rc == CURLE_OK;
}

}  // namespace

Transfer::~Transfer() { curl_slist_free_all(static_cast<curl_slist*>(ownHeaders)); }

void Transfer::dropBytes() {
  body = {};
  writer.reset();
  encodedBody.reset();
  std::vector<uint8_t>().swap(response);
}

Ref<Error> makeError(long code) noexcept {
  if (code == QPRequester::kErrorOutOfMemory || code == CURLE_OUT_OF_MEMORY) return outOfMemoryError();
  try {
    return Error::make(errorDomain(), code);
  } catch (...) {
    return outOfMemoryError();
  }
}

bool deliver(ExchangeState& exchange, const Ref<QPRequester>& requester, const Ref<Error>& error) noexcept {
  if (!requester || !exchange.runLoop || exchange.cancelled.load()) return true;
  try {
    exchange.runLoop->perform([requester, delegate = exchange.delegate, error] {
      if (requester->isCancelled()) return;
      auto target = delegate.lock();
      if (!target) return;
      if (error) {
        target->requesterDidFail(*requester, error);
      } else {
        target->requesterDidFinish(*requester);
      }
    });
  } catch (...) {
    return false;
  }
  return true;
}

Ref<QPRequester> endExchange(ExchangeState& exchange, const Ref<Error>& error, bool& undelivered) {
  Ref<QPRequester> self;
  {
    std::lock_guard<std::mutex> lock(exchange.mu);
    self = std::move(exchange.self);
  }
  exchange.finished.store(true);
  // No hold means a cancel took it: nothing more is told.
  undelivered = self && !deliver(exchange, self, error);
  return self;
}

void setCertificateAuthorityForTesting(const std::string& path) {
  TestAuthority& authority = testAuthority();
  std::lock_guard<std::mutex> lock(authority.mu);
  authority.path = path;
  authority.set.store(true);
}

static NetworkThread::State* startThread() {
  try {
    (void)outOfMemoryError();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    CURLM* multi = curl_multi_init();
    if (!multi) return nullptr;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    auto* state = new NetworkThread::State;
    state->multi = multi;
    state->idle.reserve(kIdleHandles);
    state->headerLists.reserve(kSharedHeaderLists);
    // Detached and never stopped: its state is leaked, so that the process may exit with
    // transfers in flight.
    std::thread([state] { state->run(); }).detach();
    return state;
  } catch (...) {
    return nullptr;
  }
}

NetworkThread* NetworkThread::shared() {
  // One per fork generation: a forked child starts its own thread on first use, and leaves the
  // parent's (its multi handle, transfers and queued commands) untouched.
  static forking::PerFork<NetworkThread> instance;
  return instance.get([]() -> NetworkThread* {
    State* state = startThread();
    return state ? new (std::nothrow) NetworkThread(state) : nullptr;
  });
}

void NetworkThread::submit(Transfer& transfer, std::shared_ptr<ExchangeState> keep) {
  transfer.keep = std::move(keep);
  state_->push(transfer);
}

void NetworkThread::fail(std::shared_ptr<ExchangeState> exchange, Ref<Error> error) {
  state_->signal(std::move(exchange), [&](ExchangeState& e) {
    if (!e.failure) e.failure = std::move(error);
  });
}

void NetworkThread::cancel(std::shared_ptr<ExchangeState> exchange, Ref<QPRequester> self) {
  state_->signal(std::move(exchange), [&](ExchangeState& e) {
    e.cancelRequested = true;
    if (!e.heldForThread) e.heldForThread = std::move(self);
  });
}

void NetworkThread::deliverEnd(std::shared_ptr<ExchangeState> exchange, Ref<QPRequester> self, Ref<Error> error) {
  state_->signal(std::move(exchange), [&](ExchangeState& e) {
    e.endUndelivered = true;
    e.failure = std::move(error);
    if (!e.heldForThread) e.heldForThread = std::move(self);
  });
}

void NetworkThread::State::run() {
  for (;;) {
    // Every step is made not to throw; this only keeps an exception from ending the thread.
    try {
      turn();
    } catch (...) {
      // The turn's work that threw is dropped; the next turn serves every other exchange.
    }
  }
}

void NetworkThread::State::turn() {
  workQueued.store(false, std::memory_order_relaxed);
  takeSignals();
  const bool submitted = takeSubmissions();
  startWaiting();

  int running = 0;
  curl_multi_perform(multi, &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    complete(message->easy_handle, message->data.result);
  }
  releaseAll();

  // Room was made for waiting transfers: start them before sleeping.
  if (waitingHead && inMulti < kMaxInMulti) return;
  if (submitted && inMulti == 0 && !waitingHead && linger()) return;
  if (!prepareToSleep()) return;
  curl_multi_poll(multi, nullptr, 0, deliveriesPending ? kRetryMilliseconds : kPollMilliseconds, nullptr);
  std::lock_guard<std::mutex> lock(mu);
  sleeping = false;
}

void NetworkThread::State::takeSignals() {
  for (;;) {
    std::shared_ptr<ExchangeState> exchange;
    Ref<Error> failure;
    Ref<QPRequester> held;
    bool cancelled, undelivered;
    {
      std::lock_guard<std::mutex> lock(mu);
      ExchangeState* e = signalledHead;
      if (!e) return;
      signalledHead = e->nextSignalled;
      if (!signalledHead) signalledTail = nullptr;
      e->nextSignalled = nullptr;
      e->signalled = false;
      exchange = std::move(e->signalKeep);
      failure = std::move(e->failure);
      held = std::move(e->heldForThread);
      cancelled = std::exchange(e->cancelRequested, false);
      undelivered = std::exchange(e->endUndelivered, false);
    }
    if (undelivered) {
      // Ended before anything was sent; failure is the error of its final callback.
      release(*exchange, std::move(held), std::move(failure), true);
      continue;
    }
    if (cancelled) {
      if (!exchange->ended) {
        exchange->ended = true;
        stopAll(*exchange);
      }
    } else if (failure) {
      finish(*exchange, failure);
    }
    if (held) release(*exchange, std::move(held), nullptr, false);
  }
}

// Watches for new work for a short while; true when some came.
bool NetworkThread::State::linger() {
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (workQueued.load(std::memory_order_relaxed)) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool NetworkThread::State::takeSubmissions() {
  Transfer* list;
  {
    std::lock_guard<std::mutex> lock(mu);
    list = submittedHead;
    submittedHead = submittedTail = nullptr;
  }
  const bool took = list != nullptr;
  while (list) {
    Transfer* transfer = list;
    list = transfer->nextQueued;
    transfer->nextQueued = nullptr;
    add(*transfer);
  }
  return took;
}

// The transfer's exchange has ended or been cancelled: the transfer is no longer wanted.
static bool exchangeOver(const Transfer& transfer) {
  return transfer.exchange->ended || transfer.exchange->cancelled.load();
}

void NetworkThread::State::letGo(Transfer& transfer) {
  transfer.dropBytes();
  // May destroy the exchange, and the transfer with it.
  std::shared_ptr<ExchangeState> keep = std::move(transfer.keep);
}

void NetworkThread::State::add(Transfer& transfer) {
  if (exchangeOver(transfer)) return letGo(transfer);
  if (inMulti >= kMaxInMulti || waitingHead) {
    transfer.nextQueued = nullptr;
    if (waitingTail) {
      waitingTail->nextQueued = &transfer;
    } else {
      waitingHead = &transfer;
    }
    waitingTail = &transfer;
    return;
  }
  begin(transfer);
}

void NetworkThread::State::startWaiting() {
  const auto now = std::chrono::steady_clock::now();
  while (waitingHead) {
    Transfer& front = *waitingHead;
    // The transfers of an exchange that has ended meanwhile are dropped here, and those whose
    // time ran out while they waited fail as timed out: a stalled server keeps no requester
    // alive for longer than its total time, however many wait behind it.
    bool ended = exchangeOver(front);
    bool expired = !ended && now >= front.exchange->deadline;
    if (!ended && !expired && inMulti >= kMaxInMulti) break;
    waitingHead = front.nextQueued;
    if (!waitingHead) waitingTail = nullptr;
    front.nextQueued = nullptr;
    if (ended) {
      letGo(front);
    } else if (expired) {
      finish(*front.exchange, makeError(CURLE_OPERATION_TIMEDOUT));
      letGo(front);
    } else {
      begin(front);
    }
  }
  // The queue is in submission order, which is not quite deadline order (an encoded body is
  // submitted after its exchange started, and limits may change), so the rest of it is swept for
  // expired and ended transfers too, at most a few times a second.
  if (!waitingHead || now < nextSweep) return;
  nextSweep = now + std::chrono::milliseconds(250);
  Transfer* previous = nullptr;
  for (Transfer* t = waitingHead; t;) {
    Transfer* next = t->nextQueued;
    bool ended = exchangeOver(*t);
    if (ended || now >= t->exchange->deadline) {
      (previous ? previous->nextQueued : waitingHead) = next;
      if (waitingTail == t) waitingTail = previous;
      t->nextQueued = nullptr;
      if (!ended) finish(*t->exchange, makeError(CURLE_OPERATION_TIMEDOUT));
      letGo(*t);
    } else {
      previous = t;
    }
    t = next;
  }
}

CURL* NetworkThread::State::takeHandle() {
  if (!idle.empty()) {
    CURL* easy = idle.back();
    idle.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy && !configure(easy)) {
    curl_easy_cleanup(easy);
    return nullptr;
  }
  return easy;
}

void NetworkThread::State::begin(Transfer& transfer) {
  ExchangeState& exchange = *transfer.exchange;
  CURL* easy = takeHandle();
  if (!easy) {
    finish(exchange, makeError(QPRequester::kErrorOutOfMemory));
    return letGo(transfer);
  }
  curl_slist* headers = headersFor(transfer);
  // Bytes that the transfer owns; an empty body still needs a pointer.
  const void* body = transfer.body.empty() ? static_cast<const void*>("") : transfer.body.data();
  CURLcode rc = headers ? CURLE_OK : CURLE_OUT_OF_MEMORY;
  auto set = [&](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  const QPRequester::Limits& limits = exchange.limits;
  set(curl_easy_setopt(easy, CURLOPT_URL, exchange.url->absoluteString().c_str()));
  // An exchange that starts on https stays on https: libcurl does not even connect elsewhere.
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, exchange.secure ? "https" : "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size())));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exchange.deadline - std::chrono::steady_clock::now());
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count()))));
  set(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxResponseBytes)));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
  TestAuthority& authority = testAuthority();
  if (authority.set.load()) {
    std::lock_guard<std::mutex> lock(authority.mu);
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, authority.path.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  }
  if (rc == CURLE_OK && curl_multi_add_handle(multi, easy) != CURLM_OK) rc = CURLE_FAILED_INIT;
  if (rc != CURLE_OK) {
    recycle(easy);
    finish(exchange, makeError(rc));
    return letGo(transfer);
  }
  ++inMulti;
  transfer.easy = easy;
}

void NetworkThread::State::complete(CURL* easy, CURLcode result) {
  Transfer* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  remove(easy);
  if (raw == nullptr) return;
  Transfer& transfer = *raw;
  transfer.easy = nullptr;
  // Keeps the exchange (and the transfer in it) until this function returns.
  std::shared_ptr<ExchangeState> keep = std::move(transfer.keep);
  ExchangeState& exchange = *keep;
  // A cancel's own signal ends a cancelled exchange.
  if (exchange.ended || exchange.cancelled.load()) return transfer.dropBytes();

  Ref<Error> error;
  Ref<QPCodable> response;
  if (transfer.outOfMemory || result == CURLE_OUT_OF_MEMORY) {
    error = makeError(QPRequester::kErrorOutOfMemory);
  } else if (transfer.oversize) {
    error = makeError(CURLE_FILESIZE_EXCEEDED);
  } else if (result == CURLE_UNSUPPORTED_PROTOCOL && exchange.secure) {
    // The start URL was https, so only a redirect can have asked for another scheme.
    error = makeError(QPRequester::kErrorInsecureRedirect);
  } else if (result != CURLE_OK) {
    error = makeError(result);
  } else if (status < 200 || status > 299) {
    error = makeError(status);
  } else if (!exchange.ignores) {
    error = readResponse(transfer, response);
  }
  transfer.dropBytes();
  if (error) return finish(exchange, error);
  if (response && !scheduleResponse(exchange, transfer.request, std::move(response))) {
    return finish(exchange, makeError(QPRequester::kErrorOutOfMemory));
  }
  if (--exchange.remaining == 0) finish(exchange, nullptr);
}

Ref<Error> NetworkThread::State::readResponse(Transfer& transfer, Ref<QPCodable>& response) {
  ExchangeState& exchange = *transfer.exchange;
  try {
    std::span<const uint8_t> bytes = transfer.response;
    Ref<Data> decoded;
    if (exchange.encoded) {
      decoded = exchange.owner->decodeResponseData(Data::make(std::move(transfer.response)));
      if (!decoded) return makeError(QPRequester::kErrorDecodingFailed);
      bytes = decoded->span();
    }
    const Class* cls = transfer.request->responseClass();
    Ref<Object> made = (cls && cls->make) ? cls->make() : nullptr;
    auto message = std::dynamic_pointer_cast<QPCodable>(made);
    if (!message) return makeError(QPRequester::kErrorUnreadableResponse);
    QPDataReader reader(bytes);
    if (!message->readFrom(reader) || reader.hasError()) return makeError(QPRequester::kErrorUnreadableResponse);
    response = std::move(message);
    return nullptr;
  } catch (const std::bad_alloc&) {
    return makeError(QPRequester::kErrorOutOfMemory);
  } catch (...) {
    return makeError(QPRequester::kErrorUnreadableResponse);
  }
}

void NetworkThread::State::finish(ExchangeState& exchange, const Ref<Error>& error) {
  if (exchange.ended) return;
  exchange.ended = true;
  stopAll(exchange);
  bool undelivered = false;
  Ref<QPRequester> hold = endExchange(exchange, error, undelivered);
  if (hold) release(exchange, std::move(hold), undelivered ? error : nullptr, undelivered);
}

// Every caller holds the exchange meanwhile.
void NetworkThread::State::stopAll(ExchangeState& exchange) {
  for (Transfer* t = &exchange.first; t; t = t->next.get()) {
    if (!t->easy) continue;
    remove(static_cast<CURL*>(t->easy));
    t->easy = nullptr;
    letGo(*t);
  }
}

void NetworkThread::State::release(ExchangeState& exchange, Ref<QPRequester> hold, Ref<Error> undelivered,
                                   bool pending) {
  // An exchange ends once, so it is linked once; a second hold is let go of at once.
  if (exchange.releaseLinked) return;
  exchange.releaseLinked = true;
  exchange.releaseHold = std::move(hold);
  exchange.undeliveredError = std::move(undelivered);
  exchange.deliveryPending = pending;
  exchange.nextRelease = releases;
  releases = &exchange;
}

void NetworkThread::State::releaseAll() {
  ExchangeState* list = std::exchange(releases, nullptr);
  deliveriesPending = false;
  while (list) {
    ExchangeState& exchange = *list;
    list = exchange.nextRelease;
    exchange.nextRelease = nullptr;
    if (exchange.deliveryPending) {
      // The final callback waits for memory: tried again each turn, the requester held meanwhile.
      if (!deliver(exchange, exchange.releaseHold, exchange.undeliveredError)) {
        exchange.nextRelease = releases;
        releases = &exchange;
        deliveriesPending = true;
        continue;
      }
      exchange.deliveryPending = false;
    }
    exchange.releaseLinked = false;
    exchange.undeliveredError.reset();
    // The exchange may go with the requester: not touched afterwards.
    Ref<QPRequester> hold = std::move(exchange.releaseHold);
  }
}

void NetworkThread::State::remove(CURL* easy) {
  curl_multi_remove_handle(multi, easy);
  --inMulti;
  recycle(easy);
}

void NetworkThread::State::recycle(CURL* easy) {
  // Kept configured: the next transfer sets every option that differs between transfers.
  if (idle.size() < kIdleHandles) {
    idle.push_back(easy);  // within the capacity reserved at the start
  } else {
    curl_easy_cleanup(easy);
  }
}

curl_slist* NetworkThread::State::headersFor(Transfer& transfer) {
  const uint32_t typeCode = transfer.typeCode;
  for (auto& [code, list] : headerLists) {
    if (code == typeCode) return list;
  }
  curl_slist* list = buildHeaders(typeCode);
  if (!list) return nullptr;
  if (headerLists.size() < kSharedHeaderLists) {
    headerLists.emplace_back(typeCode, list);  // within the capacity reserved at the start
  } else {
    curl_slist_free_all(static_cast<curl_slist*>(transfer.ownHeaders));
    transfer.ownHeaders = list;
  }
  return list;
}

}  // namespace tav::net
