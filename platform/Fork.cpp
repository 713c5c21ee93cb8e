#include "platform/Fork.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace tav::forking {
namespace {

constinit std::atomic<uint64_t> gGeneration{0};
constinit std::mutex gCreation;
// Allocated on first use, never freed; guarded by gCreation.
constinit std::vector<const void*>* gAbandoned = nullptr;
constinit pthread_once_t gInstalled = PTHREAD_ONCE_INIT;

// The locks held across a fork, taken in the order they were added. A fixed table: adding one
// allocates nothing, and the handlers read it without a lock of their own.
constexpr size_t kHeldLocks = 32;
constinit std::atomic<std::mutex*> gHeld[kHeldLocks] = {};
constinit std::atomic<size_t> gHeldCount{0};

void lockHeld() {
  const size_t count = std::min(gHeldCount.load(std::memory_order_acquire), kHeldLocks);
  for (size_t i = 0; i < count; ++i) {
    if (std::mutex* mutex = gHeld[i].load(std::memory_order_acquire)) mutex->lock();
  }
}

void unlockHeld() {
  const size_t count = std::min(gHeldCount.load(std::memory_order_acquire), kHeldLocks);
  for (size_t i = count; i-- > 0;) {
    if (std::mutex* mutex = gHeld[i].load(std::memory_order_acquire)) mutex->unlock();
  }
}

// Making state and registering threads are held off while the process forks, so that the child
// sees each either done or not begun.
void prepare() {
  // The held locks come first: they guard callers' operations, inside which platform state may
  // be made, never the other way round.
  lockHeld();
  gCreation.lock();
  detail::threadsPrepareFork();
}

void parent() {
  detail::threadsParentAfterFork();
  gCreation.unlock();
  unlockHeld();
}

// Runs in the child before fork returns there, while it has a single thread.
void child() {
  gGeneration.fetch_add(1, std::memory_order_relaxed);
  detail::threadsChildAfterFork();
  gCreation.unlock();
  unlockHeld();
}

void install() {
  // Fails only without memory for the handlers; the process then keeps the old behaviour.
  (void)pthread_atfork(prepare, parent, child);
}

}  // namespace

uint64_t generation() {
  // pthread_once, unlike a guarded static, starts afresh in a child forked while another thread
  // was inside it.
  (void)pthread_once(&gInstalled, install);
  return gGeneration.load(std::memory_order_relaxed);
}

std::mutex& creationMutex() {
  (void)generation();  // the handlers are in place before the lock is first taken
  return gCreation;
}

bool holdAcrossFork(std::mutex& mutex) noexcept {
  // Under the creation lock, so that no fork runs between taking a slot and filling it.
  std::lock_guard<std::mutex> lock(creationMutex());
  const size_t slot = gHeldCount.load(std::memory_order_relaxed);
  if (slot >= kHeldLocks) return false;
  gHeld[slot].store(&mutex, std::memory_order_release);
  gHeldCount.store(slot + 1, std::memory_order_release);
  return true;
}

void abandon(const void* pointer) {
  std::lock_guard<std::mutex> lock(creationMutex());
  abandonLocked(pointer);
}

void abandonLocked(const void* pointer) {
  if (pointer == nullptr) return;
  try {
    if (gAbandoned == nullptr) gAbandoned = new std::vector<const void*>;
    gAbandoned->push_back(pointer);
  } catch (...) {
    // Without memory the pointer is merely left unreachable: still never used or freed.
  }
}

}  // namespace tav::forking
