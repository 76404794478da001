#include "tests/support/timer_service_test.h"

#include <algorithm>

#include "runtime/core/timer.h"

namespace krv::testing {

void TimerServiceTest::SetUp() {
  EngineTest::SetUp();
  if (HasFatalFailure()) return;
  clock_ = &useVirtualClock();
  addService(
      "timer", [] { return succeeded(tmrConfigure()) && succeeded(tmrStart()); },
      [] {
        tmrShutdown();
        tmrCleanup();
      });
  ASSERT_EQ(tmrSettle(), kStatusSuccess);
  // The service's first pass with a pending timer only takes its bearings;
  // run it with a throw-away timer so that tests start on a cycle boundary
  // after which every delay counts from the cycle it was scheduled in.
  ASSERT_EQ(tmrSchedule(nullptr, [](void*, void*, uint64_t) -> uint32_t { return 0; }, nullptr, nullptr,
                        1, 0),
            kStatusSuccess);
  advanceMs(2 * kTimerCycleMs);
  ASSERT_EQ(tmrPendingCount(), 0u);
}

void TimerServiceTest::advanceMs(uint64_t ms) {
  while (ms > 0) {
    const uint64_t step = std::min<uint64_t>(ms, kTimerCycleMs);
    clock_->advanceMs(step);
    ASSERT_EQ(tmrSettle(), kStatusSuccess) << "the tmr thread did not finish its cycle";
    ms -= step;
  }
}

uint64_t TimerServiceTest::nowMs() const { return clock_->monotonicNs() / 1000000u; }

}  // namespace krv::testing
