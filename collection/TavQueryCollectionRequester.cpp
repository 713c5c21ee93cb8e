#include "collection/TavQueryCollectionRequester.h"

#include <atomic>

#include "platform/AtomicRef.h"
#include "platform/Thread.h"
#include "tav/URL.h"

namespace tav {
namespace {

// Both slots are filled on first use; nothing runs at load time.
AtomicRef<const TavQueryCollectionRequester::TestHooks>& hooksSlot() {
  static AtomicRef<const TavQueryCollectionRequester::TestHooks> slot;
  return slot;
}

// Whether any hooks are set: every requester looks, and loading the slot itself takes a lock that
// all threads share, so it is loaded only when this says so.
std::atomic<bool>& hooksSet() {
  static std::atomic<bool> set{false};
  return set;
}

Ref<const TavQueryCollectionRequester::TestHooks> currentHooks() {
  if (!hooksSet().load(std::memory_order_acquire)) return nullptr;
  return hooksSlot().load();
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
  auto requester = makeUnregistered(std::move(url), std::move(delegate));
  requester->registerForCancel();
  return requester;
}

Ref<TavQueryCollectionRequester> TavQueryCollectionRequester::makeUnregistered(
    Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate) {
  return std::make_shared<TavQueryCollectionRequester>(Token{}, std::move(url), std::move(delegate));
}

void TavQueryCollectionRequester::registerForCancel() {
  // The centre holds the observer weakly and keeps it alive for each call.
  NotificationCenter::defaultCenter().addObserver(cancelRegistration_, shared_from_this(),
                                                  TAVApplicationDidEnterBackgroundNotification,
                                                  [](Object& observer, const Notification& note) {
                                                    static_cast<TavQueryCollectionRequester&>(observer)
                                                        .applicationDidEnterBackground(note);
                                                  });
  if (auto hooks = currentHooks(); hooks && hooks->didInit) {
    hooks->didInit(std::static_pointer_cast<TavQueryCollectionRequester>(shared_from_this()));
  }
}

TavQueryCollectionRequester::~TavQueryCollectionRequester() {
  // First of all: no notification may reach a requester that is being destroyed. (A post cannot
  // call it anyway, as it takes a strong reference first.) Allocates nothing and cannot throw.
  NotificationCenter::removeObserver(cancelRegistration_);
}

void TavQueryCollectionRequester::cancelSubmissionOnThread() {
  if (auto hooks = currentHooks(); hooks && hooks->willCancel) hooks->willCancel(*this);
  cancel();
}

void TavQueryCollectionRequester::applicationDidEnterBackground(const Notification& note) {
  // performAndWait runs the task at once when thread_ is the current thread. The task holds the
  // requester, so that it stays valid however the wait ends.
  // The wait is bounded per post, not per requester: however many requesters of threads that do
  // not serve their loops a post reaches, it waits cancelWait() in all, then cancels from here.
  const auto deadline = note.postedAt + cancelWait();
  try {
    auto self = std::static_pointer_cast<TavQueryCollectionRequester>(shared_from_this());
    if (thread_->performAndWait([self] { self->cancelSubmissionOnThread(); }, deadline)) return;
  } catch (...) {
    // No memory for the task, or the delivering thread's own run loop threw while it waited:
    // the cancel may not have run, so it runs here (a second cancel changes nothing). Nothing
    // leaves the delivery, so the post goes on to every other requester.
  }
  // The creating thread has ended or does not serve its run loop: cancel from here.
  try {
    cancelSubmissionOnThread();
  } catch (...) {
    // Nothing leaves the delivery, so that the post goes on to every other requester.
  }
}

std::chrono::milliseconds TavQueryCollectionRequester::cancelWait() {
  return std::chrono::milliseconds(cancelWaitMillis().load(std::memory_order_relaxed));
}

void TavQueryCollectionRequester::setTestHooks(std::shared_ptr<const TestHooks> hooks) {
  const bool set = hooks != nullptr;
  hooksSlot().store(std::move(hooks));
  hooksSet().store(set, std::memory_order_release);
}

void TavQueryCollectionRequester::setCancelWaitForTesting(std::chrono::milliseconds wait) {
  cancelWaitMillis().store(wait.count() > 0 ? wait.count() : kDefaultCancelWait.count(), std::memory_order_relaxed);
}

namespace {

Ref<Object> makeTavQueryCollectionRequester() { return TavQueryCollectionRequester::initWithURL(nullptr, {}); }

}  // namespace

constinit const Class kTavQueryCollectionRequesterClass{"TavQueryCollectionRequester",
                                                        &makeTavQueryCollectionRequester};

}  // namespace tav
