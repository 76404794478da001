#include "core/heap.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

// Lock rules:
// - The registry lock guards the registry list, the table of live heaps and
//   the installed system allocator. It is released before a heap's lock is
//   taken.
// - A heap's lock guards its list of thread parts, every part that no thread
//   owns (its block list and its own counters), the adoption of such a part,
//   and the reading of the statistics.
// - A part that a thread owns is written by that thread alone, without a lock:
//   its block list and its own counters. Other threads that release one of its
//   blocks only add to its "returned" counters and push the block onto its
//   lock-free queue; the owner unlinks queued blocks at its next allocation.
// - The per-thread cache of released memory is the thread's own.

struct HeapThreadPart {
  HeapBlockHeader blocks{};  // sentinel of the part's block list
  NamedHeap* heap = nullptr;
  HeapThreadPart* nextPart = nullptr;  // the heap's list of parts
  // The owning thread's state, or null while no thread owns the part.
  std::atomic<const void*> owner{nullptr};
  // Written by the owner (or, for an unowned part, under the heap's lock).
  std::atomic<uint64_t> bytesHandedOut{0};
  std::atomic<uint64_t> blocksHandedOut{0};
  std::atomic<uint64_t> bytesReleased{0};
  std::atomic<uint64_t> blocksReleased{0};
  // Written by other threads: blocks of this part that they released.
  alignas(64) std::atomic<HeapBlockHeader*> returned{nullptr};
  std::atomic<uint64_t> bytesReturned{0};
  std::atomic<uint64_t> blocksReturned{0};
};

namespace {

constexpr uint32_t kHeaderSize = sizeof(HeapBlockHeader);

// --- block shapes and cache bins ----------------------------------------------

// Memory of blocks up to a few pages is handed out in a few capacities per
// alignment, so that released memory of one block can serve the next block of
// about the same size. Capacities are total bytes (padding, header, payload).
constexpr std::array<uint32_t, 26> kPlainCapacities = {
    64,  80,  96,  112, 128,  160,  192,  224,  256,  320,  384,  448,  512,
    640, 768, 896, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096, 4160};
constexpr std::array<uint32_t, 21> kAlignedCapacities = {64,   128,  192,  256,  320,  384,  448,
                                                         512,  640,  768,  896,  1024, 1280, 1536,
                                                         1792, 2048, 2560, 3072, 3584, 4096, 4160};
constexpr uint32_t kLargestSmallBlock = 4160;  // 4095 bytes of payload with either padding
constexpr uint32_t kCachedPages = 16;          // page-aligned blocks of up to 16 pages
constexpr uint32_t kPageBinBase = kPlainCapacities.size() + kAlignedCapacities.size();
constexpr uint32_t kBinCount = kPageBinBase + kCachedPages;
constexpr int kNoBin = -1;

// Bin of the smallest capacity that holds `units` units of `unit` bytes.
template <size_t N, uint32_t kUnit, uint32_t kBase>
constexpr std::array<uint8_t, kLargestSmallBlock / kUnit + 1> binsByUnits(const std::array<uint32_t, N>& caps) {
  std::array<uint8_t, kLargestSmallBlock / kUnit + 1> bins{};
  for (uint32_t units = 0; units < bins.size(); ++units) {
    uint32_t b = 0;
    while (caps[b] < units * kUnit) ++b;
    bins[units] = static_cast<uint8_t>(kBase + b);
  }
  return bins;
}
constexpr auto kPlainBins = binsByUnits<kPlainCapacities.size(), 16, 0>(kPlainCapacities);
constexpr auto kAlignedBins =
    binsByUnits<kAlignedCapacities.size(), 64, kPlainCapacities.size()>(kAlignedCapacities);

constexpr std::array<uint32_t, kBinCount> kBinCapacities = [] {
  std::array<uint32_t, kBinCount> caps{};
  for (uint32_t b = 0; b < kBinCount; ++b) {
    if (b < kPlainCapacities.size()) {
      caps[b] = kPlainCapacities[b];
    } else if (b < kPageBinBase) {
      caps[b] = kAlignedCapacities[b - kPlainCapacities.size()];
    } else {
      caps[b] = (b - kPageBinBase + 1) * 4096;
    }
  }
  return caps;
}();

constexpr uint32_t binCapacity(int bin) { return kBinCapacities[static_cast<uint32_t>(bin)]; }

// The bin of a block of `size` payload bytes behind `padding`, or kNoBin when
// it is too large to cache.
inline int cacheBin(uint64_t size, uint32_t padding) {
  const uint64_t total = size + padding + kHeaderSize;
  if (padding == 0) return total <= kLargestSmallBlock ? kPlainBins[(total + 15) / 16] : kNoBin;
  if (padding == 8) return total <= kLargestSmallBlock ? kAlignedBins[(total + 63) / 64] : kNoBin;
  const uint64_t pages = (total + 4095) / 4096;
  return pages <= kCachedPages ? static_cast<int>(kPageBinBase + pages - 1) : kNoBin;
}

// What a block of `size` payload bytes behind `padding` takes from the system.
struct BlockShape {
  uint32_t alignment;
  uint64_t bytes;
  int bin;  // kNoBin: too large to cache
};

constexpr uint32_t paddingFor(uint32_t flags) {
  return (flags & kHeapAlignPage) ? 4040 : (flags & kHeapAlign64) ? 8 : 0;
}

inline BlockShape blockShape(uint64_t size, uint32_t padding) {
  const uint32_t alignment = padding == 0 ? 8 : padding == 8 ? 64 : 4096;
  const int bin = cacheBin(size, padding);
  if (bin != kNoBin) return {alignment, binCapacity(bin), bin};
  const uint64_t total = size + padding + kHeaderSize;
  return {alignment, (total + alignment - 1) / alignment * alignment, kNoBin};
}

inline void* cSystemAllocate(size_t alignment, size_t bytes) {
  return alignment > 8 ? std::aligned_alloc(alignment, bytes) : std::malloc(bytes);
}

// --- address sanitizer: cached memory stays poisoned ----------------------------

inline void heapCachePoison(void* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(p, n);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  __asan_poison_memory_region(p, n);
#endif
#endif
  (void)p;
  (void)n;
}

inline void heapCacheUnpoison(void* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(p, n);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  __asan_unpoison_memory_region(p, n);
#endif
#endif
  (void)p;
  (void)n;
}

// --- registry -------------------------------------------------------------------

// Live heaps are also kept in a small table, so that the reference operations
// can tell a live heap without taking the registry lock.
constexpr uint32_t kLiveHeapTable = 64;

// Registry of live heaps: circular list through a sentinel.
struct HeapRegistry {
  NamedHeap sentinel;
  bool linked = false;
  std::atomic<NamedHeap*> table[kLiveHeapTable] = {};
  std::atomic<uint32_t> tableSpan{0};     // entries at or past it are all empty
  std::atomic<uint32_t> outsideTable{0};  // live heaps that found the table full
  uint64_t lastSerial = 0;
  bool customAllocator = false;
  HeapSystemAllocator allocator{};

  void ensureList() {
    if (!linked) {
      sentinel.registryNext = sentinel.registryPrev = &sentinel;
      linked = true;
    }
  }
};

HeapRegistry& heapRegistry() {
  static HeapRegistry r;
  return r;
}

// The registry lock is a static lock word that always exists: a lock object
// created by the first heap and destroyed with the last one would race with a
// concurrent first creation.
RtLock g_registryLock;

std::atomic<NamedHeap*> g_utility{nullptr};
std::atomic<NamedHeap*> g_fast{nullptr};

HeapBlockHeader* headerOf(void* payload) {
  return reinterpret_cast<HeapBlockHeader*>(static_cast<char*>(payload) - kHeaderSize);
}

bool inRegistryLocked(NamedHeap* heap) {
  HeapRegistry& r = heapRegistry();
  r.ensureList();
  for (NamedHeap* h = r.sentinel.registryNext; h != &r.sentinel; h = h->registryNext) {
    if (h == heap) return true;
  }
  return false;
}

bool heapIsLive(NamedHeap* heap) {
  if (!heap) return false;
  HeapRegistry& r = heapRegistry();
  const uint32_t span = r.tableSpan.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < span; ++i) {
    if (r.table[i].load(std::memory_order_acquire) == heap) return true;
  }
  if (r.outsideTable.load(std::memory_order_acquire) == 0) return false;
  RtLockGuard g(g_registryLock);
  return inRegistryLocked(heap);
}

// Takes a reference on `heap` when it is still the live heap of that serial.
bool retainIfLive(NamedHeap* heap, uint64_t serial) {
  RtLockGuard g(g_registryLock);
  if (!inRegistryLocked(heap) || heap->serial != serial) return false;
  heap->refCount.fetch_add(1);
  return true;
}

// --- per-thread state -------------------------------------------------------------

struct HeapCacheBin {
  void* head;  // linked through the first word of each cached block
  uint32_t count;
};

// Plain thread-local data (no constructor or destructor), reached without a
// call. Its address is the thread's identity as owner of heap parts.
struct HeapThreadState {
  HeapCacheBin bins[kBinCount];
  uint64_t cachedBytes;
  struct PartRef {
    uint64_t serial;  // of the heap at that place of the live-heap table
    HeapThreadPart* part;
  } parts[kLiveHeapTable];
  bool exitRegistered;
  bool exiting;  // the thread's exit has flushed its state: cache nothing more
};

constexpr uint64_t kThreadCacheBytes = 1u << 20;
constexpr uint64_t kBinCacheBytes = 128u << 10;

// Blocks a bin keeps at most: about kBinCacheBytes, between 4 and 64 blocks.
constexpr std::array<uint32_t, kBinCount> kBinLimits = [] {
  std::array<uint32_t, kBinCount> limits{};
  for (uint32_t b = 0; b < kBinCount; ++b) {
    const uint64_t n = kBinCacheBytes / binCapacity(static_cast<int>(b));
    limits[b] = n < 4 ? 4 : n > 64 ? 64 : static_cast<uint32_t>(n);
  }
  return limits;
}();

constinit thread_local HeapThreadState t_heapThread = {};

// Marks the queue of a part that no thread owns: its blocks are released
// under the heap's lock instead.
inline HeapBlockHeader* queueClosed() { return reinterpret_cast<HeapBlockHeader*>(uintptr_t{1}); }

// At a thread's exit, gives up the parts it owns (so that other threads
// release their blocks directly, and a new thread can adopt them) and returns
// its cached memory to the system.
struct HeapThreadExit {
  struct Owned {
    NamedHeap* heap;
    uint64_t serial;
    HeapThreadPart* part;
  };
  std::vector<Owned> owned;
  size_t pruneAt = 16;

  ~HeapThreadExit();
};

thread_local HeapThreadExit t_heapThreadExit;

HeapThreadExit& threadExit(HeapThreadState& ts) {
  ts.exitRegistered = true;
  return t_heapThreadExit;
}

void releaseToSystem(const NamedHeap* heap, char* raw, uint64_t bytes) {
  if (heap && heap->customAllocator) {
    heap->allocator.release(raw, bytes);
  } else {
    std::free(raw);
  }
}

void releaseBlockMemory(const NamedHeap* heap, HeapBlockHeader* h) {
  const BlockShape shape = blockShape(h->size, h->padding);
  releaseToSystem(heap, reinterpret_cast<char*>(h) - h->padding, shape.bytes);
}

// Keeps the memory of a released block in the thread's cache when it has a
// cacheable shape and room, else gives it back to the system. The block is
// already off every list and out of the accounting.
void recycleBlock(const NamedHeap* heap, HeapBlockHeader* h, HeapThreadState& ts) {
  const BlockShape shape = blockShape(h->size, h->padding);
  char* raw = reinterpret_cast<char*>(h) - h->padding;
  if (shape.bin != kNoBin && !heap->customAllocator && !ts.exiting) {
    HeapCacheBin& bin = ts.bins[shape.bin];
    if (bin.count < kBinLimits[shape.bin] && ts.cachedBytes + shape.bytes <= kThreadCacheBytes) {
      if (!ts.exitRegistered) threadExit(ts);
      *reinterpret_cast<void**>(raw) = bin.head;
      bin.head = raw;
      bin.count++;
      ts.cachedBytes += shape.bytes;
      heapCachePoison(raw + sizeof(void*), shape.bytes - sizeof(void*));
      return;
    }
  }
  releaseToSystem(heap, raw, shape.bytes);
}

void flushThreadCache(HeapThreadState& ts) {
  for (uint32_t b = 0; b < kBinCount; ++b) {
    HeapCacheBin& bin = ts.bins[b];
    const uint32_t bytes = binCapacity(static_cast<int>(b));
    while (bin.head) {
      void* raw = bin.head;
      heapCacheUnpoison(raw, bytes);
      bin.head = *static_cast<void**>(raw);
      std::free(raw);
    }
    bin.count = 0;
  }
  ts.cachedBytes = 0;
}

char* takeBlockMemory(const NamedHeap* heap, const BlockShape& shape, HeapThreadState& ts) {
  if (shape.bin != kNoBin && !heap->customAllocator) {
    HeapCacheBin& bin = ts.bins[shape.bin];
    if (void* raw = bin.head) {
      heapCacheUnpoison(raw, shape.bytes);
      bin.head = *static_cast<void**>(raw);
      bin.count--;
      ts.cachedBytes -= shape.bytes;
      return static_cast<char*>(raw);
    }
  }
  void* raw = heap->customAllocator ? heap->allocator.allocate(shape.alignment, shape.bytes)
                                    : cSystemAllocate(shape.alignment, shape.bytes);
  return static_cast<char*>(raw);
}

// Counters of a part: the owner writes them without a read-modify-write.
inline void addToOwnCount(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline void linkBlock(HeapThreadPart* part, HeapBlockHeader* h) {
  HeapBlockHeader* sentinel = &part->blocks;
  h->next = sentinel->next;
  h->prev = sentinel;
  sentinel->next->prev = h;
  sentinel->next = h;
  h->diagnostic = part;
  addToOwnCount(part->bytesHandedOut, h->size);
  addToOwnCount(part->blocksHandedOut, 1);
}

inline void unlinkBlock(HeapBlockHeader* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
}

HeapThreadPart* newPart(NamedHeap* heap, const void* owner) {
  auto* part = new (std::nothrow) HeapThreadPart;
  if (!part) return nullptr;
  part->blocks.owner = heap;
  part->blocks.next = part->blocks.prev = &part->blocks;
  part->blocks.refCount.store(1, std::memory_order_relaxed);
  part->blocks.signature = heap->tag;
  part->heap = heap;
  part->owner.store(owner, std::memory_order_relaxed);
  if (!owner) part->returned.store(queueClosed(), std::memory_order_relaxed);
  part->nextPart = heap->parts;
  heap->parts = part;
  return part;
}

// Unlinks the blocks that other threads released, off a chain of the queue.
void unlinkReturnedChain(const NamedHeap* heap, HeapBlockHeader* chain, HeapThreadState& ts) {
  while (chain) {
    auto* following = static_cast<HeapBlockHeader*>(chain->diagnostic);
    unlinkBlock(chain);
    recycleBlock(heap, chain, ts);
    chain = following;
  }
}

// Owner only: takes back the blocks that other threads released.
__attribute__((noinline)) void takeBackReturned(HeapThreadPart* part, HeapThreadState& ts) {
  unlinkReturnedChain(part->heap, part->returned.exchange(nullptr, std::memory_order_acquire), ts);
}

// Under the heap's lock: the part stops being owned; what waits in its queue
// is released.
void disownPartLocked(HeapThreadPart* part, HeapThreadState& ts) {
  HeapBlockHeader* chain = part->returned.exchange(queueClosed(), std::memory_order_acquire);
  part->owner.store(nullptr, std::memory_order_release);
  unlinkReturnedChain(part->heap, chain, ts);
}

HeapThreadExit::~HeapThreadExit() {
  HeapThreadState& ts = t_heapThread;
  ts.exiting = true;
  for (const Owned& o : owned) {
    if (!retainIfLive(o.heap, o.serial)) continue;
    o.heap->lock.lock();
    disownPartLocked(o.part, ts);
    o.heap->lock.unlock();
    heapDestroy(o.heap);  // drops the reference taken above
  }
  owned.clear();
  std::memset(ts.parts, 0, sizeof(ts.parts));
  flushThreadCache(ts);
}

// Forgets owned parts of heaps that are gone.
void pruneOwnedParts(HeapThreadExit& exit) {
  RtLockGuard g(g_registryLock);
  std::erase_if(exit.owned, [](const HeapThreadExit::Owned& o) {
    return !inRegistryLocked(o.heap) || o.heap->serial != o.serial;
  });
  exit.pruneAt = std::max<size_t>(16, 2 * exit.owned.size());
}

// The part of `heap` that this thread owns, found or adopted or made under
// the heap's lock; null when the thread is exiting or out of memory (the
// caller then works under the heap's lock).
// Heaps on an allocator of their own (a test seam) keep every block on an
// unowned part, so that the fast paths never meet them.
__attribute__((noinline)) HeapThreadPart* acquirePart(NamedHeap* heap, HeapThreadState& ts) {
  if (ts.exiting || heap->customAllocator) return nullptr;
  HeapThreadExit& exit = threadExit(ts);
  if (exit.owned.size() >= exit.pruneAt) pruneOwnedParts(exit);
  try {
    exit.owned.reserve(exit.owned.size() + 1);
  } catch (...) {
    return nullptr;
  }
  HeapThreadPart* mine = nullptr;
  bool adopted = false;
  heap->lock.lock();
  HeapThreadPart* unowned = nullptr;
  for (HeapThreadPart* p = heap->parts; p; p = p->nextPart) {
    const void* owner = p->owner.load(std::memory_order_relaxed);
    if (owner == &ts) {
      mine = p;
      break;
    }
    if (!owner && !unowned) unowned = p;
  }
  if (!mine && unowned) {
    unowned->returned.store(nullptr, std::memory_order_relaxed);
    unowned->owner.store(&ts, std::memory_order_relaxed);
    mine = unowned;
    adopted = true;
  } else if (!mine) {
    mine = newPart(heap, &ts);
    adopted = mine != nullptr;
  }
  heap->lock.unlock();
  if (!mine) return nullptr;
  if (adopted) exit.owned.push_back({heap, heap->serial, mine});
  if (heap->liveIndex < kLiveHeapTable) ts.parts[heap->liveIndex] = {heap->serial, mine};
  return mine;
}

inline HeapThreadPart* ownPart(NamedHeap* heap, HeapThreadState& ts) {
  const uint32_t i = heap->liveIndex;
  if (i < kLiveHeapTable && ts.parts[i].serial == heap->serial) return ts.parts[i].part;
  return acquirePart(heap, ts);
}

// A block of a thread that cannot own a part: kept on an unowned part, under
// the heap's lock. False when no part can be made.
bool linkBlockLocked(NamedHeap* heap, HeapBlockHeader* h) {
  heap->lock.lock();
  HeapThreadPart* part = nullptr;
  for (HeapThreadPart* p = heap->parts; p && !part; p = p->nextPart) {
    if (!p->owner.load(std::memory_order_relaxed)) part = p;
  }
  if (!part) part = newPart(heap, nullptr);
  if (part) linkBlock(part, h);
  heap->lock.unlock();
  return part != nullptr;
}

// A block of another thread's part (or of an unowned part) is released.
void returnToPart(HeapThreadPart* part, HeapBlockHeader* h, HeapThreadState& ts) {
  part->bytesReturned.fetch_add(h->size, std::memory_order_relaxed);
  part->blocksReturned.fetch_add(1, std::memory_order_relaxed);
  HeapBlockHeader* head = part->returned.load(std::memory_order_relaxed);
  for (;;) {
    if (head == queueClosed()) {
      NamedHeap* heap = part->heap;
      heap->lock.lock();
      if (part->returned.load(std::memory_order_relaxed) == queueClosed()) {
        unlinkBlock(h);
        heap->lock.unlock();
        recycleBlock(heap, h, ts);
        return;
      }
      heap->lock.unlock();  // adopted meanwhile: queue it after all
      head = part->returned.load(std::memory_order_relaxed);
      continue;
    }
    h->diagnostic = head;
    if (part->returned.compare_exchange_weak(head, h, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      return;
    }
  }
}

struct HeapTotals {
  uint64_t bytesHandedOut = 0;
  uint64_t bytesReleased = 0;
  uint64_t blocksHandedOut = 0;
  uint64_t blocksReleased = 0;
};

HeapTotals totalsOf(const NamedHeap* heap) {
  auto* h = const_cast<NamedHeap*>(heap);
  HeapTotals t;
  h->lock.lock();
  for (const HeapThreadPart* p = h->parts; p; p = p->nextPart) {
    t.bytesHandedOut += p->bytesHandedOut.load(std::memory_order_relaxed);
    t.blocksHandedOut += p->blocksHandedOut.load(std::memory_order_relaxed);
    t.bytesReleased += p->bytesReleased.load(std::memory_order_relaxed) +
                       p->bytesReturned.load(std::memory_order_relaxed);
    t.blocksReleased += p->blocksReleased.load(std::memory_order_relaxed) +
                        p->blocksReturned.load(std::memory_order_relaxed);
  }
  h->lock.unlock();
  return t;
}

}  // namespace

HeapStatistic::operator uint32_t() const {
  const HeapTotals t = totalsOf(heap_);
  switch (which_) {
    case kBytesInUse:
      return static_cast<uint32_t>(t.bytesHandedOut - t.bytesReleased);
    case kBlocksHandedOut:
      return static_cast<uint32_t>(t.blocksHandedOut);
    case kBlocksReleased:
      return static_cast<uint32_t>(t.blocksReleased);
    case kBlocksLive:
      return static_cast<uint32_t>(t.blocksHandedOut - t.blocksReleased);
  }
  return 0;
}

void heapSetSystemAllocator(const HeapSystemAllocator* allocator) {
  HeapRegistry& r = heapRegistry();
  RtLockGuard g(g_registryLock);
  r.customAllocator = allocator != nullptr;
  r.allocator = allocator ? *allocator : HeapSystemAllocator{};
}

NamedHeap* heapCreate(const char* name, uint32_t tag, uint32_t kind) {
  if (tag == 0 || !name || std::strlen(name) >= 32) return nullptr;
  auto* heap = new (std::nothrow) NamedHeap;
  if (!heap) return nullptr;
  heap->tag = tag;
  LockObject::init(&heap->lock, 1);
  heap->kind = kind;
  std::strcpy(heap->name, name);
  heap->refCount.store(1);

  HeapRegistry& r = heapRegistry();
  RtLockGuard g(g_registryLock);
  r.ensureList();
  heap->serial = ++r.lastSerial;
  heap->customAllocator = r.customAllocator;
  heap->allocator = r.allocator;
  heap->liveIndex = kLiveHeapTable;
  for (uint32_t i = 0; i < kLiveHeapTable; ++i) {
    if (!r.table[i].load(std::memory_order_relaxed)) {
      heap->liveIndex = i;
      r.table[i].store(heap, std::memory_order_release);
      if (i >= r.tableSpan.load(std::memory_order_relaxed)) r.tableSpan.store(i + 1, std::memory_order_release);
      break;
    }
  }
  if (heap->liveIndex == kLiveHeapTable) r.outsideTable.fetch_add(1);
  heap->registryNext = r.sentinel.registryNext;
  heap->registryPrev = &r.sentinel;
  r.sentinel.registryNext->registryPrev = heap;
  r.sentinel.registryNext = heap;
  return heap;
}

Status heapDestroy(NamedHeap* heap) {
  {
    HeapRegistry& r = heapRegistry();
    RtLockGuard g(g_registryLock);
    if (!heap || !inRegistryLocked(heap)) return kStatusFail;
    if (heap->refCount.fetch_sub(1) != 1) return kStatusSuccess;
    heap->registryPrev->registryNext = heap->registryNext;
    heap->registryNext->registryPrev = heap->registryPrev;
    if (heap->liveIndex < kLiveHeapTable) {
      r.table[heap->liveIndex].store(nullptr, std::memory_order_release);
    } else {
      r.outsideTable.fetch_sub(1);
    }
  }
  // Blocks still live are released without wiping, whichever thread holds them.
  heap->lock.lock();
  while (HeapThreadPart* part = heap->parts) {
    heap->parts = part->nextPart;
    HeapBlockHeader* b = part->blocks.next;
    while (b != &part->blocks) {
      HeapBlockHeader* next = b->next;
      b->signature = 0;
      b->owner = nullptr;
      releaseBlockMemory(heap, b);
      b = next;
    }
    delete part;
  }
  heap->lock.unlock();
  heap->lock.destroy();
  delete heap;
  return kStatusSuccess;
}

Status heapsCreate(const char* utilityName, uint32_t utilityTag, const char* fastName, uint32_t fastTag) {
  NamedHeap* u = heapCreate(utilityName, utilityTag, kHeapKindUtility);
  NamedHeap* f = u ? heapCreate(fastName, fastTag, kHeapKindFast) : nullptr;
  if (!u || !f) {
    if (u) heapDestroy(u);
    g_utility.store(nullptr);
    g_fast.store(nullptr);
    return kStatusNoMemory;
  }
  g_utility.store(u);
  g_fast.store(f);
  return kStatusSuccess;
}

void heapsDestroy() {
  if (NamedHeap* f = g_fast.exchange(nullptr)) heapDestroy(f);
  if (NamedHeap* u = g_utility.exchange(nullptr)) heapDestroy(u);
}

NamedHeap* utilityHeap() { return g_utility.load(std::memory_order_acquire); }
NamedHeap* fastHeap() { return g_fast.load(std::memory_order_acquire); }

namespace {

__attribute__((noinline)) void* systemBlockAlloc(uint64_t size, uint32_t flags) {
  const uint32_t padding = paddingFor(flags);
  const uint32_t alignment = padding == 0 ? 8 : padding == 8 ? 64 : 4096;
  // Exactly what the block needs: system blocks go back to the system at once.
  const uint64_t total = (size + padding + kHeaderSize + alignment - 1) / alignment * alignment;
  void* raw = cSystemAllocate(alignment, total);
  if (!raw) return nullptr;
  auto* h = reinterpret_cast<HeapBlockHeader*>(static_cast<char*>(raw) + padding);
  h->owner = nullptr;
  h->next = h->prev = nullptr;
  h->diagnostic = nullptr;
  new (&h->refCount) std::atomic<uint32_t>(1);
  h->size = static_cast<uint32_t>(size);
  h->padding = padding;
  h->reserved = 0;
  h->signature = kSystemBlockSignature;
  void* payload = reinterpret_cast<char*>(h) + kHeaderSize;
  if (!(flags & kHeapNoZero)) std::memset(payload, 0, size);
  h->flags = flags;
  return payload;
}


// Every allocation the fast path below does not serve: a first allocation
// of the thread from the heap, an empty cache bin, a block too large to
// cache, blocks released by other threads waiting, an exiting thread.
__attribute__((noinline)) void* heapAllocGeneral(NamedHeap* heap, uint64_t size, uint32_t flags) {
  const uint32_t padding = paddingFor(flags);
  const BlockShape shape = blockShape(size, padding);
  HeapThreadState& ts = t_heapThread;
  HeapThreadPart* part = ownPart(heap, ts);
  if (part && part->returned.load(std::memory_order_relaxed)) takeBackReturned(part, ts);
  char* raw = takeBlockMemory(heap, shape, ts);
  if (!raw) {
    heap->allocFailures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto* h = reinterpret_cast<HeapBlockHeader*>(raw + padding);
  h->owner = heap;
  new (&h->refCount) std::atomic<uint32_t>(1);
  h->size = static_cast<uint32_t>(size);
  h->flags = flags;
  h->padding = padding;
  h->reserved = 0;
  h->signature = heap->tag;
  if (part) {
    linkBlock(part, h);
  } else if (!linkBlockLocked(heap, h)) {
    releaseToSystem(heap, raw, shape.bytes);
    heap->allocFailures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* payload = reinterpret_cast<char*>(h) + kHeaderSize;
  if (!(flags & kHeapNoZero)) std::memset(payload, 0, size);
  return payload;
}

// Every release the fast path below does not serve: system blocks, shared
// blocks, wipe-on-release blocks, blocks of other threads' parts, and memory
// that does not go into the cache.
__attribute__((noinline)) Status heapFreeGeneral(HeapBlockHeader* h) {
  void* block = reinterpret_cast<char*>(h) + kHeaderSize;
  if (h->signature == kSystemBlockSignature) {
    std::free(reinterpret_cast<char*>(h) - h->padding);
    return kStatusSuccess;
  }
  // A holder of the only reference cannot race with another holder: no
  // read-modify-write is needed then.
  if (h->refCount.load(std::memory_order_acquire) != 1 &&
      h->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return kStatusSuccess;
  }
  // The memory is cached or freed right after: a plain memset could be
  // dropped as a dead store.
  if (h->flags & kHeapWipeOnFree) ::explicit_bzero(block, h->size);
  auto* part = static_cast<HeapThreadPart*>(h->diagnostic);
  HeapThreadState& ts = t_heapThread;
  if (part->owner.load(std::memory_order_relaxed) == &ts) {
    unlinkBlock(h);
    addToOwnCount(part->bytesReleased, h->size);
    addToOwnCount(part->blocksReleased, 1);
    recycleBlock(h->owner, h, ts);
  } else {
    returnToPart(part, h, ts);
  }
  return kStatusSuccess;
}

}  // namespace

// The common case, kept free of locks, read-modify-writes and calls: a
// thread allocates from a heap it owns a part of, with memory from its cache.
void* heapAlloc(NamedHeap* heap, uint64_t size, uint32_t flags) {
  if (size > 0xFFFFFFFFull) return nullptr;
  if (size > 4095) flags |= kHeapAlignPage;
  if (!heap) return systemBlockAlloc(size, flags);
  HeapThreadState& ts = t_heapThread;
  const uint32_t index = heap->liveIndex;
  if (index >= kLiveHeapTable || ts.parts[index].serial != heap->serial) {
    return heapAllocGeneral(heap, size, flags);
  }
  HeapThreadPart* part = ts.parts[index].part;
  const uint32_t padding = paddingFor(flags);
  const int bin = cacheBin(size, padding);
  if (bin == kNoBin || !ts.bins[bin].head || part->returned.load(std::memory_order_relaxed)) {
    return heapAllocGeneral(heap, size, flags);
  }
  HeapCacheBin& cached = ts.bins[bin];
  char* raw = static_cast<char*>(cached.head);
  heapCacheUnpoison(raw, binCapacity(bin));
  cached.head = *reinterpret_cast<void**>(raw);
  cached.count--;
  ts.cachedBytes -= binCapacity(bin);
  auto* h = reinterpret_cast<HeapBlockHeader*>(raw + padding);
  h->owner = heap;
  new (&h->refCount) std::atomic<uint32_t>(1);
  h->size = static_cast<uint32_t>(size);
  h->flags = flags;
  h->padding = padding;
  h->reserved = 0;
  h->signature = heap->tag;
  linkBlock(part, h);
  void* payload = reinterpret_cast<char*>(h) + kHeaderSize;
  if (!(flags & kHeapNoZero)) std::memset(payload, 0, size);
  return payload;
}

// The common case: the last reference of a block of the thread's own part,
// its memory going into the thread's cache.
Status heapFree(void* block) {
  if (!block) return kStatusFail;
  HeapBlockHeader* h = headerOf(block);
  if (h->signature == kSystemBlockSignature || (h->flags & kHeapWipeOnFree) ||
      h->refCount.load(std::memory_order_acquire) != 1) {
    return heapFreeGeneral(h);
  }
  auto* part = static_cast<HeapThreadPart*>(h->diagnostic);
  HeapThreadState& ts = t_heapThread;
  const int bin = cacheBin(h->size, h->padding);
  if (part->owner.load(std::memory_order_relaxed) != &ts || bin == kNoBin ||
      ts.bins[bin].count >= kBinLimits[bin] || ts.cachedBytes + binCapacity(bin) > kThreadCacheBytes ||
      !ts.exitRegistered) {
    return heapFreeGeneral(h);
  }
  unlinkBlock(h);
  addToOwnCount(part->bytesReleased, h->size);
  addToOwnCount(part->blocksReleased, 1);
  char* raw = reinterpret_cast<char*>(h) - h->padding;
  HeapCacheBin& cached = ts.bins[bin];
  *reinterpret_cast<void**>(raw) = cached.head;
  cached.head = raw;
  cached.count++;
  ts.cachedBytes += binCapacity(bin);
  heapCachePoison(raw + sizeof(void*), binCapacity(bin) - sizeof(void*));
  return kStatusSuccess;
}

namespace {
bool blockOfLiveHeap(void* block) {
  if (!block) return false;
  HeapBlockHeader* h = headerOf(block);
  if (h->signature == kSystemBlockSignature || !h->owner) return false;
  if (!heapIsLive(h->owner)) return false;
  return h->signature == h->owner->tag;
}
}  // namespace

Status heapAddRef(void* block) {
  if (!blockOfLiveHeap(block)) return kStatusFail;
  HeapBlockHeader* h = headerOf(block);
  uint32_t c = h->refCount.load();
  do {
    if (c == 0) return kStatusFail;
  } while (!h->refCount.compare_exchange_weak(c, c + 1));
  return kStatusSuccess;
}

uint32_t heapBlockRefCount(void* block) {
  if (!blockOfLiveHeap(block)) return 0;
  return headerOf(block)->refCount.load();
}

bool heapIsEmpty(NamedHeap* heap) {
  if (!heapIsLive(heap)) return false;
  const HeapTotals t = totalsOf(heap);
  return t.bytesHandedOut == t.bytesReleased && t.blocksHandedOut == t.blocksReleased;
}

uint32_t heapBytesInUse(NamedHeap* heap) {
  if (!heapIsLive(heap)) return 0;
  return heap->bytesInUse;
}

uint32_t heapLiveBlocks(NamedHeap* heap) {
  if (!heapIsLive(heap)) return 0;
  return HeapStatistic(heap, HeapStatistic::kBlocksLive);
}

int64_t atomicIncrement64(volatile int64_t* word) { return __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST); }
int64_t atomicAddFetch64(volatile int64_t* word, int64_t n) {
  return __atomic_add_fetch(word, n, __ATOMIC_SEQ_CST);
}
int64_t atomicFetchAdd64(volatile int64_t* word, int64_t n) {
  return __atomic_fetch_add(word, n, __ATOMIC_SEQ_CST);
}
int64_t atomicLoad64(volatile int64_t* word) {
  int64_t expected = 0;
  __atomic_compare_exchange_n(word, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
