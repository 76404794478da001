#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/timer.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::TimerServiceTest;

struct Slot {
  TimerHandle handle = 0;
  std::atomic<int> fired{0};
  bool cancelled = false;  // written and read by the owning thread only
};

uint32_t countFire(void* context, void*, uint64_t) {
  static_cast<Slot*>(context)->fired++;
  return 0;
}

class TimerConcurrency : public TimerServiceTest {};

// Threads schedule and cancel while time moves and the "tmr" thread fires
// timers. A successful cancel means the timer never fires; every other timer
// fires exactly once.
TEST_F(TimerConcurrency, ScheduleAndCancelRaceWithExpiry) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::vector<Slot>> slots(kThreads);
  for (auto& v : slots) v = std::vector<Slot>(kPerThread);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread; ++i) {
        Slot& s = slots[t][i];
        ASSERT_EQ(tmrSchedule(&s.handle, countFire, &s, nullptr, 1 + rng() % 200, 0), kStatusSuccess);
        if (i >= 3 && rng() % 2) {
          Slot& victim = slots[t][i - 3];
          victim.cancelled = tmrCancelChecked(&victim.handle, countFire, &victim) == kStatusSuccess;
        }
        if (i % 16 == 0) std::this_thread::yield();
      }
      done++;
    });
  }
  while (done.load() < kThreads) advanceMs(kTimerCycleMs);
  for (auto& th : threads) th.join();
  advanceMs(400);
  EXPECT_EQ(tmrPendingCount(), 0u);
  int cancelled = 0;
  for (auto& v : slots) {
    for (Slot& s : v) {
      EXPECT_EQ(s.fired.load(), s.cancelled ? 0 : 1);
      cancelled += s.cancelled;
    }
  }
  EXPECT_GT(cancelled, 0);
}

}  // namespace
