// Count of the allocations a benchmark program makes through the C allocator.
//
// Linking this library interposes malloc, calloc, realloc, posix_memalign and
// aligned_alloc in the program (operator new goes through malloc), so a
// benchmark reads the count before and after its timed loop and reports the
// allocations per operation next to its timings.
#pragma once

#include <cstdint>

namespace krv::bench {

// Allocations made so far by every thread of the program.
uint64_t allocationCount();

}  // namespace krv::bench
