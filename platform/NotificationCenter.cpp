#include "platform/NotificationCenter.h"

#include <atomic>
#include <map>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "platform/Dictionary.h"

namespace tav {

namespace {

struct Registration {
  std::weak_ptr<Object> observer;
  const Object* key;  // the observer's address, for removal (also from its destructor)
  NotificationCenter::Handler handler;
  std::atomic<bool> removed{false};
};

using Registrations = std::vector<Ref<Registration>>;

}  // namespace

// The registrations of one name, keyed by registration sequence, so delivery keeps registration
// order and adding or removing one observer costs a logarithm of their number.
struct Channel {
  std::map<uint64_t, Ref<Registration>> registrations;
};

struct NotificationCenter::State {
  std::mutex mutex;
  uint64_t nextSequence = 0;
  // One channel per name ever observed; names are few, so channels are kept once made.
  std::map<std::string, std::unique_ptr<Channel>, std::less<>> channels;
  // Per observer address, its registrations, for removal from every name.
  std::unordered_multimap<const Object*, std::pair<Channel*, uint64_t>> byObserver;
};

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may still come and go while the process exits.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

void NotificationCenter::addObserver(const Ref<Object>& observer, std::string_view name, Handler handler) {
  if (!observer || !handler) return;
  auto registration = std::make_shared<Registration>();
  registration->observer = observer;
  registration->key = observer.get();
  registration->handler = std::move(handler);

  std::lock_guard lock(state_->mutex);
  auto named = state_->channels.find(name);
  if (named == state_->channels.end()) {
    named = state_->channels.emplace(std::string(name), std::make_unique<Channel>()).first;
  }
  Channel* channel = named->second.get();
  uint64_t sequence = state_->nextSequence++;
  state_->byObserver.emplace(observer.get(), std::make_pair(channel, sequence));
  channel->registrations.emplace(sequence, std::move(registration));
}

void NotificationCenter::removeObserver(const Object* observer) {
  if (observer == nullptr) return;
  Registrations removed;  // destroyed after the lock is released: a handler may hold anything
  {
    std::lock_guard lock(state_->mutex);
    auto [first, last] = state_->byObserver.equal_range(observer);
    for (auto it = first; it != last; ++it) {
      auto& registrations = it->second.first->registrations;
      auto entry = registrations.find(it->second.second);
      if (entry == registrations.end()) continue;
      entry->second->removed.store(true);
      removed.push_back(std::move(entry->second));
      registrations.erase(entry);
    }
    state_->byObserver.erase(first, last);
  }
}

void NotificationCenter::postNotificationName(std::string_view name, Ref<Object> object, Ref<Dictionary> userInfo) {
  Registrations snapshot;
  Registrations expired;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    auto named = state_->channels.find(name);
    if (named == state_->channels.end()) return;
    auto& registrations = named->second->registrations;
    snapshot.reserve(registrations.size());
    // Observers that died without removing themselves are dropped here, so they cannot pile up.
    for (auto entry = registrations.begin(); entry != registrations.end();) {
      if (!entry->second->observer.expired()) {
        snapshot.push_back(entry->second);
        ++entry;
        continue;
      }
      auto [first, last] = state_->byObserver.equal_range(entry->second->key);
      for (auto it = first; it != last; ++it) {
        if (it->second.second == entry->first) {
          state_->byObserver.erase(it);
          break;
        }
      }
      expired.push_back(std::move(entry->second));
      entry = registrations.erase(entry);
    }
  }
  const Notification note{std::string(name), std::move(object), std::move(userInfo), std::chrono::steady_clock::now()};
  for (const Ref<Registration>& registration : snapshot) {
    if (registration->removed.load()) continue;
    // A strong reference for the call: an observer that is being destroyed gives none.
    Ref<Object> observer = registration->observer.lock();
    if (!observer || registration->removed.load()) continue;
    registration->handler(*observer, note);
    // When this was the last reference, the observer is destroyed here, with no lock held.
    observer.reset();
  }
}

}  // namespace tav
