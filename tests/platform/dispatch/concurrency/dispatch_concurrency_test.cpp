#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_impl.h"
#include "platform/dispatch/group.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/virtual_clock.h"

namespace {

using krv::dispatch::DispatcherImpl;
using krv::dispatch::Group;
using krv::dispatch::QueuePtr;
using krv::testing::VirtualClock;

std::unique_ptr<DispatcherImpl> threaded() {
  return DispatcherImpl::create(DispatcherImpl::Mode::kThreaded, 4);
}

TEST(DispatchConcurrency, EachProducerSeesItsOrderKeptOnEveryQueue) {
  auto d = threaded();
  ASSERT_TRUE(d);
  constexpr int kQueues = 3, kProducers = 4, kItems = 500;
  std::vector<QueuePtr> queues;
  // Each queue's log is touched only by its own work: no lock needed.
  std::vector<std::vector<std::pair<int, int>>> logs(kQueues);
  for (int q = 0; q < kQueues; ++q) queues.push_back(d->createSerialQueue("fifo" + std::to_string(q)));
  auto group = Group::create();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        for (int q = 0; q < kQueues; ++q) {
          group->async(queues[q], [&logs, q, p, i] { logs[q].push_back({p, i}); });
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(group->wait(Group::kWaitForever), kStatusSuccess);
  for (int q = 0; q < kQueues; ++q) {
    ASSERT_EQ(logs[q].size(), size_t{kProducers * kItems});
    std::vector<int> next(kProducers, 0);
    for (auto [p, i] : logs[q]) {
      ASSERT_EQ(i, next[p]) << "queue " << q << " producer " << p;
      ++next[p];
    }
  }
}

TEST(DispatchConcurrency, SyncCallersAndQueuedWorkNeverOverlap) {
  auto d = threaded();
  QueuePtr q = d->createSerialQueue("exclusive");
  long counter = 0;  // plain: the queue is the only guard
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto body = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++counter;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        q->async(body);
        ASSERT_EQ(q->sync(body), kStatusSuccess);
      }
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(q->sync([] {}), kStatusSuccess);  // everything queued before has run
  EXPECT_EQ(counter, 6 * 100 * 2);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(DispatchConcurrency, SyncBackOntoAQueueThatWaitsIsRefusedAcrossThreads) {
  auto d = threaded();
  QueuePtr a = d->createSerialQueue("a");
  QueuePtr b = d->createSerialQueue("b");
  Status inner = kStatusSuccess, outer = kStatusFail;
  bool ran = false;
  ASSERT_EQ(a->sync([&] {
    outer = b->sync([&] { inner = a->sync([&] { ran = true; }); });
  }),
            kStatusSuccess);
  EXPECT_EQ(outer, kStatusSuccess);
  EXPECT_EQ(inner, kStatusInvalidState);
  EXPECT_FALSE(ran);
  // The same when the outer work runs on a's own thread.
  auto group = Group::create();
  Status outer2 = kStatusFail, inner2 = kStatusSuccess;
  group->async(a, [&] { outer2 = b->sync([&] { inner2 = a->sync([] {}); }); });
  ASSERT_EQ(group->wait(Group::kWaitForever), kStatusSuccess);
  EXPECT_EQ(outer2, kStatusSuccess);
  EXPECT_EQ(inner2, kStatusInvalidState);
}

TEST(DispatchConcurrency, AfterAndTimersFollowTheVirtualClock) {
  VirtualClock clock;
  VirtualClock::Scope scope(clock);
  auto d = threaded();
  QueuePtr q = d->createSerialQueue("timed");
  auto group = Group::create();
  std::atomic<int> first{0}, second{0}, ticks{0};
  group->enter();
  q->after(5000, [&] {
    ++first;
    group->leave();
  });
  q->after(10000, [&] { ++second; });
  auto timer = d->createTimer(q, 1000, 1000, [&] { ++ticks; });
  clock.advanceMs(5000);
  ASSERT_EQ(group->wait(Group::kWaitForever), kStatusSuccess);
  ASSERT_EQ(q->sync([] {}), kStatusSuccess);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);  // its time has not come
  EXPECT_GE(ticks.load(), 1);
  timer->cancel();
  const int ticksAtCancel = ticks.load();
  clock.advanceMs(5000);
  group->enter();
  q->after(1, [&] { group->leave(); });
  clock.advanceMs(1);
  ASSERT_EQ(group->wait(Group::kWaitForever), kStatusSuccess);
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(ticks.load(), ticksAtCancel);
  d->stop();
}

TEST(DispatchConcurrency, GroupWaitTimesOutInVirtualTime) {
  VirtualClock clock;
  VirtualClock::Scope scope(clock);
  auto group = Group::create();
  group->enter();
  std::atomic<int> result{1};
  std::thread waiter([&] { result = group->wait(30000); });
  while (result.load() == 1) {
    clock.advanceMs(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_EQ(result.load(), kStatusTimeout);
  // A leave wakes a waiter without a limit.
  std::thread waiter2([&] { result = group->wait(Group::kWaitForever); });
  group->leave();
  waiter2.join();
  EXPECT_EQ(result.load(), kStatusSuccess);
}

TEST(DispatchConcurrency, NoTimerHandlerStartsAfterCancelReturns) {
  auto d = threaded();
  QueuePtr q = d->createSerialQueue("cancel");
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ticks{0};
    auto timer = d->createTimer(q, 0, 1, [&] { ++ticks; });
    while (ticks.load() == 0 && round % 2 == 0) std::this_thread::yield();
    timer->cancel();
    // A handler that was running finishes before the sync gets its turn, and
    // one that was queued is skipped; none may start afterwards.
    ASSERT_EQ(q->sync([] {}), kStatusSuccess);
    const int settled = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(q->sync([] {}), kStatusSuccess);
    EXPECT_EQ(ticks.load(), settled) << "round " << round;
  }
}

TEST(DispatchConcurrency, GlobalQueueRunsWorkSideBySide) {
  auto d = threaded();
  auto group = Group::create();
  std::atomic<int> inside{0}, peak{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i) {
    group->async(d->globalQueue(), [&] {
      const int now = inside.fetch_add(1) + 1;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      while (!release.load() && peak.load() < 2) std::this_thread::yield();
      inside.fetch_sub(1);
    });
  }
  while (peak.load() < 2) std::this_thread::yield();
  release = true;
  ASSERT_EQ(group->wait(Group::kWaitForever), kStatusSuccess);
  EXPECT_GE(peak.load(), 2);
}

}  // namespace

// A hosted main queue: a host thread with an event loop of its own (as the
// application's Qt thread) is woken through an eventfd whenever main-queue
// work is queued, and runs it with drainMain.
TEST(DispatchConcurrency, HostedMainQueueRunsOnTheHostThreadWhenWoken) {
  auto d = DispatcherImpl::create(DispatcherImpl::Mode::kThreaded);
  ASSERT_TRUE(d);
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  std::atomic<bool> hosted{false};
  std::atomic<bool> done{false};
  std::atomic<int> ran{0};
  std::atomic<int> offHost{0};
  std::atomic<int> nestedDrains{0};
  std::thread::id hostId;
  std::thread host([&] {
    hostId = std::this_thread::get_id();
    ASSERT_EQ(d->hostMain([efd] {
      const uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    }),
              kStatusSuccess);
    EXPECT_EQ(d->runMain(), kStatusInvalidState) << "a hosted main queue has no other runner";
    hosted = true;
    while (!done) {
      pollfd p{efd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        uint64_t n;
        (void)!::read(efd, &n, sizeof n);
      }
      d->drainMain();
    }
    // A sync from the host's own thread runs what is queued before it, inline.
    std::atomic<bool> before{false};
    d->mainQueue()->async([&] { before = true; });
    bool inSync = false;
    EXPECT_EQ(d->mainQueue()->sync([&] { inSync = before.load(); }), kStatusSuccess);
    EXPECT_TRUE(inSync);
    d->unhostMain();
  });
  while (!hosted) std::this_thread::yield();

  constexpr int kProducers = 4, kEach = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        d->mainQueue()->async([&] {
          if (std::this_thread::get_id() != hostId) ++offHost;
          // A drain inside main-queue work (a modal loop) runs nothing.
          if (d->drainMain() != 0) ++nestedDrains;
          ++ran;
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  // A sync from another thread is granted by the host and wakes it when done.
  std::atomic<int> syncs{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(d->mainQueue()->sync([&] { ++syncs; }), kStatusSuccess);
    d->mainQueue()->async([&] { ++ran; });
  }
  std::atomic<bool> afterRan{false};
  d->mainQueue()->after(1, [&] { afterRan = true; });
  const auto bound = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while ((ran < kProducers * kEach + 20 || !afterRan) && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), kProducers * kEach + 20);
  EXPECT_TRUE(afterRan) << "timers post through the timer thread and wake the host";
  EXPECT_EQ(syncs.load(), 20);
  EXPECT_EQ(offHost.load(), 0);
  EXPECT_EQ(nestedDrains.load(), 0);
  done = true;
  host.join();
  d->stop();
  ::close(efd);
}

namespace {

// A queue made on another thread while the dispatcher stops: making one
// first joins the threads of serial queues that have ended, and stop joins
// every queue's threads; no thread may be joined twice.
TEST(DispatchConcurrency, AQueueMadeWhileTheDispatcherStopsJoinsNoThreadTwice) {
  for (int round = 0; round < 30; ++round) {
    auto d = threaded();
    ASSERT_TRUE(d);
    // Serial queues whose handles are gone: their threads end and wait to be joined.
    for (int i = 0; i < 16; ++i) {
      QueuePtr q = d->createSerialQueue("ended");
      ASSERT_TRUE(q);
      q->async([] {});
    }
    std::atomic<bool> go{false};
    std::thread maker([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 64; ++i) (void)d->createSerialQueue("late");
    });
    go.store(true);
    d->stop();
    maker.join();
  }
}

}  // namespace
