/*
 * Checks who a NotificationCenter calls, how often and in what order, by letting observers write
 * each delivery and their own destruction into a log that the test compares as a whole. A Recorder
 * registers itself under a name and, unless told not to, takes itself off the centre in its
 * destructor. Later tests change the registrations from inside a handler, drop an observer during
 * its own call, and post from several threads while observers come and go. Centre and log are
 * declared before the observers, because the observers' destructors use them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dictionary.h"
#include "platform/NotificationCenter.h"

namespace tav {
namespace {

// Keeps the centre and the log by reference, so both must outlive it. It must be owned by a
// shared_ptr before observe is called, since shared_from_this needs an owner.
class Recorder : public Object {
 public:
  Recorder(NotificationCenter& center, std::vector<std::string>& log, std::string name)
      : center_(center), log_(log), name_(std::move(name)) {}
  // No shared_ptr to this can be made any more at this point, so removal goes by the bare address.
  ~Recorder() override {
    log_.push_back(name_ + " destroyed");
    if (removeOnDestroy) center_.removeObserver(this);
  }
  void observe(const std::string& note, std::function<void(Recorder&, const Notification&)> extra = nullptr) {
    // The callback gets the observer as an argument and captures only extra. A captured shared_ptr
    // to the observer would keep it alive for as long as the callback was kept.
    center_.addObserver(shared_from_this(), note, [extra](Object& observer, const Notification& n) {
      auto& self = static_cast<Recorder&>(observer);
      self.log_.push_back(self.name_ + " got " + n.name);
      if (extra) extra(self, n);
    });
  }
  const std::string& name() const { return name_; }
  bool removeOnDestroy = true;

 private:
  NotificationCenter& center_;
  std::vector<std::string>& log_;
  std::string name_;
};

using Log = std::vector<std::string>;

TEST(NotificationCenter, DeliversToTheObserversOfTheNameInRegistrationOrder) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
  NotificationCenter center;
  Log log;
  auto a = std::make_shared<Recorder>(center, log, "a");
  auto b = std::make_shared<Recorder>(center, log, "b");
  auto c = std::make_shared<Recorder>(center, log, "c");
  Ref<Object> sender = std::make_shared<Object>();
  Ref<Dictionary> info = Dictionary::make();
  const Object* seenSender = nullptr;
  const Dictionary* seenInfo = nullptr;
  // b registers before a although it was made after it, so the expected order "b, a" tells
  // registration order from creation order.
  b->observe("n", [&](Recorder&, const Notification& note) {
    seenSender = note.object.get();
    seenInfo = note.userInfo.get();
  });
  a->observe("n");
  c->observe("other");
  a->observe("other");

  center.postNotificationName("n", sender, info);
  EXPECT_EQ(log, (Log{"b got n", "a got n"}));
  // Addresses are compared: the handler must see the very sender and dictionary that were posted.
  EXPECT_EQ(seenSender, sender.get());
  EXPECT_EQ(seenInfo, info.get());

  log.clear();
  center.postNotificationName("nobody listens");
  // Names are case-sensitive: "n" has two observers here, yet "N" reaches nobody.
  center.postNotificationName("N");
  EXPECT_EQ(log, Log{});

  // Removal takes the observer off every name.
  center.removeObserver(a.get());
  center.postNotificationName("n");
  center.postNotificationName("other");
  EXPECT_EQ(log, (Log{"b got n", "c got other"}));
}

TEST(NotificationCenter, AnObserverDestroyedBeforeThePostReceivesNothing) {
  NotificationCenter center;
  Log log;
  auto removes = std::make_shared<Recorder>(center, log, "removes itself");
  auto forgets = std::make_shared<Recorder>(center, log, "forgets");
  forgets->removeOnDestroy = false;  // left to the weak hold
  auto stays = std::make_shared<Recorder>(center, log, "stays");
  removes->observe("n");
  forgets->observe("n");
  stays->observe("n");
  // Both go before the post, so the log holds their two destruction lines first and then the
  // single delivery to the third.
  removes.reset();
  forgets.reset();
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"removes itself destroyed", "forgets destroyed", "stays got n"}));
}

TEST(NotificationCenter, HandlersMayPostAddAndRemoveDuringDelivery) {
  NotificationCenter center;
  Log log;
  auto first = std::make_shared<Recorder>(center, log, "first");
  auto second = std::make_shared<Recorder>(center, log, "second");
  auto nested = std::make_shared<Recorder>(center, log, "nested");
  auto late = std::make_shared<Recorder>(center, log, "late");
  int posts = 0;
  first->observe("n", [&](Recorder& self, const Notification&) {
    // Stops a second run from posting again. If removing itself had failed, the second post would
    // still show as another "first got n" in the log.
    if (++posts > 1) return;
    center.removeObserver(second.get());  // registered after: not called in this delivery
    center.removeObserver(&self);         // itself: never again
    late->observe("n");                   // joins after the post began: not called in it
    center.postNotificationName("m");     // a post from inside a delivery
  });
  second->observe("n");
  nested->observe("m");

  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"first got n", "nested got m"}));
  log.clear();
  center.postNotificationName("n");
  EXPECT_EQ(log, (Log{"late got n"}));
}

TEST(NotificationCenter, AnObserverWhoseLastReferenceGoesDuringItsDeliveryLivesToTheEndOfIt) {
  NotificationCenter center;
  Log log;
  auto dying = std::make_shared<Recorder>(center, log, "dying");
  auto next = std::make_shared<Recorder>(center, log, "next");
  // Captures dying by reference, so the reset inside drops the test's own pointer and not a copy
  // of it.
  dying->observe("n", [&](Recorder& self, const Notification&) {
    dying.reset();  // the only other reference
    log.push_back(self.name() + " still usable");
  });
  next->observe("n");
  center.postNotificationName("n");
  // Destroyed after its handler returned, removing itself without a deadlock; delivery goes on.
  EXPECT_EQ(log, (Log{"dying got n", "dying still usable", "dying destroyed", "next got n"}));
}

TEST(NotificationCenter, ConcurrentPostsAddsAndRemovals) {
  // dying is set at the start of the destructor, while the members still exist, so a handler
  // called during destruction can read it and be counted.
  struct Watched : Object {
    std::atomic<bool> dying{false};
    NotificationCenter* center = nullptr;
    bool removeOnDestroy = false;
    ~Watched() override {
      dying = true;
      if (removeOnDestroy) center->removeObserver(this);
    }
  };
  NotificationCenter center;
  std::atomic<int> calledWhileDying{0};
  std::atomic<int> delivered{0};
  auto handler = [&](Object& observer, const Notification&) {
    if (static_cast<Watched&>(observer).dying.load()) ++calledWhileDying;
    ++delivered;
  };
  auto longLived = std::make_shared<Watched>();
  center.addObserver(longLived, "n", handler);

  constexpr int kPosters = 4;
  constexpr int kChurners = 3;
  constexpr int kIterations = 300;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&] {
      // Odd rounds post "n", even rounds "m": 150 of each for every poster.
      for (int i = 0; i < kIterations; ++i) center.postNotificationName(i % 2 ? "n" : "m");
    });
  }
  for (int c = 0; c < kChurners; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kIterations; ++i) {
        auto observer = std::make_shared<Watched>();
        observer->center = &center;
        // Half of the observers remove themselves in the destructor, the others leave their
        // registrations behind; c shifts the pattern between threads.
        observer->removeOnDestroy = (i + c) % 2 == 0;
        center.addObserver(observer, "n", handler);
        center.addObserver(observer, "m", handler);
        if (i % 3 == 0) center.removeObserver(observer.get());
      }  // destroyed here, perhaps while a post holds it
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calledWhileDying.load(), 0);
  // 4 * 300 / 2 = 600 posts of "n" each reach the long-lived observer. Short-lived ones can only
  // add to that, so this is a lower bound.
  EXPECT_GE(delivered.load(), kPosters * kIterations / 2);  // the long-lived observer's share
}

}  // namespace
}  // namespace tav
