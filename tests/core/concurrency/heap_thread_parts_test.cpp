// Blocks that cross threads: released by a thread other than the one that
// allocated them, outliving the thread that allocated them, or still live
// when their heap goes away. The heap's accounting must read exact at every
// point, and nothing may leak or be freed twice (the sanitizers watch).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/heap.h"

namespace {

// Runs `body` on a thread of its own and waits for it to end.
template <typename Body>
void onOtherThread(Body body) {
  std::thread t(body);
  t.join();
}

class HeapThreadParts : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = heapCreate("Parts", fourCc('P', 'r', 't', 's'), kHeapKindFast);
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    if (heap_) {
      EXPECT_EQ(heapDestroy(heap_), kStatusSuccess);
    }
  }
  NamedHeap* heap_ = nullptr;
};

TEST_F(HeapThreadParts, BlocksReleasedByAnotherThreadCountAsReleasedAtOnce) {
  constexpr int kBlocks = 200;
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;  // 1: blocks handed over, 2: main released them, 3: owner done
  std::vector<void*> handed;
  std::thread owner([&] {
    for (int i = 0; i < kBlocks; ++i) {
      handed.push_back(heapAlloc(heap_, 8 + i * 7, i % 5 == 0 ? kHeapWipeOnFree : kHeapAlign64 * (i % 2)));
    }
    {
      std::lock_guard<std::mutex> g(mu);
      stage = 1;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stage == 2; });
    // The owner takes its released blocks back while allocating again.
    for (int i = 0; i < kBlocks; ++i) heapFree(heapAlloc(heap_, 8 + i * 7, 0));
    stage = 3;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stage == 1; });
  }
  EXPECT_EQ(heapLiveBlocks(heap_), static_cast<uint32_t>(kBlocks));
  for (void* p : handed) ASSERT_EQ(heapFree(p), kStatusSuccess);
  EXPECT_TRUE(heapIsEmpty(heap_));  // while the owner has not yet looked
  EXPECT_EQ(heapBytesInUse(heap_), 0u);
  {
    std::lock_guard<std::mutex> g(mu);
    stage = 2;
  }
  cv.notify_all();
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stage == 3; });
  }
  owner.join();
  EXPECT_TRUE(heapIsEmpty(heap_));
  EXPECT_EQ(heap_->blockCount, 2u * kBlocks);
  EXPECT_EQ(heap_->frees, 2u * kBlocks);
}

TEST_F(HeapThreadParts, BlocksOutliveTheThreadThatAllocatedThem) {
  constexpr int kBlocks = 100;
  std::vector<unsigned char*> left;
  onOtherThread([&] {
    for (int i = 0; i < kBlocks; ++i) {
      auto* p = static_cast<unsigned char*>(heapAlloc(heap_, 100, kHeapNoZero));
      std::memset(p, i, 100);
      left.push_back(p);
    }
  });
  EXPECT_EQ(heapLiveBlocks(heap_), static_cast<uint32_t>(kBlocks));
  EXPECT_EQ(heapBytesInUse(heap_), 100u * kBlocks);
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(left[i][99], static_cast<unsigned char>(i));
  // Half released here, the rest by a thread that comes later and takes the
  // dead thread's part over; shared references too.
  for (int i = 0; i < kBlocks / 2; ++i) ASSERT_EQ(heapFree(left[i]), kStatusSuccess);
  EXPECT_EQ(heapLiveBlocks(heap_), static_cast<uint32_t>(kBlocks / 2));
  onOtherThread([&] {
    void* mine = heapAlloc(heap_, 32, 0);
    for (int i = kBlocks / 2; i < kBlocks; ++i) {
      ASSERT_EQ(heapAddRef(left[i]), kStatusSuccess);
      ASSERT_EQ(heapFree(left[i]), kStatusSuccess);
      ASSERT_EQ(heapFree(left[i]), kStatusSuccess);
    }
    heapFree(mine);
  });
  EXPECT_TRUE(heapIsEmpty(heap_));
}

TEST_F(HeapThreadParts, DestroyReleasesBlocksOfEveryThread) {
  for (int t = 0; t < 3; ++t) {
    onOtherThread([&] {
      for (int i = 0; i < 20; ++i) heapAlloc(heap_, 50 + i * 300, i % 3 == 0 ? kHeapWipeOnFree : 0);
    });
  }
  for (int i = 0; i < 20; ++i) heapAlloc(heap_, 64, 0);
  EXPECT_EQ(heapLiveBlocks(heap_), 80u);
  EXPECT_EQ(heapDestroy(heap_), kStatusSuccess);  // LeakSanitizer checks that all went back
  heap_ = nullptr;
}

// A thread keeps its place in heaps it has used; that place must not follow
// a heap that was destroyed (possibly to a new heap at the same address),
// neither while the thread allocates nor when it exits.
TEST(HeapThreadPartsLifetime, ThreadOutlivesTheHeapsItUsed) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  NamedHeap* heap = heapCreate("First", 11, kHeapKindFast);
  ASSERT_NE(heap, nullptr);
  auto waitFor = [&](int s) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return step == s; });
  };
  auto advance = [&](int s) {
    {
      std::lock_guard<std::mutex> g(mu);
      step = s;
    }
    cv.notify_all();
  };
  std::thread user([&] {
    heapFree(heapAlloc(heap, 40, 0));
    advance(1);
    waitFor(2);
    // A new heap (perhaps where the old one was): allocate and release there.
    void* p = heapAlloc(heap, 40, 0);
    ASSERT_NE(p, nullptr);
    heapFree(p);
    p = heapAlloc(heap, 40, 0);  // left for the main thread
    ASSERT_NE(p, nullptr);
    advance(3);
  });
  waitFor(1);
  ASSERT_EQ(heapDestroy(heap), kStatusSuccess);
  heap = heapCreate("Second", 12, kHeapKindFast);
  ASSERT_NE(heap, nullptr);
  advance(2);
  waitFor(3);
  user.join();
  EXPECT_EQ(heapLiveBlocks(heap), 1u);
  EXPECT_EQ(heap->blockCount, 2u);
  void* q = heapAlloc(heap, 40, 0);
  heapFree(q);
  EXPECT_EQ(heapLiveBlocks(heap), 1u);
  EXPECT_EQ(heapDestroy(heap), kStatusSuccess);
}

// Producers allocate, consumers (and a few producers) release, threads come
// and go; at the end the heap reads empty with every count in balance.
TEST_F(HeapThreadParts, ProducersAndConsumersKeepTheAccountingExact) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 3000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<void*> queue;
  int producersLeft = kProducers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kPerProducer; ++i) {
        const uint64_t size = (rng() % 4 == 0) ? 2000 + rng() % 6000 : 8 + rng() % 600;
        const uint32_t flags = (rng() % 3 == 0) ? kHeapWipeOnFree : (rng() % 2 ? kHeapAlign64 : 0);
        void* p = heapAlloc(heap_, size, flags);
        ASSERT_NE(p, nullptr);
        if (rng() % 4 == 0) {
          heapFree(p);  // some never leave the thread
          continue;
        }
        if (rng() % 8 == 0) heapAddRef(p);  // released twice below
        {
          std::lock_guard<std::mutex> g(mu);
          queue.push_back(p);
        }
        cv.notify_one();
      }
      std::lock_guard<std::mutex> g(mu);
      if (--producersLeft == 0) cv.notify_all();
    });
  }
  for (int t = 0; t < kConsumers; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        void* p;
        {
          std::unique_lock<std::mutex> lk(mu);
          cv.wait(lk, [&] { return !queue.empty() || producersLeft == 0; });
          if (queue.empty()) return;
          p = queue.front();
          queue.pop_front();
        }
        const uint32_t refs = heapBlockRefCount(p);
        for (uint32_t r = 0; r < refs; ++r) heapFree(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(heapIsEmpty(heap_));
  EXPECT_EQ(heapLiveBlocks(heap_), 0u);
  EXPECT_EQ(heap_->frees, heap_->blockCount);
  EXPECT_EQ(heap_->blockCount, static_cast<uint32_t>(kProducers * kPerProducer));
}

}  // namespace
