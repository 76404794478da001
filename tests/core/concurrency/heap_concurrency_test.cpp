#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/heap.h"

namespace {

TEST(HeapConcurrency, ParallelAllocFreeAndSharedReferences) {
  NamedHeap* h = heapCreate("Concurrent", 9, kHeapKindFast);
  ASSERT_NE(h, nullptr);
  void* shared = heapAlloc(h, 16, kHeapWipeOnFree);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<void*> mine;
      for (int i = 0; i < 2000; ++i) {
        mine.push_back(heapAlloc(h, 8 + i % 200, i % 3 == 0 ? kHeapAlign64 : 0));
        if (heapAddRef(shared) == kStatusSuccess) heapFree(shared);
        if (mine.size() > 32) {
          heapFree(mine.front());
          mine.erase(mine.begin());
        }
      }
      for (void* p : mine) heapFree(p);
    });
  }
  for (auto& t : threads) t.join();
  heapFree(shared);
  EXPECT_TRUE(heapIsEmpty(h));
  heapDestroy(h);
}

}  // namespace
