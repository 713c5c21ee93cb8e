#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/NotificationCenter.h"
#include "tav/Class.h"
#include "tav/Object.h"
#include "tav/QPRequester.h"

namespace tav {

class TAVQueryCollector;
class Thread;
class URL;

// The name of the cancel notification on the process-wide notification centre. Posting it, from
// any sender and with any user info, cancels every live collection requester.
inline constexpr std::string_view TAVApplicationDidEnterBackgroundNotification =
    "TAVApplicationDidEnterBackgroundNotification";

// The requester of one collection request: a QPRequester that remembers the thread that made it
// and, on the cancel notification, cancels its exchange on that thread.
//
// Cancel semantics: the thread that delivers the notification has the cancel performed on the
// creating thread and waits for it; when the delivering thread is the creating thread the cancel
// runs at once. While the creating thread serves its run loop, the cancel always runs there. When
// that thread has ended, or does not begin the cancel within cancelWait(), the cancel task is
// withdrawn (it never runs) and the cancel runs on the delivering thread instead, which
// QPRequester allows. So a post never waits forever, and two threads posting at once cannot
// deadlock: each serves its own run loop while it waits for the other.
class TavQueryCollectionRequester : public QPRequester {
  struct Token {
    explicit Token() = default;
  };

 public:
  // A requester for url (none: the exchange ends at start without sending) and delegate, made on
  // the calling thread and registered for the cancel notification until its destruction.
  static Ref<TavQueryCollectionRequester> initWithURL(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate);
  ~TavQueryCollectionRequester() override;

  // The thread that made the requester; set once.
  const Ref<Thread>& thread() const { return thread_; }

  std::string_view className() const override { return "TavQueryCollectionRequester"; }

  // How long a delivering thread waits for a live creating thread to begin the cancel before it
  // runs the cancel itself. Process-wide; any thread.
  static std::chrono::milliseconds cancelWait();
  static constexpr std::chrono::milliseconds kDefaultCancelWait{2000};

  // Test seams. Process-wide; none (or zero) restores the default.
  struct TestHooks {
    // Called on the creating thread with each new requester, once it is registered.
    std::function<void(const Ref<TavQueryCollectionRequester>&)> didInit;
    // Called on the thread that runs a cancel, just before the requester's cancel.
    std::function<void(TavQueryCollectionRequester&)> willCancel;
  };
  static void setTestHooks(std::shared_ptr<const TestHooks> hooks);
  static void setCancelWaitForTesting(std::chrono::milliseconds wait);

  // Internal: made by initWithURL.
  TavQueryCollectionRequester(Token, Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate);

 private:
  friend class TAVQueryCollector;

  // For the collector, which registers its requester once the request is encoded: a requester
  // not registered yet, then its registration (and the didInit hook).
  static Ref<TavQueryCollectionRequester> makeUnregistered(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate);
  void registerForCancel();

  void cancelSubmissionOnThread();
  void applicationDidEnterBackground(const Notification& note);

  Ref<Thread> thread_;
  // The registration for the cancel notification, held here so that registering allocates
  // nothing and removal, from the destructor, cannot fail.
  NotificationCenter::Registration cancelRegistration_;
};

// The class's descriptor, for the class table: its plain initialiser makes a requester with no
// URL and no delegate.
extern const Class kTavQueryCollectionRequesterClass;

}  // namespace tav
