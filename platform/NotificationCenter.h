#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Object.h"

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
// one that is being destroyed (or already removed) is never called.
class TAV_EXPORT NotificationCenter {
 public:
  using Handler = std::function<void(Object& observer, const Notification& note)>;

  static NotificationCenter& defaultCenter();

  // Registers observer for name; handler is called with the observer kept alive for the call.
  void addObserver(const Ref<Object>& observer, std::string_view name, Handler handler);
  // Removes observer from every name. Safe to call from the observer's destructor.
  void removeObserver(const Object* observer);
  // Delivers to the observers registered when the post begins.
  void postNotificationName(std::string_view name, Ref<Object> object = nullptr, Ref<Dictionary> userInfo = nullptr);

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tav
