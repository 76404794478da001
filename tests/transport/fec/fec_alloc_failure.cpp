#include "tests/transport/fec/fec_alloc_failure.h"

#include <atomic>
#include <cstddef>

struct NamedHeap;

namespace {
std::atomic<uint32_t> g_fecAllocSkip{0};
std::atomic<uint32_t> g_fecAllocFail{0};
}  // namespace

extern "C" void* __real__Z9heapAllocP9NamedHeapmj(NamedHeap* heap, uint64_t size, uint32_t flags);
extern "C" void* __wrap__Z9heapAllocP9NamedHeapmj(NamedHeap* heap, uint64_t size, uint32_t flags) {
  if (g_fecAllocFail.load() > 0) {
    if (g_fecAllocSkip.load() > 0) {
      --g_fecAllocSkip;
    } else {
      --g_fecAllocFail;
      return nullptr;
    }
  }
  return __real__Z9heapAllocP9NamedHeapmj(heap, size, flags);
}

namespace krv::testing {

void failHeapAllocs(uint32_t skip, uint32_t fail) {
  g_fecAllocSkip = skip;
  g_fecAllocFail = fail;
}

void stopFailingHeapAllocs() {
  g_fecAllocSkip = 0;
  g_fecAllocFail = 0;
}

}  // namespace krv::testing
