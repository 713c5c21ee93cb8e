#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

class Dictionary;

struct Notification {
  std::string name;
  Ref<Object> object;      // the sender, or none
  Ref<Dictionary> userInfo;  // or none
  std::chrono::steady_clock::time_point postedAt;  // when the post began delivering
};

// The process-wide notification centre. Posting delivers, on the posting thread, to every
// observer of the name from any sender, in the order they registered. No lock is held while an
// observer runs, so an observer may post, register or remove itself. An observer is held weakly:
// one that is being destroyed (or already removed) is never called, and one that is called is
// kept alive for the call.
//
// Two ways to register. addObserver(observer, name, handler) keeps a registration of the centre's
// own on the heap. An observer that registers often and cheaply holds a Registration instead (a
// member of its own): adding it allocates nothing once the name has been observed, and adding
// and removing it take constant time. Registrations are spread over several locks, so threads
// that add and remove different observers seldom wait for each other; a post takes them all.
class NotificationCenter {
 public:
  using Handler = std::function<void(Object& observer, const Notification& note)>;
  using Callback = void (*)(Object& observer, const Notification& note);

  struct Channel;
  struct HeapRegistration;

  // One registration, held by its observer: a member of it, or anything else that is destroyed no
  // sooner than the observer (a post holding the observer reads the registration). Registered
  // with one centre for one name at a time; destroying it removes it. Only its owner adds and
  // removes it, one call at a time.
  class Registration {
   public:
    Registration() noexcept = default;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    bool isRegistered() const noexcept { return sequence_.load(std::memory_order_acquire) != 0; }

   private:
    friend class NotificationCenter;
    // All guarded by the centre's lock, except sequence_, which a post reads without it.
    NotificationCenter* center_ = nullptr;
    Channel* channel_ = nullptr;
    unsigned stripe_ = 0;  // which of the centre's locks guards channel_ and the links
    Registration* prev_ = nullptr;
    Registration* next_ = nullptr;
    std::weak_ptr<Object> observer_;
    Callback callback_ = nullptr;
    HeapRegistration* heap_ = nullptr;  // the one that holds this, for addObserver's registrations
    // Non-zero while registered; a fresh number for each registration, so a post tells a
    // registration from a later one of the same node.
    std::atomic<uint64_t> sequence_{0};
  };

  static NotificationCenter& defaultCenter();

  // Registers observer for name; handler is called with the observer kept alive for the call.
  void addObserver(const Ref<Object>& observer, std::string_view name, Handler handler);
  // Removes observer from every name it was registered for with the call above. Safe to call from
  // the observer's destructor; allocates nothing and does not throw.
  void removeObserver(const Object* observer) noexcept;

  // Registers observer for name through registration, which the observer holds; callback is
  // called with the observer kept alive for the call. A registration that is registered already
  // is removed first. Throws only when the name's first registration cannot be recorded; then
  // nothing is registered.
  void addObserver(Registration& registration, const Ref<Object>& observer, std::string_view name,
                   Callback callback);
  // Removes registration (from whichever centre holds it; nothing when it is not registered).
  // Allocates nothing and does not throw.
  static void removeObserver(Registration& registration) noexcept;

  // Delivers to the observers registered when the post begins.
  void postNotificationName(std::string_view name, Ref<Object> object = nullptr, Ref<Dictionary> userInfo = nullptr);

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

 private:
  struct State;
  struct Stripe;
  void linkLocked(unsigned stripe, Channel& channel, Registration& registration, uint64_t sequence) noexcept;
  void unlinkLocked(Registration& registration) noexcept;
  // For the process-wide centre: its locks are held across a fork (see platform/Fork.h).
  void holdLocksAcrossFork() noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace tav
