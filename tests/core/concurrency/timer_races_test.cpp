// Races between cancelling and firing of delayed callbacks and one-shot
// timers: each resolves exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/delayed_callback.h"
#include "core/one_shot_timer.h"
#include "core/timer.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::TimerServiceTest;
using krvco::OneShotTimer;

class TimerRaces : public TimerServiceTest {
 protected:
  // Moves time by one timer cycle on another thread while `body` runs here.
  template <typename Body>
  void raceWithFiring(Body body) {
    std::thread clock([this] {
      clock_->advanceMs(kTimerCycleMs);
      tmrSettle();
    });
    body();
    clock.join();
    advanceMs(kTimerCycleMs);  // let anything left run
  }
};

TEST_F(TimerRaces, DelayedCallbackRunsOrIsWithdrawnNeverBoth) {
  constexpr int kRounds = 60, kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::atomic<int>> ran(kPerRound);
    std::vector<uint32_t> ids(kPerRound);
    std::vector<int> withdrawn(kPerRound, 0);
    for (int i = 0; i < kPerRound; ++i) {
      ids[i] = scheduleDelayedCallback(
          kTimerCycleMs, [](void* c, void*) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &ran[i],
          nullptr);
      ASSERT_NE(ids[i], 0u);
    }
    raceWithFiring([&] {
      for (int i = 0; i < kPerRound; ++i) withdrawn[i] = cancelDelayedCallback(ids[i]);
    });
    for (int i = 0; i < kPerRound; ++i) {
      ASSERT_EQ(ran[i].load() + withdrawn[i], 1) << "round " << round << " call " << i;
    }
  }
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
}

TEST_F(TimerRaces, OneShotTimerHandlerRunsExactlyOnceWhenCancelMeetsFire) {
  constexpr int kRounds = 60, kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::atomic<int>> calls(kPerRound);
    std::vector<std::atomic<Status>> status(kPerRound);
    std::vector<std::shared_ptr<OneShotTimer>> timers;
    for (int i = 0; i < kPerRound; ++i) {
      timers.push_back(OneShotTimer::create(kTimerCycleMs));
      timers.back()->start([&, i](Status s) {
        calls[i].fetch_add(1);
        status[i].store(s);
      });
    }
    raceWithFiring([&] {
      for (auto& t : timers) t->cancel();
    });
    for (int i = 0; i < kPerRound; ++i) {
      ASSERT_EQ(calls[i].load(), 1) << "round " << round << " timer " << i;
      const Status s = status[i].load();
      ASSERT_TRUE(s == kStatusTimeout || s == kStatusCancelled) << statusName(s);
    }
  }
}

TEST_F(TimerRaces, StartAgainstCancelFromAnotherThreadResolvesOnce) {
  for (int round = 0; round < 300; ++round) {
    auto timer = OneShotTimer::create(1000);
    std::atomic<int> calls{0};
    std::atomic<Status> got{kStatusSuccess};
    std::thread canceller([&] { timer->cancel(); });
    timer->start([&](Status s) {
      calls.fetch_add(1);
      got.store(s);
    });
    canceller.join();
    // Cancelled while idle (start then reports misuse), while starting or
    // while scheduled: one report either way, and never an elapsed interval.
    ASSERT_EQ(calls.load(), 1) << "round " << round;
    ASSERT_TRUE(got.load() == kStatusCancelled || got.load() == kStatusInvalidState);
  }
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
}

}  // namespace
