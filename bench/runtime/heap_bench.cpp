// Named heap allocate/free pairs of 64, 256, 1,500 and 4,096 bytes, zeroed
// (against calloc/free) and not (against malloc/free), on 1, 4 and 8 threads
// sharing the fast data heap, in the same run. The CPU column is the cost of
// one pair on one thread; at 8 threads it should stay within twice its
// one-thread figure, and on one thread within 1.5 times glibc's. On a shared
// machine, compare medians of repetitions run interleaved
// (--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true):
// the processor's speed drifts between runs far more than the gaps measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "core/heap.h"

namespace {

// The engine is multi-threaded; glibc takes cheaper paths while a process has
// never had a second thread, which would flatter the peer on one thread. One
// short-lived thread at start-up puts the process in the multi-threaded state
// for good.
const bool g_multiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

struct Heaps {
  Heaps() { heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast); }
  ~Heaps() { heapsDestroy(); }
} g_heaps;

template <uint32_t kFlags>
void BM_HeapAllocFree(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    void* p = heapAlloc(fastHeap(), size, kFlags);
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

void BM_CallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::calloc(1, size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void pairArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 256, 1500, 4096}) b->Arg(size);
  b->Threads(1)->Threads(4)->Threads(8);
}

}  // namespace

BENCHMARK(BM_HeapAllocFree<kHeapNoZero>)->Name("BM_HeapAllocFree")->Apply(pairArgs);
BENCHMARK(BM_MallocFree)->Apply(pairArgs);
BENCHMARK(BM_HeapAllocFree<0>)->Name("BM_HeapAllocFreeZeroed")->Apply(pairArgs);
BENCHMARK(BM_CallocFree)->Apply(pairArgs);
