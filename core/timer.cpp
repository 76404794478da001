#include "core/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/delayed_callback.h"
#include "core/heap.h"
#include "core/platform_core.h"

// Lock rules: the service lock guards the pending queue, the table of timers,
// the identifier index, the counts of pending and existing timers and the
// pass fields. It is never held while a callback runs. The expired list is
// the "tmr" thread's alone (it fills it while holding the lock); a timer on
// it is no longer pending, so no cancel or reschedule touches it.
//
// The pending timers form a 4-ary min-heap ordered by (expiry tick, arming
// sequence): a timer armed later than another with the same expiry runs after
// it, which is the order a delta list keeps. Each timer has a small number
// while it exists; a table by number holds the timer and its place in the
// heap, so that moving heap slots never touches the timers themselves.
// Handles find their timer through an open-addressing index from identifier
// to timer. All three arrays grow with the number of timers; the heap and the
// index also shrink when they become mostly empty.

namespace {

constexpr uint32_t kTagPending = fourCc('\0', 'r', 'm', 't');
constexpr uint32_t kTagExpired = fourCc('r', 'm', 't', 'e');
constexpr uint32_t kTimerIdSlotsAtStart = 16;
constexpr uint32_t kTimerQueueSlotsAtStart = 16;
constexpr uint32_t kTimerQueueArity = 4;
constexpr uint32_t kNoTimerNumber = UINT32_MAX;

enum : uint32_t {
  kStateNotConfigured = 0,
  kStateConfigured = 1,
  kStateRunning = 2,
  kStateShutDown = 3,
  kStateCleanedUp = 4,
};

struct TimerEntry {
  PAL::DListEntry link;  // on the expired list
  uint32_t listTag;      // kTagPending, kTagExpired or 0
  TimerCallback callback;
  void* context;
  void* context2;
  uint64_t scheduledAt;
  uint32_t period;
  uint32_t number;  // in the table of timers
  uint64_t identifier;
  TimerHandle* handle;
};

TimerEntry* timerOfLink(PAL::DListEntry* e) { return containerOf<TimerEntry, &TimerEntry::link>(e); }

// A pending timer's key. Before the service's first pass the expiry is the
// delay alone; that pass adds its tick to every key.
struct TimerQueueSlot {
  uint64_t expiry;
  uint64_t sequence;
  uint32_t number;
};

struct TimerRecord {
  TimerEntry* timer;
  uint32_t position;  // in the heap, while pending
  uint32_t nextFree;  // while the number is free
};

struct TimerIdSlot {
  uint64_t identifier;  // 0: free
  TimerEntry* timer;
};

struct TimerService {
  RtLock lock;
  TimerQueueSlot* queue = nullptr;  // min-heap of the pending timers
  uint32_t queueCapacity = 0;
  uint32_t pendingCount = 0;
  uint32_t pendingMax = 0;
  PAL::DList expired;
  uint32_t expiredCount = 0;
  uint32_t expiredMax = 0;
  TimerRecord* records = nullptr;  // by timer number
  uint32_t recordCapacity = 0;
  uint32_t freeNumber = kNoTimerNumber;
  TimerIdSlot* ids = nullptr;  // timers with a handle, by identifier
  uint32_t idCapacity = 0;     // a power of two, at least twice idCount
  uint32_t idCount = 0;
  uint32_t timerCount = 0;  // timers that exist: pending, expired or running
  uint64_t lastIdentifier = 0;
  uint64_t lastSequence = 0;
  bool passDone = false;
  uint64_t lastProcessedTick = 0;

  std::atomic<uint32_t> state{kStateNotConfigured};
  std::atomic<uint64_t> currentTick{0};
  RtAutoEvent startEvent{};
  PalThread* thread = nullptr;
  uint64_t startNs = 0;  // the process clock at tmrStart; set before the thread runs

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

template <typename T>
T* allocTimerArray(uint64_t count) {
  return static_cast<T*>(heapAlloc(utilityHeap(), count * sizeof(T), kHeapNoZero));
}

// --- pending queue ---------------------------------------------------------------

bool runsBefore(const TimerQueueSlot& a, const TimerQueueSlot& b) {
  return a.expiry < b.expiry || (a.expiry == b.expiry && a.sequence < b.sequence);
}

void queuePlace(TimerService& g, uint32_t i, const TimerQueueSlot& slot) {
  g.queue[i] = slot;
  g.records[slot.number].position = i;
}

void queueSiftUp(TimerService& g, uint32_t i, const TimerQueueSlot slot) {
  while (i > 0) {
    const uint32_t parent = (i - 1) / kTimerQueueArity;
    if (!runsBefore(slot, g.queue[parent])) break;
    queuePlace(g, i, g.queue[parent]);
    i = parent;
  }
  queuePlace(g, i, slot);
}

void queueSiftDown(TimerService& g, uint32_t i, const TimerQueueSlot slot) {
  const uint32_t n = g.pendingCount;
  for (;;) {
    const uint32_t first = kTimerQueueArity * i + 1;
    if (first >= n) break;
    const uint32_t end = first + kTimerQueueArity < n ? first + kTimerQueueArity : n;
    uint32_t least = first;
    for (uint32_t c = first + 1; c < end; ++c) {
      if (runsBefore(g.queue[c], g.queue[least])) least = c;
    }
    if (!runsBefore(g.queue[least], slot)) break;
    queuePlace(g, i, g.queue[least]);
    i = least;
  }
  queuePlace(g, i, slot);
}

// Moves the queue to an array of `capacity` slots; false when out of memory.
bool queueResize(TimerService& g, uint32_t capacity) {
  auto* fresh = allocTimerArray<TimerQueueSlot>(capacity);
  if (!fresh) return false;
  if (g.pendingCount) std::memcpy(fresh, g.queue, g.pendingCount * sizeof(TimerQueueSlot));
  if (g.queue) heapFree(g.queue);
  g.queue = fresh;
  g.queueCapacity = capacity;
  return true;
}

// Arms `t` to expire at `expiry` behind every timer armed before it. The
// queue has room for every timer that exists. Under the lock.
void insertLocked(TimerService& g, TimerEntry* t, uint64_t expiry) {
  const uint32_t i = g.pendingCount++;
  queueSiftUp(g, i, TimerQueueSlot{expiry, ++g.lastSequence, t->number});
  t->listTag = kTagPending;
  if (g.pendingCount > g.pendingMax) g.pendingMax = g.pendingCount;
}

// Takes a pending timer out of the queue. Under the lock.
void unlinkPendingLocked(TimerService& g, TimerEntry* t) {
  const uint32_t i = g.records[t->number].position;
  const uint32_t last = --g.pendingCount;
  t->listTag = 0;
  if (i == last) return;
  const TimerQueueSlot moved = g.queue[last];
  if (runsBefore(moved, g.queue[i])) {
    queueSiftUp(g, i, moved);
  } else {
    queueSiftDown(g, i, moved);
  }
}

// The pending timer that runs first. Under the lock, with a timer pending.
TimerEntry* takeFirstPendingLocked(TimerService& g) {
  TimerEntry* first = g.records[g.queue[0].number].timer;
  first->listTag = 0;
  const uint32_t last = --g.pendingCount;
  if (last > 0) queueSiftDown(g, 0, g.queue[last]);
  return first;
}

// --- timer numbers ---------------------------------------------------------------

// Doubles the table of timers; false when out of memory.
bool recordsGrow(TimerService& g) {
  const uint32_t capacity = g.recordCapacity ? 2 * g.recordCapacity : kTimerQueueSlotsAtStart;
  auto* fresh = allocTimerArray<TimerRecord>(capacity);
  if (!fresh) return false;
  if (g.records) {
    std::memcpy(static_cast<void*>(fresh), g.records, g.recordCapacity * sizeof(TimerRecord));
    heapFree(g.records);
  }
  for (uint32_t n = capacity; n-- > g.recordCapacity;) {
    fresh[n] = TimerRecord{nullptr, 0, g.freeNumber};
    g.freeNumber = n;
  }
  g.records = fresh;
  g.recordCapacity = capacity;
  return true;
}

void numberTimerLocked(TimerService& g, TimerEntry* t) {
  t->number = g.freeNumber;
  g.freeNumber = g.records[t->number].nextFree;
  g.records[t->number].timer = t;
}

// --- identifier index ------------------------------------------------------------

uint32_t idHome(uint64_t identifier, uint32_t capacity) {
  return static_cast<uint32_t>((identifier * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

TimerEntry* idFindLocked(TimerService& g, uint64_t identifier) {
  if (identifier == 0 || !g.ids) return nullptr;
  const uint32_t mask = g.idCapacity - 1;
  for (uint32_t i = idHome(identifier, g.idCapacity); g.ids[i].identifier; i = (i + 1) & mask) {
    if (g.ids[i].identifier == identifier) return g.ids[i].timer;
  }
  return nullptr;
}

void idPut(TimerIdSlot* table, uint32_t capacity, uint64_t identifier, TimerEntry* t) {
  uint32_t i = idHome(identifier, capacity);
  while (table[i].identifier) i = (i + 1) & (capacity - 1);
  table[i] = TimerIdSlot{identifier, t};
}

// Rebuilds the index with `capacity` slots; false when out of memory.
bool idResize(TimerService& g, uint32_t capacity) {
  auto* fresh = allocTimerArray<TimerIdSlot>(capacity);
  if (!fresh) return false;
  std::memset(static_cast<void*>(fresh), 0, uint64_t{capacity} * sizeof(TimerIdSlot));
  for (uint32_t i = 0; i < g.idCapacity; ++i) {
    if (g.ids[i].identifier) idPut(fresh, capacity, g.ids[i].identifier, g.ids[i].timer);
  }
  if (g.ids) heapFree(g.ids);
  g.ids = fresh;
  g.idCapacity = capacity;
  return true;
}

void idRemoveLocked(TimerService& g, uint64_t identifier) {
  const uint32_t mask = g.idCapacity - 1;
  uint32_t hole = idHome(identifier, g.idCapacity);
  while (g.ids[hole].identifier != identifier) {
    if (!g.ids[hole].identifier) return;
    hole = (hole + 1) & mask;
  }
  // Backward-shift deletion: every later entry of the run whose home does not
  // lie cyclically in (hole, j] moves into the hole.
  for (uint32_t j = (hole + 1) & mask; g.ids[j].identifier; j = (j + 1) & mask) {
    const uint32_t home = idHome(g.ids[j].identifier, g.idCapacity);
    const bool homeBetween = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (homeBetween) continue;
    g.ids[hole] = g.ids[j];
    hole = j;
  }
  g.ids[hole].identifier = 0;
  g.idCount--;
}

// --- timers ----------------------------------------------------------------------

// Makes room for one more timer: a number, a queue slot and, with a handle,
// an index slot. Under the lock.
bool reserveForNewTimerLocked(TimerService& g, bool withHandle) {
  if (g.freeNumber == kNoTimerNumber && !recordsGrow(g)) return false;
  if (g.timerCount + 1 > g.queueCapacity) {
    const uint32_t grown = g.queueCapacity ? 2 * g.queueCapacity : kTimerQueueSlotsAtStart;
    if (!queueResize(g, grown)) return false;
  }
  if (withHandle && 2 * (g.idCount + 1) > g.idCapacity) {
    if (!idResize(g, 2 * g.idCapacity)) return false;
  }
  return true;
}

// Forgets a timer that is on neither list; the caller frees it after
// releasing the lock. The queue and the index shrink when they have become
// mostly empty.
void forgetTimerLocked(TimerService& g, TimerEntry* t) {
  if (t->handle) idRemoveLocked(g, t->identifier);
  t->listTag = 0;
  g.records[t->number] = TimerRecord{nullptr, 0, g.freeNumber};
  g.freeNumber = t->number;
  g.timerCount--;
  if (g.queueCapacity > kTimerQueueSlotsAtStart && g.timerCount < g.queueCapacity / 8) {
    queueResize(g, g.queueCapacity / 2);
  }
  if (g.idCapacity > kTimerIdSlotsAtStart && g.idCount < g.idCapacity / 16) idResize(g, g.idCapacity / 2);
}

// The pending timer that the handle names, when it has this callback. Under the lock.
TimerEntry* findByHandleLocked(TimerService& g, TimerHandle* handle, TimerCallback callback) {
  if (!handle) return nullptr;
  const uint64_t id = *handle;
  TimerEntry* t = idFindLocked(g, id);
  if (!t || t->listTag != kTagPending || t->identifier != id || t->callback != callback) return nullptr;
  return t;
}

// Sleeps until one cycle after `passNs` (the moment the last pass took as
// its tick, or the start) through the process clock, or until stopped. The
// deadline counts from the pass, not from the moment the thread gets here:
// time that moved on while the pass ran (a virtual clock advanced, a slow
// callback) brings the next pass at once, so tmrSettle never sees a sleep
// that skips a due pass.
void sleepCycle(uint64_t passNs) {
  TimerService& g = service();
  krv::Clock& clock = krv::processClock();
  std::unique_lock<std::mutex> lk(g.sleepMu);
  const uint64_t deadline = passNs + uint64_t{kTimerCycleMs} * 1000000u;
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
      // The first pass takes its bearings: the delays of the timers armed
      // before it count from now.
      g.passDone = true;
      for (uint32_t i = 0; i < g.pendingCount; ++i) g.queue[i].expiry += now;
    } else if (now != g.lastProcessedTick) {
      while (g.pendingCount && g.queue[0].expiry <= now) {
        TimerEntry* head = takeFirstPendingLocked(g);
        head->listTag = kTagExpired;
        PAL::DList::insertTail(&g.expired, &head->link);
        if (++g.expiredCount > g.expiredMax) g.expiredMax = g.expiredCount;
      }
    }
    g.lastProcessedTick = now;
  }

  while (!g.expired.empty()) {
    TimerEntry* t = timerOfLink(PAL::DList::removeHead(&g.expired));
    g.expiredCount--;
    uint32_t next = 0;
    if (t->callback) {
      const uint32_t returned = t->callback(t->context, t->context2, now);
      next = t->period ? t->period : returned;
    }
    {
      RtLockGuard guard(g.lock);
      if (next != 0) {
        t->scheduledAt = now;
        insertLocked(g, t, now + next);
        continue;
      }
      forgetTimerLocked(g, t);
    }
    heapFree(t);
  }
}

uint32_t timerThread(PalThread*) {
  TimerService& g = service();
  rtAutoEventSignal(&g.startEvent);
  sleepCycle(g.startNs);
  while (!stopRequested()) {
    const uint64_t passNs = krv::processClock().monotonicNs();
    const uint64_t now = passNs / 1000000u;
    g.currentTick.store(now, std::memory_order_release);
    bool idle;
    {
      RtLockGuard guard(g.lock);
      idle = g.pendingCount == 0 || !acceptsTimers();
    }
    if (!idle) runCycle(now);
    sleepCycle(passNs);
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
  TimerEntry* t = findByHandleLocked(g, handle, callback);
  if (t && t->context == context) {
    if (!(flags & kTimerReschedule)) return kStatusFail;
    unlinkPendingLocked(g, t);
  } else {
    if (!reserveForNewTimerLocked(g, handle != nullptr)) return kStatusNoMemory;
    t = static_cast<TimerEntry*>(heapAlloc(utilityHeap(), sizeof(TimerEntry), 0));
    if (!t) return kStatusNoMemory;
    t->callback = callback;
    t->context = context;
    t->identifier = ++g.lastIdentifier;
    t->handle = handle;
    numberTimerLocked(g, t);
    g.timerCount++;
    if (handle) {
      *handle = t->identifier;
      idPut(g.ids, g.idCapacity, t->identifier, t);
      g.idCount++;
    }
  }
  const uint64_t tick = g.currentTick.load(std::memory_order_acquire);
  t->context2 = context2;
  t->scheduledAt = tick;
  t->period = (flags & kTimerPeriodic) ? delayMs : 0;
  // Before the first pass a delay counts from that pass.
  insertLocked(g, t, g.passDone ? tick + delayMs : delayMs);
  return kStatusSuccess;
}

Status tmrCancelChecked(TimerHandle* handle, TimerCallback callback, void* context) {
  TimerService& g = service();
  if (!acceptsTimers()) return kStatusFail;
  TimerEntry* t;
  {
    RtLockGuard guard(g.lock);
    t = findByHandleLocked(g, handle, callback);
    if (!t || t->context != context) return kStatusNotFound;
    unlinkPendingLocked(g, t);
    forgetTimerLocked(g, t);
  }
  heapFree(t);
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
  g.expired.init();
  g.pendingCount = g.pendingMax = 0;
  g.expiredCount = g.expiredMax = 0;
  g.timerCount = 0;
  g.passDone = false;
  g.lastProcessedTick = 0;
  if (g.queue) heapFree(g.queue);
  if (g.records) heapFree(g.records);
  if (g.ids) heapFree(g.ids);
  g.queue = nullptr;
  g.queueCapacity = 0;
  g.records = nullptr;
  g.recordCapacity = 0;
  g.freeNumber = kNoTimerNumber;
  g.ids = nullptr;
  g.idCapacity = g.idCount = 0;
  if (!idResize(g, kTimerIdSlotsAtStart)) return kStatusFail;
  g.state.store(kStateConfigured, std::memory_order_release);
  return kStatusSuccess;
}

Status tmrStart() {
  TimerService& g = service();
  if (g.state.load(std::memory_order_acquire) != kStateConfigured) return kStatusFail;
  g.startNs = krv::processClock().monotonicNs();
  const uint64_t now = g.startNs / 1000000u;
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
  for (uint32_t i = 0; i < g.pendingCount; ++i) heapFree(g.records[g.queue[i].number].timer);
  while (!g.expired.empty()) heapFree(timerOfLink(PAL::DList::removeHead(&g.expired)));
  g.pendingCount = g.expiredCount = 0;
  g.timerCount = 0;
  if (g.queue) heapFree(g.queue);
  if (g.records) heapFree(g.records);
  if (g.ids) heapFree(g.ids);
  g.queue = nullptr;
  g.queueCapacity = 0;
  g.records = nullptr;
  g.recordCapacity = 0;
  g.freeNumber = kNoTimerNumber;
  g.ids = nullptr;
  g.idCapacity = g.idCount = 0;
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
