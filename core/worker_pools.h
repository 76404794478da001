// TOSS: the engine's worker pools. Up to eight named pools of worker threads
// run work items (TossItem) that the engine's units post. An item's 32-bit
// identifier names its pool (bits 31-29) and, through its sequence number
// (bits 12-0, 1-8191), the one worker of the pool that runs it, so items
// posted with one identifier run one after another, in posting order, on one
// thread.
//
// Owned by the runtime core; TOSS is the orchestrator component "TOSS"
// (tossStart/tossShutdown/tossCleanup). Components declare their pools with
// tossConfigurePool in their configure callbacks; TOSS gives them threads in
// its start callback. Pools declared without threads are served by the
// general pool's workers, and their items may run at once on the posting
// thread (post flag 1).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"

constexpr uint32_t kTossPoolCount = 8;
constexpr uint32_t kTossPoolGeneral = 0;  // "toss-general"
constexpr uint32_t kTossPoolPacket = 1;   // "toss-packet"
constexpr uint32_t kTossPoolCrypto = 2;   // "toss-crypto"
constexpr uint32_t kTossPoolDevice = 3;   // "toss-device"
constexpr uint32_t kTossPoolProxy = 4;    // "toss-proxy"
constexpr uint32_t kTossPoolNextFree = 0xFFFFFFFFu;
constexpr uint32_t kTossRefused = 0xFFFFFFFFu;
constexpr uint32_t kTossSequenceMask = 0x1FFFu;
constexpr uint32_t kTossPostInline = 1;  // run at once when the pool has no threads of its own

constexpr uint32_t tossPoolOf(uint32_t identifier) { return identifier >> 29; }

// Called on a worker thread (or the posting thread) with the item's context.
using TossCallback = void (*)(void* context);

// Caller storage, usually embedded in a work object. Idle items are linked to
// themselves; the item must stay valid until its callback has started.
struct TossItem {
  PAL::DListEntry link;
  TossCallback callback;
  void* context;
  uint32_t identifier;
  uint32_t flags;
};

struct TossWorker;

struct TossPool {
  const char* name;
  TossWorker* workers;     // first worker of the pool's slice
  uint32_t threadsInUse;
  uint32_t nominal;
  uint32_t scaled;
  uint32_t divisor;
  std::atomic<uint32_t> sequence;
};

// Declares a pool; returns its index or kTossRefused (while TOSS runs, for an
// index above 7, or when no index is free). kTossPoolNextFree asks for the
// index above the highest configured pool (1 when at most pool 0 is).
uint32_t tossConfigurePool(const char* name, uint32_t index, uint32_t nominal, uint32_t scaled,
                           uint32_t divisor);
// CPU scaling of the thread counts, read at the next start (off by default).
void tossSetCpuScaling(bool on);
// Uses `count` in place of the number of online processors (0: the real one).
// For tests.
void tossSetProcessorCountOverride(uint32_t count);

uint32_t tossNewItemId(uint32_t pool);
void tossInitItem(TossItem* item, TossCallback callback, void* context, uint32_t identifier);
// 0x80000006 for a null item or callback; 0x80000012 while TOSS does not run
// or is stopping, for an unconfigured pool or a worker that is shutting down.
// On failure the caller still owns the item.
Status tossPostItem(TossItem* item, uint32_t flags);
bool tossIsRunning();
// Holding wake-ups: while the calling thread holds them, an item it posts is
// queued at once but the idle worker that serves it is woken only when the
// outermost hold ends (each worker once), so a thread that posts work for a
// batch of packets wakes each worker once per batch. A worker already running
// takes the items as they come. Holds nest. A thread that waits for work it
// posted calls tossWakeHeldWorkers first (the flush calls wake the worker
// themselves).
void tossHoldWakeups();
void tossReleaseWakeups();
// Wakes the workers the calling thread's hold owes a wake-up now; the hold
// goes on.
void tossWakeHeldWorkers();
// Waits until the worker that serves the identifier has run every item queued
// before the call. Called on that worker itself it returns at once: the items
// it took before the calling one have run, and the ones behind it cannot run
// while it waits.
void tossFlushItemWorker(uint32_t identifier);
// The same for every worker of pools 0 to 5; a worker calling it skips itself.
void tossFlushPool(uint32_t pool);

// Bit n set: pool n (n > 0) has threads of its own since the last start, so
// its items never run on the posting thread.
uint32_t tossPoolsWithOwnThreads();
// The pool's descriptor (index 0-7), or null.
const TossPool* tossGetPool(uint32_t index);
uint32_t tossWorkerCount();

// Orchestrator callbacks of the component "TOSS" (no configure callback).
// tossShutdown refuses new posts and waits until every worker has run what
// it had accepted; called on a worker, it does not wait for that worker.
Status tossStart();
Status tossShutdown();
Status tossCleanup();
