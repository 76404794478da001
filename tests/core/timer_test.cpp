#include "core/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::EngineTest;
using krv::testing::TimerServiceTest;

// A timer's context: records each run (name, tick relative to the test's
// start) and returns the delay it is told to.
struct Fired {
  std::vector<std::pair<std::string, uint64_t>>* log;
  std::string name;
  uint64_t origin;
  uint32_t again = 0;
  uint32_t runs = 0;
};

uint32_t record(void* context, void* context2, uint64_t nowMs) {
  auto* f = static_cast<Fired*>(context);
  f->log->emplace_back(f->name, nowMs - f->origin);
  f->runs++;
  if (context2) *static_cast<uint64_t*>(context2) = nowMs;
  return f->again;
}

class TimerTest : public TimerServiceTest {
 protected:
  Fired fired(const std::string& name) { return Fired{&log_, name, nowMs()}; }
  std::vector<std::pair<std::string, uint64_t>> log_;
};

using Log = std::vector<std::pair<std::string, uint64_t>>;

TEST_F(TimerTest, DelayOneRunsInTheNextCycle) {
  Fired a = fired("a");
  TimerHandle h;
  tmrInitHandle(&h);
  ASSERT_EQ(tmrSchedule(&h, record, &a, nullptr, 1, 0), kStatusSuccess);
  EXPECT_NE(h, 0u);
  advanceMs(19);
  EXPECT_TRUE(log_.empty());
  advanceMs(1);
  EXPECT_EQ(log_, (Log{{"a", 20}}));
  EXPECT_EQ(tmrPendingCount(), 0u);
  // Gone: neither form of cancel finds it.
  EXPECT_EQ(tmrCancelChecked(&h, record, &a), kStatusNotFound);
  EXPECT_EQ(tmrCancel(&h, record, &a), kStatusSuccess);
}

TEST_F(TimerTest, DeltaListRunsTimersInExpiryOrderEqualDelaysFifo) {
  Fired a = fired("a"), b = fired("b"), c = fired("c"), d = fired("d"), e = fired("e");
  TimerHandle ha, hb, hc, hd, he;
  ASSERT_EQ(tmrSchedule(&ha, record, &a, nullptr, 100, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(&hb, record, &b, nullptr, 40, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(&hc, record, &c, nullptr, 60, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(&hd, record, &d, nullptr, 40, 0), kStatusSuccess);
  advanceMs(20);
  // Scheduled a cycle later with a delay that ends at the same moment as c.
  ASSERT_EQ(tmrSchedule(&he, record, &e, nullptr, 40, 0), kStatusSuccess);
  EXPECT_EQ(tmrPendingCount(), 5u);
  advanceMs(100);
  EXPECT_EQ(log_, (Log{{"b", 40}, {"d", 40}, {"c", 60}, {"e", 60}, {"a", 100}}));
}

TEST_F(TimerTest, DelaysBetweenCyclesRoundUpToTheNextCycle) {
  Fired a = fired("a"), b = fired("b");
  TimerHandle ha, hb;
  ASSERT_EQ(tmrSchedule(&ha, record, &a, nullptr, 45, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(&hb, record, &b, nullptr, 41, 0), kStatusSuccess);
  advanceMs(100);
  EXPECT_EQ(log_, (Log{{"b", 60}, {"a", 60}}));
}

TEST_F(TimerTest, CancellingTheMiddleTimerKeepsTheOthersOnTime) {
  Fired a = fired("a"), b = fired("b"), c = fired("c");
  TimerHandle ha, hb, hc;
  ASSERT_EQ(tmrSchedule(&ha, record, &a, nullptr, 40, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(&hb, record, &b, nullptr, 80, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(&hc, record, &c, nullptr, 120, 0), kStatusSuccess);
  advanceMs(20);
  // Wrong callback or context: not this timer.
  EXPECT_EQ(tmrCancelChecked(&hb, record, &a), kStatusNotFound);
  EXPECT_EQ(tmrCancelChecked(&hb, nullptr, &b), kStatusNotFound);
  ASSERT_EQ(tmrCancelChecked(&hb, record, &b), kStatusSuccess);
  EXPECT_EQ(tmrCancelChecked(&hb, record, &b), kStatusNotFound);
  EXPECT_EQ(tmrPendingCount(), 2u);
  advanceMs(200);
  EXPECT_EQ(log_, (Log{{"a", 40}, {"c", 120}}));
}

TEST_F(TimerTest, ReturnedDelayRearmsAndZeroEndsTheTimer) {
  Fired a = fired("a");
  a.again = 500;
  TimerHandle h;
  ASSERT_EQ(tmrSchedule(&h, record, &a, nullptr, 100, 0), kStatusSuccess);
  const TimerHandle id = h;
  advanceMs(1000);
  EXPECT_EQ(log_, (Log{{"a", 100}, {"a", 600}}));
  // Still the same timer, still cancellable through the handle.
  EXPECT_EQ(h, id);
  EXPECT_EQ(tmrPendingCount(), 1u);
  a.again = 0;
  advanceMs(500);
  EXPECT_EQ(a.runs, 3u);
  EXPECT_EQ(tmrPendingCount(), 0u);
}

TEST_F(TimerTest, PeriodicTimerRepeatsWithItsPeriodWhateverTheCallbackReturns) {
  Fired p = fired("p");
  p.again = 0;  // would end a plain timer
  TimerHandle h;
  uint64_t lastNow = 0;
  ASSERT_EQ(tmrSchedule(&h, record, &p, &lastNow, 300, kTimerPeriodic), kStatusSuccess);
  advanceMs(950);
  EXPECT_EQ(log_, (Log{{"p", 300}, {"p", 600}, {"p", 900}}));
  EXPECT_EQ(lastNow, p.origin + 900);  // the callback gets the cycle's tick
  ASSERT_EQ(tmrCancelChecked(&h, record, &p), kStatusSuccess);
  advanceMs(400);
  EXPECT_EQ(p.runs, 3u);
}

TEST_F(TimerTest, SchedulingTwiceNeedsTheRescheduleFlag) {
  Fired a = fired("a");
  TimerHandle h;
  ASSERT_EQ(tmrSchedule(&h, record, &a, nullptr, 100, 0), kStatusSuccess);
  const TimerHandle id = h;
  EXPECT_EQ(tmrSchedule(&h, record, &a, nullptr, 40, 0), kStatusFail);
  EXPECT_EQ(tmrPendingCount(), 1u);
  advanceMs(20);
  ASSERT_EQ(tmrSchedule(&h, record, &a, nullptr, 200, kTimerReschedule), kStatusSuccess);
  EXPECT_EQ(h, id);
  EXPECT_EQ(tmrPendingCount(), 1u);
  advanceMs(300);
  EXPECT_EQ(log_, (Log{{"a", 220}}));
}

TEST_F(TimerTest, SameHandleWithAnotherContextIsANewTimer) {
  Fired a = fired("a"), b = fired("b");
  TimerHandle h;
  ASSERT_EQ(tmrSchedule(&h, record, &a, nullptr, 60, 0), kStatusSuccess);
  const TimerHandle first = h;
  ASSERT_EQ(tmrSchedule(&h, record, &b, nullptr, 40, 0), kStatusSuccess);
  EXPECT_NE(h, first);
  EXPECT_EQ(tmrPendingCount(), 2u);
  advanceMs(100);
  EXPECT_EQ(log_, (Log{{"b", 40}, {"a", 60}}));
}

TEST_F(TimerTest, TimersWithoutHandleRunButCannotBeCancelled) {
  Fired a = fired("a");
  ASSERT_EQ(tmrSchedule(nullptr, record, &a, nullptr, 20, 0), kStatusSuccess);
  EXPECT_EQ(tmrCancelChecked(nullptr, record, &a), kStatusNotFound);
  advanceMs(20);
  EXPECT_EQ(log_, (Log{{"a", 20}}));
}

TEST_F(TimerTest, BadSchedulesAreRefusedAndTheTickFollowsTheClock) {
  Fired a = fired("a");
  TimerHandle h = 0;
  EXPECT_EQ(tmrSchedule(&h, nullptr, &a, nullptr, 10, 0), kStatusFail);
  EXPECT_EQ(tmrSchedule(&h, record, &a, nullptr, 0, 0), kStatusFail);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(tmrInitHandle(nullptr), kStatusFail);
  uint64_t tick64 = 0;
  uint32_t tick = 0;
  ASSERT_EQ(tmrGetTickMs64(&tick64), kStatusSuccess);
  EXPECT_EQ(tick64, nowMs());
  advanceMs(40);
  ASSERT_EQ(tmrGetTickMs(&tick), kStatusSuccess);
  EXPECT_EQ(tick, static_cast<uint32_t>(nowMs()));
}

TEST_F(TimerTest, CallbacksMayScheduleAndCancelTimers) {
  struct Chain {
    TimerHandle next = 0;
    TimerHandle victim = 0;
    int runs = 0;
  } chain;
  auto victim = +[](void* c, void*, uint64_t) -> uint32_t {
    static_cast<Chain*>(c)->runs += 100;
    return 0;
  };
  auto follower = +[](void* c, void*, uint64_t) -> uint32_t {
    static_cast<Chain*>(c)->runs++;
    return 0;
  };
  struct Ctx {
    Chain* chain;
    TimerCallback victim;
    TimerCallback follower;
  } ctx{&chain, victim, follower};
  auto first = +[](void* c, void*, uint64_t) -> uint32_t {
    auto* x = static_cast<Ctx*>(c);
    tmrSchedule(&x->chain->next, x->follower, x->chain, nullptr, 20, 0);
    tmrCancel(&x->chain->victim, x->victim, x->chain);
    return 0;
  };
  TimerHandle h;
  ASSERT_EQ(tmrSchedule(&chain.victim, victim, &chain, nullptr, 60, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(&h, first, &ctx, nullptr, 20, 0), kStatusSuccess);
  advanceMs(100);
  EXPECT_EQ(chain.runs, 1);
}

// Time that moves while a pass runs (here the first timer's callback moves
// the clock on by 100 ms) is caught up by a pass at once: by the time the
// service counts as settled, the timer that came due meanwhile has run, at
// the tick it was due in.
TEST_F(TimerTest, TimeThatMovesDuringAPassIsCaughtUpBeforeTheServiceSettles) {
  struct Mover {
    krv::testing::VirtualClock* clock;
  } mover{clock_};
  auto moveOn = +[](void* c, void*, uint64_t) -> uint32_t {
    static_cast<Mover*>(c)->clock->advanceMs(100);
    return 0;
  };
  Fired late = fired("late");
  ASSERT_EQ(tmrSchedule(nullptr, moveOn, &mover, nullptr, 20, 0), kStatusSuccess);
  ASSERT_EQ(tmrSchedule(nullptr, record, &late, nullptr, 60, 0), kStatusSuccess);
  advanceMs(20);
  EXPECT_EQ(log_, (Log{{"late", 120}}));
}

class TimerLifecycleTest : public EngineTest {};

TEST_F(TimerLifecycleTest, StatesGateScheduleAndTick) {
  auto& clock = useVirtualClock();
  auto noop = +[](void*, void*, uint64_t) -> uint32_t { return 0; };
  TimerHandle h = 0;
  uint32_t tick = 0;
  EXPECT_EQ(tmrGetTickMs(&tick), kStatusFail);
  EXPECT_EQ(tmrSchedule(&h, noop, nullptr, nullptr, 10, 0), kStatusFail);
  EXPECT_EQ(tmrStart(), kStatusFail);  // not configured
  ASSERT_EQ(tmrConfigure(), kStatusSuccess);
  // Configured but not running: timers are accepted, the tick is not.
  EXPECT_EQ(tmrGetTickMs(&tick), kStatusFail);
  ASSERT_EQ(tmrSchedule(&h, noop, nullptr, nullptr, 10, 0), kStatusSuccess);
  const TimerHandle beforeStart = h;
  ASSERT_EQ(tmrStart(), kStatusSuccess);
  TimerHandle h2 = 0;
  ASSERT_EQ(tmrSchedule(&h2, noop, nullptr, nullptr, 10, 0), kStatusSuccess);
  EXPECT_GT(h2, clock.monotonicNs() / 1000000u);  // identifiers start above the tick
  EXPECT_GT(h2, beforeStart);
  EXPECT_EQ(tmrPendingCount(), 2u);
  ASSERT_EQ(tmrShutdown(), kStatusSuccess);
  EXPECT_EQ(tmrSchedule(&h, noop, nullptr, nullptr, 10, 0), kStatusFail);
  EXPECT_EQ(tmrCancelChecked(&h, noop, nullptr), kStatusFail);
  EXPECT_EQ(tmrGetTickMs(&tick), kStatusFail);
  // Cleanup frees the timers that never ran (the fixture checks the heaps).
  ASSERT_EQ(tmrCleanup(), kStatusSuccess);
  EXPECT_EQ(tmrPendingCount(), 0u);
}

}  // namespace
