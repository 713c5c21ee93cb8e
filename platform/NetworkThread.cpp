#include "platform/NetworkThread.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>

#include "platform/Class.h"
#include "platform/Data.h"
#include "platform/Error.h"
#include "platform/Fork.h"
#include "platform/QPCodable.h"
#include "platform/QPDataReader.h"
#include "platform/QPDataWriter.h"
#include "platform/String.h"
#include "platform/Thread.h"
#include "platform/URL.h"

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

struct Command {
  enum Kind { Submit, Fail, Cancel } kind;
  std::unique_ptr<Transfer> transfer;       // Submit
  std::shared_ptr<ExchangeState> exchange;  // Fail, Cancel
  Ref<Error> error;                         // Fail
  Ref<QPRequester> self;                    // Cancel: let go of on the network thread
};

}  // namespace

struct NetworkThread::State {
  CURLM* multi = nullptr;

  std::mutex mu;
  std::vector<Command> queue;  // guarded by mu

  // Network thread only.
  std::vector<Command> work;
  std::vector<CURL*> idle;
  std::vector<std::pair<uint32_t, curl_slist*>> headerLists;
  std::vector<Ref<QPRequester>> releases;  // holds let go of at the end of a loop turn
  std::deque<std::unique_ptr<Transfer>> waiting;  // not yet in the multi handle; of any exchange
  size_t inMulti = 0;
  std::chrono::steady_clock::time_point nextSweep;  // of the whole waiting queue

  // True while the thread waits in curl_multi_poll with an empty queue; guarded by mu. Only then
  // does a new command need a wake-up: a thread at work looks at the queue before it sleeps.
  bool sleeping = false;

  void push(Command command) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(command));
      wake = sleeping;
      sleeping = false;  // one wake-up per sleep
    }
    if (wake) curl_multi_wakeup(multi);
  }

  // Before a sleep: false, without sleeping, when commands came meanwhile.
  bool prepareToSleep() {
    std::lock_guard<std::mutex> lock(mu);
    if (!queue.empty()) return false;
    sleeping = true;
    return true;
  }

  void run();
  void handle(Command& command);
  void add(std::unique_ptr<Transfer> transfer);
  void startWaiting();
  void begin(std::unique_ptr<Transfer> transfer);
  void remove(CURL* easy);
  void complete(CURL* easy, CURLcode result);
  void finish(ExchangeState& exchange, const Ref<Error>& error);
  void stopAll(ExchangeState& exchange);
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

size_t onWrite(char* bytes, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  size_t length = size * count;
  size_t limit = static_cast<size_t>(std::max(0L, transfer->limits.maxResponseBytes));
  if (length > limit - std::min(limit, transfer->received)) {
    transfer->oversize = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += length;
  if (!transfer->ignoresResponse) transfer->response.insert(transfer->response.end(), bytes, bytes + length);
  return length;
}

void scheduleResponse(ExchangeState& exchange, Ref<QPRequest> request, Ref<QPCodable> response) {
  if (!exchange.runLoop || exchange.cancelled.load() || exchange.owner == nullptr) return;
  auto requester = std::static_pointer_cast<QPRequester>(exchange.owner->weak_from_this().lock());
  if (!requester) return;
  exchange.runLoop->perform([requester = std::move(requester), delegate = exchange.delegate,
                             request = std::move(request), response = std::move(response)] {
    if (requester->isCancelled()) return;
    if (auto target = delegate.lock()) target->requesterDidReceiveResponse(*requester, request, response);
  });
}

}  // namespace

Transfer::~Transfer() { curl_slist_free_all(static_cast<curl_slist*>(ownHeaders)); }

Ref<Error> makeError(long code) {
  // Leaked, so that an error made while the process exits never meets a destroyed domain.
  static const Ref<String>* domain = new Ref<String>(String::make(kQPErrorDomain));
  return Error::make(*domain, code);
}

Ref<QPRequester> endExchange(ExchangeState& exchange, const Ref<Error>& error) {
  Ref<QPRequester> self;
  {
    std::lock_guard<std::mutex> lock(exchange.mu);
    self = std::move(exchange.self);
  }
  exchange.finished.store(true);
  // No hold means a cancel took it: nothing more is told.
  if (self && exchange.runLoop && !exchange.cancelled.load()) {
    exchange.runLoop->perform([requester = self, delegate = exchange.delegate, error] {
      if (requester->isCancelled()) return;
      auto target = delegate.lock();
      if (!target) return;
      if (error) {
        target->requesterDidFail(*requester, error);
      } else {
        target->requesterDidFinish(*requester);
      }
    });
  }
  return self;
}

NetworkThread* NetworkThread::shared() {
  // One per fork generation: a forked child starts its own thread on first use, and leaves the
  // parent's (its multi handle, transfers and queued commands) untouched.
  static forking::PerFork<NetworkThread> instance;
  return instance.get([]() -> NetworkThread* {
    try {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
      CURLM* multi = curl_multi_init();
      if (!multi) return nullptr;
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
      auto* state = new State;
      state->multi = multi;
      // Detached and never stopped: its state is leaked, so that the process may exit with
      // transfers in flight.
      std::thread([state] { state->run(); }).detach();
      return new NetworkThread(state);
    } catch (...) {
      return nullptr;
    }
  });
}

void NetworkThread::submit(std::unique_ptr<Transfer> transfer) {
  state_->push(Command{Command::Submit, std::move(transfer), nullptr, nullptr, nullptr});
}

void NetworkThread::fail(std::shared_ptr<ExchangeState> exchange, Ref<Error> error) {
  state_->push(Command{Command::Fail, nullptr, std::move(exchange), std::move(error), nullptr});
}

void NetworkThread::cancel(std::shared_ptr<ExchangeState> exchange, Ref<QPRequester> self) {
  state_->push(Command{Command::Cancel, nullptr, std::move(exchange), nullptr, std::move(self)});
}

void NetworkThread::State::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      work.swap(queue);
    }
    for (Command& command : work) handle(command);
    // Lets go of what the commands carried, requesters' holds on themselves included.
    work.clear();
    startWaiting();

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      complete(easy, result);
    }
    releases.clear();

    // Room was made for waiting transfers: start them before sleeping.
    if (!waiting.empty() && inMulti < kMaxInMulti) continue;
    if (!prepareToSleep()) continue;
    curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    std::lock_guard<std::mutex> lock(mu);
    sleeping = false;
  }
}

void NetworkThread::State::handle(Command& command) {
  switch (command.kind) {
    case Command::Submit:
      add(std::move(command.transfer));
      break;
    case Command::Fail:
      finish(*command.exchange, command.error);
      break;
    case Command::Cancel:
      if (!command.exchange->ended) {
        command.exchange->ended = true;
        stopAll(*command.exchange);
      }
      break;
  }
}

// The transfer's exchange has ended or been cancelled: the transfer is no longer wanted.
static bool exchangeOver(const Transfer& transfer) {
  return transfer.exchange->ended || transfer.exchange->cancelled.load();
}

void NetworkThread::State::add(std::unique_ptr<Transfer> transfer) {
  if (exchangeOver(*transfer)) return;
  if (inMulti >= kMaxInMulti || !waiting.empty()) {
    waiting.push_back(std::move(transfer));
    return;
  }
  begin(std::move(transfer));
}

void NetworkThread::State::startWaiting() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting.empty()) {
    Transfer& front = *waiting.front();
    // The transfers of an exchange that has ended meanwhile are dropped here, and those whose
    // time ran out while they waited fail as timed out: a stalled server keeps no requester
    // alive for longer than its total time, however many wait behind it.
    bool ended = exchangeOver(front);
    bool expired = !ended && now >= front.deadline;
    if (!ended && !expired && inMulti >= kMaxInMulti) break;
    std::unique_ptr<Transfer> transfer = std::move(waiting.front());
    waiting.pop_front();
    if (ended) continue;
    if (expired) {
      finish(*transfer->exchange, makeError(CURLE_OPERATION_TIMEDOUT));
      continue;
    }
    begin(std::move(transfer));
  }
  // The queue is in submission order, which is not quite deadline order (an encoded body is
  // submitted after its exchange started, and limits may change), so the rest of it is swept for
  // expired and ended transfers too, at most a few times a second.
  if (waiting.empty() || now < nextSweep) return;
  nextSweep = now + std::chrono::milliseconds(250);
  std::vector<std::unique_ptr<Transfer>> expired;
  for (auto it = waiting.begin(); it != waiting.end();) {
    Transfer& t = **it;
    if (exchangeOver(t)) {
      it = waiting.erase(it);
    } else if (now >= t.deadline) {
      expired.push_back(std::move(*it));
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& transfer : expired) {
    if (!transfer->exchange->ended) finish(*transfer->exchange, makeError(CURLE_OPERATION_TIMEDOUT));
  }
}

void NetworkThread::State::begin(std::unique_ptr<Transfer> transfer) {
  ExchangeState& exchange = *transfer->exchange;

  CURL* easy;
  if (!idle.empty()) {
    easy = idle.back();
    idle.pop_back();
  } else {
    easy = curl_easy_init();
    if (!easy) {
      finish(exchange, makeError(CURLE_FAILED_INIT));
      return;
    }
  }
  curl_slist* headers = headersFor(*transfer);
  const Transfer* t = transfer.get();
  // Bytes that the transfer owns; an empty body still needs a pointer.
  const void* body = t->body.empty() ? static_cast<const void*>("") : t->body.data();
  CURLcode rc = headers ? CURLE_OK : CURLE_OUT_OF_MEMORY;
  auto set = [&](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(easy, CURLOPT_URL, t->url->absoluteString().c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 3L));
  // A moved URL still gets the POST with its body (only 303 turns it into a GET).
  set(curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302)));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size())));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, t->limits.connectTimeoutSeconds));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - std::chrono::steady_clock::now());
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count()))));
  set(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->limits.maxResponseBytes)));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, t));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, t));
  if (rc == CURLE_OK && curl_multi_add_handle(multi, easy) != CURLM_OK) rc = CURLE_FAILED_INIT;
  if (rc != CURLE_OK) {
    recycle(easy);
    finish(exchange, makeError(rc));
    return;
  }
  ++inMulti;
  transfer->easy = easy;
  exchange.active.push_back(transfer.release());
}

void NetworkThread::State::complete(CURL* easy, CURLcode result) {
  Transfer* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  remove(easy);
  if (raw == nullptr) return;
  std::unique_ptr<Transfer> transfer(raw);
  transfer->easy = nullptr;
  ExchangeState& exchange = *transfer->exchange;
  std::erase(exchange.active, raw);
  // A cancel's own command ends a cancelled exchange.
  if (exchange.ended || exchange.cancelled.load()) return;

  Ref<Error> error;
  Ref<QPCodable> response;
  if (transfer->oversize) {
    error = makeError(CURLE_FILESIZE_EXCEEDED);
  } else if (result != CURLE_OK) {
    error = makeError(result);
  } else if (status < 200 || status > 299) {
    error = makeError(status);
  } else if (!transfer->ignoresResponse) {
    error = readResponse(*transfer, response);
  }
  if (error) {
    finish(exchange, error);
    return;
  }
  if (response) scheduleResponse(exchange, transfer->request, std::move(response));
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
  } catch (...) {
    return makeError(QPRequester::kErrorUnreadableResponse);
  }
}

void NetworkThread::State::finish(ExchangeState& exchange, const Ref<Error>& error) {
  if (exchange.ended) return;
  exchange.ended = true;
  stopAll(exchange);
  releases.push_back(endExchange(exchange, error));
}

void NetworkThread::State::stopAll(ExchangeState& exchange) {
  std::vector<Transfer*> active;
  active.swap(exchange.active);
  for (Transfer* transfer : active) {
    remove(static_cast<CURL*>(transfer->easy));
    delete transfer;
  }
}

void NetworkThread::State::remove(CURL* easy) {
  curl_multi_remove_handle(multi, easy);
  --inMulti;
  recycle(easy);
}

void NetworkThread::State::recycle(CURL* easy) {
  if (idle.size() < kIdleHandles) {
    curl_easy_reset(easy);
    idle.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

curl_slist* NetworkThread::State::headersFor(Transfer& transfer) {
  for (auto& [code, list] : headerLists) {
    if (code == transfer.typeCode) return list;
  }
  curl_slist* list = buildHeaders(transfer.typeCode);
  if (!list) return nullptr;
  if (headerLists.size() < kSharedHeaderLists) {
    headerLists.emplace_back(transfer.typeCode, list);
  } else {
    transfer.ownHeaders = list;
  }
  return list;
}

}  // namespace tav::net
