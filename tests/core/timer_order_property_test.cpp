// Random schedules, cancels, reschedules, periodic timers and delays returned
// by callbacks (which also schedule and cancel other timers) run on the timer
// service and on a plain reference model: a list of pending timers sorted by
// expiry, a timer armed later going behind every timer of equal expiry. Both
// must run the same callbacks in the same order at the same ticks and answer
// every call with the same status.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/timer.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::TimerServiceTest;

// Splits a few numbers into one pseudo-random word, so that the service's
// callbacks and the model decide the same things without sharing state.
uint64_t orderMix(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^ c;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

// Delays that often end in the same cycle, or at the same tick, as others.
uint32_t orderDelay(uint64_t r) {
  static constexpr uint32_t kCommon[] = {1, 10, 19, 20, 21, 40, 60, 100, 160, 300};
  return (r & 1) ? kCommon[(r >> 1) % std::size(kCommon)] : 1 + static_cast<uint32_t>((r >> 1) % 400);
}

// What a callback does on a given run of its probe.
struct OrderCallbackPlan {
  uint32_t returnDelay = 0;
  enum Kind { kNothing, kCancelOther, kScheduleOther } kind = kNothing;
  int other = 0;
  uint32_t otherDelay = 0;
  uint32_t otherFlags = 0;
};

OrderCallbackPlan orderPlanFor(uint64_t seed, int probe, uint32_t run, int probes, bool draining) {
  const uint64_t r = orderMix(seed, static_cast<uint64_t>(probe), run);
  OrderCallbackPlan plan;
  plan.returnDelay = (draining || r % 3 == 0) ? 0 : orderDelay(r >> 8);
  switch ((r >> 24) % 8) {
    case 0:
      plan.kind = OrderCallbackPlan::kCancelOther;
      break;
    case 1:
      plan.kind = draining ? OrderCallbackPlan::kNothing : OrderCallbackPlan::kScheduleOther;
      break;
    default:
      break;
  }
  // Sometimes itself: a running timer is no longer pending.
  plan.other = static_cast<int>((r >> 32) % static_cast<uint64_t>(probes));
  plan.otherDelay = orderDelay(r >> 40);
  plan.otherFlags = ((r >> 60) & 1) ? kTimerReschedule : 0;
  return plan;
}

// What both sides report: a callback run, or the status of a call that a
// callback made.
struct OrderEvent {
  int probe;
  uint64_t tick;
  int call;  // -1 for a run; else the index of the call in the run
  Status status;
  bool operator==(const OrderEvent&) const = default;
};

std::string describeOrderEvent(const OrderEvent& e) {
  std::ostringstream os;
  os << "probe " << e.probe << " at " << e.tick;
  if (e.call >= 0) os << " call status " << statusName(e.status);
  return os.str();
}

// --- the service side -----------------------------------------------------------

struct OrderWorld;

struct OrderProbe {
  OrderWorld* world;
  int index;
  TimerHandle handle = 0;
  uint32_t runs = 0;
};

struct OrderWorld {
  uint64_t seed = 0;
  bool draining = false;
  std::vector<OrderProbe> probes;
  std::vector<OrderEvent> events;
};

uint32_t onOrderFire(void* context, void*, uint64_t nowMs) {
  auto* p = static_cast<OrderProbe*>(context);
  OrderWorld& w = *p->world;
  w.events.push_back({p->index, nowMs, -1, kStatusSuccess});
  const OrderCallbackPlan plan =
      orderPlanFor(w.seed, p->index, p->runs++, static_cast<int>(w.probes.size()), w.draining);
  OrderProbe& other = w.probes[static_cast<size_t>(plan.other)];
  if (plan.kind == OrderCallbackPlan::kCancelOther) {
    w.events.push_back({p->index, nowMs, 0, tmrCancelChecked(&other.handle, onOrderFire, &other)});
  } else if (plan.kind == OrderCallbackPlan::kScheduleOther) {
    w.events.push_back(
        {p->index, nowMs, 0, tmrSchedule(&other.handle, onOrderFire, &other, nullptr, plan.otherDelay, plan.otherFlags)});
  }
  return plan.returnDelay;
}

// --- the reference model --------------------------------------------------------

class ReferenceTimers {
 public:
  ReferenceTimers(uint64_t seed, int probes) : seed_(seed), handleOf_(probes, -1), runs_(probes, 0) {}

  bool draining = false;

  Status schedule(int probe, bool withHandle, uint32_t delay, uint32_t flags, uint64_t tick) {
    int id = withHandle ? handleOf_[static_cast<size_t>(probe)] : -1;
    if (id >= 0 && timers_[static_cast<size_t>(id)].pending) {
      if (!(flags & kTimerReschedule)) return kStatusFail;
      pending_.remove(id);
    } else {
      id = static_cast<int>(timers_.size());
      timers_.push_back({probe, 0, 0, false});
      if (withHandle) handleOf_[static_cast<size_t>(probe)] = id;
    }
    timers_[static_cast<size_t>(id)].period = (flags & kTimerPeriodic) ? delay : 0;
    arm(id, tick + delay);
    return kStatusSuccess;
  }

  Status cancel(int probe) {
    const int id = handleOf_[static_cast<size_t>(probe)];
    if (id < 0 || !timers_[static_cast<size_t>(id)].pending) return kStatusNotFound;
    pending_.remove(id);
    timers_[static_cast<size_t>(id)].pending = false;
    return kStatusSuccess;
  }

  // One cycle at `now`: every timer due by now leaves the pending list first,
  // then their callbacks run in list order.
  void cycle(uint64_t now, std::vector<OrderEvent>& events) {
    std::vector<int> due;
    while (!pending_.empty() && timers_[static_cast<size_t>(pending_.front())].expiry <= now) {
      due.push_back(pending_.front());
      timers_[static_cast<size_t>(pending_.front())].pending = false;
      pending_.pop_front();
    }
    for (int id : due) {
      const int probe = timers_[static_cast<size_t>(id)].probe;
      events.push_back({probe, now, -1, kStatusSuccess});
      const OrderCallbackPlan plan =
          orderPlanFor(seed_, probe, runs_[static_cast<size_t>(probe)]++, static_cast<int>(runs_.size()), draining);
      if (plan.kind == OrderCallbackPlan::kCancelOther) {
        events.push_back({probe, now, 0, cancel(plan.other)});
      } else if (plan.kind == OrderCallbackPlan::kScheduleOther) {
        events.push_back({probe, now, 0, schedule(plan.other, true, plan.otherDelay, plan.otherFlags, now)});
      }
      const uint32_t period = timers_[static_cast<size_t>(id)].period;
      const uint32_t next = period ? period : plan.returnDelay;
      if (next) arm(id, now + next);
    }
  }

  size_t pendingCount() const { return pending_.size(); }

 private:
  struct Timer {
    int probe;
    uint64_t expiry;
    uint32_t period;
    bool pending;
  };

  // Behind every pending timer that expires at the same tick or earlier.
  void arm(int id, uint64_t expiry) {
    Timer& t = timers_[static_cast<size_t>(id)];
    t.expiry = expiry;
    t.pending = true;
    auto pos = pending_.begin();
    while (pos != pending_.end() && timers_[static_cast<size_t>(*pos)].expiry <= expiry) ++pos;
    pending_.insert(pos, id);
  }

  uint64_t seed_;
  std::vector<Timer> timers_;
  std::list<int> pending_;
  std::vector<int> handleOf_;
  std::vector<uint32_t> runs_;
};

// --- the property ---------------------------------------------------------------

class TimerOrderProperty : public TimerServiceTest {};

TEST_F(TimerOrderProperty, ServiceRunsCallbacksLikeTheSortedListModel) {
  struct Case {
    uint64_t seed;
    int probes;
    int cycles;  // the last third drains: callbacks return 0 and the test only cancels
  };
  // Few probes crowd the same handles; many make the queue and the
  // identifier index grow and, while draining, shrink.
  const Case cases[] = {{1, 6, 240}, {2, 24, 300}, {3, 48, 300}, {4, 400, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    OrderWorld world;
    world.seed = c.seed;
    world.probes.resize(static_cast<size_t>(c.probes));
    for (int i = 0; i < c.probes; ++i) world.probes[static_cast<size_t>(i)] = OrderProbe{&world, i};
    ReferenceTimers model(c.seed, c.probes);
    std::vector<OrderEvent> expected;
    std::mt19937_64 rng(c.seed);

    for (int cycle = 0; cycle < c.cycles; ++cycle) {
      const bool draining = cycle >= c.cycles * 2 / 3;
      world.draining = model.draining = draining;  // the "tmr" thread sleeps between cycles
      const uint64_t tick = nowMs();
      const int ops = static_cast<int>(rng() % 8);
      for (int op = 0; op < ops; ++op) {
        const uint64_t r = rng();
        const int index = static_cast<int>(r % static_cast<uint64_t>(c.probes));
        OrderProbe& p = world.probes[static_cast<size_t>(index)];
        const uint32_t delay = orderDelay(r >> 16);
        const uint32_t kind = draining ? 0 : static_cast<uint32_t>((r >> 40) % 6);
        Status got, want;
        switch (kind) {
          case 0:
          case 1:
            got = tmrCancelChecked(&p.handle, onOrderFire, &p);
            want = model.cancel(index);
            break;
          case 2: {  // without a handle: runs, but nobody can cancel it
            got = tmrSchedule(nullptr, onOrderFire, &p, nullptr, delay, 0);
            want = model.schedule(index, false, delay, 0, tick);
            break;
          }
          default: {
            const uint32_t flags = static_cast<uint32_t>((r >> 48) % 4);  // reschedule and periodic bits
            got = tmrSchedule(&p.handle, onOrderFire, &p, nullptr, delay, flags);
            want = model.schedule(index, true, delay, flags, tick);
            break;
          }
        }
        ASSERT_EQ(got, want) << "operation " << kind << " on probe " << index << " at cycle " << cycle;
      }
      ASSERT_EQ(tmrPendingCount(), model.pendingCount()) << "before cycle " << cycle;

      advanceMs(kTimerCycleMs);
      model.cycle(nowMs(), expected);
      ASSERT_EQ(world.events.size(), expected.size()) << "after cycle " << cycle;
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(world.events[i], expected[i])
            << "event " << i << " after cycle " << cycle << ": service " << describeOrderEvent(world.events[i])
            << ", model " << describeOrderEvent(expected[i]);
      }
    }
    // Whatever is left (periodic timers, timers nobody holds a handle to)
    // belongs to the next case's fixture state; drop it here.
    tmrShutdown();
    tmrCleanup();
    ASSERT_EQ(tmrConfigure(), kStatusSuccess);
    ASSERT_EQ(tmrStart(), kStatusSuccess);
    ASSERT_EQ(tmrSettle(), kStatusSuccess);
    // The restarted service takes its bearings in its first pass again.
    ASSERT_EQ(tmrSchedule(nullptr, [](void*, void*, uint64_t) -> uint32_t { return 0; }, nullptr, nullptr,
                          1, 0),
              kStatusSuccess);
    advanceMs(2 * kTimerCycleMs);
    ASSERT_EQ(tmrPendingCount(), 0u);
  }
}

}  // namespace
