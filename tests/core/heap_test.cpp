#include "core/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = heapCreate("Test Heap", fourCc('T', 'e', 's', 't'), kHeapKindUtility);
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    if (heap_) {
      EXPECT_EQ(heapDestroy(heap_), kStatusSuccess);
    }
  }
  NamedHeap* heap_ = nullptr;
};

TEST_F(HeapTest, AlignmentRules) {
  struct Case {
    uint64_t size;
    uint32_t flags;
    uintptr_t alignment;
  };
  const Case cases[] = {
      {1, 0, 8}, {4095, 0, 8}, {4096, 0, 4096}, {10000, 0, 4096}, {100, kHeapAlign64, 64},
      {100, kHeapAlignPage, 4096}, {0, 0, 8},
  };
  for (const Case& c : cases) {
    void* p = heapAlloc(heap_, c.size, c.flags);
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(addr(p) % c.alignment, 0u) << c.size << " flags " << c.flags;
    for (uint64_t i = 0; i < c.size; ++i) ASSERT_EQ(static_cast<char*>(p)[i], 0);
    std::memset(p, 0xAB, c.size);  // the whole payload is usable
    EXPECT_EQ(heapFree(p), kStatusSuccess);
  }
  EXPECT_TRUE(heapIsEmpty(heap_));
}

TEST_F(HeapTest, WipeHappensOnLastReference) {
  auto* p = static_cast<unsigned char*>(heapAlloc(heap_, 64, kHeapWipeOnFree));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, 64);
  ASSERT_EQ(heapAddRef(p), kStatusSuccess);
  EXPECT_EQ(heapBlockRefCount(p), 2u);
  EXPECT_EQ(heapFree(p), kStatusSuccess);
  // Still referenced: contents intact, block still counted.
  EXPECT_EQ(p[0], 0x5A);
  EXPECT_EQ(p[63], 0x5A);
  EXPECT_FALSE(heapIsEmpty(heap_));
  EXPECT_EQ(heapFree(p), kStatusSuccess);
  EXPECT_TRUE(heapIsEmpty(heap_));
}

TEST_F(HeapTest, AccountingAndEmptiness) {
  EXPECT_TRUE(heapIsEmpty(heap_));
  void* a = heapAlloc(heap_, 100, 0);
  void* b = heapAlloc(heap_, 28, kHeapNoZero);
  EXPECT_EQ(heapBytesInUse(heap_), 128u);
  EXPECT_EQ(heapLiveBlocks(heap_), 2u);
  EXPECT_FALSE(heapIsEmpty(heap_));
  heapFree(a);
  EXPECT_EQ(heapBytesInUse(heap_), 28u);
  heapFree(b);
  EXPECT_TRUE(heapIsEmpty(heap_));
  EXPECT_EQ(heap_->blockCount, 2u);
  EXPECT_EQ(heap_->frees, 2u);
}

TEST_F(HeapTest, DestroyedHeapIsNotEmptyAndReleasesLiveBlocks) {
  NamedHeap* h = heapCreate("Other", fourCc('O', 't', 'h', 'r'), kHeapKindFast);
  ASSERT_NE(h, nullptr);
  void* p = heapAlloc(h, 32, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heapDestroy(h), kStatusSuccess);  // releases the live block (ASan checks the leak)
  EXPECT_FALSE(heapIsEmpty(h));
  EXPECT_EQ(heapDestroy(h), kStatusFail);
}

TEST(SystemBlockTest, NoSharingAndImmediateFree) {
  void* p = heapAlloc(nullptr, 40, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 8, 0u);
  EXPECT_EQ(heapAddRef(p), kStatusFail);
  EXPECT_EQ(heapBlockRefCount(p), 0u);
  EXPECT_EQ(heapFree(p), kStatusSuccess);  // freed at once (ASan would report a leak otherwise)
  void* big = heapAlloc(nullptr, 5000, 0);
  EXPECT_EQ(addr(big) % 4096, 0u);
  heapFree(big);
  EXPECT_EQ(heapFree(nullptr), kStatusFail);
  EXPECT_EQ(heapAlloc(nullptr, 0x100000000ull, 0), nullptr);
}

TEST(HeapCreateTest, NameLengthAndTag) {
  const std::string name31(31, 'n');
  const std::string name32(32, 'n');
  NamedHeap* ok = heapCreate(name31.c_str(), 1, kHeapKindUtility);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(ok->name, name31.c_str());
  heapDestroy(ok);
  EXPECT_EQ(heapCreate(name32.c_str(), 1, kHeapKindUtility), nullptr);
  EXPECT_EQ(heapCreate("zero tag", 0, kHeapKindUtility), nullptr);
}

TEST(HeapsTest, CreateAndDestroyTheEngineHeaps) {
  ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast),
            kStatusSuccess);
  ASSERT_NE(utilityHeap(), nullptr);
  ASSERT_NE(fastHeap(), nullptr);
  EXPECT_EQ(utilityHeap()->kind, kHeapKindUtility);
  EXPECT_EQ(fastHeap()->tag, kHeapTagFast);
  heapsDestroy();
  EXPECT_EQ(utilityHeap(), nullptr);
  EXPECT_EQ(fastHeap(), nullptr);
  // A fast heap name that is too long: neither heap is left behind.
  const std::string tooLong(40, 'x');
  EXPECT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, tooLong.c_str(), kHeapTagFast),
            kStatusNoMemory);
  EXPECT_EQ(utilityHeap(), nullptr);
  EXPECT_EQ(fastHeap(), nullptr);
}

TEST(HeapObjectTest, HeapNewRunsConstructorAndDestructor) {
  NamedHeap* h = heapCreate("Objects", 7, kHeapKindUtility);
  struct Obj {
    explicit Obj(int* c) : counter(c) { ++*counter; }
    ~Obj() { --*counter; }
    int* counter;
  };
  int live = 0;
  Obj* o = heapNew<Obj>(h, 0, &live);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(live, 1);
  heapDelete(o);
  EXPECT_EQ(live, 0);
  EXPECT_TRUE(heapIsEmpty(h));
  heapDestroy(h);
}

TEST(AtomicCounterTest, Operations) {
  volatile int64_t w = 5;
  EXPECT_EQ(atomicIncrement64(&w), 6);
  EXPECT_EQ(atomicAddFetch64(&w, 4), 10);
  EXPECT_EQ(atomicFetchAdd64(&w, -3), 10);
  EXPECT_EQ(atomicLoad64(&w), 7);
}

}  // namespace
