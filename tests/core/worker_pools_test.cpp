#include "core/worker_pools.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/worker_pool_work.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/toss_test.h"

namespace {

using krv::testing::callBounded;
using krv::testing::TossTest;

// An item that records the thread it ran on.
struct Probe {
  TossItem item;
  std::string thread;
  int runs = 0;
};

void probeRun(void* context) {
  auto* p = static_cast<Probe*>(context);
  p->thread = palCurrentThreadName();
  p->runs++;
}

void declareEnginePools() {
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0), kTossPoolGeneral);
  ASSERT_EQ(tossConfigurePool("toss-packet", kTossPoolPacket, 0, 1, 0), kTossPoolPacket);
  ASSERT_EQ(tossConfigurePool("toss-crypto", kTossPoolCrypto, 0, 4, 2), kTossPoolCrypto);
  ASSERT_EQ(tossConfigurePool("toss-device", kTossPoolDevice, 1, 2, 0), kTossPoolDevice);
  ASSERT_EQ(tossConfigurePool("toss-proxy", kTossPoolProxy, 1, 2, 0), kTossPoolProxy);
}

TEST_F(TossTest, ConfigurePoolIndexes) {
  EXPECT_EQ(tossConfigurePool("first", kTossPoolNextFree, 1, 1, 0), 1u);  // nothing configured yet
  declareEnginePools();
  EXPECT_EQ(tossConfigurePool("five", kTossPoolNextFree, 1, 1, 0), 5u);
  EXPECT_EQ(tossConfigurePool("bad", 8, 1, 1, 0), kTossRefused);
  EXPECT_EQ(tossConfigurePool("seven", 7, 0, 0, 0), 7u);
  EXPECT_EQ(tossConfigurePool("more", kTossPoolNextFree, 1, 1, 0), kTossRefused);
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 0, 1, 0), kTossPoolGeneral);
  EXPECT_EQ(tossGetPool(kTossPoolGeneral)->nominal, 1u);
  startToss();
  EXPECT_EQ(tossConfigurePool("late", 6, 1, 1, 0), kTossRefused);
  EXPECT_EQ(tossStart(), kStatusWrongState);
}

TEST_F(TossTest, EnginePoolsGetThreeWorkers) {
  declareEnginePools();
  startToss();
  EXPECT_TRUE(tossIsRunning());
  EXPECT_EQ(tossWorkerCount(), 3u);
  EXPECT_EQ(tossPoolsWithOwnThreads(), (1u << kTossPoolDevice) | (1u << kTossPoolProxy));
  // Pools without threads are served by the general pool's worker.
  EXPECT_EQ(tossGetPool(kTossPoolPacket)->workers, tossGetPool(kTossPoolGeneral)->workers);
  EXPECT_EQ(tossGetPool(kTossPoolCrypto)->threadsInUse, 1u);
}

TEST_F(TossTest, ItemIdentifiersAndSequenceWrap) {
  ASSERT_EQ(tossConfigurePool("toss-device", kTossPoolDevice, 1, 1, 0), kTossPoolDevice);
  EXPECT_EQ(tossNewItemId(kTossPoolDevice), (3u << 29) | 1u);
  for (uint32_t i = 2; i < 8191; ++i) tossNewItemId(kTossPoolDevice);
  EXPECT_EQ(tossNewItemId(kTossPoolDevice), (3u << 29) | 8191u);
  EXPECT_EQ(tossNewItemId(kTossPoolDevice), (3u << 29) | 1u);  // never 0

  // An index above 7 takes pool 0's counter and pool bits 0.
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0), kTossPoolGeneral);
  EXPECT_EQ(tossNewItemId(9), 1u);
  EXPECT_EQ(tossNewItemId(kTossPoolGeneral), 2u);

  TossItem item;
  tossInitItem(&item, probeRun, nullptr, 3u << 29);
  EXPECT_EQ(item.identifier, (3u << 29) | 2u);  // a sequence number was given
  EXPECT_EQ(item.link.next, &item.link);
  EXPECT_EQ(item.flags, 0u);
  tossInitItem(&item, probeRun, nullptr, (4u << 29) | 77u);
  EXPECT_EQ(item.identifier, (4u << 29) | 77u);
  tossInitItem(nullptr, probeRun, nullptr, 0);  // nothing happens
}

TEST_F(TossTest, InlinePostsRunOnThePosterOnlyForPoolsWithoutThreads) {
  declareEnginePools();
  startToss();
  const std::string me = palCurrentThreadName();

  Probe inlinePacket, queuedPacket, inlineGeneral, inlineDevice;
  tossInitItem(&inlinePacket.item, probeRun, &inlinePacket, kTossPoolPacket << 29);
  ASSERT_EQ(tossPostItem(&inlinePacket.item, kTossPostInline), kStatusSuccess);
  EXPECT_EQ(inlinePacket.runs, 1);  // before tossPostItem returned
  EXPECT_EQ(inlinePacket.thread, me);

  tossInitItem(&queuedPacket.item, probeRun, &queuedPacket, kTossPoolPacket << 29);
  ASSERT_EQ(tossPostItem(&queuedPacket.item, 0), kStatusSuccess);
  callBounded("flush of the packet item's worker", [&] { tossFlushItemWorker(queuedPacket.item.identifier); });
  EXPECT_EQ(queuedPacket.thread, "toss-general");

  tossInitItem(&inlineGeneral.item, probeRun, &inlineGeneral, 0);
  ASSERT_EQ(tossPostItem(&inlineGeneral.item, kTossPostInline), kStatusSuccess);
  EXPECT_EQ(inlineGeneral.thread, me);

  // A pool with a thread of its own never runs on the poster.
  tossInitItem(&inlineDevice.item, probeRun, &inlineDevice, kTossPoolDevice << 29);
  ASSERT_EQ(tossPostItem(&inlineDevice.item, kTossPostInline), kStatusSuccess);
  callBounded("flush of the device pool", [] { tossFlushPool(kTossPoolDevice); });
  EXPECT_EQ(inlineDevice.thread, "toss-device");
}

TEST_F(TossTest, EveryItemOfASingleThreadPoolRunsOnItsThread) {
  declareEnginePools();
  startToss();
  std::vector<Probe> probes(20);
  for (Probe& p : probes) {
    tossInitItem(&p.item, probeRun, &p, tossNewItemId(kTossPoolDevice));
    ASSERT_EQ(tossPostItem(&p.item, 0), kStatusSuccess);
  }
  callBounded("flush of the device pool", [] { tossFlushPool(kTossPoolDevice); });
  for (const Probe& p : probes) {
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(p.thread, "toss-device");
  }
  EXPECT_EQ(probes[0].item.link.next, &probes[0].item.link);  // left linked to itself
}

TEST_F(TossTest, PostsAreRefusedWithoutRunningPoolOrCallback) {
  Probe p;
  tossInitItem(&p.item, probeRun, &p, 0);
  EXPECT_EQ(tossPostItem(&p.item, 0), kStatusNotInitialized);  // not running
  declareEnginePools();
  startToss();
  EXPECT_EQ(tossPostItem(nullptr, 0), kStatusInvalidArg);
  TossItem noCallback;
  tossInitItem(&noCallback, nullptr, nullptr, 0);
  EXPECT_EQ(tossPostItem(&noCallback, 0), kStatusInvalidArg);
  Probe undeclared;
  tossInitItem(&undeclared.item, probeRun, &undeclared, 6u << 29);
  EXPECT_EQ(tossPostItem(&undeclared.item, 0), kStatusNotInitialized);
  tossFlushItemWorker(0);  // sequence part 0: returns at once
  tossFlushItemWorker(6u << 29 | 1);  // undeclared pool: returns at once
  EXPECT_EQ(p.runs, 0);
}

TEST_F(TossTest, CpuScalingFollowsTheProcessorCount) {
  struct Case {
    uint32_t processors;
    bool scaling;
    uint32_t general, crypto, device;
  };
  const Case cases[] = {
      {8, false, 1, 0, 1},  // nominal counts
      {8, true, 1, 4, 2},   // scaled; crypto capped at max(ceil(8 / 2), 2)
      {2, true, 1, 2, 2},   // crypto capped at 2
      {1, true, 1, 0, 1},   // one processor: scaling stays off
  };
  for (const Case& c : cases) {
    tossSetProcessorCountOverride(c.processors);
    tossSetCpuScaling(c.scaling);
    declareEnginePools();
    ASSERT_EQ(tossStart(), kStatusSuccess);
    EXPECT_EQ(tossGetPool(kTossPoolGeneral)->threadsInUse, c.general) << c.processors;
    EXPECT_EQ(tossGetPool(kTossPoolDevice)->threadsInUse, c.device) << c.processors;
    const uint32_t own = tossPoolsWithOwnThreads();
    EXPECT_EQ((own >> kTossPoolCrypto) & 1u, c.crypto ? 1u : 0u) << c.processors;
    if (c.crypto) {
      EXPECT_EQ(tossGetPool(kTossPoolCrypto)->threadsInUse, c.crypto) << c.processors;
    }
    tossShutdown();
    tossCleanup();
  }
  // A scaled count of 0 means one thread per processor.
  tossSetProcessorCountOverride(3);
  tossSetCpuScaling(true);
  ASSERT_EQ(tossConfigurePool("wide", 5, 1, 0, 0), 5u);
  startToss();
  EXPECT_EQ(tossGetPool(5)->threadsInUse, 3u);
}

struct CountedWork : TossWork {
  CountedWork(int* runs, int* deleted, bool deleteAfter) : runs_(runs), deleted_(deleted), deleteAfter_(deleteAfter) {}
  ~CountedWork() override { ++*deleted_; }
  bool run() override {
    ++*runs_;
    return deleteAfter_;
  }
  int* runs_;
  int* deleted_;
  bool deleteAfter_;
};

TEST_F(TossTest, WorkObjectsAreDeletedWhenRunSaysSo) {
  declareEnginePools();
  startToss();
  int runs = 0, deleted = 0;
  auto* once = new CountedWork(&runs, &deleted, true);
  auto* kept = new CountedWork(&runs, &deleted, false);
  tossInitItem(&once->item, tossWorkDispatch, once, tossNewItemId(kTossPoolProxy));
  tossInitItem(&kept->item, tossWorkDispatch, kept, tossNewItemId(kTossPoolProxy));
  ASSERT_EQ(tossPostItem(&once->item, 0), kStatusSuccess);
  ASSERT_EQ(tossPostItem(&kept->item, 0), kStatusSuccess);
  callBounded("flush of the proxy pool", [] { tossFlushPool(kTossPoolProxy); });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(deleted, 1);
  delete kept;
}

// An item that posts itself again until its count runs out.
struct Chain {
  TossItem item;
  int left;
  std::vector<int> seen;
};

void chainRun(void* context) {
  auto* c = static_cast<Chain*>(context);
  c->seen.push_back(c->left);
  if (--c->left > 0) tossPostItem(&c->item, 0);
}

TEST_F(TossTest, CallbacksMayPostToTheirOwnWorker) {
  declareEnginePools();
  startToss();
  Chain chain{{}, 5, {}};
  tossInitItem(&chain.item, chainRun, &chain, tossNewItemId(kTossPoolGeneral));
  ASSERT_EQ(tossPostItem(&chain.item, 0), kStatusSuccess);
  // Each flush queues its marker behind the current link of the chain, which
  // queues the next link before the marker runs.
  for (int i = 0; i < 5; ++i) {
    callBounded("flush of the chain's worker", [&] { tossFlushItemWorker(chain.item.identifier); });
  }
  EXPECT_EQ(chain.seen, (std::vector<int>{5, 4, 3, 2, 1}));
}

// Nothing waits on its own queue: called by an item on a worker, a flush of
// that worker or of its pool and a shutdown return at once (what the worker
// ran before the item is done by the ordering rule).
struct SelfCall {
  TossItem item;
  void (*call)(uint32_t identifier);
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
};

void selfCallRun(void* context) {
  auto* c = static_cast<SelfCall*>(context);
  c->call(c->item.identifier);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->returned = true;
  c->changed.notify_all();
}

TEST_F(TossTest, CallsThatWaitForWorkersReturnAtOnceOnTheirOwnWorker) {
  const struct {
    const char* what;
    uint32_t pool;
    void (*call)(uint32_t identifier);
  } cases[] = {
      {"flush of its own worker", kTossPoolDevice, [](uint32_t id) { tossFlushItemWorker(id); }},
      {"flush of its own pool", kTossPoolDevice, [](uint32_t id) { tossFlushPool(tossPoolOf(id)); }},
      {"flush of a pool that the general worker serves", kTossPoolPacket,
       [](uint32_t) { tossFlushPool(kTossPoolGeneral); }},
      {"shutdown", kTossPoolDevice, [](uint32_t) { tossShutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    declareEnginePools();
    startToss();
    SelfCall self;
    self.call = c.call;
    tossInitItem(&self.item, selfCallRun, &self, tossNewItemId(c.pool));
    ASSERT_EQ(tossPostItem(&self.item, 0), kStatusSuccess);
    {
      std::unique_lock<std::mutex> lock(self.mutex);
      krv::testing::waitBounded(self.changed, lock, [&] { return self.returned; }, c.what);
    }
    tossShutdown();
    tossCleanup();
  }
}

}  // namespace
