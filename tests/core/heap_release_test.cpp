// What a heap does with a block's memory when the block is released: wiping,
// giving it back to the system allocator behind the heap, and handing it out
// again from the thread's cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A system allocator that, at each release, copies the payload of the block
// under watch out of the memory just before freeing it.
struct ReleaseRecorder {
  const unsigned char* watched = nullptr;
  size_t watchedSize = 0;
  std::vector<unsigned char> lastSeen;
  int allocations = 0;
  int releases = 0;
  int watchedReleases = 0;
};
ReleaseRecorder* g_recorder = nullptr;

void* recordingAllocate(size_t alignment, size_t bytes) {
  g_recorder->allocations++;
  return alignment > 8 ? std::aligned_alloc(alignment, bytes) : std::malloc(bytes);
}

void recordingRelease(void* memory, size_t bytes) {
  ReleaseRecorder& r = *g_recorder;
  r.releases++;
  const auto* start = static_cast<const unsigned char*>(memory);
  if (r.watched && r.watched >= start && r.watched + r.watchedSize <= start + bytes) {
    r.lastSeen.assign(r.watched, r.watched + r.watchedSize);
    r.watchedReleases++;
  }
  std::free(memory);
}

class HeapReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = &recorder_;
    const HeapSystemAllocator allocator{recordingAllocate, recordingRelease};
    heapSetSystemAllocator(&allocator);
    heap_ = heapCreate("Recorded", fourCc('R', 'e', 'c', 'd'), kHeapKindFast);
    heapSetSystemAllocator(nullptr);  // the heap keeps the one it was created with
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    if (heap_) {
      EXPECT_EQ(heapDestroy(heap_), kStatusSuccess);
    }
    EXPECT_EQ(recorder_.releases, recorder_.allocations);
    g_recorder = nullptr;
  }

  unsigned char* filledBlock(uint64_t size, uint32_t flags) {
    auto* p = static_cast<unsigned char*>(heapAlloc(heap_, size, flags));
    if (p) {
      std::memset(p, 0xA5, size);
      recorder_.watched = p;
      recorder_.watchedSize = size;
    }
    return p;
  }

  static bool allZero(const std::vector<unsigned char>& bytes) {
    for (unsigned char b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }

  ReleaseRecorder recorder_;
  NamedHeap* heap_ = nullptr;
};

TEST_F(HeapReleaseTest, WipeOnReleaseBlockIsZeroWhenItsMemoryGoesBack) {
  struct Case {
    uint64_t size;
    uint32_t flags;
  };
  const Case cases[] = {{1, 0}, {64, 0}, {1500, kHeapAlign64}, {4095, 0}, {4096, 0}, {70000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    unsigned char* p = filledBlock(c.size, c.flags | kHeapWipeOnFree);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(heapFree(p), kStatusSuccess);
    ASSERT_EQ(recorder_.watchedReleases, 1);
    EXPECT_TRUE(allZero(recorder_.lastSeen));
    recorder_.watchedReleases = 0;
  }
  EXPECT_TRUE(heapIsEmpty(heap_));
}

TEST_F(HeapReleaseTest, BlockWithoutTheWipeFlagKeepsItsBytes) {
  unsigned char* p = filledBlock(64, 0);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(heapFree(p), kStatusSuccess);
  ASSERT_EQ(recorder_.watchedReleases, 1);
  EXPECT_EQ(recorder_.lastSeen, std::vector<unsigned char>(64, 0xA5));
}

TEST_F(HeapReleaseTest, SharedWipeBlockIsWipedWhenTheLastReferenceGoes) {
  unsigned char* p = filledBlock(200, kHeapWipeOnFree);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(heapAddRef(p), kStatusSuccess);
  ASSERT_EQ(heapFree(p), kStatusSuccess);
  EXPECT_EQ(recorder_.watchedReleases, 0);
  EXPECT_EQ(p[0], 0xA5);
  ASSERT_EQ(heapFree(p), kStatusSuccess);
  ASSERT_EQ(recorder_.watchedReleases, 1);
  EXPECT_TRUE(allZero(recorder_.lastSeen));
}

TEST_F(HeapReleaseTest, DestroyGivesLiveBlocksBackThroughTheHeapsAllocator) {
  for (uint64_t size : {16u, 300u, 5000u}) ASSERT_NE(heapAlloc(heap_, size, 0), nullptr);
  EXPECT_EQ(recorder_.allocations, 3);
  EXPECT_EQ(heapDestroy(heap_), kStatusSuccess);
  heap_ = nullptr;
  EXPECT_EQ(recorder_.releases, 3);
}

// A heap on the C library's allocator keeps the memory of released blocks for
// the next block of about the same size on the same thread.
class HeapRecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = heapCreate("Recycled", fourCc('R', 'c', 'y', 'c'), kHeapKindFast);
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(heapDestroy(heap_), kStatusSuccess); }
  NamedHeap* heap_ = nullptr;
};

TEST_F(HeapRecycleTest, RecycledMemoryIsZeroedAlignedAndShowsNoWipedBytes) {
  struct Case {
    uint64_t size;
    uint32_t flags;
    uintptr_t alignment;
  };
  const Case cases[] = {
      {0, 0, 8},    {1, 0, 8},    {64, 0, 8},    {200, kHeapAlign64, 64}, {1500, 0, 8},
      {4095, 0, 8}, {4096, 0, 4096}, {20000, 0, 4096}, {100, kHeapAlignPage, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " flags " + std::to_string(c.flags));
    // Stale bytes in recycled memory: zeroed unless the caller asked not to.
    auto* first = static_cast<unsigned char*>(heapAlloc(heap_, c.size, c.flags | kHeapNoZero));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xC3, c.size);
    ASSERT_EQ(heapFree(first), kStatusSuccess);
    auto* second = static_cast<unsigned char*>(heapAlloc(heap_, c.size, c.flags));
    ASSERT_EQ(second, first);
    EXPECT_EQ(addr(second) % c.alignment, 0u);
    for (uint64_t i = 0; i < c.size; ++i) ASSERT_EQ(second[i], 0) << i;
    // A wiped block's bytes do not come back, even to a caller that skips zeroing.
    std::memset(second, 0xC3, c.size);
    ASSERT_EQ(heapFree(second), kStatusSuccess);
    auto* wiped = static_cast<unsigned char*>(heapAlloc(heap_, c.size, c.flags | kHeapWipeOnFree));
    ASSERT_EQ(wiped, first);
    std::memset(wiped, 0xC3, c.size);
    ASSERT_EQ(heapFree(wiped), kStatusSuccess);
    auto* raw = static_cast<unsigned char*>(heapAlloc(heap_, c.size, c.flags | kHeapNoZero));
    ASSERT_EQ(raw, first);
    for (uint64_t i = 0; i < c.size; ++i) ASSERT_NE(raw[i], 0xC3) << i;
    ASSERT_EQ(heapFree(raw), kStatusSuccess);
    EXPECT_TRUE(heapIsEmpty(heap_));
  }
}

// The reference operations tell a live heap without a lock for the first 64
// live heaps; heaps beyond them are found through the registry.
TEST(HeapManyTest, ReferenceOperationsWorkBeyondTheFirstLiveHeaps) {
  constexpr int kHeaps = 70;
  std::vector<NamedHeap*> heaps;
  std::vector<void*> blocks;
  for (int i = 0; i < kHeaps; ++i) {
    heaps.push_back(heapCreate(("Heap " + std::to_string(i)).c_str(), 0x100u + i, kHeapKindUtility));
    ASSERT_NE(heaps.back(), nullptr);
    blocks.push_back(heapAlloc(heaps.back(), 48, 0));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (int i = 0; i < kHeaps; ++i) {
    SCOPED_TRACE("heap " + std::to_string(i));
    ASSERT_EQ(heapAddRef(blocks[i]), kStatusSuccess);
    EXPECT_EQ(heapBlockRefCount(blocks[i]), 2u);
    EXPECT_EQ(heapBytesInUse(heaps[i]), 48u);
    heapFree(blocks[i]);
    heapFree(blocks[i]);
    EXPECT_TRUE(heapIsEmpty(heaps[i]));
  }
  for (NamedHeap* h : heaps) EXPECT_EQ(heapDestroy(h), kStatusSuccess);
  for (NamedHeap* h : heaps) EXPECT_FALSE(heapIsEmpty(h));
}

}  // namespace
