#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/worker_pools.h"
#include "core/worker_pool_work.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/toss_test.h"

namespace {

using krv::testing::TossTest;

constexpr int kPosters = 6;
constexpr int kIds = 8;
constexpr int kItemsPerPosterAndId = 300;

// Everything that ran under one identifier. Only the worker that serves the
// identifier writes it, so a second worker touching it is a data race that
// ThreadSanitizer reports.
struct IdLog {
  std::vector<std::pair<int, int>> runs;  // (poster, sequence of that poster)
  std::thread::id thread;
  bool oneThread = true;
};

struct Post {
  TossItem item;
  IdLog* log;
  int poster;
  int sequence;
};

void logRun(void* context) {
  auto* p = static_cast<Post*>(context);
  IdLog& log = *p->log;
  if (log.runs.empty()) {
    log.thread = std::this_thread::get_id();
  } else if (log.thread != std::this_thread::get_id()) {
    log.oneThread = false;
  }
  log.runs.emplace_back(p->poster, p->sequence);
}

TEST_F(TossTest, ItemsOfOneIdentifierRunInPostingOrderOnOneWorker) {
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0), kTossPoolGeneral);
  ASSERT_EQ(tossConfigurePool("toss-multi", 5, 4, 4, 0), 5u);
  startToss();
  ASSERT_EQ(tossGetPool(5)->threadsInUse, 4u);

  std::vector<IdLog> logs(kIds);
  std::vector<uint32_t> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back(tossNewItemId(5));
  // Items stay valid until they ran: one array per poster, never resized.
  std::vector<std::vector<Post>> posts(kPosters, std::vector<Post>(kIds * kItemsPerPosterAndId));

  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      int n = 0;
      for (int s = 0; s < kItemsPerPosterAndId; ++s) {
        for (int i = 0; i < kIds; ++i) {
          Post& post = posts[p][n++];
          post.log = &logs[i];
          post.poster = p;
          post.sequence = s;
          tossInitItem(&post.item, logRun, &post, ids[i]);
          if (tossPostItem(&post.item, 0) != kStatusSuccess) refused++;
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  krv::testing::callBounded("flush of the pool", [] { tossFlushPool(5); });

  EXPECT_EQ(refused.load(), 0);
  for (int i = 0; i < kIds; ++i) {
    const IdLog& log = logs[i];
    EXPECT_TRUE(log.oneThread) << "identifier " << i;
    ASSERT_EQ(log.runs.size(), static_cast<size_t>(kPosters * kItemsPerPosterAndId));
    std::vector<int> next(kPosters, 0);
    for (const auto& [poster, sequence] : log.runs) {
      EXPECT_EQ(sequence, next[poster]) << "identifier " << i << " poster " << poster;
      next[poster] = sequence + 1;
    }
  }
}

// Items that note their run (per identifier, in order) and tell the test.
struct HeldRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<int>> byId;
  int total = 0;
};

struct HeldPost {
  TossItem item;
  HeldRun* run;
  int id;
  int sequence;
};

void noteHeldRun(void* context) {
  auto* p = static_cast<HeldPost*>(context);
  std::lock_guard<std::mutex> g(p->run->mutex);
  p->run->byId[p->id].push_back(p->sequence);
  ++p->run->total;
  p->run->changed.notify_all();
}

// Items posted while the posting thread holds wake-ups all run, once and in
// posting order, after the hold ends, on more workers than a hold notes
// (each woken by the release or at once); nested holds wake at the
// outermost release; a thread waiting under a hold for what it posted gets
// it run by waking the held workers. The test waits for the items' own
// reports (never a flush, which would wake the workers itself), so a
// wake-up the hold kept and never gave would fail it.
TEST_F(TossTest, HeldWakeupsAreGivenAtTheReleaseAndNoItemIsLostOrReordered) {
  constexpr int kWorkers = 11;  // more than the eight workers a hold notes
  constexpr int kPerId = 40;
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0), kTossPoolGeneral);
  ASSERT_EQ(tossConfigurePool("toss-held", 5, kWorkers, kWorkers, 0), 5u);
  startToss();
  ASSERT_EQ(tossGetPool(5)->threadsInUse, static_cast<uint32_t>(kWorkers));
  std::vector<uint32_t> ids;
  for (int i = 0; i < kWorkers; ++i) ids.push_back(tossNewItemId(5));  // one worker each

  HeldRun run;
  run.byId.resize(kWorkers);
  std::vector<HeldPost> posts(kWorkers * kPerId + 1);
  int n = 0;
  auto post = [&](int id, int sequence) {
    HeldPost& p = posts[n++];
    p = {{}, &run, id, sequence};
    tossInitItem(&p.item, noteHeldRun, &p, ids[id]);
    ASSERT_EQ(tossPostItem(&p.item, 0), kStatusSuccess);
  };
  auto waitTotal = [&](int total) {
    std::unique_lock<std::mutex> g(run.mutex);
    krv::testing::waitBounded(run.changed, g, [&] { return run.total >= total; }, "the held items");
  };

  tossHoldWakeups();
  for (int s = 0; s < kPerId / 2; ++s) {
    tossHoldWakeups();  // nested: its release wakes nobody yet
    for (int id = 0; id < kWorkers; ++id) post(id, s);
    tossReleaseWakeups();
  }
  // Waiting under the hold for what was posted: the held workers are woken.
  tossWakeHeldWorkers();
  waitTotal(kWorkers * kPerId / 2);
  for (int s = kPerId / 2; s < kPerId; ++s) {
    for (int id = 0; id < kWorkers; ++id) post(id, s);
  }
  tossReleaseWakeups();
  waitTotal(kWorkers * kPerId);

  std::vector<int> inOrder(kPerId);
  for (int s = 0; s < kPerId; ++s) inOrder[s] = s;
  std::lock_guard<std::mutex> g(run.mutex);
  EXPECT_EQ(run.total, kWorkers * kPerId);
  for (int id = 0; id < kWorkers; ++id) EXPECT_EQ(run.byId[id], inOrder) << "identifier " << id;
}

// Work that counts its runs; deleted after running.
struct CountingWork : TossWork {
  explicit CountingWork(std::atomic<int>* ran) : ran_(ran) {}
  bool run() override {
    ran_->fetch_add(1);
    return true;
  }
  std::atomic<int>* ran_;
};

// Holds a worker inside an item until the test opens it.
struct WorkerGate {
  TossItem item;
  std::mutex* mutex;
  std::condition_variable* changed;
  int* entered;
  bool* open;
};

void holdWorker(void* context) {
  auto* g = static_cast<WorkerGate*>(context);
  std::unique_lock<std::mutex> lock(*g->mutex);
  ++*g->entered;
  g->changed->notify_all();
  krv::testing::waitBounded(*g->changed, lock, [g] { return *g->open; }, "the gate of a worker");
}

TEST_F(TossTest, ShutdownRunsEverythingAcceptedAndRefusesLaterPosts) {
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 2, 2, 0), kTossPoolGeneral);
  ASSERT_EQ(tossConfigurePool("toss-device", kTossPoolDevice, 1, 1, 0), kTossPoolDevice);
  startToss();

  // Every worker is held inside a gate item with a backlog queued behind it,
  // so the shutdown surely finds accepted items waiting on each worker.
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  int entered = 0;
  bool open = false;
  const uint32_t workerIds[] = {kTossPoolGeneral << 29 | 2, kTossPoolGeneral << 29 | 1, kTossPoolDevice << 29 | 1};
  std::vector<WorkerGate> gates(std::size(workerIds));
  for (size_t i = 0; i < gates.size(); ++i) {
    gates[i] = {{}, &gateMutex, &gateChanged, &entered, &open};
    tossInitItem(&gates[i].item, holdWorker, &gates[i], workerIds[i]);
    ASSERT_EQ(tossPostItem(&gates[i].item, 0), kStatusSuccess);
  }
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    krv::testing::waitBounded(gateChanged, lock, [&] { return entered == static_cast<int>(gates.size()); },
                              "the workers entering their gates");
  }
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  constexpr int kBacklog = 100;
  for (uint32_t id : workerIds) {
    for (int i = 0; i < kBacklog; ++i) {
      auto* w = new CountingWork(&ran);
      tossInitItem(&w->item, tossWorkDispatch, w, id);
      ASSERT_EQ(tossPostItem(&w->item, 0), kStatusSuccess);
      accepted++;
    }
  }

  // Posters racing the shutdown: what is accepted runs before it returns.
  std::atomic<int> refusedAfterShutdown{0};
  std::atomic<bool> shutDown{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      const uint32_t pool = p % 2 ? kTossPoolDevice : kTossPoolGeneral;
      for (int i = 0; i < 20000; ++i) {
        const bool after = shutDown.load();
        auto* w = new CountingWork(&ran);
        tossInitItem(&w->item, tossWorkDispatch, w, tossNewItemId(pool));
        const Status s = tossPostItem(&w->item, 0);
        if (s == kStatusSuccess) {
          accepted++;
          EXPECT_FALSE(after) << "accepted after shutdown returned";
        } else {
          EXPECT_EQ(s, kStatusNotInitialized);
          delete w;
          if (after && ++refusedAfterShutdown > 50) return;
        }
      }
    });
  }

  int ranAtShutdown = -1;
  std::thread stopper([&] {
    EXPECT_EQ(tossShutdown(), kStatusSuccess);
    ranAtShutdown = ran.load();
    shutDown = true;
  });
  // Posts are refused from the start of the shutdown, while it waits for the
  // held workers.
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (tossIsRunning()) {
    if (std::chrono::steady_clock::now() > giveUp) krv::testing::failStuckWait("the start of the shutdown");
    std::this_thread::yield();
  }
  TossItem late;
  tossInitItem(&late, [](void*) {}, nullptr, 0);
  EXPECT_EQ(tossPostItem(&late, 0), kStatusNotInitialized);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
    gateChanged.notify_all();
  }
  stopper.join();
  for (auto& t : posters) t.join();
  // Everything that was accepted had run when shutdown returned.
  EXPECT_GE(accepted.load(), static_cast<int>(std::size(workerIds)) * kBacklog);
  EXPECT_EQ(ranAtShutdown, accepted.load());
  EXPECT_EQ(ran.load(), accepted.load());
}

TEST_F(TossTest, FlushFromManyThreadsWhilePosting) {
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 3, 3, 0), kTossPoolGeneral);
  startToss();
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto* w = new CountingWork(&ran);
        tossInitItem(&w->item, tossWorkDispatch, w, 0);
        const uint32_t id = w->item.identifier;  // w is gone once it ran
        ASSERT_EQ(tossPostItem(&w->item, 0), kStatusSuccess);
        if (i % 50 == 0) tossFlushItemWorker(id);
        if (i % 100 == 0) tossFlushPool(kTossPoolGeneral);
      }
    });
  }
  for (auto& t : threads) t.join();
  krv::testing::callBounded("flush of the general pool", [] { tossFlushPool(kTossPoolGeneral); });
  EXPECT_EQ(ran.load(), 4 * 500);
}

}  // namespace
