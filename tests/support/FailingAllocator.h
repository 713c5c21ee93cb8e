#pragma once

// A replacement of the global allocation functions for tests: once armed, the Nth allocation
// (counted from arming, on the chosen threads) fails, as if the address space were exhausted.
// operator new then throws std::bad_alloc (the nothrow forms answer null). In builds without a
// sanitizer, malloc, calloc and realloc are replaced too (through glibc's own functions), so that
// C libraries fail the same way; a sanitizer keeps its own malloc, and only operator new fails.
// Link tav_failing_allocator into a test binary to use it.

#include <cstddef>

namespace tav::test {

enum class FailOn {
  ArmingThread,  // only allocations of the thread that armed it
  OtherThreads,  // only allocations of the other threads
};

// Fails the nth allocation on the chosen threads, counted from now (1: the next one).
void armAllocationFailure(size_t nth, FailOn where);
// Stops failing; answers whether the armed allocation failed.
bool disarmAllocationFailure();
// Allocations counted on the chosen threads since arming.
size_t allocationsSinceArming();
// True when malloc itself is replaced (no sanitizer in the build).
bool failsMalloc();

}  // namespace tav::test
