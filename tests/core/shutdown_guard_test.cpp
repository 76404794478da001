#include "core/shutdown_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/delayed_callback.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::EngineTest;
using krv::testing::TimerServiceTest;
using krvco::SharedTimer;
using krvco::ShutdownManager;

TEST(ShutdownManager, CloseRunsOnceWhenTheLastUserLeaves) {
  // Steps: a = acquire (its result recorded), r = release, c = close,
  // o = reopen with callback 2, t = Activity::tryAcquire (result recorded),
  // x = drop the activity. The guard starts reopened with callback 1.
  struct Case {
    const char* steps;
    std::vector<bool> results;       // of a, t and o in order
    std::vector<int> callbacksRun;   // which close callbacks ran, in order
    bool activeAtEnd;
  };
  const Case cases[] = {
      {"c", {}, {1}, false},                          // no users: closes at once
      {"acr", {true}, {1}, false},                    // last release closes
      {"acar", {true, false}, {}, false},             // a closing guard refuses; one user left
      {"acarr", {true, false}, {1}, false},
      {"ao", {true, false}, {}, true},                // reopen while active: refused
      {"acor", {true, false}, {1}, false},            // reopen while closing: refused
      {"cor", {true}, {1}, true},                     // closed: reopens (r balances nothing)
      {"coc", {true}, {1, 2}, false},                 // new callback after reopen
      {"tct", {true, true}, {}, false},               // activity stays inside until dropped
      {"tcx", {true}, {1}, false},
      {"actrx", {true, false}, {1}, false},           // activity refused while closing
      {"acr c", {true}, {1}, false},                  // close on a closed guard: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    ShutdownManager guard;
    std::vector<int> ran;
    std::vector<bool> results;
    ASSERT_TRUE(guard.reopen([&] { ran.push_back(1); }));
    auto activity = std::make_unique<ShutdownManager::Activity>(&guard);
    int usersInside = 0;
    for (const char* p = c.steps; *p; ++p) {
      switch (*p) {
        case 'a': results.push_back(guard.acquire()); ++usersInside; break;
        case 'r':
          if (usersInside > 0) {
            --usersInside;
            guard.release();
          }
          break;
        case 'c': guard.close(); break;
        case 'o': results.push_back(guard.reopen([&] { ran.push_back(2); })); break;
        case 't': results.push_back(activity->tryAcquire()); break;
        case 'x': activity.reset(); break;
      }
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(ran, c.callbacksRun);
    EXPECT_EQ(guard.isActive(), c.activeAtEnd);
    activity.reset();
    while (usersInside-- > 0) guard.release();
  }
}

TEST(ShutdownManager, ReopenWhoseProceedRefusesLeavesTheGuardClosed) {
  ShutdownManager guard;
  EXPECT_FALSE(guard.isActive());
  EXPECT_FALSE(guard.acquire());  // a new guard is closed
  guard.release();
  bool stored = false;
  EXPECT_FALSE(guard.reopen([&] { stored = true; }, [] { return false; }));
  EXPECT_FALSE(guard.isActive());
  guard.close();
  EXPECT_FALSE(stored);
  EXPECT_TRUE(guard.reopen([&] { stored = true; }, [] { return true; }));
  guard.close();
  EXPECT_TRUE(stored);
}

TEST(ShutdownManager, ASharedActivityEndsWithItsLastCopy) {
  ShutdownManager guard;
  int closed = 0;
  guard.reopen([&] { ++closed; });
  auto activity = std::make_shared<ShutdownManager::Activity>(&guard);
  ASSERT_TRUE(activity->tryAcquire());
  EXPECT_TRUE(activity->tryAcquire());  // already inside: no second reference
  std::vector<std::shared_ptr<ShutdownManager::Activity>> callbacks(3, activity);
  activity.reset();
  guard.close();
  callbacks.pop_back();
  callbacks.pop_back();
  EXPECT_EQ(closed, 0);
  callbacks.pop_back();
  EXPECT_EQ(closed, 1);
}

class SharedTimerTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    origin_ = nowMs();
    timer_.init(100);
  }
  bool open() {
    return timer_.startTimer([this] { ticks_.push_back(nowMs() - origin_); }, [this] { ++stopped_; });
  }
  // The test closes the timer and waits for its stopped callback before the
  // fixture stops the timer service.
  void TearDown() override {
    timer_.close();
    advanceMs(200);
    TimerServiceTest::TearDown();
  }

  SharedTimer timer_;
  uint64_t origin_ = 0;
  std::vector<uint64_t> ticks_;
  int stopped_ = 0;
};

TEST_F(SharedTimerTest, StartIsRefusedUntilOpenedAndAfterClose) {
  EXPECT_FALSE(timer_.start());
  ASSERT_TRUE(open());
  EXPECT_FALSE(open());  // open already
  timer_.close();
  EXPECT_EQ(stopped_, 1);  // idle, no users: at once
  EXPECT_FALSE(timer_.start());
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
}

TEST_F(SharedTimerTest, TicksOncePerPeriodWhileUsesRemain) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(timer_.start());
  ASSERT_TRUE(timer_.start());
  advanceMs(260);
  EXPECT_EQ(ticks_, (std::vector<uint64_t>{100, 200}));
  timer_.releaseStart();
  advanceMs(100);
  EXPECT_EQ(ticks_, (std::vector<uint64_t>{100, 200, 300}));
  timer_.releaseStart();  // last use: disarmed
  EXPECT_EQ(delayedCallbackPendingCount(), 0u);
  advanceMs(500);
  EXPECT_EQ(ticks_.size(), 3u);
  ASSERT_TRUE(timer_.start());  // armed again, a full period from now
  advanceMs(100);
  EXPECT_EQ(ticks_, (std::vector<uint64_t>{100, 200, 300, 960}));
  timer_.releaseStart();
}

TEST_F(SharedTimerTest, CloseWhileArmedStopsWithoutAnotherTick) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(timer_.start());
  advanceMs(100);
  EXPECT_EQ(ticks_.size(), 1u);
  timer_.close();
  EXPECT_EQ(stopped_, 0);  // the armed timer holds the guard until it fires
  EXPECT_FALSE(timer_.start());
  advanceMs(300);
  EXPECT_EQ(ticks_.size(), 1u);
  EXPECT_EQ(stopped_, 1);
  timer_.releaseStart();  // the owner's last use, after the stop: harmless
  EXPECT_EQ(stopped_, 1);
  // Closed and stopped: it can be opened again.
  ASSERT_TRUE(open());
  ASSERT_TRUE(timer_.start());
  advanceMs(100);
  EXPECT_EQ(ticks_.size(), 2u);
  timer_.releaseStart();
}

class SharedTimerWithoutService : public EngineTest {};

TEST_F(SharedTimerWithoutService, AFailedScheduleLeavesNoUse) {
  SharedTimer timer;
  timer.init(100);
  int stopped = 0;
  ASSERT_TRUE(timer.startTimer([] {}, [&] { ++stopped; }));
  EXPECT_FALSE(timer.start());
  timer.close();
  EXPECT_EQ(stopped, 1);  // no use and no armed timer held it open
}

}  // namespace
