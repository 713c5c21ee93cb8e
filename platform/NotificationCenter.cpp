#include "platform/NotificationCenter.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/Dictionary.h"

namespace tav {

// The registrations of one name: a doubly linked list in registration order, so delivery keeps
// that order and adding or removing one costs a constant time.
struct NotificationCenter::Channel {
  Registration* head = nullptr;
  Registration* tail = nullptr;
  size_t count = 0;
};

// A registration made with addObserver(observer, name, handler): the centre's own, on the heap.
// Shared, so that a post that has reached it keeps it while it calls the handler.
struct NotificationCenter::HeapRegistration : std::enable_shared_from_this<HeapRegistration> {
  Registration node;
  Handler handler;
  const Object* key = nullptr;  // the observer's address, for removal (also from its destructor)
  // Links the registrations that one removal takes out, so that they are destroyed once the lock
  // is released without a container of their own.
  std::shared_ptr<HeapRegistration> nextRemoved;
};

namespace {

using HeapRef = std::shared_ptr<NotificationCenter::HeapRegistration>;

// Destroys a chain of removed registrations one by one (a long chain must not recurse).
void destroyChain(HeapRef chain) noexcept {
  while (chain) {
    HeapRef next = std::move(chain->nextRemoved);
    chain = std::move(next);
  }
}

}  // namespace

struct NotificationCenter::State {
  std::mutex mutex;
  uint64_t nextSequence = 0;
  // One channel per name ever observed; names are few, so channels are kept once made.
  std::map<std::string, std::unique_ptr<Channel>, std::less<>> channels;
  // Per observer address, its heap registrations, for removal from every name.
  std::unordered_multimap<const Object*, HeapRef> byObserver;

  Channel& channelNamed(std::string_view name) {
    auto named = channels.find(name);
    if (named == channels.end()) named = channels.emplace(std::string(name), std::make_unique<Channel>()).first;
    return *named->second;
  }

  // Takes the heap registration of node out of byObserver, onto the chain of removed ones.
  void dropHeapLocked(const Registration& node, HeapRef& removed) noexcept {
    HeapRegistration* heap = node.heap_;
    auto [first, last] = byObserver.equal_range(heap->key);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() != heap) continue;
      it->second->nextRemoved = std::move(removed);
      removed = std::move(it->second);
      byObserver.erase(it);
      return;
    }
  }
};

NotificationCenter::Registration::~Registration() { NotificationCenter::removeObserver(*this); }

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}

NotificationCenter::~NotificationCenter() {
  // Registrations that outlive the centre must not point back at it.
  std::lock_guard lock(state_->mutex);
  for (auto& [name, channel] : state_->channels) {
    while (Registration* node = channel->head) {
      unlinkLocked(*node);
      node->center_ = nullptr;
    }
  }
}

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may still come and go while the process exits.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

void NotificationCenter::unlinkLocked(Registration& node) noexcept {
  Channel* channel = node.channel_;
  (node.prev_ ? node.prev_->next_ : channel->head) = node.next_;
  (node.next_ ? node.next_->prev_ : channel->tail) = node.prev_;
  --channel->count;
  node.prev_ = node.next_ = nullptr;
  node.channel_ = nullptr;
  node.sequence_.store(0, std::memory_order_release);
  // A heap registration belongs to the centre alone; once out of its list nothing refers to it.
  if (node.heap_) node.center_ = nullptr;
}

// Appends node to channel with a fresh sequence. Does not throw.
void NotificationCenter::linkLocked(Channel& channel, Registration& node) noexcept {
  node.center_ = this;
  node.channel_ = &channel;
  node.prev_ = channel.tail;
  node.next_ = nullptr;
  (channel.tail ? channel.tail->next_ : channel.head) = &node;
  channel.tail = &node;
  ++channel.count;
  node.sequence_.store(++state_->nextSequence, std::memory_order_release);
}

void NotificationCenter::addObserver(const Ref<Object>& observer, std::string_view name, Handler handler) {
  if (!observer || !handler) return;
  auto heap = std::make_shared<HeapRegistration>();
  heap->handler = std::move(handler);
  Registration& node = heap->node;
  node.heap_ = heap.get();
  node.observer_ = observer;
  heap->key = observer.get();

  std::lock_guard lock(state_->mutex);
  Channel& channel = state_->channelNamed(name);
  state_->byObserver.emplace(observer.get(), heap);
  // Nothing below throws: the registration is recorded in full or not at all.
  linkLocked(channel, node);
}

void NotificationCenter::removeObserver(const Object* observer) noexcept {
  if (observer == nullptr) return;
  HeapRef removed;  // destroyed after the lock is released: a handler may hold anything
  {
    std::lock_guard lock(state_->mutex);
    auto [first, last] = state_->byObserver.equal_range(observer);
    for (auto it = first; it != last; ++it) {
      if (it->second->node.channel_) unlinkLocked(it->second->node);
      it->second->nextRemoved = std::move(removed);
      removed = std::move(it->second);
    }
    state_->byObserver.erase(first, last);
  }
  destroyChain(std::move(removed));
}

void NotificationCenter::addObserver(Registration& node, const Ref<Object>& observer, std::string_view name,
                                     Callback callback) {
  if (!observer || !callback) return;
  removeObserver(node);
  std::lock_guard lock(state_->mutex);
  Channel& channel = state_->channelNamed(name);
  // Nothing below throws.
  node.observer_ = observer;
  node.callback_ = callback;
  node.heap_ = nullptr;
  linkLocked(channel, node);
}

void NotificationCenter::removeObserver(Registration& node) noexcept {
  // Only the node's owner adds and removes it, so center_ is read here without a lock; a post
  // that drops a node whose observer has gone changes its links, never center_.
  NotificationCenter* center = node.center_;
  if (center == nullptr) return;
  {
    std::lock_guard lock(center->state_->mutex);
    if (node.channel_) center->unlinkLocked(node);
  }
  node.center_ = nullptr;
}

void NotificationCenter::postNotificationName(std::string_view name, Ref<Object> object, Ref<Dictionary> userInfo) {
  // Strong references, taken under the lock: an observer in the snapshot cannot begin its
  // destruction, so its registration (a member of it, or a heap registration held here) stays
  // valid however it is removed meanwhile. The sequence tells whether it is still the same
  // registration when its turn comes.
  struct Entry {
    Ref<Object> observer;
    Registration* node;
    uint64_t sequence;
    Callback callback;
    HeapRef heap;
  };
  std::vector<Entry> snapshot;
  HeapRef removed;  // destroyed after the lock is released
  {
    std::unique_lock lock(state_->mutex);
    auto named = state_->channels.find(name);
    if (named == state_->channels.end()) return;
    Channel& channel = *named->second;
    // Room for every entry, made without the lock (channels are never destroyed).
    while (snapshot.capacity() < channel.count) {
      const size_t wanted = channel.count;
      lock.unlock();
      snapshot.reserve(wanted);
      lock.lock();
    }
    for (Registration* node = channel.head; node != nullptr;) {
      Registration* next = node->next_;
      Ref<Object> observer = node->observer_.lock();
      if (observer) {
        snapshot.push_back({std::move(observer), node, node->sequence_.load(std::memory_order_relaxed), node->callback_,
                            node->heap_ ? node->heap_->shared_from_this() : nullptr});
      } else {
        // An observer being destroyed, or gone without removing itself: dropped here, so such
        // registrations cannot pile up. Its owner's later removal finds it unlinked.
        unlinkLocked(*node);
        if (node->heap_) state_->dropHeapLocked(*node, removed);
      }
      node = next;
    }
  }
  destroyChain(std::move(removed));
  const Notification note{std::string(name), std::move(object), std::move(userInfo), std::chrono::steady_clock::now()};
  for (Entry& entry : snapshot) {
    if (entry.node->sequence_.load(std::memory_order_acquire) == entry.sequence) {
      if (entry.heap) {
        entry.heap->handler(*entry.observer, note);
      } else {
        entry.callback(*entry.observer, note);
      }
    }
    // When this was the last reference, the observer is destroyed here, with no lock held.
    entry.observer.reset();
    entry.heap.reset();
  }
}

}  // namespace tav
