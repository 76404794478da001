#include "bench/support/allocation_count.h"

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<uint64_t> g_allocations{0};
void counted() { g_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" void* malloc(size_t n) {
  counted();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  counted();
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  counted();
  return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t n) {
  counted();
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : 12;
}
extern "C" void* aligned_alloc(size_t alignment, size_t n) {
  counted();
  return __libc_memalign(alignment, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace krv::bench {

uint64_t allocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace krv::bench
