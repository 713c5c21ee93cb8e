#include "platform/QPRequester.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/Data.h"
#include "platform/Error.h"
#include "platform/NetworkThread.h"
#include "platform/QPCodable.h"
#include "platform/QPDataWriter.h"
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
  static LimitsStore* store = new LimitsStore;  // leaked: read by exchanges until the process ends
  return *store;
}

}  // namespace

Ref<QPRequester> QPRequester::initWithURL(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate) {
  return Ref<QPRequester>(new QPRequester(std::move(url), std::move(delegate)));
}

QPRequester::QPRequester(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate)
    : url_(std::move(url)), delegate_(std::move(delegate)), exchange_(std::make_shared<Exchange>()) {
  // Only a requester with a delegate ever queues work on its creating thread.
  if (!delegate_.expired()) {
    creatingRunLoop_ = RunLoop::current();
    exchange_->delegate = delegate_;
    exchange_->runLoop = creatingRunLoop_;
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

void QPRequester::encodeRequests() {
  {
    std::lock_guard<std::mutex> lock(exchange_->mu);
    if (exchange_->started || exchange_->cancelled.load()) return;
  }
  for (size_t i = encodedRequests_.size(); i < requests_.size(); ++i) {
    auto writer = std::make_shared<QPDataWriter>(requests_[i]->encodedSize());
    requests_[i]->writeTo(*writer);
    encodedRequests_.push_back(std::move(writer));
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
  }
  // The exchange ends here, without sending: the final callback, if any, is queued.
  auto endNow = [&](long code) { Ref<QPRequester> released = net::endExchange(exchange, net::makeError(code)); };

  if (!hold) return endNow(CURLE_FAILED_INIT);
  if (!url_) return endNow(kErrorNoURL);
  if (url_->scheme() != "http" && url_->scheme() != "https") return endNow(kErrorUnsupportedURL);
  if (requests_.empty()) {
    Ref<QPRequester> released = net::endExchange(exchange, nullptr);
    return;
  }
  net::NetworkThread* network = net::NetworkThread::shared();
  if (!network) return endNow(CURLE_FAILED_INIT);

  const Limits limits = QPRequester::limits();
  const bool ignores = exchange.ignoresResponse.load();
  const bool encoded = usesEncodedMessages();
  const size_t count = requests_.size();
  exchange.encoded = encoded;
  exchange.remaining = count;
  if (encoded) exchange.encodeAnswered = std::make_unique<std::atomic<bool>[]>(count);

  for (size_t i = 0; i < count; ++i) {
    const Ref<QPRequest>& request = requests_[i];
    auto transfer = std::make_unique<net::Transfer>();
    transfer->exchange = exchange_;
    transfer->request = request;
    transfer->url = url_;
    transfer->typeCode = request->requestTypeCode();
    transfer->limits = limits;
    transfer->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.totalTimeoutSeconds);
    transfer->ignoresResponse = ignores;
    Ref<QPDataWriter> writer;
    if (i < encodedRequests_.size()) {
      writer = std::move(encodedRequests_[i]);
    } else {
      writer = std::make_shared<QPDataWriter>(request->encodedSize());
      request->writeTo(*writer);
    }

    if (!encoded) {
      transfer->body = writer->bytes();
      transfer->writer = std::move(writer);
      network->submit(std::move(transfer));
      continue;
    }

    Ref<Data> body = writer->data();
    writer.reset();
    std::shared_ptr<net::Transfer> pending(std::move(transfer));
    // When every copy of the callback is gone without an answer (the thread that was to call it
    // has ended and its queued call was dropped), the exchange fails instead of waiting for good.
    std::shared_ptr<void> unanswered(nullptr, [exchange = std::shared_ptr<net::ExchangeState>(exchange_), network,
                                               i](void*) {
      if (!exchange->encodeAnswered[i].exchange(true) && !exchange->cancelled.load()) {
        network->fail(exchange, net::makeError(kErrorEncodingFailed));
      }
    });
    EncodeCallback callback = [pending, exchange = std::shared_ptr<net::ExchangeState>(exchange_), network, i,
                               unanswered = std::move(unanswered)](const Ref<Data>& data, const Ref<Error>& error) {
      if (exchange->encodeAnswered[i].exchange(true)) return;  // only the first answer counts
      if (exchange->cancelled.load()) return;
      if (!data) {
        network->fail(exchange, error ? error : net::makeError(kErrorEncodingFailed));
        return;
      }
      auto ready = std::make_unique<net::Transfer>(std::move(*pending));
      ready->encodedBody = data;
      ready->body = data->span();
      network->submit(std::move(ready));
    };
    try {
      encodeRequestData(body, std::move(callback));
    } catch (...) {
      if (!exchange.encodeAnswered[i].exchange(true)) network->fail(exchange_, net::makeError(kErrorEncodingFailed));
    }
  }
  encodedRequests_.clear();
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
