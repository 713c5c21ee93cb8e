#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "collection/CollectorState.h"
#include "collection/TavQueryCollectionRequester.h"
#include "platform/Thread.h"
#include "tav/TAVQueryCollector.h"
#include "support/RunLoopWaits.h"
#include "support/SafetyNet.h"

namespace tav {

// What the collector keeps to itself, for these tests.
struct TAVQueryCollectorTestAccess {
  static const Ref<URL>& serverURL(const TAVQueryCollector& collector) {
    return TAVQueryCollector::State::of(collector).serverURL;
  }
  static const Ref<TAVSessionID>& sessionID(const TAVQueryCollector& collector) {
    return TAVQueryCollector::State::of(collector).sessionID;
  }
};

}  // namespace tav

namespace tav::test {

// A thread that runs setup, then serves its run loop until stopped.
class LoopThread {
 public:
  explicit LoopThread(std::function<void()> setup = {}) {
    std::promise<Ref<Thread>> started;
    auto future = started.get_future();
    thread_ = std::thread([this, setup = std::move(setup), &started] {
      if (setup) setup();
      started.set_value(Thread::current());
      RunLoop::current()->runUntil([this] { return stop_.load(); }, safetyDeadline());
    });
    self_ = future.get();
  }
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  const Ref<Thread>& thread() const { return self_; }

  // Runs task on the thread and waits for it.
  void run(std::function<void()> task) { self_->performAndWait(std::move(task)); }

  void stop() {
    if (!thread_.joinable()) return;
    // A task, not a flag alone: the loop checks its condition after each task.
    self_->runLoop()->perform([this] { stop_ = true; });
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  Ref<Thread> self_;
  std::thread thread_;
};

// Records what the requester's test hooks report, for as long as it lives.
class RequesterRecorder {
 public:
  struct Cancel {
    const TavQueryCollectionRequester* requester;
    Ref<Thread> creator;
    Ref<Thread> ranOn;
  };

  // keepAlive: also hold every requester made, so that its requests can be looked at later.
  explicit RequesterRecorder(bool keepAlive = false) {
    auto hooks = std::make_shared<TavQueryCollectionRequester::TestHooks>();
    hooks->didInit = [this, keepAlive](const Ref<TavQueryCollectionRequester>& requester) {
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(requester);
      if (keepAlive) kept_.push_back(requester);
    };
    hooks->willCancel = [this](TavQueryCollectionRequester& requester) {
      std::lock_guard<std::mutex> lock(mutex_);
      cancels_.push_back({&requester, requester.thread(), Thread::current()});
    };
    TavQueryCollectionRequester::setTestHooks(std::move(hooks));
  }
  ~RequesterRecorder() { TavQueryCollectionRequester::setTestHooks(nullptr); }
  RequesterRecorder(const RequesterRecorder&) = delete;
  RequesterRecorder& operator=(const RequesterRecorder&) = delete;

  // The requesters made so far, held weakly: recording them does not keep them alive.
  std::vector<std::weak_ptr<TavQueryCollectionRequester>> made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  std::vector<Ref<TavQueryCollectionRequester>> kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }
  std::vector<Cancel> cancels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  size_t cancelCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_.size();
  }
  // True once every requester made so far has been destroyed.
  bool allEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& weak : made_) {
      if (!weak.expired()) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<TavQueryCollectionRequester>> made_;
  std::vector<Ref<TavQueryCollectionRequester>> kept_;
  std::vector<Cancel> cancels_;
};

}  // namespace tav::test
