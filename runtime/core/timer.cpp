#include "runtime/core/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/core/clock.h"
#include "runtime/core/delayed_callback.h"
#include "runtime/core/hash_table.h"
#include "runtime/core/heap.h"
#include "runtime/core/pal.h"

namespace {

constexpr uint32_t kTagPending = fourCc('\0', 'r', 'm', 't');
constexpr uint32_t kTagExpired = fourCc('r', 'm', 't', 'e');
constexpr uint32_t kIdKeyLength = sizeof(uint64_t);

enum : uint32_t {
  kStateNotConfigured = 0,
  kStateConfigured = 1,
  kStateRunning = 2,
  kStateShutDown = 3,
  kStateCleanedUp = 4,
};

struct TimerEntry {
  PAL::DListEntry link;
  uint32_t listTag;  // kTagPending, kTagExpired or 0
  TimerCallback callback;
  void* context;
  void* context2;
  uint64_t scheduledAt;
  uint32_t period;
  uint32_t delta;
  uint64_t identifier;
  TimerHandle* handle;
};

TimerEntry* entryOf(PAL::DListEntry* e) { return containerOf<TimerEntry, &TimerEntry::link>(e); }

struct TimerService {
  // Guards both lists, their counts, the identifier table and the pass fields.
  RtLock lock;
  PAL::DList pending;
  uint32_t pendingCount = 0;
  uint32_t pendingMax = 0;
  PAL::DList expired;  // touched only by the "tmr" thread (and cleanup after it)
  uint32_t expiredCount = 0;
  uint32_t expiredMax = 0;
  LockedHashTable* ids = nullptr;
  uint64_t lastIdentifier = 0;
  bool passDone = false;
  uint64_t lastProcessedTick = 0;

  std::atomic<uint32_t> state{kStateNotConfigured};
  std::atomic<uint64_t> currentTick{0};
  RtAutoEvent startEvent{};
  PalThread* thread = nullptr;

  // The thread's sleep between cycles, and what tmrSettle watches.
  std::mutex sleepMu;
  std::condition_variable sleepCv;
  std::condition_variable idleCv;
  bool stop = false;               // under sleepMu
  bool threadAlive = false;        // under sleepMu
  uint64_t sleepingUntilNs = 0;    // under sleepMu; 0 while awake
};

// Created on first use, so that callers from other units' static
// initialisers never see it unconstructed.
TimerService& service() {
  static TimerService s;
  return s;
}

bool acceptsTimers() {
  TimerService& g = service();
  const uint32_t s = g.state.load(std::memory_order_acquire);
  return s == kStateConfigured || s == kStateRunning;
}

void idTableAdd(TimerEntry* t) {
  TimerService& g = service();
  if (t->handle) {
    hashTableInsert(g.ids, reinterpret_cast<uint64_t>(t), kIdKeyLength, &t->identifier, kIdKeyLength);
  }
}

void idTableRemove(TimerEntry* t) {
  TimerService& g = service();
  if (t->handle) hashTableRemove(g.ids, kIdKeyLength, &t->identifier, kIdKeyLength);
}

// Inserts `t` (its delta relative to now) into the delta list: equal expiry
// times keep scheduling order. Under the lock.
void insertLocked(TimerEntry* t) {
  TimerService& g = service();
  uint32_t delta = t->delta;
  PAL::DListEntry* pos = g.pending.next;
  for (; pos != &g.pending; pos = pos->next) {
    TimerEntry* other = entryOf(pos);
    if (delta < other->delta) {
      other->delta -= delta;
      break;
    }
    delta -= other->delta;
  }
  t->delta = delta;
  t->link.next = pos;
  t->link.prev = pos->prev;
  pos->prev->next = &t->link;
  pos->prev = &t->link;
  t->listTag = kTagPending;
  idTableAdd(t);
  if (++g.pendingCount > g.pendingMax) g.pendingMax = g.pendingCount;
}

// Takes a pending timer off the list, giving its delta to its successor.
// Under the lock.
void unlinkPendingLocked(TimerEntry* t) {
  TimerService& g = service();
  idTableRemove(t);
  if (t->link.next != &g.pending) entryOf(t->link.next)->delta += t->delta;
  PAL::DListEntry::unlink(&t->link);
  t->listTag = 0;
  g.pendingCount--;
}

// The pending timer that the handle names, when it has this callback. Under the lock.
TimerEntry* findByHandleLocked(TimerHandle* handle, TimerCallback callback) {
  TimerService& g = service();
  if (!handle || !g.ids) return nullptr;
  const uint64_t id = *handle;
  auto* t = reinterpret_cast<TimerEntry*>(hashTableLookup(g.ids, kIdKeyLength, &id, kIdKeyLength));
  if (!t || t->listTag != kTagPending || t->identifier != id || t->callback != callback) return nullptr;
  return t;
}

void freeTimer(TimerEntry* t) {
  t->listTag = 0;
  heapFree(t);
}

// Sleeps one cycle through the process clock, or until stopped.
void sleepCycle() {
  TimerService& g = service();
  krv::Clock& clock = krv::processClock();
  std::unique_lock<std::mutex> lk(g.sleepMu);
  const uint64_t deadline = clock.monotonicNs() + uint64_t{kTimerCycleMs} * 1000000u;
  g.sleepingUntilNs = deadline;
  g.idleCv.notify_all();
  while (!g.stop && clock.monotonicNs() < deadline) clock.waitUntil(lk, g.sleepCv, deadline);
  g.sleepingUntilNs = 0;
}

bool stopRequested() {
  TimerService& g = service();
  std::lock_guard<std::mutex> lk(g.sleepMu);
  return g.stop;
}

// One pass: moves the due timers to the expired list, then runs them.
void runCycle(uint64_t now) {
  TimerService& g = service();
  {
    RtLockGuard guard(g.lock);
    if (!g.passDone) {
      g.passDone = true;
    } else {
      uint32_t elapsed = static_cast<uint32_t>(now - g.lastProcessedTick);
      const bool timePassed = elapsed != 0;
      // When time has passed, the head timers whose deltas add up to at most
      // that time expire (a delta of 0 expires with the timer before it).
      while (timePassed && !g.pending.empty()) {
        TimerEntry* head = entryOf(g.pending.next);
        if (head->delta > elapsed) {
          head->delta -= elapsed;
          break;
        }
        elapsed -= head->delta;
        idTableRemove(head);
        PAL::DListEntry::unlink(&head->link);
        g.pendingCount--;
        head->listTag = kTagExpired;
        PAL::DList::insertTail(&g.expired, &head->link);
        if (++g.expiredCount > g.expiredMax) g.expiredMax = g.expiredCount;
      }
    }
    g.lastProcessedTick = now;
  }

  while (!g.expired.empty()) {
    TimerEntry* t = entryOf(PAL::DList::removeHead(&g.expired));
    g.expiredCount--;
    uint32_t next = 0;
    if (t->callback) {
      const uint32_t returned = t->callback(t->context, t->context2, now);
      next = t->period ? t->period : returned;
    }
    if (next == 0) {
      freeTimer(t);
      continue;
    }
    RtLockGuard guard(g.lock);
    t->delta = next;
    t->scheduledAt = now;
    insertLocked(t);
  }
}

uint32_t timerThread(PalThread*) {
  TimerService& g = service();
  rtAutoEventSignal(&g.startEvent);
  sleepCycle();
  while (!stopRequested()) {
    const uint64_t now = krv::processClock().monotonicMs();
    g.currentTick.store(now, std::memory_order_release);
    bool idle;
    {
      RtLockGuard guard(g.lock);
      idle = g.pending.empty() || !acceptsTimers();
    }
    if (!idle) runCycle(now);
    sleepCycle();
  }
  return 0;
}

}  // namespace

Status tmrSchedule(TimerHandle* handle, TimerCallback callback, void* context, void* context2,
                   uint32_t delayMs, uint32_t flags) {
  TimerService& g = service();
  if (!callback || delayMs == 0 || !acceptsTimers()) return kStatusFail;
  RtLockGuard guard(g.lock);
  if (!g.ids) return kStatusFail;
  TimerEntry* t = findByHandleLocked(handle, callback);
  if (t && t->context == context) {
    if (!(flags & kTimerReschedule)) return kStatusFail;
    unlinkPendingLocked(t);
  } else {
    t = static_cast<TimerEntry*>(heapAlloc(utilityHeap(), sizeof(TimerEntry), 0));
    if (!t) return kStatusNoMemory;
    t->callback = callback;
    t->context = context;
    t->identifier = ++g.lastIdentifier;
    t->handle = handle;
    if (handle) *handle = t->identifier;
  }
  const uint64_t tick = g.currentTick.load(std::memory_order_acquire);
  t->context2 = context2;
  t->scheduledAt = tick;
  t->period = (flags & kTimerPeriodic) ? delayMs : 0;
  // The next pass subtracts the whole time since the last processed tick.
  t->delta = delayMs + (g.passDone ? static_cast<uint32_t>(tick - g.lastProcessedTick) : 0);
  insertLocked(t);
  return kStatusSuccess;
}

Status tmrCancelChecked(TimerHandle* handle, TimerCallback callback, void* context) {
  TimerService& g = service();
  if (!acceptsTimers()) return kStatusFail;
  TimerEntry* t;
  {
    RtLockGuard guard(g.lock);
    t = findByHandleLocked(handle, callback);
    if (!t || t->context != context) return kStatusNotFound;
    unlinkPendingLocked(t);
  }
  freeTimer(t);
  return kStatusSuccess;
}

Status tmrCancel(TimerHandle* handle, TimerCallback callback, void* context) {
  tmrCancelChecked(handle, callback, context);
  return kStatusSuccess;
}

Status tmrInitHandle(TimerHandle* handle) {
  if (!handle) return kStatusFail;
  *handle = 0;
  return kStatusSuccess;
}

Status tmrGetTickMs64(uint64_t* out) {
  TimerService& g = service();
  if (!out || g.state.load(std::memory_order_acquire) != kStateRunning) return kStatusFail;
  *out = g.currentTick.load(std::memory_order_acquire);
  return kStatusSuccess;
}

Status tmrGetTickMs(uint32_t* out) {
  uint64_t tick = 0;
  const Status s = out ? tmrGetTickMs64(&tick) : kStatusFail;
  if (succeeded(s)) *out = static_cast<uint32_t>(tick);
  return s;
}

Status tmrConfigure() {
  TimerService& g = service();
  {
    std::lock_guard<std::mutex> lk(g.sleepMu);
    g.stop = false;
  }
  palLockInit(&g.lock);
  g.pending.init();
  g.expired.init();
  g.pendingCount = g.pendingMax = 0;
  g.expiredCount = g.expiredMax = 0;
  g.passDone = false;
  g.lastProcessedTick = 0;
  g.ids = hashTableCreate(15);
  if (!g.ids) return kStatusFail;
  g.state.store(kStateConfigured, std::memory_order_release);
  return kStatusSuccess;
}

Status tmrStart() {
  TimerService& g = service();
  if (g.state.load(std::memory_order_acquire) != kStateConfigured) return kStatusFail;
  const uint64_t now = krv::processClock().monotonicMs();
  g.currentTick.store(now, std::memory_order_release);
  {
    RtLockGuard guard(g.lock);
    // Above the tick, and above every identifier handed out before the start.
    if (now > g.lastIdentifier) g.lastIdentifier = now;
  }
  if (failed(rtAutoEventInit(&g.startEvent))) return kStatusFail;
  if (failed(palThreadCreate(&g.thread, timerThread, nullptr, "tmr"))) {
    rtEventDestroy(&g.startEvent);
    return kStatusFail;
  }
  {
    std::lock_guard<std::mutex> lk(g.sleepMu);
    g.threadAlive = true;
  }
  g.state.store(kStateRunning, std::memory_order_release);
  rtAutoEventWait(&g.startEvent, nullptr);
  return kStatusSuccess;
}

Status tmrShutdown() {
  TimerService& g = service();
  if (g.thread && g.state.load(std::memory_order_acquire) == kStateRunning) {
    {
      std::lock_guard<std::mutex> lk(g.sleepMu);
      g.stop = true;
    }
    g.sleepCv.notify_all();
    palThreadJoin(g.thread);
    palThreadClose(g.thread);
    g.thread = nullptr;
    rtEventDestroy(&g.startEvent);
    std::lock_guard<std::mutex> lk(g.sleepMu);
    g.threadAlive = false;
    g.idleCv.notify_all();
  }
  g.state.store(kStateShutDown, std::memory_order_release);
  return kStatusSuccess;
}

Status tmrCleanup() {
  withdrawDelayedCallbacks();  // their timers are freed below and never fire
  TimerService& g = service();
  g.state.store(kStateCleanedUp, std::memory_order_release);
  RtLockGuard guard(g.lock);
  for (PAL::DList* list : {&g.pending, &g.expired}) {
    while (!list->empty()) {
      TimerEntry* t = entryOf(PAL::DList::removeHead(list));
      if (g.ids) idTableRemove(t);
      freeTimer(t);
    }
  }
  g.pendingCount = g.expiredCount = 0;
  if (g.ids) {
    hashTableClear(g.ids);
    hashTableDestroy(g.ids);
    g.ids = nullptr;
  }
  return kStatusSuccess;
}

Status tmrSettle(uint64_t realTimeoutMs) {
  TimerService& g = service();
  krv::Clock& clock = krv::processClock();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
  std::unique_lock<std::mutex> lk(g.sleepMu);
  for (;;) {
    if (!g.threadAlive || g.stop) return kStatusSuccess;
    if (g.sleepingUntilNs != 0 && g.sleepingUntilNs > clock.monotonicNs()) return kStatusSuccess;
    if (std::chrono::steady_clock::now() >= giveUp) return kStatusTimeout;
    g.idleCv.wait_for(lk, std::chrono::milliseconds(5));
  }
}

uint32_t tmrPendingCount() {
  TimerService& g = service();
  RtLockGuard guard(g.lock);
  return g.pendingCount;
}
