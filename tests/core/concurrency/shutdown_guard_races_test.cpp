// Close of a guard with live users, and shared-timer uses racing each other
// and the timer's own firing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/delayed_callback.h"
#include "core/shutdown_guard.h"
#include "core/timer.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::TimerServiceTest;
using krvco::SharedTimer;
using krvco::ShutdownManager;

TEST(ShutdownGuardRaces, CloseWithLiveUsersRunsOnceAfterTheLastOneLeft) {
  for (int round = 0; round < 100; ++round) {
    ShutdownManager guard;
    std::atomic<int> inside{0}, closes{0}, insideAtClose{0};
    std::atomic<bool> closed{false};
    std::atomic<int> enteredAfterClose{0};
    ASSERT_TRUE(guard.reopen([&] {
      closes.fetch_add(1);
      insideAtClose.store(inside.load());
      closed.store(true);
    }));
    // Activities pass between threads through this slot, so the last copy of
    // one is often dropped by another thread than the one that entered.
    std::mutex slotMu;
    std::shared_ptr<ShutdownManager::Activity> slot;
    auto work = [&] {
      inside.fetch_add(1);
      if (closed.load()) enteredAfterClose.fetch_add(1);
      inside.fetch_sub(1);
    };
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
      users.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          if (t % 2 == 0) {
            if (guard.acquire()) work();
            guard.release();
          } else {
            auto activity = std::make_shared<ShutdownManager::Activity>(&guard);
            if (activity->tryAcquire()) work();
            std::lock_guard<std::mutex> g(slotMu);
            slot.swap(activity);  // drops the previous one, maybe another thread's
          }
        }
      });
    }
    std::thread closer([&] { guard.close(); });
    for (auto& u : users) u.join();
    closer.join();
    slot.reset();
    ASSERT_EQ(closes.load(), 1) << "round " << round;
    ASSERT_EQ(insideAtClose.load(), 0);
    ASSERT_EQ(enteredAfterClose.load(), 0);
  }
}

class SharedTimerRaces : public TimerServiceTest {};

TEST_F(SharedTimerRaces, StartsAndReleasesSettleOnArmedWhileAUseRemains) {
  SharedTimer timer;
  timer.init(kTimerCycleMs);
  std::atomic<int> ticks{0}, stopped{0};
  ASSERT_TRUE(timer.startTimer([&] { ticks.fetch_add(1); }, [&] { stopped.fetch_add(1); }));
  ASSERT_TRUE(timer.start());  // the use that remains
  std::atomic<bool> done{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      while (!done.load()) {
        if (timer.start()) timer.releaseStart();
      }
    });
  }
  std::thread clock([&] {
    for (int i = 0; i < 20; ++i) {
      clock_->advanceMs(kTimerCycleMs);
      tmrSettle();
    }
    done = true;
  });
  clock.join();
  for (auto& u : users) u.join();
  // One use remains: the timer must still tick.
  const int before = ticks.load();
  advanceMs(2 * kTimerCycleMs);
  EXPECT_GT(ticks.load(), before);
  // The last use goes: no further tick.
  timer.releaseStart();
  advanceMs(kTimerCycleMs);
  const int settled = ticks.load();
  advanceMs(5 * kTimerCycleMs);
  EXPECT_EQ(ticks.load(), settled);
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
  timer.close();
  EXPECT_EQ(stopped.load(), 1);
}

TEST_F(SharedTimerRaces, CloseDuringTicksStopsOnceAndNothingTicksAfterwards) {
  for (int round = 0; round < 30; ++round) {
    SharedTimer timer;
    timer.init(kTimerCycleMs);
    std::atomic<int> ticks{0}, stopped{0}, ticksAfterStop{0};
    ASSERT_TRUE(timer.startTimer(
        [&] {
          ticks.fetch_add(1);
          if (stopped.load()) ticksAfterStop.fetch_add(1);
        },
        [&] { stopped.fetch_add(1); }));
    std::vector<std::thread> users;
    for (int t = 0; t < 2; ++t) {
      users.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (timer.start()) timer.releaseStart();
        }
        timer.start();  // keeps a use if it is still open
      });
    }
    std::thread clock([&] {
      for (int i = 0; i < 5; ++i) {
        clock_->advanceMs(kTimerCycleMs);
        tmrSettle();
      }
    });
    std::thread closer([&] { timer.close(); });
    for (auto& u : users) u.join();
    closer.join();
    clock.join();
    advanceMs(3 * kTimerCycleMs);  // an armed timer fires once more and lets go
    ASSERT_EQ(stopped.load(), 1) << "round " << round;
    ASSERT_EQ(ticksAfterStop.load(), 0);
    ASSERT_EQ(delayedCallbackPendingCount(), 0u);
  }
}

}  // namespace
