#include "platform/QPRequester.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "platform/Data.h"
#include "platform/Error.h"
#include "platform/Fork.h"
#include "platform/NetworkThread.h"
#include "platform/QPCodable.h"
#include "platform/Thread.h"
#include "platform/URL.h"

namespace tav {

struct QPRequester::Exchange : net::ExchangeState {};

namespace {

constexpr long kMaxTimeoutSeconds = 24 * 60 * 60;

struct LimitsStore {
  std::mutex mu;
  QPRequester::Limits limits;
};

LimitsStore& limitsStore() {
  // Leaked: read by exchanges until the process ends. Its lock is held across a fork.
  static LimitsStore* store = [] {
    auto* made = new LimitsStore;
    forking::holdAcrossFork(made->mu);
    return made;
  }();
  return *store;
}

}  // namespace

Ref<QPRequester> QPRequester::initWithURL(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate) {
  // The requester and its reference count in one block.
  struct Made final : QPRequester {
    Made(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate) : QPRequester(std::move(url), std::move(delegate)) {}
  };
  return std::make_shared<Made>(std::move(url), std::move(delegate));
}

QPRequester::QPRequester(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate)
    : url_(std::move(url)), delegate_(std::move(delegate)), exchange_(std::make_shared<Exchange>()) {
  // Made now, so that an exchange can still be told that memory ran out.
  (void)net::outOfMemoryError();
  exchange_->first.exchange = exchange_.get();
  // Only a requester with a delegate ever queues work on its creating thread.
  if (!delegate_.expired()) {
    exchange_->delegate = delegate_;
    exchange_->runLoop = RunLoop::current();
  }
}

QPRequester::~QPRequester() = default;

void QPRequester::addRequest(Ref<QPRequest> request) {
  if (request) requests_.push_back(std::move(request));
}

void QPRequester::setIgnoresResponse(bool ignores) { exchange_->ignoresResponse.store(ignores); }

bool QPRequester::ignoresResponse() const { return exchange_->ignoresResponse.load(); }

bool QPRequester::isCancelled() const { return exchange_->cancelled.load(); }

bool QPRequester::isFinished() const { return exchange_->finished.load(); }

void QPRequester::takeBytes() {
  net::Transfer* transfer = &exchange_->first;
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (i > 0) {
      if (!transfer->next) {
        transfer->next = std::make_unique<net::Transfer>();
        transfer->next->exchange = exchange_.get();
      }
      transfer = transfer->next.get();
    }
    if (transfer->prepared) continue;
    const Ref<QPRequest>& request = requests_[i];
    transfer->writer.emplace(request->encodedSize());
    try {
      request->writeTo(*transfer->writer);
    } catch (...) {
      transfer->writer.reset();
      throw;
    }
    transfer->request = request;
    transfer->typeCode = request->requestTypeCode();
    transfer->body = transfer->writer->bytes();
    transfer->prepared = true;
  }
}

void QPRequester::encodeRequests() {
  {
    std::lock_guard<std::mutex> lock(exchange_->mu);
    if (exchange_->started || exchange_->cancelled.load()) return;
  }
  try {
    takeBytes();
  } catch (...) {
    // What could not be taken now is taken by start, which reports the failure.
  }
}

void QPRequester::start() {
  Exchange& exchange = *exchange_;
  // Also keeps this requester alive until start returns, whatever the network thread does.
  auto hold = std::static_pointer_cast<QPRequester>(weak_from_this().lock());
  {
    std::lock_guard<std::mutex> lock(exchange.mu);
    if (exchange.started || exchange.cancelled.load()) return;
    exchange.started = true;
    exchange.self = hold;
    exchange.owner = this;
    exchange.generation = forking::generation();
  }
  net::NetworkThread* network = net::NetworkThread::shared();
  // The exchange ends here, without sending: the final callback, if any, is queued (by the
  // network thread when memory ran out for it here).
  auto endWith = [&](const Ref<Error>& error) {
    bool undelivered = false;
    Ref<QPRequester> released = net::endExchange(exchange, error, undelivered);
    if (undelivered && network) network->deliverEnd(exchange_, std::move(released), error);
  };
  auto endNow = [&](long code) { endWith(net::makeError(code)); };

  if (!hold) return endNow(CURLE_FAILED_INIT);
  if (!url_) return endNow(kErrorNoURL);
  if (url_->scheme() != "http" && url_->scheme() != "https") return endNow(kErrorUnsupportedURL);
  if (requests_.empty()) return endWith(nullptr);
  if (!network) return endNow(CURLE_FAILED_INIT);

  const bool encoded = usesEncodedMessages();
  const size_t count = requests_.size();
  exchange.url = url_;
  exchange.limits = QPRequester::limits();
  exchange.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(exchange.limits.totalTimeoutSeconds);
  exchange.secure = url_->scheme() == "https";
  exchange.ignores = exchange.ignoresResponse.load();
  exchange.encoded = encoded;
  exchange.remaining = count;
  try {
    takeBytes();
    if (encoded) exchange.encodeAnswered = std::make_unique<std::atomic<bool>[]>(count);
  } catch (const std::bad_alloc&) {
    return endNow(kErrorOutOfMemory);
  } catch (...) {
    return endNow(kErrorEncodingFailed);
  }

  if (!encoded) {
    // Nothing below allocates: the exchange is handed over whole.
    for (net::Transfer* t = &exchange.first; t; t = t->next.get()) network->submit(*t, exchange_);
    return;
  }

  size_t i = 0;
  for (net::Transfer* t = &exchange.first; t; t = t->next.get(), ++i) {
    std::shared_ptr<net::ExchangeState> shared = exchange_;
    try {
      Ref<Data> body = t->writer->takeData();
      t->writer.reset();
      t->body = {};
      // When every copy of the callback is gone without an answer (the thread that was to call it
      // has ended and its queued call was dropped), the exchange fails instead of waiting for good.
      std::shared_ptr<void> unanswered(nullptr, [shared, network, i](void*) {
        if (!shared->encodeAnswered[i].exchange(true) && !shared->cancelled.load()) {
          network->fail(shared, net::makeError(kErrorEncodingFailed));
        }
      });
      EncodeCallback callback = [shared, network, t, i, unanswered = std::move(unanswered)](const Ref<Data>& data,
                                                                                         const Ref<Error>& error) {
        if (shared->encodeAnswered[i].exchange(true)) return;  // only the first answer counts
        if (shared->cancelled.load()) return;
        if (!data) {
          network->fail(shared, error ? error : net::makeError(kErrorEncodingFailed));
          return;
        }
        t->encodedBody = data;
        t->body = data->span();
        network->submit(*t, shared);
      };
      encodeRequestData(body, std::move(callback));
    } catch (const std::bad_alloc&) {
      if (!exchange.encodeAnswered[i].exchange(true)) network->fail(shared, net::makeError(kErrorOutOfMemory));
    } catch (...) {
      if (!exchange.encodeAnswered[i].exchange(true)) network->fail(shared, net::makeError(kErrorEncodingFailed));
    }
  }
}

void QPRequester::cancel() {
  Exchange& exchange = *exchange_;
  Ref<QPRequester> self;
  {
    std::lock_guard<std::mutex> lock(exchange.mu);
    if (exchange.cancelled.load()) return;
    exchange.cancelled.store(true);
    self = std::move(exchange.self);
  }
  exchange.finished.store(true);
  // A hold means the exchange is still running: the network thread stops its transfers and lets
  // go of the hold, so the requester is never destroyed inside its own cancel.
  if (!self) return;
  // Started in the process this one was forked from: its transfers, and the hold, stay there.
  if (exchange.generation != forking::generation()) {
    if (auto* kept = new (std::nothrow) Ref<QPRequester>(std::move(self))) forking::abandon(kept);
    return;
  }
  if (net::NetworkThread* network = net::NetworkThread::shared()) network->cancel(exchange_, std::move(self));
}

void QPRequester::encodeRequestData(const Ref<Data>& body, EncodeCallback startRequestCallback) {
  startRequestCallback(body, nullptr);
}

Ref<Data> QPRequester::decodeResponseData(const Ref<Data>& body) { return body; }

void QPRequester::setLimits(const Limits& limits) {
  LimitsStore& store = limitsStore();
  std::lock_guard<std::mutex> lock(store.mu);
  // Between a second and a day: the deadlines made from them never overflow the clock.
  store.limits.connectTimeoutSeconds = std::clamp(limits.connectTimeoutSeconds, 1L, kMaxTimeoutSeconds);
  store.limits.totalTimeoutSeconds = std::clamp(limits.totalTimeoutSeconds, 1L, kMaxTimeoutSeconds);
  store.limits.maxResponseBytes = std::max(0L, limits.maxResponseBytes);
}

QPRequester::Limits QPRequester::limits() {
  LimitsStore& store = limitsStore();
  std::lock_guard<std::mutex> lock(store.mu);
  return store.limits;
}

}  // namespace tav
