#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/locked_hash_table.h"
#include "core/heap.h"
#include "tests/fixtures/engine_test.h"

namespace {

class HashTableConcurrency : public krv::testing::EngineTest {};

// Threads insert and remove keys of their own while all of them look up and
// iterate every key with references. Every entry must be freed exactly once
// and never while referenced.
TEST_F(HashTableConcurrency, ReferencesKeepEntriesAliveAcrossThreads) {
  LockedHashTable* table = hashTableCreate(15);
  ASSERT_NE(table, nullptr);
  constexpr int kThreads = 6;
  constexpr uint32_t kKeys = 37;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([table, t] {
      std::vector<int> live(kKeys, 0);  // this thread's insertions per key
      for (int i = 0; i < 3000; ++i) {
        const uint32_t own = static_cast<uint32_t>(t) * 1000 + static_cast<uint32_t>(i) % kKeys;
        switch ((i + t) % 4) {
          case 0:
            ASSERT_EQ(hashTableInsert(table, uint64_t{own} + 1, sizeof own, &own, sizeof own), kStatusSuccess);
            live[own % 1000]++;
            break;
          case 1: {
            const uint32_t other = static_cast<uint32_t>((t + i) % kThreads) * 1000 + own % 1000;
            if (HashTableEntry* e = hashTableLookupRef(table, sizeof other, &other, sizeof other)) {
              EXPECT_EQ(e->value, uint64_t{other} + 1);  // intact while referenced
              EXPECT_EQ(hashTableEntryRelease(e), kStatusSuccess);
            }
            break;
          }
          case 2: {
            HashTableEntry* e = hashTableNext(table, nullptr);
            for (int seen = 0; e && seen < 5; ++seen) {
              EXPECT_EQ(e->tag, kTagHashTable);
              e = hashTableNext(table, e);
            }
            if (e) hashTableEntryRelease(e);
            break;
          }
          default:
            if (live[own % 1000] > 0) {
              EXPECT_EQ(hashTableRemove(table, sizeof own, &own, sizeof own), kStatusSuccess);
              live[own % 1000]--;
            }
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hashTableClear(table), kStatusSuccess);
  EXPECT_EQ(hashTableCount(table), 0u);
  EXPECT_EQ(hashTableDestroy(table), kStatusSuccess);
  EXPECT_EQ(heapBytesInUse(fastHeap()), 0u);
}

}  // namespace
