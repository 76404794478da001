#include "tests/config/released_memory_probe.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace krv::testing {
namespace {

std::atomic<const std::vector<std::string>*> g_probeWatched{nullptr};
std::atomic<size_t> g_probeHits{0};
thread_local bool t_probeInside = false;  // the probe's own work releases nothing, but be sure

}  // namespace

ReleasedMemoryProbe::ReleasedMemoryProbe(std::vector<std::string> watched) : watched_(std::move(watched)) {
  g_probeHits.store(0);
  g_probeWatched.store(&watched_);
}

ReleasedMemoryProbe::~ReleasedMemoryProbe() { g_probeWatched.store(nullptr); }

size_t ReleasedMemoryProbe::unwipedBlocks() const { return g_probeHits.load(); }

void ReleasedMemoryProbe::inspect(const void* block, size_t size) {
  const std::vector<std::string>* watched = g_probeWatched.load();
  if (!watched || !block || t_probeInside) return;
  t_probeInside = true;
  for (const std::string& w : *watched) {
    if (!w.empty() && ::memmem(block, size, w.data(), w.size())) {
      g_probeHits.fetch_add(1);
      break;
    }
  }
  t_probeInside = false;
}

}  // namespace krv::testing

// This program's allocation functions: plain malloc and free, with a look at
// each block before it goes back.
void* operator new(size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }

void operator delete(void* p) noexcept {
  if (!p) return;
  krv::testing::ReleasedMemoryProbe::inspect(p, ::malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
