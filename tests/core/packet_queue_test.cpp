#include "core/packet_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/heap.h"
#include "core/tick_count.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/recording_completion.h"

namespace {

using krv::testing::EngineTest;
using krv::testing::RecordingCompletion;
using krv::testing::VirtualClock;

constexpr uint32_t kTag = fourCc('r', 'p', 'c', 'Q');

class PacketQueueTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    ASSERT_EQ(pktQueueInit(&q_, 4, kTag), kStatusSuccess);
  }
  void TearDown() override {
    pktQueueFlush(&q_);
    pktQueueDeinit(&q_);
    EngineTest::TearDown();
  }

  // Expiry callback: notes the block and completes it with the timeout status.
  static void onExpired(RequestBlock* block, void* context) {
    auto* self = static_cast<PacketQueueTest*>(context);
    self->expiredSeen_.push_back(block->requestCode);
    self->lockFreeInCallbacks_ &= self->q_.lock.word.load() == 0;
    pktComplete(block, kStatusTimeout);
  }
  void enableExpiry() { ASSERT_EQ(pktQueueSetExpiryCallback(&q_, &onExpired, this), kStatusSuccess); }

  RequestBlock* block(uint32_t code) { return rec_.newBlock(code); }

  VirtualClock* clock_ = nullptr;
  PacketQueue q_{};
  RecordingCompletion rec_;
  std::vector<uint32_t> expiredSeen_;
  bool lockFreeInCallbacks_ = true;
};

TEST_F(PacketQueueTest, LimitIsCountedNeverEnforced) {
  struct Case {
    uint32_t limit;
    int inserts;
    uint32_t overflows;
    int room;
    uint32_t full;
  };
  const Case cases[] = {
      {4, 3, 0, 1, 0}, {4, 4, 0, 0, 1}, {4, 5, 1, 0, 1}, {4, 7, 3, 0, 1}, {0, 2, 2, 0, 1}, {1, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " inserts " << c.inserts);
    PacketQueue* q = pktQueueCreate(c.limit, kTag);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < c.inserts; ++i) EXPECT_EQ(pktQueueInsertTail(q, block(i)), i + 1);
    PacketQueueStats s{};
    uint32_t size = 0;
    ASSERT_EQ(pktQueueGetStats(q, &s, &size), kStatusSuccess);
    EXPECT_EQ(size, 80u);
    EXPECT_EQ(s.overflows, c.overflows);
    EXPECT_EQ(s.depth, uint32_t(c.inserts));
    EXPECT_EQ(s.highWater, uint32_t(c.inserts));
    EXPECT_EQ(s.inserted, uint32_t(c.inserts));
    EXPECT_EQ(s.tag, kTag);
    EXPECT_EQ(pktQueueRoom(q), c.room);
    EXPECT_EQ(pktQueueIsFull(q), c.full);
    pktQueueFlush(q);
    EXPECT_EQ(pktQueueFree(q), kStatusSuccess);
  }
  EXPECT_TRUE(rec_.eachCompletedOnce());
}

TEST_F(PacketQueueTest, LimitChangesAndRunIfFull) {
  for (int i = 0; i < 4; ++i) pktQueueInsertTail(&q_, block(i));
  int ran = 0;
  auto count = [](void* c) { ++*static_cast<int*>(c); };
  EXPECT_EQ(pktQueueRunIfFull(&q_, count, &ran), kStatusSuccess);
  EXPECT_EQ(ran, 1);
  pktQueueRaiseLimit(&q_, 3);  // not larger: unchanged
  EXPECT_EQ(pktQueueRoom(&q_), 0);
  pktQueueRaiseLimit(&q_, 6);
  EXPECT_EQ(pktQueueRoom(&q_), 2);
  pktQueueRunIfFull(&q_, count, &ran);
  EXPECT_EQ(ran, 1);
  pktQueueSetLimit(&q_, 2);
  EXPECT_EQ(pktQueueRoom(&q_), 0);
  EXPECT_EQ(pktQueueIsFull(&q_), 1u);
}

TEST_F(PacketQueueTest, InsertingABlockThatIsQueuedAlreadyIsRefused) {
  PacketQueue other{};
  pktQueueInit(&other, 10, fourCc('F', 'E', 'C', 0));
  RequestBlock* a = block(1);
  ASSERT_EQ(pktQueueInsertTail(&q_, a), 1);
  struct Case {
    const char* what;
    PacketQueue* queue;
    int kind;  // 0 tail, 1 head, 2 with timeout
    Status expected;
  };
  const Case cases[] = {
      {"tail, same queue", &q_, 0, kStatusAlreadyExists},
      {"tail, other queue", &other, 0, kStatusFail},
      {"head, same queue", &q_, 1, kStatusFail},
      {"head, other queue", &other, 1, kStatusFail},
      {"timeout, same queue", &q_, 2, kStatusFail},
      {"timeout, other queue", &other, 2, kStatusFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = c.kind == 0   ? pktQueueInsertTail(c.queue, a)
                     : c.kind == 1 ? pktQueueInsertHead(c.queue, a)
                                   : pktQueueInsertWithTimeout(c.queue, a, 10);
    EXPECT_EQ(s, c.expected);
  }
  EXPECT_EQ(pktQueueDepth(&q_), 1);
  EXPECT_EQ(pktQueueDepth(&other), 0);
  EXPECT_EQ(a->ownerQueue, &q_);
  // At the limit, a refused tail or head insert still counts an overflow; a
  // refused insert with a timeout does not.
  for (int i = 2; i <= 4; ++i) pktQueueInsertTail(&q_, block(i));
  PacketQueueStats s{};
  pktQueueGetStats(&q_, &s, nullptr);
  EXPECT_EQ(s.overflows, 0u);
  EXPECT_EQ(pktQueueInsertTail(&q_, a), kStatusAlreadyExists);
  EXPECT_EQ(pktQueueInsertHead(&q_, a), kStatusFail);
  EXPECT_EQ(pktQueueInsertWithTimeout(&q_, a, 5), kStatusFail);
  pktQueueGetStats(&q_, &s, nullptr);
  EXPECT_EQ(s.overflows, 2u);
  EXPECT_EQ(s.depth, 4u);
  pktQueueDeinit(&other);
}

TEST_F(PacketQueueTest, BadArgumentsAreRefused) {
  PacketQueue unset{};
  RequestBlock* b = block(1);
  RequestBlock* out = b;
  EXPECT_EQ(pktQueueInsertTail(&unset, b), kStatusFail);
  EXPECT_EQ(pktQueueInsertTail(nullptr, b), kStatusFail);
  EXPECT_EQ(pktQueueInsertTail(&q_, nullptr), kStatusFail);
  EXPECT_EQ(pktQueueInsertWithTimeout(&q_, b, -1), kStatusFail);
  EXPECT_EQ(pktQueueRemoveHead(&q_, nullptr), kStatusFail);
  EXPECT_EQ(pktQueueRemoveHead(&unset, &out), kStatusFail);
  EXPECT_EQ(pktQueueIsFull(&unset), 0u);
  EXPECT_EQ(pktQueueRoom(&unset), kStatusFail);
  EXPECT_EQ(pktQueueSetLowWaterCallback(&q_, 0, nullptr, nullptr), kStatusFail);
  EXPECT_EQ(pktQueueSetNotifyCallback(&q_, nullptr, nullptr), kStatusFail);
  EXPECT_EQ(pktQueueSetExpiryCallback(&q_, nullptr, nullptr), kStatusFail);
  EXPECT_EQ(pktQueueInit(nullptr, 1, kTag), kStatusFail);
  PacketQueueStats s{};
  uint32_t size = 99;
  EXPECT_EQ(pktQueueGetStats(&unset, &s, &size), kStatusFail);
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_EQ(pktQueueGetStats(&q_, nullptr, &size), kStatusFail);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(pktQueueRemoveHead(&q_, &out), 0);  // empty: depth 0, out null
  EXPECT_EQ(out, nullptr);
  pktComplete(b, kStatusSuccess);
}

TEST_F(PacketQueueTest, RemoveReturnsTheRemainingDepthAndHeadInsertsGoBehindAHeldBlock) {
  pktQueueInsertTail(&q_, block(1));
  pktQueueInsertTail(&q_, block(2));
  RequestBlock* held = nullptr;
  EXPECT_EQ(pktQueuePeekAndHold(&q_, &held), 0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->requestCode, 1u);
  EXPECT_EQ(pktQueueInsertHead(&q_, block(3)), 3);  // behind the held block
  EXPECT_EQ(pktQueueReleaseHold(&q_, held), 0);
  EXPECT_EQ(pktQueueInsertHead(&q_, block(4)), 4);  // now first
  std::vector<uint32_t> order;
  std::vector<int> remaining;
  RequestBlock* b = nullptr;
  for (;;) {
    const Status depth = pktQueueRemoveHead(&q_, &b);
    if (!b) break;
    order.push_back(b->requestCode);
    remaining.push_back(depth);
    EXPECT_EQ(b->ownerQueue, nullptr);
    pktComplete(b, kStatusSuccess);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 1, 3, 2}));
  EXPECT_EQ(remaining, (std::vector<int>{3, 2, 1, 0}));
  PacketQueueStats s{};
  pktQueueGetStats(&q_, &s, nullptr);
  EXPECT_EQ(s.removed, 4u);
  EXPECT_EQ(s.peeks, 1u);
  EXPECT_TRUE(rec_.eachCompletedOnce());
}

TEST_F(PacketQueueTest, HoldCountsAndReleaseOfABlockElsewhere) {
  RequestBlock* a = block(1);
  pktQueueInsertTail(&q_, a);
  RequestBlock* out = nullptr;
  EXPECT_EQ(pktQueuePeekAndHold(&q_, &out), 0);
  EXPECT_EQ(pktQueuePeekAndHold(&q_, &out), 1);
  EXPECT_EQ(pktQueueReleaseHold(&q_, a), 1);
  EXPECT_EQ(pktQueueReleaseHold(&q_, a), 0);
  EXPECT_EQ(pktQueueReleaseHold(&q_, a), 0);  // never below 0
  RequestBlock* loose = block(2);
  EXPECT_EQ(pktQueueReleaseHold(&q_, loose), kStatusFail);
  pktComplete(loose, kStatusSuccess);
  EXPECT_EQ(pktQueuePeekHead(&q_, &out), 1);
  EXPECT_EQ(out, a);
}

TEST_F(PacketQueueTest, DeadlinesExpireInOrderAndEachScanReportsNewestFirst) {
  enableExpiry();
  // Table: timeouts in arrival order; the order in which the blocks expire
  // over time and the order the callback sees them in one scan.
  struct Case {
    std::vector<int32_t> timeouts;
    std::vector<uint32_t> stepwiseSeen;  // request codes (= arrival index), scanning every 1 ms
    std::vector<uint32_t> oneScanSeen;   // request codes, one scan after all have passed
  };
  // Blocks that expire in one scan reach the callback newest first, so the
  // two 10 ms blocks (expiring 1 then 2) are seen as 2, 1.
  const Case cases[] = {
      {{30, 10, 10}, {2, 1, 0}, {0, 2, 1}},
      {{5, 5, 5}, {2, 1, 0}, {2, 1, 0}},
      {{1, 20, 2}, {0, 2, 1}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    for (bool stepwise : {true, false}) {
      SCOPED_TRACE(testing::Message() << "stepwise " << stepwise << " first timeout " << c.timeouts[0]);
      expiredSeen_.clear();
      for (uint32_t i = 0; i < c.timeouts.size(); ++i) {
        ASSERT_EQ(pktQueueInsertWithTimeout(&q_, block(i), c.timeouts[i]), int(i + 1));
      }
      if (stepwise) {
        for (int t = 0; t <= 30; ++t) {
          pktQueueExpireNow(&q_);
          clock_->advanceMs(1);
        }
        EXPECT_EQ(expiredSeen_, c.stepwiseSeen);
      } else {
        clock_->advanceMs(30);
        EXPECT_EQ(pktQueueExpire(&q_), int(c.timeouts.size()));
        EXPECT_EQ(expiredSeen_, c.oneScanSeen);
      }
      EXPECT_EQ(pktQueueDepth(&q_), 0);
    }
  }
  PacketQueueStats s{};
  pktQueueGetStats(&q_, &s, nullptr);
  EXPECT_EQ(s.pendingDeadlines, 0u);
  EXPECT_EQ(s.expired, 18u);
  EXPECT_EQ(s.removed, 18u);
  EXPECT_TRUE(lockFreeInCallbacks_);
  EXPECT_TRUE(rec_.eachCompletedOnce());
}

TEST_F(PacketQueueTest, ZeroTimeoutExpiresAtTheNextScanAndAHeldBlockWaitsForItsRelease) {
  enableExpiry();
  RequestBlock* a = block(1);
  RequestBlock* b = block(2);
  ASSERT_EQ(pktQueueInsertWithTimeout(&q_, a, 0), 1);
  EXPECT_NE(a->deadline, 0u);
  EXPECT_EQ(rec_.timesCompleted(a), 0);
  // The next operation that touches blocks scans first: a is gone before b
  // is counted.
  ASSERT_EQ(pktQueueInsertWithTimeout(&q_, b, 10), 1);
  EXPECT_EQ(rec_.statusOf(a), kStatusTimeout);
  RequestBlock* out = nullptr;
  EXPECT_EQ(pktQueuePeekAndHold(&q_, &out), 0);
  EXPECT_EQ(out, b);
  clock_->advanceMs(50);
  EXPECT_EQ(pktQueueExpire(&q_), 0);  // held: stays
  EXPECT_EQ(pktQueueDepth(&q_), 1);
  EXPECT_EQ(rec_.timesCompleted(b), 0);
  EXPECT_EQ(pktQueueReleaseHold(&q_, b), 0);  // the release runs the scan
  EXPECT_EQ(rec_.timesCompleted(b), 1);
  EXPECT_EQ(rec_.statusOf(b), kStatusTimeout);
  EXPECT_EQ(pktQueueDepth(&q_), 0);
}

TEST_F(PacketQueueTest, WithoutAnExpiryCallbackNoDeadlineFires) {
  RequestBlock* a = block(1);
  pktQueueInsertWithTimeout(&q_, a, 1);
  clock_->advanceMs(100);
  EXPECT_EQ(pktQueueExpire(&q_), 0);
  RequestBlock* out = nullptr;
  EXPECT_EQ(pktQueueRemoveHead(&q_, &out), 0);
  EXPECT_EQ(out, a);
  PacketQueueStats s{};
  pktQueueGetStats(&q_, &s, nullptr);
  EXPECT_EQ(s.pendingDeadlines, 0u);  // removal dropped it
  EXPECT_EQ(a->deadline, 0u);
  pktComplete(out, kStatusSuccess);
}

TEST_F(PacketQueueTest, DeadlinesSurviveTheTickWrap) {
  // A clock whose 32-bit tick wraps 15 ms from now.
  VirtualClock wrapping(((uint64_t{1} << 32) - 15) * 1000000u);
  VirtualClock::Scope scope(wrapping);
  const uint32_t start = getTickCountMs();
  ASSERT_EQ(start, 0xFFFFFFFFu - 14u);
  enableExpiry();
  // 30 ms lands past the wrap (a small tick), 10 ms before it; 15 ms lands
  // exactly on tick 0, which is stored as 1.
  pktQueueInsertWithTimeout(&q_, block(30), 30);
  pktQueueInsertWithTimeout(&q_, block(10), 10);
  pktQueueInsertWithTimeout(&q_, block(15), 15);
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // (code, ms after start)
  for (uint32_t t = 0; t <= 40; ++t) {
    const size_t before = expiredSeen_.size();
    pktQueueExpireNow(&q_);
    for (size_t i = before; i < expiredSeen_.size(); ++i) seen.push_back({expiredSeen_[i], t});
    wrapping.advanceMs(1);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 10}, {15, 16}, {30, 30}}));
  EXPECT_TRUE(rec_.eachCompletedOnce());
}

TEST_F(PacketQueueTest, LowWaterFiresOnceWhenTheThresholdIsReachedWithTheLockReleased) {
  struct Seen {
    PacketQueue* q;
    int calls = 0;
    bool lockFree = true;
  } seen{&q_};
  auto onLow = [](void* c) {
    auto* s = static_cast<Seen*>(c);
    ++s->calls;
    s->lockFree &= s->q->lock.word.load() == 0;
  };
  struct Case {
    uint32_t threshold;
    int blocks;
    std::vector<int> callsAfterEachRemove;
  };
  const Case cases[] = {
      {0, 3, {0, 0, 1}},
      {1, 3, {0, 1, 1}},
      {5, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold);
    seen.calls = 0;
    ASSERT_EQ(pktQueueSetLowWaterCallback(&q_, c.threshold, onLow, &seen), kStatusSuccess);
    for (int i = 0; i < c.blocks; ++i) pktQueueInsertTail(&q_, block(i));
    std::vector<int> calls;
    RequestBlock* b = nullptr;
    while (pktQueueRemoveHead(&q_, &b), b) {
      calls.push_back(seen.calls);
      pktComplete(b, kStatusSuccess);
    }
    EXPECT_EQ(calls, c.callsAfterEachRemove);
    EXPECT_EQ(seen.calls, c.callsAfterEachRemove.back());  // the empty remove adds none
  }
  // Expiry that empties the queue reports low water once per scan.
  enableExpiry();
  pktQueueSetLowWaterThreshold(&q_, 0);
  seen.calls = 0;
  pktQueueInsertWithTimeout(&q_, block(1), 1);
  pktQueueInsertWithTimeout(&q_, block(2), 1);
  clock_->advanceMs(1);
  EXPECT_EQ(pktQueueExpire(&q_), 2);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.lockFree);
  pktQueueClearLowWaterCallback(&q_);
  pktQueueInsertTail(&q_, block(3));
  RequestBlock* b = nullptr;
  pktQueueRemoveHead(&q_, &b);
  pktComplete(b, kStatusSuccess);
  EXPECT_EQ(seen.calls, 1);
}

TEST_F(PacketQueueTest, FlushCompletesEveryBlockOutsideTheLockAndFreesBlocksWithoutRoutine) {
  RequestBlock* a = block(1);
  RequestBlock* b = block(2);
  // A block without a routine, with an attached buffer and a second segment.
  auto* bare = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock), 0));
  bare->attachedBuffer = heapAlloc(fastHeap(), 64, 0);
  bare->nextSegment = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock), 0));
  pktQueueInsertTail(&q_, a);
  pktQueueInsertWithTimeout(&q_, bare, 100);
  pktQueueInsertTail(&q_, b);
  pktQueueFlush(&q_);
  EXPECT_EQ(rec_.completionOrder(), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(rec_.statusOf(a), kStatusCancelled);
  EXPECT_EQ(rec_.statusOf(b), kStatusCancelled);
  EXPECT_TRUE(rec_.eachCompletedOnce());
  EXPECT_EQ(pktQueueDepth(&q_), 0);
  PacketQueueStats s{};
  pktQueueGetStats(&q_, &s, nullptr);
  EXPECT_EQ(s.pendingDeadlines, 0u);
  // The heap check at teardown proves the bare chain and its buffer were freed.
}

TEST_F(PacketQueueTest, AFlushedBlockMayBeQueuedAgainByItsCompletion) {
  // A completion that re-queues onto the flushed queue would deadlock if the
  // flush still held the lock.
  struct Requeue {
    PacketQueue* q;
    RequestBlock* block;
    Status result = kStatusFail;
  };
  auto* blk = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock), 0));
  Requeue r{&q_, blk};
  blk->completion = [](void* c, Status) -> Status {
    auto* r = static_cast<Requeue*>(c);
    r->block->completion = nullptr;  // the next completion frees it
    r->result = pktQueueInsertTail(r->q, r->block);
    return kStatusSuccess;
  };
  blk->completionContext = &r;
  pktQueueInsertTail(&q_, blk);
  pktQueueFlush(&q_);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(blk->status, kStatusCancelled);
}

TEST_F(PacketQueueTest, ReplaceTakesOverPlaceHoldAndDeadline) {
  enableExpiry();
  pktQueueInsertWithTimeout(&q_, block(1), 10);
  RequestBlock* old = block(2);
  pktQueueInsertWithTimeout(&q_, old, 20);
  pktQueueInsertWithTimeout(&q_, block(3), 30);
  RequestBlock* fresh = block(9);
  pktQueueReplace(&q_, old, fresh);
  EXPECT_EQ(old->ownerQueue, nullptr);
  EXPECT_EQ(old->links.next, nullptr);
  EXPECT_EQ(fresh->ownerQueue, &q_);
  pktComplete(old, kStatusSuccess);
  clock_->advanceMs(30);
  pktQueueExpire(&q_);
  EXPECT_EQ(expiredSeen_, (std::vector<uint32_t>{3, 9, 1}));
}

TEST_F(PacketQueueTest, NotifyCallbackAndUnlinkHeadUnderTheOwnersLock) {
  EXPECT_EQ(pktQueueNotify(&q_), 0);
  auto notify = [](PacketQueue* q, void* c) -> Status {
    *static_cast<PacketQueue**>(c) = q;
    return 7;
  };
  PacketQueue* got = nullptr;
  pktQueueSetNotifyCallback(&q_, notify, &got);
  EXPECT_EQ(pktQueueNotify(&q_), 7);
  EXPECT_EQ(got, &q_);
  pktQueueClearNotifyCallback(&q_);
  EXPECT_EQ(pktQueueNotify(&q_), 0);

  pktQueueInsertTail(&q_, block(1));
  ASSERT_EQ(pktQueueLock(&q_), kStatusSuccess);
  RequestBlock* b = pktQueueUnlinkHead(&q_);
  EXPECT_EQ(pktQueueUnlinkHead(&q_), nullptr);
  ASSERT_EQ(pktQueueUnlock(&q_), kStatusSuccess);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ownerQueue, nullptr);
  EXPECT_EQ(pktQueueDepth(&q_), 0);
  pktComplete(b, kStatusSuccess);
}

// --- request blocks -----------------------------------------------------------

TEST_F(PacketQueueTest, CompleteUsesTheRoutineOrFreesTheChain) {
  EXPECT_EQ(pktComplete(nullptr, kStatusFail), 0);
  RecordingCompletion answering(RecordingCompletion::Then::kFree, 42);
  RequestBlock* a = answering.newBlock(5, 16);
  EXPECT_EQ(a->data, reinterpret_cast<uint8_t*>(a + 1));
  EXPECT_EQ(pktComplete(a, kStatusTimeout), 42);
  EXPECT_EQ(answering.statusOf(a), kStatusTimeout);

  auto* bare = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock), 0));
  bare->attachedBuffer = heapAlloc(utilityHeap(), 32, 0);
  EXPECT_EQ(pktComplete(bare, kStatusTimeout), 0);  // freed: the heap check shows it
}

TEST_F(PacketQueueTest, ReferencesCoverTheAttachedBuffer) {
  auto* b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock), 0));
  void* buffer = heapAlloc(fastHeap(), 32, 0);
  b->attachedBuffer = buffer;
  ASSERT_EQ(pktAddRef(b), kStatusSuccess);
  EXPECT_EQ(heapBlockRefCount(b), 2u);
  EXPECT_EQ(heapBlockRefCount(buffer), 2u);
  EXPECT_EQ(pktRelease(b), kStatusSuccess);
  EXPECT_EQ(heapBlockRefCount(b), 1u);
  EXPECT_EQ(heapBlockRefCount(buffer), 1u);
  EXPECT_EQ(pktRelease(nullptr), 0);
  EXPECT_EQ(pktFreeChain(nullptr), 0);
  EXPECT_EQ(pktRelease(b), kStatusSuccess);  // last references: both freed
}

// --- locked list ------------------------------------------------------------------

TEST(LockedList, InsertPopRemoveAndValidity) {
  LockedList list{};
  LockedListEntry e[3]{};
  EXPECT_EQ(lockedListInsertTail(&list, &e[0]), kStatusFail);  // not initialised
  ASSERT_EQ(lockedListInit(&list), kStatusSuccess);
  LockedListEntry* out = &e[0];
  EXPECT_EQ(lockedListPopHead(&list, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lockedListRemove(&list, &e[0]), 0);  // empty list: nothing
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lockedListInsertTail(&list, &e[i]), i + 1);
  EXPECT_EQ(lockedListRemove(&list, &e[1]), 0);
  EXPECT_EQ(e[1].next, nullptr);
  EXPECT_EQ(lockedListRemoveUnlocked(&list, &e[1]), kStatusInvalidArg);  // not linked
  EXPECT_EQ(lockedListCount(&list), 2u);
  EXPECT_EQ(lockedListPopHead(&list, &out), 1);
  EXPECT_EQ(out, &e[0]);
  EXPECT_EQ(out->next, nullptr);
  EXPECT_EQ(out->prev, nullptr);
  lockedListDeinit(&list);
  EXPECT_EQ(lockedListInsertTail(&list, &e[0]), kStatusFail);
  EXPECT_EQ(lockedListPopHead(&list, &out), kStatusFail);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lockedListRemove(&list, &e[2]), 0);  // not valid: unchanged
  EXPECT_NE(e[2].next, nullptr);
}

// --- owned hash table ------------------------------------------------------------

class OwnedHashTableTest : public EngineTest {};

TEST_F(OwnedHashTableTest, AddFindRemoveAndCount) {
  OwnedHashTable t{};
  uint32_t key = 7;
  int objects[3];
  EXPECT_EQ(ownedHashTableAdd(&t, &objects[0], &key, 4), kStatusInvalidArg);  // no table
  EXPECT_EQ(ownedHashTableRemove(&t, &key, 4), kStatusInvalidArg);
  ASSERT_EQ(ownedHashTableInit(&t), kStatusSuccess);
  EXPECT_EQ(t.table->bucketCount, 256u);
  EXPECT_EQ(t.keySize, 4u);
  EXPECT_EQ(ownedHashTableAdd(&t, &objects[0], &key, 4), kStatusSuccess);
  EXPECT_EQ(ownedHashTableAdd(&t, &objects[1], &key, 4), kStatusAlreadyExists);
  uint32_t key2 = 0x01000006;  // same byte sum as 7: same bucket
  EXPECT_EQ(ownedHashTableAdd(&t, &objects[1], &key2, 4), kStatusSuccess);
  EXPECT_EQ(ownedHashTableFind(&t, &key, 4), &objects[0]);
  EXPECT_EQ(ownedHashTableFind(&t, &key2, 4), &objects[1]);
  EXPECT_EQ(ownedHashTableCount(&t), 2);
  EXPECT_EQ(ownedHashTableRemove(&t, &key, 4), kStatusSuccess);
  EXPECT_EQ(ownedHashTableFind(&t, &key, 4), nullptr);
  EXPECT_EQ(ownedHashTableRemove(&t, &key, 4), kStatusFail);
  EXPECT_EQ(ownedHashTableReset(&t), kStatusSuccess);
  EXPECT_EQ(t.table, nullptr);
  EXPECT_EQ(ownedHashTableFind(&t, &key2, 4), nullptr);
}

TEST_F(OwnedHashTableTest, EachTableIteratesWithItsOwnCursor) {
  OwnedHashTable a{}, b{};
  ASSERT_EQ(ownedHashTableInit(&a), kStatusSuccess);
  ASSERT_EQ(ownedHashTableInit(&b), kStatusSuccess);
  int objects[6];
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t key = i + 1;
    ownedHashTableAdd(&a, &objects[i], &key, 4);
    ownedHashTableAdd(&b, &objects[3 + i], &key, 4);
  }
  // Walk both tables in lockstep; each step names the key of the object the
  // table returned last, as the owner does.
  auto keyOf = [&](void* object) {
    const uint32_t index = static_cast<uint32_t>(static_cast<int*>(object) - objects);
    return index % 3 + 1;
  };
  std::vector<void*> seenA, seenB;
  void* pa = ownedHashTableNext(&a, nullptr, 0);
  void* pb = ownedHashTableNext(&b, nullptr, 0);
  while (pa || pb) {
    if (pa) {
      seenA.push_back(pa);
      const uint32_t k = keyOf(pa);
      pa = ownedHashTableNext(&a, &k, 4);
    }
    if (pb) {
      seenB.push_back(pb);
      const uint32_t k = keyOf(pb);
      pb = ownedHashTableNext(&b, &k, 4);
    }
  }
  EXPECT_EQ(seenA, (std::vector<void*>{&objects[0], &objects[1], &objects[2]}));
  EXPECT_EQ(seenB, (std::vector<void*>{&objects[3], &objects[4], &objects[5]}));
  // A key that is not the cursor's: looked up afresh.
  const uint32_t k2 = 2;
  EXPECT_EQ(ownedHashTableNext(&a, &k2, 4), &objects[2]);
  const uint32_t missing = 99;
  EXPECT_EQ(ownedHashTableNext(&a, &missing, 4), nullptr);
  EXPECT_EQ(a.cursor, nullptr);
  EXPECT_EQ(ownedHashTableNext(&b, nullptr, 0), &objects[3]);  // cursor held into reset
  ownedHashTableReset(&a);
  ownedHashTableReset(&b);  // the heap check shows no entry was left behind
}

}  // namespace
