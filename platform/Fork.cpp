#include "platform/Fork.h"

#include <pthread.h>

#include <vector>

namespace tav::forking {
namespace {

constinit std::atomic<uint64_t> gGeneration{0};
constinit std::mutex gCreation;
// Allocated on first use, never freed; guarded by gCreation.
constinit std::vector<const void*>* gAbandoned = nullptr;
constinit pthread_once_t gInstalled = PTHREAD_ONCE_INIT;

// Making state and registering threads are held off while the process forks, so that the child
// sees each either done or not begun.
void prepare() {
  gCreation.lock();
  detail::threadsPrepareFork();
}

void parent() {
  detail::threadsParentAfterFork();
  gCreation.unlock();
}

// Runs in the child before fork returns there, while it has a single thread.
void child() {
  gGeneration.fetch_add(1, std::memory_order_relaxed);
  detail::threadsChildAfterFork();
  gCreation.unlock();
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
