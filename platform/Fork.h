#pragma once

// A forked child has only the thread that called fork: the platform's other threads (the network
// thread, the work queues' workers, every other thread of the host) exist only in the parent, and
// any lock one of them held at that moment stays held in the child for good. So the child starts
// a new fork generation: the platform state made for an earlier generation is abandoned there
// (never used, never freed, since using it could wait on a lock that no thread will release) and
// made afresh on first use. The fork handlers are installed on the first use of the platform's
// thread machinery.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tav::forking {

// 0 in the process that loaded the library, one more in each forked child than in its parent.
// Installs the fork handlers on first call.
uint64_t generation();

// Serialises the making of platform state with fork: a fork waits until no such state is half
// made. Not recursive: what runs under it must not take it again.
std::mutex& creationMutex();

// Keeps pointer reachable for the rest of the process (so that leak checkers do not report state
// that was left behind on purpose), and never uses it.
void abandon(const void* pointer);
// The same, when the caller holds creationMutex() or runs in the fork child handler.
void abandonLocked(const void* pointer);

// Holds mutex across every later fork: it is taken before the process forks and released after
// it in parent and child, so that a child never finds it held by a thread that exists only in the
// parent. For locks that live as long as the process, are held briefly, and under which nothing
// makes platform state or registers a thread. Answers false, holding nothing, when the fixed
// table of such locks is full.
bool holdAcrossFork(std::mutex& mutex) noexcept;

// One value per fork generation, made by make() (a T*, null allowed) on the first get() of each
// generation; the value of an earlier generation is abandoned, never freed. Constant-initialised:
// a static PerFork has no guard that a fork could catch half taken.
template <class T>
class PerFork {
 public:
  constexpr PerFork() = default;
  PerFork(const PerFork&) = delete;
  PerFork& operator=(const PerFork&) = delete;

  template <class Make>
  T* get(Make&& make) {
    // The generation cannot change under the calling thread: only a child handler changes it,
    // and it runs on the thread that forks, which is not inside this call.
    const uint64_t stamp = generation() + 1;
    if (madeIn_.load(std::memory_order_acquire) == stamp) return value_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(creationMutex());
    if (madeIn_.load(std::memory_order_relaxed) == stamp) return value_.load(std::memory_order_relaxed);
    if (T* old = value_.load(std::memory_order_relaxed)) abandonLocked(old);
    value_.store(make(), std::memory_order_relaxed);
    madeIn_.store(stamp, std::memory_order_release);
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<T*> value_{nullptr};
  std::atomic<uint64_t> madeIn_{0};  // generation + 1; 0 before the first get()
};

namespace detail {
// The thread registry's part of the fork handlers (Thread.cpp).
void threadsPrepareFork();
void threadsParentAfterFork();
void threadsChildAfterFork();
}  // namespace detail

}  // namespace tav::forking
