#include "core/delayed_callback.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "core/heap.h"
#include "core/one_shot_timer.h"
#include "core/shutdown_guard.h"
#include "core/timer.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::EngineTest;
using krv::testing::TimerServiceTest;

class DelayedCallbackTest : public TimerServiceTest {
 protected:
  static void count(void* context, void* context2) {
    ++*static_cast<int*>(context);
    if (context2) static_cast<std::vector<uint64_t>*>(context2)->push_back(0);
  }
};

TEST_F(DelayedCallbackTest, RunsOnceAfterItsDelayUnlessCancelled) {
  int ran = 0, cancelled = 0;
  const uint32_t id = scheduleDelayedCallback(100, &count, &ran, nullptr);
  const uint32_t other = scheduleDelayedCallback(100, &count, &cancelled, nullptr);
  ASSERT_NE(id, 0u);
  ASSERT_NE(other, 0u);
  EXPECT_EQ(delayedCallbackPendingCount(), 2u);
  EXPECT_EQ(cancelDelayedCallback(other), 1);
  EXPECT_EQ(cancelDelayedCallback(other), 0);  // twice: 1, then 0
  advanceMs(80);
  EXPECT_EQ(ran, 0);
  advanceMs(20);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(cancelDelayedCallback(id), 0);  // has run
  advanceMs(200);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
}

TEST_F(DelayedCallbackTest, ZeroDelayRunsBeforeScheduleReturns) {
  int ran = 0;
  const uint32_t id = scheduleDelayedCallback(0, &count, &ran, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(cancelDelayedCallback(id), 0);
  EXPECT_EQ(scheduleDelayedCallback(10, nullptr, &ran, nullptr), 0u);
  EXPECT_EQ(cancelDelayedCallback(0), 0);
}

TEST_F(DelayedCallbackTest, ACallbackCancellingItsOwnIdGetsZero) {
  struct Self {
    uint32_t id = 0;
    int result = -1;
  } self;
  self.id = scheduleDelayedCallback(
      20, [](void* c, void*) { static_cast<Self*>(c)->result = cancelDelayedCallback(static_cast<Self*>(c)->id); },
      &self, nullptr);
  advanceMs(20);
  EXPECT_EQ(self.result, 0);
}

TEST_F(DelayedCallbackTest, ACallbackMaySchedule) {
  struct Chain {
    int runs = 0;
  } chain;
  auto again = [](void* c, void*) {
    auto* ch = static_cast<Chain*>(c);
    if (++ch->runs < 3) {
      scheduleDelayedCallback(20, [](void* c2, void*) { ++static_cast<Chain*>(c2)->runs; }, c, nullptr);
    }
  };
  scheduleDelayedCallback(20, again, &chain, nullptr);
  advanceMs(60);
  EXPECT_EQ(chain.runs, 2);
}

TEST_F(DelayedCallbackTest, IdsAreUniqueAndNeverZero) {
  std::set<uint32_t> ids;
  int ran = 0;
  for (int i = 0; i < 500; ++i) {
    const uint32_t id = scheduleDelayedCallback(1000, &count, &ran, nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(ids.insert(id).second);
  }
  for (uint32_t id : ids) EXPECT_EQ(cancelDelayedCallback(id), 1);
  EXPECT_EQ(ran, 0);
}

class DelayedCallbackWithoutTimer : public EngineTest {};

TEST_F(DelayedCallbackWithoutTimer, NothingIsScheduledWhileTheTimerServiceIsDown) {
  int ran = 0;
  EXPECT_EQ(scheduleDelayedCallback(10, [](void* c, void*) { ++*static_cast<int*>(c); }, &ran, nullptr), 0u);
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
  EXPECT_EQ(ran, 0);
}

class DelayedCallbackAcrossRestart : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    useVirtualClock();
  }
  static void startTimerService() {
    ASSERT_EQ(tmrConfigure(), kStatusSuccess);
    ASSERT_EQ(tmrStart(), kStatusSuccess);
  }
  static void stopTimerService() {
    tmrShutdown();
    tmrCleanup();
  }
};

// A stop with calls pending withdraws them: nothing is left in the utility
// heap, the one-shot and shared timers learn of it and let go, and a restart
// on new heaps schedules into a clean registry.
TEST_F(DelayedCallbackAcrossRestart, CleanupWithdrawsPendingCallsAndCompletesTheirTimers) {
  constexpr uint32_t kLongMs = 600000;
  startTimerService();
  int ran = 0;
  ASSERT_NE(scheduleDelayedCallback(kLongMs, [](void* c, void*) { ++*static_cast<int*>(c); }, &ran, nullptr), 0u);

  std::vector<Status> oneShotReports;
  std::shared_ptr<krvco::OneShotTimer> oneShot = krvco::OneShotTimer::create(kLongMs);
  ASSERT_TRUE(oneShot);
  oneShot->start([&](Status s) { oneShotReports.push_back(s); });
  const std::weak_ptr<krvco::OneShotTimer> oneShotLeft = oneShot;
  oneShot.reset();  // only its own reference keeps it while pending
  ASSERT_FALSE(oneShotLeft.expired());

  krvco::SharedTimer shared;
  shared.init(kLongMs);
  int ticks = 0, stopped = 0;
  ASSERT_TRUE(shared.startTimer([&] { ++ticks; }, [&] { ++stopped; }));
  ASSERT_TRUE(shared.start());
  shared.close();
  ASSERT_EQ(stopped, 0);  // the armed call holds the guard
  ASSERT_EQ(delayedCallbackPendingCount(), 3u);

  stopTimerService();
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(oneShotReports, std::vector<Status>{kStatusCancelled});
  EXPECT_TRUE(oneShotLeft.expired());
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(heapBytesInUse(utilityHeap()), 0u) << heapLiveBlocks(utilityHeap()) << " blocks still live";

  heapsDestroy();
  ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
  startTimerService();
  const uint32_t again = scheduleDelayedCallback(kLongMs, [](void* c, void*) { ++*static_cast<int*>(c); }, &ran,
                                                 nullptr);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(delayedCallbackPendingCount(), 1u);
  EXPECT_EQ(cancelDelayedCallback(again), 1);
  stopTimerService();
  EXPECT_EQ(ran, 0);
}

}  // namespace
