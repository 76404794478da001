// Failure injection for the forward-error-correction tests: while armed, the
// chosen heap allocations fail (heapAlloc is wrapped, see CMakeLists.txt).
#pragma once

#include <cstdint>

namespace krv::testing {

// Lets `skip` allocations through, then fails the next `fail` ones.
void failHeapAllocs(uint32_t skip, uint32_t fail);
void stopFailingHeapAllocs();

}  // namespace krv::testing
