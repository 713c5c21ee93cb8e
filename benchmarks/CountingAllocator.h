#pragma once

#include <cstddef>

// Counts every heap allocation of the program, on every thread: CountingAllocator.cpp interposes
// malloc, calloc, realloc, the aligned forms and free (libcurl and libsodium allocate through
// them) and routes operator new and delete through them. Each thread keeps its own count; the
// program keeps the total and the live heap bytes (malloc_usable_size of what is not freed).
namespace bench {

struct AllocationCounts {
  long thisThread = 0;  // allocations made by the calling thread so far
  long allThreads = 0;  // allocations made by every thread so far
  long liveBytes = 0;   // heap bytes allocated and not yet freed, all threads
};

AllocationCounts allocationCounts();

}  // namespace bench
