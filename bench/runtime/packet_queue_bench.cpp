// Cost per operation of the packet queue's insert and remove, next to a
// mutex-guarded std::deque (the obvious peer) and to one malloc/free pair
// (what a queue that allocated per packet would add). Every allocation made
// inside the timed loops is counted through the C allocator, which the
// program interposes (bench/support), and reported per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/allocation_count.h"
#include "core/heap.h"
#include "core/packet_queue.h"


namespace {

// The engine is multi-threaded; glibc takes a cheaper path for mutexes while a
// process has never had a second thread, which would flatter the peer. One
// short-lived thread at start-up puts the process in the multi-threaded state
// for good.
const bool g_multiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

constexpr int kStanding = 64;  // blocks that stay queued, so the queue is never empty

struct Heaps {
  Heaps() { heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast); }
  ~Heaps() { heapsDestroy(); }
};

std::vector<RequestBlock*> makeBlocks(int n) {
  std::vector<RequestBlock*> blocks;
  for (int i = 0; i < n; ++i) {
    blocks.push_back(static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + 1500, 0)));
  }
  return blocks;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t made = krv::bench::allocationCount() - before;
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

void BM_PacketQueue_InsertTailRemoveHead(benchmark::State& state) {
  Heaps heaps;
  PacketQueue q;
  pktQueueInit(&q, 128, fourCc('r', 'p', 'c', 'Q'));
  auto blocks = makeBlocks(kStanding + 1);
  for (int i = 0; i < kStanding; ++i) pktQueueInsertTail(&q, blocks[i]);
  RequestBlock* next = blocks[kStanding];
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    pktQueueInsertTail(&q, next);
    pktQueueRemoveHead(&q, &next);
    benchmark::DoNotOptimize(next);
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
  pktQueueFlush(&q);
  pktFreeChain(next);
}
BENCHMARK(BM_PacketQueue_InsertTailRemoveHead);

void BM_PacketQueue_InsertWithTimeoutRemoveHead(benchmark::State& state) {
  Heaps heaps;
  PacketQueue q;
  pktQueueInit(&q, 128, fourCc('h', 'v', 'x', 'Q'));
  pktQueueSetExpiryCallback(
      &q, [](RequestBlock* b, void*) { pktComplete(b, kStatusTimeout); }, nullptr);
  auto blocks = makeBlocks(kStanding + 1);
  for (int i = 0; i < kStanding; ++i) pktQueueInsertWithTimeout(&q, blocks[i], 60000);
  RequestBlock* next = blocks[kStanding];
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    pktQueueInsertWithTimeout(&q, next, 60000);  // every scan finds nothing due
    pktQueueRemoveHead(&q, &next);
    benchmark::DoNotOptimize(next);
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
  pktQueueClearExpiryCallback(&q);
  pktQueueFlush(&q);
  pktFreeChain(next);
}
BENCHMARK(BM_PacketQueue_InsertWithTimeoutRemoveHead);

// Peer: the same hand-over through std::deque under std::mutex.
void BM_Peer_MutexDequePushPop(benchmark::State& state) {
  std::mutex mu;
  std::deque<void*> dq;
  std::vector<int> items(kStanding + 1);
  for (int i = 0; i < kStanding; ++i) dq.push_back(&items[i]);
  void* next = &items[kStanding];
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(mu);
      dq.push_back(next);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      next = dq.front();
      dq.pop_front();
    }
    benchmark::DoNotOptimize(next);
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_MutexDequePushPop);

// Peer: one allocation and free of a packet-sized block.
void BM_Peer_MallocFree1500(benchmark::State& state) {
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    void* p = malloc(1500 + sizeof(RequestBlock));
    benchmark::DoNotOptimize(p);
    free(p);
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_MallocFree1500);

}  // namespace
