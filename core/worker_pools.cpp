#include "core/worker_pools.h"

#include <unistd.h>

#include <iterator>
#include <new>

#include "core/heap.h"

struct TossWorker {
  PalThread* thread = nullptr;
  uint8_t stop = 0;          // under queueLock
  uint8_t shuttingDown = 0;  // under queueLock
  const char* name = nullptr;
  std::atomic<uint32_t> wake{0};
  RtAutoEvent event{};
  RtLock queueLock;
  PAL::DList queue;
  uint32_t index = 0;
};

namespace {

// Pool descriptors and the global flags are written only by configure, start,
// shutdown and cleanup, which the orchestrator runs one at a time; posters
// read them after seeing the running flag.
struct TossState {
  TossPool pools[kTossPoolCount]{};
  std::atomic<uint32_t> configuredMask{0};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> ownThreads{0};
  bool cpuScaling = false;
  uint32_t processorOverride = 0;
  uint32_t totalWorkers = 0;
  TossWorker* workers = nullptr;
};

constinit TossState g;

// The worker whose thread this is; null on other threads.
thread_local TossWorker* t_tossCurrentWorker = nullptr;

bool isConfigured(uint32_t pool) { return pool < kTossPoolCount && (g.configuredMask.load() >> pool) & 1u; }

bool acceptsWork() { return g.running.load(std::memory_order_acquire) && !g.stopping.load(); }

void wakeWorker(TossWorker* w) {
  uint32_t idle = 0;
  if (w->wake.compare_exchange_strong(idle, 1)) rtAutoEventSignal(&w->event);
}

// The workers a thread's hold owes a wake-up, each once.
struct HeldWakeups {
  uint32_t depth = 0;
  uint32_t count = 0;
  TossWorker* workers[8];
};
thread_local HeldWakeups t_heldWakeups;

// Wakes the worker now, or notes it while the calling thread holds wake-ups
// (a worker beyond the notes' room is woken now).
void wakeOrHold(TossWorker* w) {
  HeldWakeups& h = t_heldWakeups;
  if (h.depth > 0) {
    for (uint32_t i = 0; i < h.count; ++i) {
      if (h.workers[i] == w) return;
    }
    if (h.count < std::size(h.workers)) {
      h.workers[h.count++] = w;
      return;
    }
  }
  wakeWorker(w);
}

bool stopSet(TossWorker* w) {
  RtLockGuard guard(w->queueLock);
  return w->stop != 0;
}

// Runs everything queued, batch by batch, until the queue stays empty.
void drain(TossWorker* w) {
  for (;;) {
    PAL::DList batch;
    {
      RtLockGuard guard(w->queueLock);
      PAL::DList::appendList(&batch, &w->queue);
    }
    if (batch.empty()) {
      w->wake.store(0);
      // A post between the take and the store above found the flag still 1
      // and did not signal: look once more.
      bool more;
      {
        RtLockGuard guard(w->queueLock);
        more = !w->queue.empty();
      }
      if (!more) return;
      w->wake.store(1);
      continue;
    }
    while (!batch.empty()) {
      PAL::DListEntry* e = PAL::DList::removeHead(&batch);
      e->next = e->prev = e;
      TossItem* item = containerOf<TossItem, &TossItem::link>(e);
      // The item may be freed by its callback: read nothing after the call.
      item->callback(item->context);
    }
  }
}

uint32_t workerMain(PalThread* thread) {
  void* argument = nullptr;
  palThreadGetArgument(thread, &argument);
  auto* w = static_cast<TossWorker*>(argument);
  t_tossCurrentWorker = w;
  for (;;) {
    if (stopSet(w)) return 0;
    rtAutoEventWait(&w->event, nullptr);
    if (stopSet(w)) return 0;
    drain(w);
  }
}

void signalEvent(void* event) { palEventSet(static_cast<PAL::Event*>(event)); }

// Queues a marker behind everything queued so far and waits until it has run.
// Nothing waits on its own queue: called on the worker itself it returns at
// once. What the worker took before the calling item has run (ordering
// rule); what is queued behind it cannot run while it waits.
void flushWorker(TossWorker* w, bool force) {
  if (w == t_tossCurrentWorker) return;
  PAL::Event done;
  if (failed(palEventInit(&done, kPalEventAuto))) return;
  TossItem marker;
  tossInitItem(&marker, signalEvent, &done, tossNewItemId(kTossPoolGeneral));
  bool queued = false;
  {
    RtLockGuard guard(w->queueLock);
    if (!w->shuttingDown || force) {
      PAL::DList::insertTail(&w->queue, &marker.link);
      queued = true;
    }
  }
  if (queued) {
    wakeWorker(w);
    palEventWait(&done, nullptr);
  }
  palEventDestroy(&done);
}

uint32_t processorCount() {
  if (g.processorOverride) return g.processorOverride;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t threadCount(const TossPool& p, bool scaling, uint32_t processors) {
  if (!scaling) return p.nominal;
  uint32_t count = p.scaled ? p.scaled : processors;
  if (p.divisor) {
    uint32_t cap = (processors + p.divisor - 1) / p.divisor;
    if (cap < 2) cap = 2;
    if (count > cap) count = cap;
  }
  return count;
}

// Stops, joins and frees workers [0, created) and forgets the worker array.
void destroyWorkers(uint32_t created) {
  for (uint32_t i = 0; i < created; ++i) {
    TossWorker* w = &g.workers[i];
    {
      RtLockGuard guard(w->queueLock);
      w->stop = 1;
    }
    uint32_t idle = 0;
    w->wake.compare_exchange_strong(idle, 1);
    rtAutoEventSignal(&w->event);
    palThreadJoin(w->thread);
    palThreadClose(w->thread);
    rtEventDestroy(&w->event);
  }
  for (uint32_t i = 0; i < g.totalWorkers; ++i) g.workers[i].~TossWorker();
  heapFree(g.workers);
  g.workers = nullptr;
  g.totalWorkers = 0;
  for (TossPool& p : g.pools) {
    p.workers = nullptr;
    p.threadsInUse = 0;
  }
}

}  // namespace

uint32_t tossConfigurePool(const char* name, uint32_t index, uint32_t nominal, uint32_t scaled,
                           uint32_t divisor) {
  if (g.running.load()) return kTossRefused;
  const uint32_t mask = g.configuredMask.load();
  if (index == kTossPoolNextFree) {
    uint32_t highest = 0;
    for (uint32_t i = 0; i < kTossPoolCount; ++i) {
      if ((mask >> i) & 1u) highest = i;
    }
    index = highest + 1;
  }
  if (index >= kTossPoolCount) return kTossRefused;
  TossPool& p = g.pools[index];
  p.name = name;
  p.nominal = (index == kTossPoolGeneral && nominal == 0) ? 1 : nominal;
  p.scaled = scaled;
  p.divisor = divisor;
  p.threadsInUse = 0;
  p.sequence.store(0);
  g.configuredMask.fetch_or(1u << index);
  return index;
}

void tossSetCpuScaling(bool on) { g.cpuScaling = on; }

void tossSetProcessorCountOverride(uint32_t count) { g.processorOverride = count; }

uint32_t tossNewItemId(uint32_t pool) {
  const uint32_t index = pool < kTossPoolCount ? pool : kTossPoolGeneral;
  std::atomic<uint32_t>& seq = g.pools[index].sequence;
  uint32_t current = seq.load();
  uint32_t next;
  do {
    const uint32_t s = current & kTossSequenceMask;
    next = s >= kTossSequenceMask ? 1 : s + 1;
  } while (!seq.compare_exchange_weak(current, next));
  return index << 29 | next;
}

void tossInitItem(TossItem* item, TossCallback callback, void* context, uint32_t identifier) {
  if (!item) return;
  item->link.next = item->link.prev = &item->link;
  item->callback = callback;
  item->context = context;
  if ((identifier & kTossSequenceMask) == 0) {
    identifier |= tossNewItemId(tossPoolOf(identifier)) & kTossSequenceMask;
  }
  item->identifier = identifier;
  item->flags = 0;
}

Status tossPostItem(TossItem* item, uint32_t flags) {
  if (!item || !item->callback) return kStatusInvalidArg;
  if (!acceptsWork()) return kStatusNotInitialized;
  const uint32_t pool = tossPoolOf(item->identifier);
  if (!isConfigured(pool)) return kStatusNotInitialized;
  if ((flags & kTossPostInline) && !((g.ownThreads.load() >> pool) & 1u)) {
    item->callback(item->context);
    return kStatusSuccess;
  }
  const TossPool& p = g.pools[pool];
  if (!p.workers || p.threadsInUse == 0) return kStatusNotInitialized;
  TossWorker* w = &p.workers[item->identifier % p.threadsInUse];
  {
    RtLockGuard guard(w->queueLock);
    if (w->shuttingDown) return kStatusNotInitialized;
    PAL::DList::insertTail(&w->queue, &item->link);
  }
  wakeOrHold(w);
  return kStatusSuccess;
}

void tossHoldWakeups() { ++t_heldWakeups.depth; }

void tossReleaseWakeups() {
  HeldWakeups& h = t_heldWakeups;
  if (h.depth == 0 || --h.depth > 0) return;
  tossWakeHeldWorkers();
}

void tossWakeHeldWorkers() {
  HeldWakeups& h = t_heldWakeups;
  const uint32_t count = h.count;
  h.count = 0;
  // Workers stay allocated until TOSS is cleaned up, which comes after the
  // holding units have stopped; shutdown itself wakes every worker.
  if (!g.running.load(std::memory_order_acquire)) return;
  for (uint32_t i = 0; i < count; ++i) wakeWorker(h.workers[i]);
}

bool tossIsRunning() { return acceptsWork(); }

void tossFlushItemWorker(uint32_t identifier) {
  if ((identifier & kTossSequenceMask) == 0 || !acceptsWork()) return;
  const uint32_t pool = tossPoolOf(identifier);
  if (!isConfigured(pool)) return;
  const TossPool& p = g.pools[pool];
  if (!p.workers || p.threadsInUse == 0) return;
  flushWorker(&p.workers[identifier % p.threadsInUse], false);
}

void tossFlushPool(uint32_t pool) {
  if (pool > 5 || !acceptsWork() || !isConfigured(pool)) return;
  const TossPool& p = g.pools[pool];
  for (uint32_t i = 0; p.workers && i < p.threadsInUse; ++i) flushWorker(&p.workers[i], false);
}

uint32_t tossPoolsWithOwnThreads() { return g.ownThreads.load(); }

const TossPool* tossGetPool(uint32_t index) { return index < kTossPoolCount ? &g.pools[index] : nullptr; }

uint32_t tossWorkerCount() { return g.totalWorkers; }

Status tossStart() {
  if (g.running.load()) return kStatusWrongState;
  if (!isConfigured(kTossPoolGeneral)) tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0);
  g.stopping.store(false);

  const uint32_t processors = processorCount();
  if (processors < 2) g.cpuScaling = false;

  uint32_t own = 0;
  uint32_t total = 0;
  for (uint32_t i = 0; i < kTossPoolCount; ++i) {
    if (!isConfigured(i)) continue;
    TossPool& p = g.pools[i];
    p.threadsInUse = threadCount(p, g.cpuScaling, processors);
    if (i != kTossPoolGeneral && p.threadsInUse != 0) own |= 1u << i;
    total += p.threadsInUse;
  }
  g.ownThreads.store(own);

  void* block = heapAlloc(utilityHeap(), uint64_t{total} * sizeof(TossWorker), 0);
  if (!block) return kStatusNoMemory;
  g.workers = static_cast<TossWorker*>(block);
  g.totalWorkers = total;
  for (uint32_t i = 0; i < total; ++i) new (&g.workers[i]) TossWorker();

  uint32_t offset = 0;
  for (uint32_t i = 0; i < kTossPoolCount; ++i) {
    TossPool& p = g.pools[i];
    if (!isConfigured(i) || p.threadsInUse == 0) continue;
    p.workers = &g.workers[offset];
    for (uint32_t k = 0; k < p.threadsInUse; ++k) g.workers[offset + k].name = p.name ? p.name : "toss";
    offset += p.threadsInUse;
  }
  for (uint32_t i = 0; i < kTossPoolCount; ++i) {
    TossPool& p = g.pools[i];
    if (!isConfigured(i) || p.threadsInUse != 0) continue;
    p.workers = g.pools[kTossPoolGeneral].workers;
    p.threadsInUse = g.pools[kTossPoolGeneral].threadsInUse;
  }

  for (uint32_t i = 0; i < total; ++i) {
    TossWorker* w = &g.workers[i];
    w->index = i;
    palLockInit(&w->queueLock);
    w->queue.init();
    Status s = rtAutoEventInit(&w->event);
    if (succeeded(s)) {
      s = palThreadCreate(&w->thread, workerMain, w, w->name);
      if (failed(s)) rtEventDestroy(&w->event);
    }
    if (failed(s)) {
      destroyWorkers(i);
      return s;
    }
  }
  g.running.store(true, std::memory_order_release);
  return kStatusSuccess;
}

Status tossShutdown() {
  if (!g.running.load() || g.stopping.load()) return kStatusSuccess;
  g.stopping.store(true);
  for (uint32_t i = 0; i < g.totalWorkers; ++i) {
    TossWorker* w = &g.workers[i];
    {
      RtLockGuard guard(w->queueLock);
      w->shuttingDown = 1;
    }
    flushWorker(w, true);
  }
  return kStatusSuccess;
}

Status tossCleanup() {
  if (!g.running.load()) return kStatusSuccess;
  g.running.store(false);
  g.configuredMask.store(0);
  destroyWorkers(g.totalWorkers);
  return kStatusSuccess;
}
