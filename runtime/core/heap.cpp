#include "runtime/core/heap.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kHeaderSize = sizeof(HeapBlockHeader);

// Registry of live heaps: circular list through a sentinel.
struct HeapRegistry {
  NamedHeap sentinel{};
  bool linked = false;

  void ensureList() {
    if (!linked) {
      sentinel.registryNext = sentinel.registryPrev = &sentinel;
      linked = true;
    }
  }
};

HeapRegistry& registry() {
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
  HeapRegistry& r = registry();
  r.ensureList();
  for (NamedHeap* h = r.sentinel.registryNext; h != &r.sentinel; h = h->registryNext) {
    if (h == heap) return true;
  }
  return false;
}

bool heapIsLive(NamedHeap* heap) {
  if (!heap) return false;
  RtLockGuard g(g_registryLock);
  return inRegistryLocked(heap);
}

void releaseMemory(HeapBlockHeader* h) {
  std::free(reinterpret_cast<char*>(h) - h->padding);
}

}  // namespace

NamedHeap* heapCreate(const char* name, uint32_t tag, uint32_t kind) {
  if (tag == 0 || !name || std::strlen(name) >= 32) return nullptr;
  auto* heap = new (std::nothrow) NamedHeap{};
  if (!heap) return nullptr;
  heap->tag = tag;
  heap->blocks.owner = heap;
  heap->blocks.next = heap->blocks.prev = &heap->blocks;
  heap->blocks.refCount.store(1);
  heap->blocks.signature = tag;
  LockObject::init(&heap->lock, 1);
  heap->kind = kind;
  std::strcpy(heap->name, name);
  heap->refCount.store(1);

  HeapRegistry& r = registry();
  RtLockGuard g(g_registryLock);
  r.ensureList();
  heap->registryNext = r.sentinel.registryNext;
  heap->registryPrev = &r.sentinel;
  r.sentinel.registryNext->registryPrev = heap;
  r.sentinel.registryNext = heap;
  return heap;
}

Status heapDestroy(NamedHeap* heap) {
  {
    RtLockGuard g(g_registryLock);
    if (!heap || !inRegistryLocked(heap)) return kStatusFail;
    if (heap->refCount.fetch_sub(1) != 1) return kStatusSuccess;
    heap->registryPrev->registryNext = heap->registryNext;
    heap->registryNext->registryPrev = heap->registryPrev;
  }
  // Blocks still live are released without wiping.
  heap->lock.lock();
  HeapBlockHeader* b = heap->blocks.next;
  while (b != &heap->blocks) {
    HeapBlockHeader* next = b->next;
    b->signature = 0;
    b->owner = nullptr;
    releaseMemory(b);
    b = next;
  }
  heap->blocks.next = heap->blocks.prev = &heap->blocks;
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

void* heapAlloc(NamedHeap* heap, uint64_t size, uint32_t flags) {
  if (size > 0xFFFFFFFFull) return nullptr;
  if (size > 4095) flags |= kHeapAlignPage;
  const uint64_t align = (flags & kHeapAlignPage) ? 4096 : (flags & kHeapAlign64) ? 64 : 8;
  const uint32_t padding = align == 4096 ? 4040 : align == 64 ? 8 : 0;
  uint64_t total = size + padding + kHeaderSize;
  void* raw;
  if (align > 8) {
    total = (total + align - 1) / align * align;
    raw = std::aligned_alloc(align, total);
  } else {
    raw = std::malloc(total);
  }
  if (!raw) {
    if (heap) {
      heap->lock.lock();
      heap->allocFailures++;
      heap->lock.unlock();
    }
    return nullptr;
  }
  auto* h = reinterpret_cast<HeapBlockHeader*>(static_cast<char*>(raw) + padding);
  h->owner = heap;
  h->next = h->prev = nullptr;
  h->diagnostic = nullptr;
  new (&h->refCount) std::atomic<uint32_t>(1);
  h->size = static_cast<uint32_t>(size);
  h->padding = padding;
  h->reserved = 0;
  h->signature = heap ? heap->tag : kSystemBlockSignature;
  void* payload = reinterpret_cast<char*>(h) + kHeaderSize;
  if (!(flags & kHeapNoZero)) std::memset(payload, 0, size);
  h->flags = flags;
  if (heap) {
    heap->lock.lock();
    h->next = heap->blocks.next;
    h->prev = &heap->blocks;
    heap->blocks.next->prev = h;
    heap->blocks.next = h;
    heap->blockCount++;
    heap->bytesInUse += h->size;
    heap->lock.unlock();
  }
  return payload;
}

Status heapFree(void* block) {
  if (!block) return kStatusFail;
  HeapBlockHeader* h = headerOf(block);
  if (h->signature == kSystemBlockSignature) {
    releaseMemory(h);
    return kStatusSuccess;
  }
  if (h->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return kStatusSuccess;
  // The block is freed right after: a plain memset could be dropped as a dead store.
  if (h->flags & kHeapWipeOnFree) ::explicit_bzero(block, h->size);
  NamedHeap* heap = h->owner;
  if (heap) {
    heap->lock.lock();
    h->prev->next = h->next;
    h->next->prev = h->prev;
    heap->bytesInUse -= h->size;
    heap->frees++;
    heap->lock.unlock();
  }
  releaseMemory(h);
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
  heap->lock.lock();
  const bool empty = heap->bytesInUse == 0 && heap->blocks.next == &heap->blocks;
  heap->lock.unlock();
  return empty;
}

uint32_t heapBytesInUse(NamedHeap* heap) {
  if (!heapIsLive(heap)) return 0;
  heap->lock.lock();
  const uint32_t v = heap->bytesInUse;
  heap->lock.unlock();
  return v;
}

uint32_t heapLiveBlocks(NamedHeap* heap) {
  if (!heapIsLive(heap)) return 0;
  heap->lock.lock();
  uint32_t n = 0;
  for (HeapBlockHeader* b = heap->blocks.next; b != &heap->blocks; b = b->next) ++n;
  heap->lock.unlock();
  return n;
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
