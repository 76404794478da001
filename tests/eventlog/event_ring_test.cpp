// The event ring: sizes, append and remove across the wrap, overwrite mode,
// walkers, validation and resynchronisation, and randomly damaged rings.
#include "eventlog/event_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "eventlog/event_record.h"
#include "tests/eventlog/test_records.h"

namespace {

using evt_test::makeRecord;

class Ring {
 public:
  explicit Ring(uint32_t blockSize, uint32_t flags = 0) : block_(blockSize / 4) {
    evtRingInit(ring(), blockSize, flags);
  }
  EventRing* ring() { return reinterpret_cast<EventRing*>(block_.data()); }
  EventRing* operator->() { return ring(); }
  uint32_t write(const std::vector<uint8_t>& r) { return evtRingWrite(ring(), r.data()); }
  std::vector<uint8_t> read() {
    std::vector<uint8_t> out(kEvtRecordBufferSize);
    if (evtRingRead(ring(), out.data(), static_cast<uint32_t>(out.size())) != kEvtRingOk) return {};
    out.resize(evtLoad32(out.data()));
    return out;
  }
  void fillRandom(std::mt19937& rng) {
    for (uint32_t i = 0; i < ring()->capacity; ++i) ring()->data()[i] = static_cast<uint8_t>(rng());
  }

 private:
  std::vector<uint32_t> block_;
};

TEST(EventRing, FreshTwoMegabyteRingAcceptsUntilFull) {
  Ring r(2 * 1024 * 1024);
  EXPECT_EQ(r->capacity, 2097132u);
  EXPECT_EQ(r->limit, 2097128u);
  EXPECT_EQ(evtRingFreeBytes(r.ring()), 2097128u);
  const auto rec = makeRecord(2084, 0);
  uint32_t written = 0;
  while (evtRingFreeBytes(r.ring()) >= rec.size()) {
    ASSERT_EQ(r.write(rec), kEvtRingOk);
    ++written;
  }
  EXPECT_EQ(written, 2097128u / 2084);
  EXPECT_EQ(evtRingUsedBytes(r.ring()), written * 2084);
  EXPECT_EQ(r.write(rec), kEvtRingFull);
  EXPECT_EQ(evtRingFreeBytes(r.ring()), 2097128u - written * 2084);
  EXPECT_EQ(r.write(makeRecord(624, 0)), kEvtRingOk) << "exactly the free bytes";
  EXPECT_EQ(r.write(makeRecord(52, 0)), kEvtRingFull);
}

TEST(EventRing, RecordWrapsFromTheEndToTheStart) {
  Ring r(20 + 200);
  r->readOffset = r->writeOffset = 192;  // 8 bytes before the end
  const auto rec = makeRecord(64, 7, 0x11);
  ASSERT_EQ(r.write(rec), kEvtRingOk);
  EXPECT_EQ(r->writeOffset, 56u);
  EXPECT_EQ(std::memcmp(r->data() + 192, rec.data(), 8), 0);
  EXPECT_EQ(std::memcmp(r->data(), rec.data() + 8, 56), 0);
  EXPECT_TRUE(evtRingValidate(r.ring()));
  EXPECT_EQ(evtRingSequenceAt(r.ring(), r->data() + 192), 7u);
  EXPECT_EQ(r.read(), rec);
  EXPECT_EQ(r->readOffset, 56u);
  EXPECT_TRUE(r.read().empty()) << "empty again";
}

TEST(EventRing, OverwriteDropsExactlyAsManyOldRecordsAsNeeded) {
  Ring r(20 + 200, kEvtRingOverwrite);  // limit 196
  for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(r.write(makeRecord(60, s)), kEvtRingOk);
  EXPECT_EQ(evtRingFreeBytes(r.ring()), 16u);
  ASSERT_EQ(r.write(makeRecord(60, 4)), kEvtRingOk);  // drops record 1 only
  EXPECT_EQ(evtRingUsedBytes(r.ring()), 180u);
  ASSERT_EQ(r.write(makeRecord(120, 5)), kEvtRingOk);  // needs 120: drops 2 and 3
  EXPECT_EQ(evtRingUsedBytes(r.ring()), 180u);
  EXPECT_TRUE(evtRingValidate(r.ring()));
  EXPECT_EQ(evtLoad32(r.read().data() + 4), 4u);
  EXPECT_EQ(evtLoad32(r.read().data() + 4), 5u);
  EXPECT_TRUE(r.read().empty());

  Ring plain(20 + 200);
  for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(plain.write(makeRecord(60, s)), kEvtRingOk);
  EXPECT_EQ(plain.write(makeRecord(60, 4)), kEvtRingFull);
  EXPECT_EQ(evtRingUsedBytes(plain.ring()), 180u) << "a refused record changes nothing";
}

TEST(EventRing, RecordLongerThanTheLimitIsRefusedInEitherMode) {
  for (uint32_t flags : {0u, kEvtRingOverwrite}) {
    Ring r(20 + 100, flags);  // limit 96
    EXPECT_EQ(r.write(makeRecord(100, 1)), kEvtRingTooLarge) << flags;
    EXPECT_EQ(r.write(makeRecord(96, 1)), kEvtRingOk) << flags;
  }
}

TEST(EventRing, ReadingNeedsABigEnoughBufferAndARecord) {
  Ring r(20 + 200);
  uint8_t small[40];
  EXPECT_EQ(evtRingRead(r.ring(), small, sizeof small), kEvtRingEmpty);
  ASSERT_EQ(r.write(makeRecord(64, 1)), kEvtRingOk);
  EXPECT_EQ(evtRingRead(r.ring(), small, sizeof small), kEvtRingTooLarge);
  EXPECT_EQ(evtRingUsedBytes(r.ring()), 64u) << "unchanged";
  EXPECT_EQ(evtRingPeekAt(r.ring(), r->data(), small, sizeof small), kEvtRingTooLarge);
  EXPECT_EQ(evtRingPeekAt(r.ring(), r->data() + 200, small, sizeof small), kEvtRingEmpty);
  EXPECT_EQ(evtRingPeekAt(r.ring(), r->data() - 4, small, sizeof small), kEvtRingEmpty);
}

TEST(EventRing, NeedsDrainThresholds) {
  Ring r(2 * 1024 * 1024);
  EXPECT_FALSE(evtRingNeedsDrain(r.ring(), 0));
  ASSERT_EQ(r.write(makeRecord(52, 1)), kEvtRingOk);
  EXPECT_TRUE(evtRingNeedsDrain(r.ring(), 0));
  r->readOffset = 0;
  r->writeOffset = 16508;
  EXPECT_FALSE(evtRingNeedsDrain(r.ring(), 127));
  r->writeOffset = 16512;  // 2,097,128 / 127
  EXPECT_TRUE(evtRingNeedsDrain(r.ring(), 127));
}

TEST(EventRing, WalkersFollowRecordsAcrossTheWrap) {
  Ring r(20 + 200);
  r->readOffset = r->writeOffset = 160;
  for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(r.write(makeRecord(56, s)), kEvtRingOk);
  const uint8_t* first = r->data() + 160;
  const uint8_t* second = evtRingNextRecord(r.ring(), first);
  ASSERT_EQ(second, r->data() + 16);
  EXPECT_EQ(evtRingSequenceAt(r.ring(), second), 2u);
  const uint8_t* third = evtRingNextRecord(r.ring(), second);
  ASSERT_EQ(third, r->data() + 72);
  EXPECT_EQ(evtRingNextRecord(r.ring(), third), nullptr) << "the next start is the write offset";
  EXPECT_EQ(evtRingPrevRecord(r.ring(), third), second);
  EXPECT_EQ(evtRingPrevRecord(r.ring(), second), first) << "back across the wrap";
  EXPECT_EQ(evtRingPrevRecord(r.ring(), first), nullptr) << "the read offset has no predecessor";
  EXPECT_EQ(evtRingNextRecord(r.ring(), r->data() + 200), nullptr);
  std::vector<uint8_t> copy(56);
  ASSERT_EQ(evtRingPeekAt(r.ring(), first, copy.data(), 56), kEvtRingOk);
  EXPECT_EQ(copy, makeRecord(56, 1));
}

TEST(EventRing, ValidationFindsInconsistentRecordsAndOffsets) {
  Ring r(20 + 200);
  r->readOffset = r->writeOffset = 160;
  for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(r.write(makeRecord(56, s)), kEvtRingOk);
  ASSERT_TRUE(evtRingValidate(r.ring()));

  struct Damage {
    const char* what;
    void (*apply)(EventRing*);
  };
  const Damage cases[] = {
      {"trailing length of the wrapped record", [](EventRing* x) { x->data()[12] ^= 4; }},
      {"argument bytes", [](EventRing* x) { x->data()[72 + 32] ^= 4; }},
      {"misaligned read offset", [](EventRing* x) { x->readOffset += 2; }},
      {"misaligned write offset", [](EventRing* x) { x->writeOffset -= 2; }},
      {"write offset beyond the capacity", [](EventRing* x) { x->writeOffset = 400; }},
      {"length of zero", [](EventRing* x) { std::memset(x->data() + 16, 0, 4); }},
      {"records running past the write offset", [](EventRing* x) { x->writeOffset -= 4; }},
  };
  for (const Damage& d : cases) {
    Ring copy = r;
    d.apply(copy.ring());
    EXPECT_FALSE(evtRingValidate(copy.ring())) << d.what;
  }
  Ring empty(20 + 200);
  EXPECT_TRUE(evtRingValidate(empty.ring()));
}

TEST(EventRing, ResyncRecoversBothOffsetsFromSequenceNumbers) {
  Ring r(20 + 1000, kEvtRingOverwrite);
  std::mt19937 rng(7);
  uint32_t s = 100;
  for (int i = 0; i < 60; ++i) ASSERT_EQ(r.write(makeRecord(52 + 4 * (rng() % 20), s++)), kEvtRingOk);
  ASSERT_TRUE(evtRingValidate(r.ring()));
  const uint32_t trueRead = r->readOffset;
  const uint32_t trueWrite = r->writeOffset;
  const uint32_t oldest = evtRingSequenceAt(r.ring(), r->data() + trueRead);

  // A stale write offset three records back and a lost read offset.
  const uint8_t* stale = r->data() + trueWrite;
  for (int i = 0; i < 3; ++i) stale = evtRingPrevRecord(r.ring(), stale);
  r->writeOffset = static_cast<uint32_t>(stale - r->data());
  r->readOffset = 0;
  uint32_t expected = s - 3;
  ASSERT_TRUE(evtRingResync(r.ring(), &expected));
  EXPECT_EQ(expected, s);
  EXPECT_EQ(r->writeOffset, trueWrite);
  EXPECT_EQ(evtRingSequenceAt(r.ring(), r->data() + r->readOffset), oldest) << "oldest complete run of three";
  EXPECT_TRUE(evtRingValidate(r.ring()));

  uint32_t wrong = s + 50;
  EXPECT_FALSE(evtRingResync(r.ring(), &wrong)) << "the record at the write offset must carry the expected number";
}

TEST(EventRing, RandomlyFilledRingsAreReportedNotOverread) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    Ring r(20 + 4 * (16 + rng() % 300), (rng() & 1) ? kEvtRingOverwrite : 0);
    r.fillRandom(rng);
    r->readOffset = static_cast<uint32_t>(rng() % r->capacity);
    r->writeOffset = static_cast<uint32_t>(rng() % r->capacity);
    if (rng() & 1) {
      r->readOffset &= ~3u;
      r->writeOffset &= ~3u;
    }
    evtRingValidate(r.ring());
    const uint8_t* p = r->data() + r->readOffset;
    for (int i = 0; i < 50 && p; ++i) p = evtRingNextRecord(r.ring(), p);
    p = r->data() + r->writeOffset;
    for (int i = 0; i < 50 && p; ++i) p = evtRingPrevRecord(r.ring(), p);
    uint32_t seq = static_cast<uint32_t>(rng());
    Ring copy = r;
    evtRingResync(copy.ring(), &seq);
    EXPECT_LT(copy->readOffset, copy->capacity);
    EXPECT_LT(copy->writeOffset, copy->capacity);
    // Draining a damaged ring ends.
    int reads = 0;
    while (!r.read().empty()) ASSERT_LT(++reads, 10000);
    EXPECT_EQ(r.write(makeRecord(52, 1)), kEvtRingOk) << "a drained ring takes records again";
  }
}

}  // namespace
