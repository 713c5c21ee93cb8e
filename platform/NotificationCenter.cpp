#include "platform/NotificationCenter.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/Dictionary.h"
#include "platform/Fork.h"

namespace tav {

// The registrations of one name in one stripe: a doubly linked list, so adding or removing one
// costs a constant time.
struct alignas(64) NotificationCenter::Channel {  // a cache line each: stripes do not share them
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

// Registrations are spread over stripes, each with a lock of its own, so that threads adding and
// removing different observers rarely meet. A post takes every stripe's lock at once and merges
// the stripes' lists by registration sequence, which is handed out in one order for all.
constexpr unsigned kStripes = 16;

// Every name ever observed has one channel per stripe; names are few, so they are kept once made,
// in a list that is read without a lock.
struct ChannelGroup {
  explicit ChannelGroup(std::string_view n) : name(n) {}
  std::string name;
  NotificationCenter::Channel channels[kStripes];
  ChannelGroup* next = nullptr;
};

struct alignas(64) NotificationCenter::Stripe {
  std::mutex mutex;
  // Per observer address, its heap registrations, for removal from every name.
  std::unordered_multimap<const Object*, HeapRef> byObserver;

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

struct NotificationCenter::State {
  Stripe stripes[kStripes];
  alignas(64) std::atomic<uint64_t> nextSequence{0};
  std::atomic<ChannelGroup*> groups{nullptr};
  std::mutex groupsMutex;  // for adding a group

  ~State() {
    for (ChannelGroup* group = groups.load(); group != nullptr;) {
      ChannelGroup* next = group->next;
      delete group;
      group = next;
    }
  }

  // Registration order: taken before the stripe's lock (a post sorts by it, so a list need not be
  // in this order), hence an add that has returned is always before one that begins after it.
  uint64_t takeSequence() noexcept { return nextSequence.fetch_add(1, std::memory_order_relaxed) + 1; }

  ChannelGroup* findGroup(std::string_view name) const noexcept {
    for (ChannelGroup* group = groups.load(std::memory_order_acquire); group != nullptr; group = group->next) {
      if (group->name == name) return group;
    }
    return nullptr;
  }

  ChannelGroup& groupNamed(std::string_view name) {
    if (ChannelGroup* group = findGroup(name)) return *group;
    std::lock_guard lock(groupsMutex);
    if (ChannelGroup* group = findGroup(name)) return *group;
    auto* group = new ChannelGroup(name);
    group->next = groups.load(std::memory_order_relaxed);
    groups.store(group, std::memory_order_release);
    return *group;
  }
};

namespace {

// A stripe for an address: the high bits of a multiplicative hash, so neighbouring objects spread.
unsigned stripeFor(const void* address) {
  return static_cast<unsigned>((static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15ull) >>
                               60);
}
static_assert(kStripes == 16, "stripeFor takes four bits");

}  // namespace

NotificationCenter::Registration::~Registration() { NotificationCenter::removeObserver(*this); }

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}

NotificationCenter::~NotificationCenter() {
  // Registrations that outlive the centre must not point back at it.
  for (ChannelGroup* group = state_->groups.load(); group != nullptr; group = group->next) {
    for (unsigned stripe = 0; stripe < kStripes; ++stripe) {
      std::lock_guard lock(state_->stripes[stripe].mutex);
      while (Registration* node = group->channels[stripe].head) {
        unlinkLocked(*node);
        node->center_ = nullptr;
      }
    }
  }
}

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may still come and go while the process exits.
  static NotificationCenter* center = [] {
    auto* made = new NotificationCenter;
    made->holdLocksAcrossFork();
    return made;
  }();
  return *center;
}

void NotificationCenter::holdLocksAcrossFork() noexcept {
  // A thread that exists only in the parent (the network thread releasing a requester, say) may
  // hold one of these at the fork; the child would then wait on it for good.
  forking::holdAcrossFork(state_->groupsMutex);
  for (Stripe& stripe : state_->stripes) forking::holdAcrossFork(stripe.mutex);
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

// Appends node to channel. Does not throw.
void NotificationCenter::linkLocked(unsigned stripe, Channel& channel, Registration& node, uint64_t sequence) noexcept {
  node.center_ = this;
  node.channel_ = &channel;
  node.stripe_ = stripe;
  node.prev_ = channel.tail;
  node.next_ = nullptr;
  (channel.tail ? channel.tail->next_ : channel.head) = &node;
  channel.tail = &node;
  ++channel.count;
  node.sequence_.store(sequence, std::memory_order_release);
}

void NotificationCenter::addObserver(const Ref<Object>& observer, std::string_view name, Handler handler) {
  if (!observer || !handler) return;
  auto heap = std::make_shared<HeapRegistration>();
  heap->handler = std::move(handler);
  Registration& node = heap->node;
  node.heap_ = heap.get();
  node.observer_ = observer;
  heap->key = observer.get();

  ChannelGroup& group = state_->groupNamed(name);
  const uint64_t sequence = state_->takeSequence();
  const unsigned stripe = stripeFor(observer.get());
  Stripe& home = state_->stripes[stripe];
  std::lock_guard lock(home.mutex);
  home.byObserver.emplace(observer.get(), heap);
  // Nothing below throws: the registration is recorded in full or not at all.
  linkLocked(stripe, group.channels[stripe], node, sequence);
}

void NotificationCenter::removeObserver(const Object* observer) noexcept {
  if (observer == nullptr) return;
  HeapRef removed;  // destroyed after the lock is released: a handler may hold anything
  {
    Stripe& home = state_->stripes[stripeFor(observer)];
    std::lock_guard lock(home.mutex);
    auto [first, last] = home.byObserver.equal_range(observer);
    for (auto it = first; it != last; ++it) {
      if (it->second->node.channel_) unlinkLocked(it->second->node);
      it->second->nextRemoved = std::move(removed);
      removed = std::move(it->second);
    }
    home.byObserver.erase(first, last);
  }
  destroyChain(std::move(removed));
}

void NotificationCenter::addObserver(Registration& node, const Ref<Object>& observer, std::string_view name,
                                     Callback callback) {
  if (!observer || !callback) return;
  removeObserver(node);
  ChannelGroup& group = state_->groupNamed(name);
  const uint64_t sequence = state_->takeSequence();
  const unsigned stripe = stripeFor(&node);
  std::lock_guard lock(state_->stripes[stripe].mutex);
  // Nothing below throws.
  node.observer_ = observer;
  node.callback_ = callback;
  node.heap_ = nullptr;
  linkLocked(stripe, group.channels[stripe], node, sequence);
}

void NotificationCenter::removeObserver(Registration& node) noexcept {
  // Only the node's owner adds and removes it, so center_ is read here without a lock; a post
  // that drops a node whose observer has gone changes its links, never center_.
  NotificationCenter* center = node.center_;
  if (center == nullptr) return;
  {
    std::lock_guard lock(center->state_->stripes[node.stripe_].mutex);
    if (node.channel_) center->unlinkLocked(node);
  }
  node.center_ = nullptr;
}

void NotificationCenter::postNotificationName(std::string_view name, Ref<Object> object, Ref<Dictionary> userInfo) {
  // Strong references, taken under the locks: an observer in the snapshot cannot begin its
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
  HeapRef removed;  // destroyed after the locks are released
  ChannelGroup* group = state_->findGroup(name);
  if (group == nullptr) return;
  {
    // Every stripe at once: the snapshot is of one moment.
    std::unique_lock<std::mutex> locks[kStripes];
    auto lockAll = [&] {
      for (unsigned stripe = 0; stripe < kStripes; ++stripe) locks[stripe] = std::unique_lock(state_->stripes[stripe].mutex);
    };
    auto registered = [&] {
      size_t count = 0;
      for (const Channel& channel : group->channels) count += channel.count;
      return count;
    };
    lockAll();
    // Room for every entry, made without the locks.
    while (snapshot.capacity() < registered()) {
      const size_t wanted = registered();
      for (auto& lock : locks) lock.unlock();
      snapshot.reserve(wanted);
      lockAll();
    }
    for (unsigned stripe = 0; stripe < kStripes; ++stripe) {
      for (Registration* node = group->channels[stripe].head; node != nullptr;) {
        Registration* next = node->next_;
        Ref<Object> observer = node->observer_.lock();
        if (observer) {
          snapshot.push_back({std::move(observer), node, node->sequence_.load(std::memory_order_relaxed),
                              node->callback_, node->heap_ ? node->heap_->shared_from_this() : nullptr});
        } else {
          // An observer being destroyed, or gone without removing itself: dropped here, so such
          // registrations cannot pile up. Its owner's later removal finds it unlinked.
          unlinkLocked(*node);
          if (node->heap_) state_->stripes[stripe].dropHeapLocked(*node, removed);
        }
        node = next;
      }
    }
  }
  // Registration order across the stripes.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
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
