#include "support/FailingAllocator.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAV_FAILING_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAV_FAILING_MALLOC 0
#endif
#endif
#ifndef TAV_FAILING_MALLOC
#define TAV_FAILING_MALLOC 1
#endif

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace tav::test {
namespace {

std::atomic<bool> armed{false};
std::atomic<long> armingThread{0};
std::atomic<int> mode{0};
std::atomic<size_t> counted{0};
std::atomic<size_t> target{0};
std::atomic<bool> fired{false};

long threadId() {
  thread_local long id = 0;  // initialised without allocating
  if (id == 0) id = static_cast<long>(::syscall(SYS_gettid));
  return id;
}

// True when this allocation is the one to fail.
bool shouldFail() {
  if (!armed.load(std::memory_order_acquire)) return false;
  bool arming = threadId() == armingThread.load(std::memory_order_relaxed);
  if (arming != (mode.load(std::memory_order_relaxed) == static_cast<int>(FailOn::ArmingThread))) return false;
  size_t n = counted.fetch_add(1) + 1;
  if (n != target.load()) return false;
  fired.store(true);
  return true;
}

void* rawMalloc(size_t size) {
#if TAV_FAILING_MALLOC
  return __libc_malloc(size);
#else
  return std::malloc(size);
#endif
}

void rawFree(void* p) {
#if TAV_FAILING_MALLOC
  __libc_free(p);
#else
  std::free(p);
#endif
}

void* allocate(size_t size) {
  if (shouldFail()) return nullptr;
  return rawMalloc(size == 0 ? 1 : size);
}

void* allocateAligned(size_t size, size_t alignment) {
  if (shouldFail()) return nullptr;
  void* p = nullptr;
  if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

}  // namespace

void armAllocationFailure(size_t nth, FailOn where) {
  armingThread.store(threadId());
  mode.store(static_cast<int>(where));
  counted.store(0);
  fired.store(false);
  target.store(nth);
  armed.store(true, std::memory_order_release);
}

bool disarmAllocationFailure() {
  armed.store(false, std::memory_order_release);
  return fired.load();
}

size_t allocationsSinceArming() { return counted.load(); }

bool failsMalloc() { return TAV_FAILING_MALLOC != 0; }

}  // namespace tav::test

using tav::test::allocate;
using tav::test::allocateAligned;
using tav::test::rawFree;

#if TAV_FAILING_MALLOC
// posix_memalign memory comes from glibc too, so free takes it back.
extern "C" void* malloc(size_t size) { return tav::test::shouldFail() ? (errno = ENOMEM, nullptr) : __libc_malloc(size); }
extern "C" void* calloc(size_t count, size_t size) {
  return tav::test::shouldFail() ? (errno = ENOMEM, nullptr) : __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  return tav::test::shouldFail() ? (errno = ENOMEM, nullptr) : __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }
#endif

void* operator new(size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(size_t size, std::align_val_t al) {
  if (void* p = allocateAligned(size, static_cast<size_t>(al))) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t al) {
  if (void* p = allocateAligned(size, static_cast<size_t>(al))) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocateAligned(size, static_cast<size_t>(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocateAligned(size, static_cast<size_t>(al));
}
void operator delete(void* p) noexcept { rawFree(p); }
void operator delete[](void* p) noexcept { rawFree(p); }
void operator delete(void* p, size_t) noexcept { rawFree(p); }
void operator delete[](void* p, size_t) noexcept { rawFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { rawFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { rawFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { rawFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { rawFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { rawFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { rawFree(p); }
