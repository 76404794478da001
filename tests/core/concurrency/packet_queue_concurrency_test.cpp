#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/packet_queue.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/recording_completion.h"

namespace {

using krv::testing::EngineTest;
using krv::testing::RecordingCompletion;

class PacketQueueConcurrency : public EngineTest {};

// Producers insert (some blocks with deadlines that expire at once), consumers
// remove, scans expire and a final flush takes the rest: every block is
// completed exactly once, whichever path finished it.
TEST_F(PacketQueueConcurrency, EveryBlockIsCompletedExactlyOnceAcrossAllPaths) {
  PacketQueue q{};
  ASSERT_EQ(pktQueueInit(&q, 64, fourCc('t', 's', 't', 'Q')), kStatusSuccess);
  pktQueueSetExpiryCallback(
      &q, [](RequestBlock* b, void*) { pktComplete(b, kStatusTimeout); }, nullptr);
  std::atomic<int> lowWater{0};
  pktQueueSetLowWaterCallback(
      &q, 0, [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &lowWater);
  RecordingCompletion rec;
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::vector<RequestBlock*>> blocks(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) blocks[p].push_back(rec.newBlock(p));
  }
  std::atomic<int> producersLeft{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        RequestBlock* b = blocks[p][i];
        Status s;
        switch (i % 3) {
          case 0: s = pktQueueInsertTail(&q, b); break;
          case 1: s = pktQueueInsertHead(&q, b); break;
          default: s = pktQueueInsertWithTimeout(&q, b, i % 2); break;
        }
        ASSERT_GT(s, 0);
      }
      producersLeft.fetch_sub(1);
    });
  }
  // One consumer owns the head (a hold does not keep other removers away);
  // another thread only scans, which never takes a held block.
  threads.emplace_back([&] {
    RequestBlock* b = nullptr;
    while (producersLeft.load() > 0 || pktQueueDepth(&q) > 0) {
      pktQueueRemoveHead(&q, &b);
      if (b) pktComplete(b, kStatusSuccess);
      RequestBlock* held = nullptr;
      pktQueuePeekAndHold(&q, &held);
      if (held) pktQueueReleaseHold(&q, held);
    }
  });
  threads.emplace_back([&] {
    while (producersLeft.load() > 0) pktQueueExpireNow(&q);
  });
  for (auto& t : threads) t.join();
  pktQueueFlush(&q);
  EXPECT_EQ(rec.calls(), size_t{kProducers * kPerProducer});
  EXPECT_TRUE(rec.eachCompletedOnce());
  PacketQueueStats s{};
  pktQueueGetStats(&q, &s, nullptr);
  EXPECT_EQ(s.inserted, s.removed);
  EXPECT_EQ(s.depth, 0u);
  EXPECT_EQ(s.pendingDeadlines, 0u);
  pktQueueDeinit(&q);
}

// A flush racing with inserts and removals: blocks are completed once each,
// and a stats reader without the lock sees whole values.
TEST_F(PacketQueueConcurrency, FlushRacingInsertsCompletesEachBlockOnce) {
  PacketQueue* q = pktQueueCreate(8, fourCc('f', 'l', 's', 'h'));
  ASSERT_NE(q, nullptr);
  RecordingCompletion rec;
  constexpr int kBlocks = 3000;
  std::vector<RequestBlock*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(rec.newBlock(i));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (RequestBlock* b : blocks) ASSERT_GT(pktQueueInsertTail(q, b), 0);
    done = true;
  });
  std::thread flusher([&] {
    while (!done.load()) pktQueueFlush(q);
  });
  std::thread reader([&] {
    PacketQueueStats s{};
    while (!done.load()) {
      pktQueueGetStats(q, &s, nullptr);
      // The counters are read one after the other without the lock, so they
      // need not agree with each other; each must still be a whole value.
      EXPECT_LE(s.inserted, uint32_t{kBlocks});
      EXPECT_LE(s.removed, uint32_t{kBlocks});
    }
  });
  producer.join();
  flusher.join();
  reader.join();
  pktQueueFlush(q);
  EXPECT_TRUE(rec.eachCompletedOnce());
  EXPECT_EQ(rec.calls(), size_t{kBlocks});
  pktQueueFree(q);
}

}  // namespace
