// Named heaps and 64-bit atomic counters.
//
// The engine allocates from two named heaps created at start-up: the utility
// heap ("Util Data Heap", tag KUtl) for control structures and the fast data
// heap ("Fast Data Heap", tag KFst) for short-lived data such as packets. Each
// block carries a 56-byte hidden header through which it is reference-counted
// and returned to its heap. A null heap hands out system blocks that carry a
// fixed signature instead of a heap's tag; code that runs without heaps (the
// host application, unit tests) gets those.
//
// Allocation and release take no lock on the common path: each thread keeps
// its own part of every heap it allocates from (a block list and counters
// that only it writes) and a small cache of recently released memory of the
// common block sizes. A block released by another thread is handed back to
// its part through a lock-free queue. The heap's accounting always reads
// exact: a block counts as released the moment heapFree returns, cached or
// not, and a wipe-on-release block is wiped before its memory is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "core/platform_core.h"
#include "core/status.h"

struct NamedHeap;
struct HeapThreadPart;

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
  HeapBlockHeader* next;  // in the block list of the thread part that allocated it
  HeapBlockHeader* prev;
  // That thread part; once another thread has released the block, the link
  // to the next block waiting in the part's queue of such releases.
  void* diagnostic;
  std::atomic<uint32_t> refCount;
  uint32_t size;
  uint32_t flags;
  uint32_t padding;
  uint32_t reserved;
  uint32_t signature;
};
static_assert(sizeof(HeapBlockHeader) == 56);

// The system allocator behind a heap's blocks: `allocate` returns `bytes`
// bytes aligned to `alignment` (8, 64 or 4096; `bytes` is then a multiple of
// it) or null; `release` gets back exactly what `allocate` returned, with the
// same byte count. Blocks of a heap that does not use the C library's
// allocator are never cached: each goes back through `release` when freed.
struct HeapSystemAllocator {
  void* (*allocate)(std::size_t alignment, std::size_t bytes);
  void (*release)(void* memory, std::size_t bytes);
};

// A per-heap count that reads as a u32. The heap's threads each keep their
// share, so that none of them writes memory another one writes; reading sums
// the shares under the heap's lock.
class HeapStatistic {
 public:
  enum Which : uint8_t { kBytesInUse, kBlocksHandedOut, kBlocksReleased, kBlocksLive };
  HeapStatistic(const NamedHeap* heap, Which which) : heap_(heap), which_(which) {}
  HeapStatistic(const HeapStatistic&) = delete;
  HeapStatistic& operator=(const HeapStatistic&) = delete;
  operator uint32_t() const;  // reads like the plain count it stands for

 private:
  const NamedHeap* heap_;
  Which which_;
};

struct NamedHeap {
  NamedHeap() = default;
  NamedHeap(const NamedHeap&) = delete;
  NamedHeap& operator=(const NamedHeap&) = delete;

  uint32_t tag = 0;
  NamedHeap* registryNext = nullptr;
  NamedHeap* registryPrev = nullptr;
  // Guards the list of thread parts, the parts no thread owns, and the
  // reading of the statistics; never taken to allocate or free in a thread
  // that owns its part.
  LockObject lock;
  uint32_t kind = 0;
  char name[32] = {};
  HeapStatistic bytesInUse{this, HeapStatistic::kBytesInUse};
  HeapStatistic blockCount{this, HeapStatistic::kBlocksHandedOut};  // blocks handed out so far
  std::atomic<uint32_t> allocFailures{0};
  HeapStatistic frees{this, HeapStatistic::kBlocksReleased};
  std::atomic<uint32_t> refCount{0};

  // One part per thread that has allocated from the heap (or that a thread
  // left behind at its exit), each with its own block list; under `lock`.
  HeapThreadPart* parts = nullptr;
  uint64_t serial = 0;     // unique per heap created in the process
  uint32_t liveIndex = 0;  // place in the table of live heaps; past its end when it was full
  bool customAllocator = false;
  HeapSystemAllocator allocator{};
};

NamedHeap* heapCreate(const char* name, uint32_t tag, uint32_t kind);
Status heapDestroy(NamedHeap* heap);
Status heapsCreate(const char* utilityName, uint32_t utilityTag, const char* fastName, uint32_t fastTag);
void heapsDestroy();

// Heaps created from now on take their memory through `allocator`; null
// restores the C library's allocator. A heap keeps the allocator it was
// created with. System blocks (null heap) always come from the C library.
// For tests that watch what a heap gives back to the system.
void heapSetSystemAllocator(const HeapSystemAllocator* allocator);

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
