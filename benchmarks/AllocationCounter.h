#pragma once

#include <atomic>
#include <cstddef>

// Counts the heap allocations made through operator new in this program (defined in
// AllocationCounter.cpp, which replaces the global allocation functions).
namespace bench {
extern std::atomic<long> gAllocations;
inline long allocations() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace bench
