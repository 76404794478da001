// Named heap alloc/free pairs against glibc malloc/free (and calloc for the
// zeroing variant) in the same run, single-threaded and with four threads
// sharing one heap.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/core/heap.h"

namespace {

struct Heaps {
  Heaps() { heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast); }
  ~Heaps() { heapsDestroy(); }
} g_heaps;

void BM_HeapAllocFree(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    void* p = heapAlloc(fastHeap(), size, kHeapNoZero);
    benchmark::DoNotOptimize(p);
    heapFree(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeapAllocFreeZeroed(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    void* p = heapAlloc(fastHeap(), size, 0);
    benchmark::DoNotOptimize(p);
    heapFree(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::calloc(1, size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_HeapAllocFree)->Arg(64)->Arg(1500)->Threads(1)->Threads(4);
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(1500)->Threads(1)->Threads(4);
BENCHMARK(BM_HeapAllocFreeZeroed)->Arg(64)->Arg(1500);
BENCHMARK(BM_CallocFree)->Arg(64)->Arg(1500);
