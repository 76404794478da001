#include "core/delayed_callback.h"

#include <atomic>

#include "core/heap.h"
#include "core/platform_core.h"
#include "core/timer.h"

namespace {

struct DelayedEntry {
  PAL::DListEntry link;
  uint32_t id;
  TimerHandle handle;
  void* context;
  void* context2;
  DelayedCallback callback;
  DelayedCallback withdrawn;  // may be null
};

struct Registry {
  RtLock lock;
  PAL::DList pending;
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> lastId{0};
};

Registry& delayedRegistry() {
  static Registry r;
  return r;
}

DelayedEntry* delayedEntryOf(PAL::DListEntry* l) { return containerOf<DelayedEntry, &DelayedEntry::link>(l); }

uint32_t nextId() {
  Registry& r = delayedRegistry();
  uint32_t id;
  do {
    id = r.lastId.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

// Takes the entry out of the registry unless a cleanup has withdrawn it
// already (the cleanup then owns it); true when this call took it.
bool takeBack(DelayedEntry* e) {
  Registry& r = delayedRegistry();
  RtLockGuard g(r.lock);
  if (!e->link.next) return false;
  PAL::DListEntry::unlinkAndClear(&e->link);
  r.count.fetch_sub(1);
  return true;
}

// Takes the entry out of the registry, runs its callback without the lock and
// frees it.
void fire(DelayedEntry* e) {
  if (!takeBack(e)) return;
  e->callback(e->context, e->context2);
  heapFree(e);
}

uint32_t fireFromTimer(void* context, void*, uint64_t) {
  fire(static_cast<DelayedEntry*>(context));
  return 0;
}

}  // namespace

uint32_t scheduleDelayedCallback(uint32_t delayMs, DelayedCallback callback, void* context, void* context2) {
  return scheduleWithdrawableDelayedCallback(delayMs, callback, nullptr, context, context2);
}

uint32_t scheduleWithdrawableDelayedCallback(uint32_t delayMs, DelayedCallback callback, DelayedCallback withdrawn,
                                             void* context, void* context2) {
  if (!callback) return 0;
  auto* e = static_cast<DelayedEntry*>(heapAlloc(utilityHeap(), sizeof(DelayedEntry), 0));
  if (!e) return 0;
  const uint32_t id = nextId();
  e->id = id;
  e->handle = 0;
  e->callback = callback;
  e->withdrawn = withdrawn;
  e->context = context;
  e->context2 = context2;
  Registry& r = delayedRegistry();
  {
    RtLockGuard g(r.lock);
    PAL::DList::insertTail(&r.pending, &e->link);
    r.count.fetch_add(1);
  }
  if (delayMs == 0) {
    fire(e);
    return id;
  }
  // From here the entry may fire (and be freed) at any moment.
  const Status s = tmrSchedule(&e->handle, &fireFromTimer, e, reinterpret_cast<void*>(uintptr_t{id}),
                               delayMs, 0);
  if (failed(s)) {
    if (!takeBack(e)) return id;  // a cleanup withdrew it meanwhile and completes it
    heapFree(e);
    return 0;
  }
  return id;
}

int cancelDelayedCallback(uint32_t id) {
  if (id == 0) return 0;
  Registry& r = delayedRegistry();
  DelayedEntry* withdrawn = nullptr;
  {
    RtLockGuard g(r.lock);
    for (PAL::DListEntry* l = r.pending.next; l != &r.pending; l = l->next) {
      DelayedEntry* e = delayedEntryOf(l);
      if (e->id != id) continue;
      // Still pending in the timer service: withdrawn. Otherwise it is due
      // or firing, and the firing step owns the entry.
      if (tmrCancelChecked(&e->handle, &fireFromTimer, e) == kStatusSuccess) {
        PAL::DListEntry::unlinkAndClear(&e->link);
        r.count.fetch_sub(1);
        withdrawn = e;
      }
      break;
    }
  }
  if (!withdrawn) return 0;
  heapFree(withdrawn);
  return 1;
}

void withdrawDelayedCallbacks() {
  Registry& r = delayedRegistry();
  // A withdrawn routine may schedule again; with the timer service down that
  // only succeeds for a delay of 0, which runs at once, so this ends.
  for (;;) {
    PAL::DList taken;
    {
      RtLockGuard g(r.lock);
      if (r.pending.empty()) return;
      PAL::DList::appendList(&taken, &r.pending);
      r.count.store(0);
    }
    while (!taken.empty()) {
      DelayedEntry* e = delayedEntryOf(PAL::DList::removeHead(&taken));
      e->link.next = e->link.prev = nullptr;
      if (e->withdrawn) e->withdrawn(e->context, e->context2);
      heapFree(e);
    }
  }
}

uint32_t delayedCallbackPendingCount() { return delayedRegistry().count.load(); }
