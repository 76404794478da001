#include "core/one_shot_timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::EngineTest;
using krv::testing::TimerServiceTest;
using krvco::OneShotTimer;

class OneShotTimerTest : public TimerServiceTest {};

// What each of two handlers received, and when (ms after the test's start).
struct Received {
  std::vector<std::pair<Status, uint64_t>> first, second;
};

TEST_F(OneShotTimerTest, StateTable) {
  // Steps: s = start(first), S = start(second), e = start(empty handler),
  // c = cancel, w = advance 100 ms (the interval), d = drop the owner's pointer.
  struct Case {
    const char* steps;
    std::vector<std::pair<Status, uint64_t>> first, second;
  };
  const Case cases[] = {
      {"sw", {{kStatusTimeout, 100}}, {}},                                        // scheduled -> fire
      {"scw", {{kStatusCancelled, 0}}, {}},                                       // scheduled -> cancel
      {"sccw", {{kStatusCancelled, 0}}, {}},                                      // cancel is idempotent
      {"swc", {{kStatusTimeout, 100}}, {}},                                       // cancel after completion
      {"cSw", {}, {{kStatusInvalidState, 0}}},                                    // cancelled while idle
      {"sSw", {{kStatusTimeout, 100}}, {{kStatusInvalidState, 0}}},               // second start
      {"swS", {{kStatusTimeout, 100}}, {{kStatusInvalidState, 100}}},             // start after completion
      {"esw", {{kStatusTimeout, 100}}, {}},                                       // empty handler ignored
      {"sdw", {{kStatusTimeout, 100}}, {}},                                       // owner lets go
      {"c", {}, {}},                                                              // idle cancel: no report
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Received got;
    const uint64_t origin = nowMs();
    std::shared_ptr<OneShotTimer> timer = OneShotTimer::create(100);
    ASSERT_TRUE(timer);
    std::shared_ptr<OneShotTimer> keep = timer;  // for steps after a drop
    auto first = [&](Status s) { got.first.push_back({s, nowMs() - origin}); };
    auto second = [&](Status s) { got.second.push_back({s, nowMs() - origin}); };
    for (const char* p = c.steps; *p; ++p) {
      switch (*p) {
        case 's': keep->start(first); break;
        case 'S': keep->start(second); break;
        case 'e': keep->start(OneShotTimer::Handler{}); break;
        case 'c': keep->cancel(); break;
        case 'w': advanceMs(100); break;
        case 'd':
          timer.reset();
          keep.reset();
          break;
      }
    }
    advanceMs(200);  // nothing more arrives
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.second, c.second);
  }
}

TEST_F(OneShotTimerTest, ZeroIntervalReportsBeforeStartReturns) {
  std::shared_ptr<OneShotTimer> timer = OneShotTimer::create(0);
  ASSERT_TRUE(timer);
  std::vector<Status> got;
  timer->start([&](Status s) { got.push_back(s); });
  EXPECT_EQ(got, (std::vector<Status>{kStatusTimeout}));
}

TEST_F(OneShotTimerTest, AHandlerMayReleaseTheLastOwner) {
  struct Owner {
    std::shared_ptr<OneShotTimer> timer;
    Status got = kStatusSuccess;
  } owner;
  for (int64_t interval : {0, 40}) {
    owner.timer = OneShotTimer::create(interval);
    owner.timer->start([&](Status s) {
      owner.got = s;
      owner.timer.reset();  // the last pointer: the timer lives until the handler returns
    });
    advanceMs(40);
    EXPECT_EQ(owner.got, kStatusTimeout);
    EXPECT_FALSE(owner.timer);
  }
}

TEST_F(OneShotTimerTest, IntervalsOutsideTheRangeAreRefused) {
  EXPECT_FALSE(OneShotTimer::create(-1));
  EXPECT_FALSE(OneShotTimer::create(int64_t{UINT32_MAX} + 1));
  EXPECT_TRUE(OneShotTimer::create(int64_t{UINT32_MAX}));
}

class OneShotTimerWithoutService : public EngineTest {};

TEST_F(OneShotTimerWithoutService, AFailedScheduleReportsNoMemoryOnTheStartingThread) {
  std::shared_ptr<OneShotTimer> timer = OneShotTimer::create(50);
  std::vector<Status> got;
  timer->start([&](Status s) { got.push_back(s); });
  EXPECT_EQ(got, (std::vector<Status>{kStatusNoMemory}));
  timer->cancel();
  timer->start([&](Status s) { got.push_back(s); });
  EXPECT_EQ(got, (std::vector<Status>{kStatusNoMemory, kStatusInvalidState}));
}

}  // namespace
