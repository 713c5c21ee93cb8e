// Registrations that observers hold themselves, beside the centre's own heap registrations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"

// Counts the allocations of the calling thread, to show which operations allocate nothing.
namespace {
thread_local long tAllocations = 0;
}
void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tav {
namespace {

using Log = std::vector<std::string>;

// An observer with a registration of its own, which logs what it receives; extra runs after.
class Member : public Object {
 public:
  Member(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Member() override { log_.push_back(name_ + " destroyed"); }

  void observe(NotificationCenter& center, std::string_view note) {
    center.addObserver(registration, shared_from_this(), note, [](Object& observer, const Notification& n) {
      auto& self = static_cast<Member&>(observer);
      self.log_.push_back(self.name_ + " got " + n.name);
      if (self.extra) self.extra(self);
    });
  }

  NotificationCenter::Registration registration;
  std::function<void(Member&)> extra;

 private:
  Log& log_;
  std::string name_;
};

// An observer registered on the heap, as other users of the centre do.
void observeOnHeap(NotificationCenter& center, const Ref<Object>& observer, Log& log, std::string name,
                   std::string_view note) {
  center.addObserver(observer, note, [&log, name](Object&, const Notification& n) { log.push_back(name + " got " + n.name); });
}

TEST(NotificationRegistration, BothKindsShareOneRegistrationOrderAndRemoveSeparately) {
  NotificationCenter center;
  Log log;
  auto a = std::make_shared<Member>(log, "a");
  auto heap = std::make_shared<Object>();
  auto b = std::make_shared<Member>(log, "b");
  a->observe(center, "n");
  observeOnHeap(center, heap, log, "heap", "n");
  b->observe(center, "n");
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"a got n", "heap got n", "b got n"}));

  // Registering a registration again takes it off its old name and puts it last.
  log.clear();
  a->observe(center, "n");
  b->observe(center, "m");
  center.postNotificationName("n");
  center.postNotificationName("m");
  EXPECT_EQ(log, (Log{"heap got n", "a got n", "b got m"}));

  // Removal by address is for heap registrations only; a registration is removed by itself.
  log.clear();
  center.removeObserver(a.get());
  center.removeObserver(heap.get());
  NotificationCenter::removeObserver(b->registration);
  EXPECT_FALSE(b->registration.isRegistered());
  NotificationCenter::removeObserver(b->registration);  // again: nothing
  center.postNotificationName("n");
  center.postNotificationName("m");
  EXPECT_EQ(log, (Log{"a got n"}));
}

// Many observers, so that they are kept in different places inside the centre: still one order.
TEST(NotificationRegistration, ManyObserversAreCalledInRegistrationOrder) {
  NotificationCenter center;
  Log log;
  std::vector<Ref<Member>> members;
  std::vector<Ref<Object>> onHeap;
  Log expected;
  for (int i = 0; i < 40; ++i) {
    members.push_back(std::make_shared<Member>(log, "m" + std::to_string(i)));
    members.back()->observe(center, "n");
    if (i % 5 == 0) {
      onHeap.push_back(std::make_shared<Object>());
      observeOnHeap(center, onHeap.back(), log, "h" + std::to_string(i), "n");
    }
  }
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) members[i]->observe(center, "n");  // again: moves to the end
  }
  for (int i = 0; i < 40; ++i) {
    if (i % 3 != 0) expected.push_back("m" + std::to_string(i) + " got n");
    if (i % 5 == 0) expected.push_back("h" + std::to_string(i) + " got n");
  }
  for (int i = 0; i < 40; i += 3) expected.push_back("m" + std::to_string(i) + " got n");
  center.postNotificationName("n");
  EXPECT_EQ(log, expected);
}

TEST(NotificationRegistration, ADeliveryMayRemoveAddAndPost) {
  NotificationCenter center;
  Log log;
  auto first = std::make_shared<Member>(log, "first");
  auto second = std::make_shared<Member>(log, "second");
  auto third = std::make_shared<Member>(log, "third");
  auto late = std::make_shared<Member>(log, "late");
  auto nested = std::make_shared<Member>(log, "nested");
  int calls = 0;
  first->extra = [&](Member& self) {
    if (++calls > 1) return;
    NotificationCenter::removeObserver(second->registration);  // not called in this delivery
    NotificationCenter::removeObserver(self.registration);
    late->observe(center, "n");  // joins after the post began: not called in it
    // Removed and added again during the post: a new registration, not the one the post saw.
    third->observe(center, "n");
    center.postNotificationName("m");
  };
  first->observe(center, "n");
  second->observe(center, "n");
  third->observe(center, "n");
  nested->observe(center, "m");

  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"first got n", "nested got m"}));
  log.clear();
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"late got n", "third got n"}));
}

TEST(NotificationRegistration, AnObserverIsDestroyedAfterItsCallWhenThePostHeldTheLastReference) {
  NotificationCenter center;
  Log log;
  auto first = std::make_shared<Member>(log, "first");
  auto second = std::make_shared<Member>(log, "second");
  auto third = std::make_shared<Member>(log, "third");
  // Registered when the post began and never removed: the post keeps it alive and calls it, even
  // when its last other reference goes before its turn.
  first->extra = [&](Member&) { second.reset(); };
  first->observe(center, "n");
  second->observe(center, "n");
  third->observe(center, "n");
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"first got n", "second got n", "second destroyed", "third got n"}));

  // Destroyed before a post: the registration went with it.
  log.clear();
  third.reset();
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"third destroyed", "first got n"}));
}

TEST(NotificationRegistration, AddingForAnObservedNameAndRemovingAllocateNothing) {
  struct Quiet : Object {
    NotificationCenter::Registration registration;
  };
  auto ignore = [](Object&, const Notification&) {};
  NotificationCenter center;
  auto first = std::make_shared<Quiet>();
  center.addObserver(first->registration, first, "n", ignore);  // the name's first registration makes its list
  auto other = std::make_shared<Quiet>();
  const long before = tAllocations;
  center.addObserver(other->registration, other, "n", ignore);
  NotificationCenter::removeObserver(other->registration);
  center.addObserver(other->registration, other, "n", ignore);
  other.reset();  // removal from the destructor
  EXPECT_EQ(tAllocations - before, 0);
}

TEST(NotificationRegistration, ARegistrationOutlivingItsCentreIsLeftUnregistered) {
  Log log;
  auto observer = std::make_shared<Member>(log, "observer");
  {
    NotificationCenter center;
    observer->observe(center, "n");
  }
  EXPECT_FALSE(observer->registration.isRegistered());
  NotificationCenter::removeObserver(observer->registration);
}

// Observers come and go on several threads while others post; run under the thread sanitizer
// this checks the locking, and everywhere that nobody is called while being destroyed.
TEST(NotificationRegistration, ConcurrentPostsAddsRemovalsAndDestructions) {
  struct Watched : Object {
    std::atomic<bool> dying{false};
    std::atomic<int> calls{0};
    NotificationCenter::Registration registration;
    ~Watched() override { dying = true; }
  };
  NotificationCenter center;
  static std::atomic<int> calledWhileDying{0};
  auto callback = [](Object& observer, const Notification&) {
    auto& self = static_cast<Watched&>(observer);
    if (self.dying.load()) ++calledWhileDying;
    ++self.calls;
  };
  auto longLived = std::make_shared<Watched>();
  center.addObserver(longLived->registration, longLived, "n", callback);

  constexpr int kPosters = 3;
  constexpr int kChurners = 4;
  constexpr int kIterations = 1000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) center.postNotificationName("n");
    });
  }
  for (int c = 0; c < kChurners; ++c) {
    threads.emplace_back([&, c] {
      std::vector<Ref<Watched>> kept;  // some live through a few posts before they go
      for (int i = 0; i < kIterations; ++i) {
        auto observer = std::make_shared<Watched>();
        center.addObserver(observer->registration, observer, (i + c) % 4 == 0 ? "m" : "n", callback);
        if (i % 3 == 0) NotificationCenter::removeObserver(observer->registration);
        if (i % 5 == 0) center.addObserver(observer->registration, observer, "n", callback);
        if (i % 2 == 0) kept.push_back(std::move(observer));
        if (kept.size() > 8) kept.erase(kept.begin());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calledWhileDying.load(), 0);
  EXPECT_EQ(longLived->calls.load(), kPosters * kIterations);
}

}  // namespace
}  // namespace tav
