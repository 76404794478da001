#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_impl.h"
#include "platform/dispatch/group.h"
#include "core/platform_core.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/manual_dispatch.h"

namespace {

using krv::dispatch::DispatcherImpl;
using krv::dispatch::Group;
using krv::dispatch::QueuePtr;
using krv::testing::EngineTest;
using krv::testing::ManualDispatch;
using krv::testing::VirtualClock;

// Manual mode on a virtual clock: everything runs on the test thread.
class ManualDispatchTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    dispatch_ = std::make_unique<ManualDispatch>();
  }
  void TearDown() override {
    dispatch_.reset();
    EngineTest::TearDown();
  }
  DispatcherImpl& d() { return dispatch_->dispatcher(); }

  VirtualClock* clock_ = nullptr;
  std::unique_ptr<ManualDispatch> dispatch_;
};

TEST_F(ManualDispatchTest, NothingRunsUntilPumpedAndEachQueueKeepsItsOrder) {
  QueuePtr a = d().createSerialQueue("a");
  QueuePtr b = d().createSerialQueue("b");
  ASSERT_TRUE(a && b);
  std::vector<std::string> ran;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(a->async([&, i] { ran.push_back("a" + std::to_string(i)); }), kStatusSuccess);
    ASSERT_EQ(b->async([&, i] { ran.push_back("b" + std::to_string(i)); }), kStatusSuccess);
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(dispatch_->pump(), 10u);
  std::vector<std::string> fromA, fromB;
  for (const auto& r : ran) (r[0] == 'a' ? fromA : fromB).push_back(r);
  EXPECT_EQ(fromA, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
  EXPECT_EQ(fromB, (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(dispatch_->pump(), 0u);
}

TEST_F(ManualDispatchTest, MainQueueWorkRunsOnPumpAndKnowsItsQueue) {
  QueuePtr main = d().mainQueue();
  QueuePtr global = d().globalQueue();
  bool onMain = false, onGlobal = false, mainSeenFromGlobal = true;
  main->async([&] { onMain = main->isCurrent(); });
  global->async([&] {
    onGlobal = global->isCurrent();
    mainSeenFromGlobal = main->isCurrent();
  });
  EXPECT_FALSE(main->isCurrent());
  EXPECT_EQ(dispatch_->pump(), 2u);
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(onGlobal);
  EXPECT_FALSE(mainSeenFromGlobal);
  EXPECT_EQ(d().runMain(), kStatusInvalidState);  // manual mode has no runner
}

TEST_F(ManualDispatchTest, WorkQueuedByWorkRunsInTheSamePump) {
  QueuePtr q = d().createSerialQueue("q");
  int depth = 0;
  std::function<void()> step = [&] {
    if (++depth < 4) q->async(step);
  };
  q->async(step);
  EXPECT_EQ(dispatch_->pump(), 4u);
  EXPECT_EQ(depth, 4);
}

TEST_F(ManualDispatchTest, AfterRunsWhenVirtualTimeReachesItsDelay) {
  QueuePtr q = d().createSerialQueue("q");
  std::vector<int> ran;
  ASSERT_EQ(q->after(5000, [&] { ran.push_back(5000); }), kStatusSuccess);
  ASSERT_EQ(q->after(1000, [&] { ran.push_back(1000); }), kStatusSuccess);
  ASSERT_EQ(q->after(1000, [&] { ran.push_back(1001); }), kStatusSuccess);  // same deadline: queueing order
  ASSERT_EQ(q->after(0, [&] { ran.push_back(0); }), kStatusSuccess);
  dispatch_->pump();
  EXPECT_EQ(ran, (std::vector<int>{0}));
  dispatch_->advanceAndPump(*clock_, 999);
  EXPECT_EQ(ran, (std::vector<int>{0}));
  dispatch_->advanceAndPump(*clock_, 1);
  EXPECT_EQ(ran, (std::vector<int>{0, 1000, 1001}));
  dispatch_->advanceAndPump(*clock_, 3999);
  EXPECT_EQ(ran.size(), 3u);
  dispatch_->advanceAndPump(*clock_, 1);
  EXPECT_EQ(ran, (std::vector<int>{0, 1000, 1001, 5000}));
}

TEST_F(ManualDispatchTest, DelayedWorkKeepsItsQueueAlive) {
  bool ran = false;
  {
    QueuePtr q = d().createSerialQueue("short-lived");
    q->after(100, [&] { ran = true; });
  }
  dispatch_->advanceAndPump(*clock_, 100);
  EXPECT_TRUE(ran);
}

TEST_F(ManualDispatchTest, RepeatingTimerTicksOncePerPeriodUntilCancelled) {
  QueuePtr q = d().createSerialQueue("q");
  std::vector<uint64_t> ticks;
  const uint64_t start = clock_->monotonicMs();
  auto timer = d().createTimer(q, 500, 1000, [&] { ticks.push_back(clock_->monotonicMs() - start); });
  ASSERT_TRUE(timer);
  dispatch_->advanceAndPump(*clock_, 3000, 100);
  EXPECT_EQ(ticks, (std::vector<uint64_t>{500, 1500, 2500}));
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  dispatch_->advanceAndPump(*clock_, 3000, 100);
  EXPECT_EQ(ticks.size(), 3u);
  timer->cancel();  // idempotent
}

TEST_F(ManualDispatchTest, TimerPeriodsSkippedByATimeJumpRunOnce) {
  QueuePtr q = d().createSerialQueue("q");
  int ticks = 0;
  auto timer = d().createTimer(q, 100, 100, [&] { ++ticks; });
  dispatch_->advanceAndPump(*clock_, 1000);  // ten periods at once
  EXPECT_EQ(ticks, 1);
  dispatch_->advanceAndPump(*clock_, 100);
  EXPECT_EQ(ticks, 2);
}

TEST_F(ManualDispatchTest, OneShotTimerAndDestroyedHandle) {
  QueuePtr q = d().createSerialQueue("q");
  int once = 0, never = 0;
  auto oneShot = d().createTimer(q, 200, 0, [&] { ++once; });
  {
    auto dropped = d().createTimer(q, 200, 0, [&] { ++never; });
  }
  dispatch_->advanceAndPump(*clock_, 1000, 100);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(never, 0);
  EXPECT_FALSE(d().createTimer(nullptr, 1, 1, [] {}));
  EXPECT_FALSE(d().createTimer(q, 1, 1, nullptr));
}

TEST_F(ManualDispatchTest, CancelledTimerWhoseHandlerIsQueuedDoesNotRun) {
  QueuePtr q = d().createSerialQueue("q");
  int ticks = 0;
  auto timer = d().createTimer(q, 100, 100, [&] { ++ticks; });
  clock_->advanceMs(100);
  // The pump posts the due handler to q; the main queue's item runs first in
  // the round and cancels the timer while its handler waits in q.
  d().mainQueue()->async([&] { timer->cancel(); });
  dispatch_->pump();
  EXPECT_EQ(ticks, 0);
}

TEST_F(ManualDispatchTest, SyncOntoOwnQueueIsRefusedAndNestedCyclesToo) {
  QueuePtr a = d().createSerialQueue("a");
  QueuePtr b = d().createSerialQueue("b");
  Status own = kStatusSuccess, cycle = kStatusSuccess, viaB = kStatusFail;
  bool ownRan = false, cycleRan = false;
  a->async([&] {
    own = a->sync([&] { ownRan = true; });
    viaB = b->sync([&] { cycle = a->sync([&] { cycleRan = true; }); });
  });
  dispatch_->pump();
  EXPECT_EQ(own, kStatusInvalidState);
  EXPECT_FALSE(ownRan);
  EXPECT_EQ(viaB, kStatusSuccess);
  EXPECT_EQ(cycle, kStatusInvalidState);
  EXPECT_FALSE(cycleRan);
}

TEST_F(ManualDispatchTest, SyncFromTheTestThreadRunsAfterEarlierWork) {
  QueuePtr q = d().createSerialQueue("q");
  std::vector<int> ran;
  q->async([&] { ran.push_back(1); });
  q->async([&] { ran.push_back(2); });
  bool current = false;
  EXPECT_EQ(q->sync([&] {
    ran.push_back(3);
    current = q->isCurrent();
  }),
            kStatusSuccess);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(current);
  EXPECT_FALSE(q->isCurrent());
  // Sync onto the global queue runs inline, also from global work.
  Status nested = kStatusFail;
  d().globalQueue()->async([&] { nested = d().mainQueue()->sync([] {}); });
  dispatch_->pump();
  EXPECT_EQ(nested, kStatusSuccess);
}

TEST_F(ManualDispatchTest, GroupWaitTimesOutAndNotifyFollowsTheLastLeave) {
  auto group = Group::create();
  QueuePtr q = d().createSerialQueue("q");
  EXPECT_EQ(group->wait(0), kStatusSuccess);
  EXPECT_EQ(group->leave(), kStatusInvalidState);  // nothing entered
  ASSERT_EQ(group->async(q, [] {}), kStatusSuccess);
  ASSERT_EQ(group->async(q, [] {}), kStatusSuccess);
  bool notified = false;
  ASSERT_EQ(group->notify(d().mainQueue(), [&] { notified = true; }), kStatusSuccess);
  EXPECT_EQ(group->outstanding(), 2u);
  EXPECT_EQ(group->wait(0), kStatusTimeout);
  dispatch_->pump();
  EXPECT_TRUE(notified);
  EXPECT_EQ(group->outstanding(), 0u);
  EXPECT_EQ(group->wait(0), kStatusSuccess);
  EXPECT_EQ(group->notify(nullptr, [] {}), kStatusInvalidArg);
}

TEST_F(ManualDispatchTest, GroupWaitWithALimitEndsWhenVirtualTimeRunsOut) {
  auto group = Group::create();
  group->enter();
  std::atomic<int> result{1};
  std::thread waiter([&] { result = group->wait(5000); });
  // The waiter sleeps on the virtual clock; let it get there, then move time.
  while (result.load() == 1) {
    clock_->advanceMs(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_EQ(result.load(), kStatusTimeout);
  EXPECT_EQ(group->leave(), kStatusSuccess);
}

TEST_F(ManualDispatchTest, StopDropsQueuedWorkAndRefusesMore) {
  QueuePtr q = d().createSerialQueue("q");
  auto token = std::make_shared<int>(0);
  bool ran = false;
  q->async([&, token] { ran = true; });
  q->after(100, [token] {});
  EXPECT_EQ(token.use_count(), 3);
  d().stop();
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);  // dropped work released what it held
  EXPECT_EQ(q->async([] {}), kStatusNotActive);
  EXPECT_EQ(q->sync([] {}), kStatusNotActive);
  EXPECT_EQ(q->after(10, [] {}), kStatusNotActive);
  EXPECT_FALSE(d().createSerialQueue("late"));
  EXPECT_FALSE(d().createTimer(q, 1, 0, [] {}));
  EXPECT_EQ(q->async(nullptr), kStatusInvalidArg);
}

TEST_F(ManualDispatchTest, ProcessDispatcherIsTheInstalledOne) {
  EXPECT_EQ(krv::dispatch::processDispatcher(), &d());
  EXPECT_TRUE(d().isManual());
}

// Threaded mode.

TEST(ThreadedDispatch, SerialQueueRunsOnAThreadNamedAfterItsLabel) {
  auto d = DispatcherImpl::create(DispatcherImpl::Mode::kThreaded, 2);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->isManual());
  QueuePtr q = d->createSerialQueue("tessaru.dataTask-example.com");
  std::string name, syncName;
  auto group = Group::create();
  ASSERT_EQ(group->async(q, [&] { name = palCurrentThreadName(); }), kStatusSuccess);
  ASSERT_EQ(group->wait(Group::kWaitForever), kStatusSuccess);
  EXPECT_EQ(name, "tessaru.dataTas");  // the 15 characters that Linux keeps
  // A sync runs on the caller's thread while the queue waits for it.
  ASSERT_EQ(q->sync([&] { syncName = palCurrentThreadName(); }), kStatusSuccess);
  EXPECT_EQ(syncName, palCurrentThreadName());
  EXPECT_EQ(d->pump(), 0u);
}

TEST(ThreadedDispatch, ReleasedQueueStillRunsWhatWasQueued) {
  auto d = DispatcherImpl::create(DispatcherImpl::Mode::kThreaded, 1);
  auto group = Group::create();
  std::atomic<int> ran{0};
  {
    QueuePtr q = d->createSerialQueue("q");
    for (int i = 0; i < 10; ++i) group->async(q, [&] { ++ran; });
  }
  EXPECT_EQ(group->wait(Group::kWaitForever), kStatusSuccess);
  EXPECT_EQ(ran.load(), 10);
  QueuePtr next = d->createSerialQueue("next");  // reaps the ended queue's thread
  EXPECT_TRUE(next);
}

TEST(ThreadedDispatch, RunMainServesTheMainQueueUntilStopMain) {
  auto d = DispatcherImpl::create(DispatcherImpl::Mode::kThreaded, 1);
  std::atomic<bool> onMain{false};
  std::thread mainThread([&] { EXPECT_EQ(d->runMain(), kStatusSuccess); });
  QueuePtr main = d->mainQueue();
  ASSERT_EQ(main->sync([&] { onMain = main->isCurrent(); }), kStatusSuccess);
  EXPECT_TRUE(onMain.load());
  d->stopMain();
  mainThread.join();
}

TEST(ThreadedDispatch, StopRunsWhatSerialQueuesHoldAndDropsMainWithoutRunner) {
  auto d = DispatcherImpl::create(DispatcherImpl::Mode::kThreaded, 1);
  QueuePtr q = d->createSerialQueue("q");
  std::atomic<int> ran{0};
  PAL::Event gate;
  palEventInit(&gate, kPalEventManual);
  q->async([&] { palEventWait(&gate, nullptr); });
  for (int i = 0; i < 5; ++i) q->async([&] { ++ran; });
  bool mainRan = false;
  d->mainQueue()->async([&] { mainRan = true; });
  std::thread stopper([&] { d->stop(); });
  palEventSet(&gate);
  stopper.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(mainRan);
  palEventDestroy(&gate);
}

}  // namespace
