// Named heaps and 64-bit atomic counters.
//
// The engine allocates from two named heaps created at start-up: the utility
// heap ("Util Data Heap", tag KUtl) for control structures and the fast data
// heap ("Fast Data Heap", tag KFst) for short-lived data such as packets. Each
// block carries a 56-byte hidden header through which it is reference-counted
// and returned to its heap. A null heap hands out system blocks that carry a
// fixed signature instead of a heap's tag; code that runs without heaps (the
// host application, unit tests) gets those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "runtime/core/pal.h"
#include "runtime/core/status.h"

struct NamedHeap;

constexpr uint32_t kHeapTagUtility = fourCc('K', 'U', 't', 'l');
constexpr uint32_t kHeapTagFast = fourCc('K', 'F', 's', 't');
constexpr uint32_t kHeapKindUtility = 2;
constexpr uint32_t kHeapKindFast = 1;
constexpr uint32_t kSystemBlockSignature = 0xD00FA10Cu;

// Allocation flags.
constexpr uint32_t kHeapNoZero = 1;        // do not zero the payload
constexpr uint32_t kHeapWipeOnFree = 2;    // zero the payload when the last reference goes
constexpr uint32_t kHeapAlign64 = 16;      // payload aligned to 64 bytes
constexpr uint32_t kHeapAlignPage = 32;    // payload aligned to 4096 bytes

struct HeapBlockHeader {
  NamedHeap* owner;
  HeapBlockHeader* next;
  HeapBlockHeader* prev;
  void* diagnostic;
  std::atomic<uint32_t> refCount;
  uint32_t size;
  uint32_t flags;
  uint32_t padding;
  uint32_t reserved;
  uint32_t signature;
};
static_assert(sizeof(HeapBlockHeader) == 56);

struct NamedHeap {
  uint32_t tag;
  NamedHeap* registryNext;
  NamedHeap* registryPrev;
  HeapBlockHeader blocks;  // sentinel of the live-block list
  LockObject lock;
  uint32_t kind;
  char name[32];
  uint32_t bytesInUse;
  uint32_t blockCount;
  uint32_t allocFailures;
  uint32_t frees;
  std::atomic<uint32_t> refCount;
};

NamedHeap* heapCreate(const char* name, uint32_t tag, uint32_t kind);
Status heapDestroy(NamedHeap* heap);
Status heapsCreate(const char* utilityName, uint32_t utilityTag, const char* fastName, uint32_t fastTag);
void heapsDestroy();

// The engine's two heaps; null until heapsCreate succeeds and after heapsDestroy.
NamedHeap* utilityHeap();
NamedHeap* fastHeap();

void* heapAlloc(NamedHeap* heap, uint64_t size, uint32_t flags);
Status heapFree(void* block);
Status heapAddRef(void* block);
uint32_t heapBlockRefCount(void* block);
bool heapIsEmpty(NamedHeap* heap);
// Bytes in use and live block count of a heap (0 when it is not in the registry).
uint32_t heapBytesInUse(NamedHeap* heap);
uint32_t heapLiveBlocks(NamedHeap* heap);

// Objects placed in a heap: constructed in a heap block, destroyed and freed
// through heapDelete.
template <typename T, typename... Args>
T* heapNew(NamedHeap* heap, uint32_t flags, Args&&... args) {
  static_assert(alignof(T) <= 64, "use kHeapAlignPage for larger alignment");
  uint32_t f = flags;
  if (alignof(T) > 8) f |= kHeapAlign64;
  void* p = heapAlloc(heap, sizeof(T), f);
  if (!p) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void heapDelete(T* object) {
  if (!object) return;
  object->~T();
  heapFree(object);
}

// 64-bit atomic counters, sequentially consistent.
int64_t atomicIncrement64(volatile int64_t* word);
int64_t atomicAddFetch64(volatile int64_t* word, int64_t n);
int64_t atomicFetchAdd64(volatile int64_t* word, int64_t n);
int64_t atomicLoad64(volatile int64_t* word);
