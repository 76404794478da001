// Id-keyed one-shot timers whose callbacks find their target through a table.
//
// TessaruTimer<Socket, Flow> gives each target (a TCP flow, an RPC TCP flow)
// a timer named by a 32-bit identifier. The timer service calls back with the
// identifier only; the callback looks the identifier up in the
// instantiation's table and, when the context is still there and armed,
// calls the owner's handler with a copy of the target's shared pointer. So a
// cancelled timer never reaches a freed object: cancel disarms the context
// and takes it out of the table, and a late callback finds nothing.
//
// Each instantiation has its own table (256 buckets, each with its own lock,
// the flow tables' bucket hash) and its own identifier counter (0 skipped).
// A context holds the target's shared pointer for as long as it exists.
// create, start and cancel may be called on any thread; the handler runs on
// the timer thread "tmr".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "proxy/flow/concurrent_hash_table.h"
#include "core/heap.h"
#include "core/tick_count.h"
#include "core/timer.h"

namespace vpn::proxy {

template <class Socket, class Flow>
class TessaruTimer {
 public:
  using Handler = void (Flow::*)(uint32_t identifier, std::shared_ptr<Socket> target);

  struct TimerContext {
    std::atomic<uint8_t> armed{1};
    std::shared_ptr<Socket> target;
    Flow* owner = nullptr;
    Handler handler = nullptr;
    uint32_t identifier = 0;
    uint32_t interval = 0;
    uint32_t startTick = 0;
    TimerHandle handle = 0;
  };

  // A new armed context for the target: 0 and its identifier; 0x80000001
  // without memory; 0x80000003 when the identifier is already present.
  static Status create(const std::shared_ptr<Socket>& target, Flow* owner, Handler handler, uint32_t* identifier) {
    auto* context = new (std::nothrow) TimerContext();
    if (context == nullptr) return kStatusNoMemory;
    context->target = target;
    context->owner = owner;
    context->handler = handler;
    context->identifier = nextIdentifier();
    const Status s = table().insert(context->identifier, context);
    if (s != kStatusSuccess) {
      delete context;
      return s;
    }
    if (identifier) *identifier = context->identifier;
    return kStatusSuccess;
  }

  // Schedules the timer `ms` from now (moving it when it is pending).
  // 0x80000009 for an unknown identifier; 0x80000012 for a cancelled one; the
  // timer service's failure otherwise.
  static Status start(uint32_t identifier, uint32_t ms) {
    Entry* entry = table().find(identifier);
    if (entry == nullptr) return kStatusNotFound;
    TimerContext* context = entry->value;
    Status s = kStatusNotInitialized;
    if (context->armed.load() != 0) {
      s = tmrSchedule(&context->handle, &TessaruTimer::onTimer, contextWord(identifier),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(ms)), ms, kTimerReschedule);
      if (s == kStatusSuccess) {
        context->interval = ms;
        context->startTick = getTickCountMs();
      }
    }
    table().releaseEntry(entry);
    return s;
  }

  // Disarms the context, cancels its pending timer and removes it from the
  // table: 0; 0x80000009 when none was found.
  static Status cancel(uint32_t identifier) {
    Entry* entry = table().find(identifier);
    if (entry == nullptr) return kStatusNotFound;
    TimerContext* context = entry->value;
    uint8_t expected = 1;
    if (context->armed.compare_exchange_strong(expected, 0)) {
      tmrCancel(&context->handle, &TessaruTimer::onTimer, contextWord(identifier));
    }
    const bool removed = table().removeEntry(entry);
    table().releaseEntry(entry);
    return removed ? kStatusSuccess : kStatusNotFound;
  }

  // The timer service's callback (one-shot).
  static uint32_t onTimer(void* context, void*, uint64_t) {
    const auto identifier = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    Entry* entry = table().find(identifier);
    if (entry == nullptr) return 0;
    std::shared_ptr<Socket> target;
    Flow* owner = nullptr;
    Handler handler = nullptr;
    if (entry->value->armed.load() != 0) {
      target = entry->value->target;
      owner = entry->value->owner;
      handler = entry->value->handler;
    }
    table().releaseEntry(entry);
    if (owner != nullptr && handler != nullptr) (owner->*handler)(identifier, target);
    return 0;
  }

  // Contexts in the table (tests).
  static uint32_t count() { return table().count(); }
  // Continues the identifier counter after `last` (tests of the wrap).
  static void restartIdentifiersAfter(uint32_t last) { counter().store(last); }

 private:
  struct Traits {
    static uint32_t hash(const uint32_t& id) { return fnv1a32(&id, sizeof id); }
    static int compare(const uint32_t& a, const uint32_t& b) { return compareKeyBytes(&a, &b, sizeof a); }
    static bool equal(const uint32_t& a, const uint32_t& b) { return a == b; }
    static void onRemove(const uint32_t&, TimerContext*& context) {
      delete context;
      context = nullptr;
    }
  };
  using Table = HashTable<uint32_t, TimerContext*, 256, Traits>;
  using Entry = typename Table::Entry;

  static Table& table() {
    static Table t;
    return t;
  }
  static std::atomic<uint32_t>& counter() {
    static std::atomic<uint32_t> c{0};
    return c;
  }
  static uint32_t nextIdentifier() {
    uint32_t id = counter().fetch_add(1) + 1;
    while (id == 0) id = counter().fetch_add(1) + 1;
    return id;
  }
  static void* contextWord(uint32_t identifier) { return reinterpret_cast<void*>(static_cast<uintptr_t>(identifier)); }
};

}  // namespace vpn::proxy
