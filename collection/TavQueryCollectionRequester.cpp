#include "collection/TavQueryCollectionRequester.h"

#include <atomic>
#include <string>

#include "platform/NotificationCenter.h"
#include "platform/Thread.h"
#include "platform/URL.h"

namespace tav {
namespace {

// Both slots are filled on first use; nothing runs at load time.
AtomicRef<const TavQueryCollectionRequester::TestHooks>& hooksSlot() {
  static AtomicRef<const TavQueryCollectionRequester::TestHooks> slot;
  return slot;
}

std::atomic<long long>& cancelWaitMillis() {
  static std::atomic<long long> millis{TavQueryCollectionRequester::kDefaultCancelWait.count()};
  return millis;
}

}  // namespace

TavQueryCollectionRequester::TavQueryCollectionRequester(Token, Ref<URL> url,
                                                         std::weak_ptr<QPRequesterDelegate> delegate)
    : QPRequester(std::move(url), std::move(delegate)), thread_(Thread::current()) {}

Ref<TavQueryCollectionRequester> TavQueryCollectionRequester::initWithURL(Ref<URL> url,
                                                                          std::weak_ptr<QPRequesterDelegate> delegate) {
  auto requester = std::make_shared<TavQueryCollectionRequester>(Token{}, std::move(url), std::move(delegate));
  // The centre holds the observer weakly and keeps it alive for each call of the handler.
  NotificationCenter::defaultCenter().addObserver(
      requester, TAVApplicationDidEnterBackgroundNotification, [](Object& observer, const Notification& note) {
        static_cast<TavQueryCollectionRequester&>(observer).applicationDidEnterBackground(note);
      });
  if (auto hooks = hooksSlot().load(); hooks && hooks->didInit) hooks->didInit(requester);
  return requester;
}

TavQueryCollectionRequester::~TavQueryCollectionRequester() {
  // First of all: no notification may reach a requester that is being destroyed.
  NotificationCenter::defaultCenter().removeObserver(this);
}

void TavQueryCollectionRequester::cancelSubmissionOnThread() {
  if (auto hooks = hooksSlot().load(); hooks && hooks->willCancel) hooks->willCancel(*this);
  cancel();
}

void TavQueryCollectionRequester::applicationDidEnterBackground(const Notification& note) {
  // performAndWait runs the task at once when thread_ is the current thread. The task holds the
  // requester, so that it stays valid however the wait ends.
  // The wait is bounded per post, not per requester: however many requesters of threads that do
  // not serve their loops a post reaches, it waits cancelWait() in all, then cancels from here.
  const auto deadline = note.postedAt + cancelWait();
  auto self = std::static_pointer_cast<TavQueryCollectionRequester>(shared_from_this());
  if (thread_->performAndWait([self] { self->cancelSubmissionOnThread(); }, deadline)) return;
  // The creating thread has ended or does not serve its run loop: cancel from here.
  cancelSubmissionOnThread();
}

std::chrono::milliseconds TavQueryCollectionRequester::cancelWait() {
  return std::chrono::milliseconds(cancelWaitMillis().load(std::memory_order_relaxed));
}

void TavQueryCollectionRequester::setTestHooks(std::shared_ptr<const TestHooks> hooks) {
  hooksSlot().store(std::move(hooks));
}

void TavQueryCollectionRequester::setCancelWaitForTesting(std::chrono::milliseconds wait) {
  cancelWaitMillis().store(wait.count() > 0 ? wait.count() : kDefaultCancelWait.count(), std::memory_order_relaxed);
}

Ref<Object> makeTavQueryCollectionRequester() { return TavQueryCollectionRequester::initWithURL(nullptr, {}); }

}  // namespace tav
