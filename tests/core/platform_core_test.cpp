#include "core/platform_core.h"
#include "core/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/engine_test.h"

namespace {

using krv::testing::EngineTest;

class PalTest : public EngineTest {};

TEST_F(PalTest, ManualEventStaysSetUntilReset) {
  PAL::Event e;
  ASSERT_EQ(palEventInit(&e, kPalEventManual), kStatusSuccess);
  const uint64_t zero = 0;
  EXPECT_EQ(palEventWait(&e, &zero), kStatusTimeout);
  ASSERT_EQ(palEventSet(&e), kStatusSuccess);
  EXPECT_EQ(palEventWait(&e, &zero), kStatusSuccess);
  EXPECT_EQ(palEventWait(&e, &zero), kStatusSuccess);
  ASSERT_EQ(palEventReset(&e), kStatusSuccess);
  EXPECT_EQ(palEventWait(&e, &zero), kStatusTimeout);
  EXPECT_EQ(palEventDestroy(&e), kStatusSuccess);
  EXPECT_EQ(palEventDestroy(&e), kStatusSuccess);  // second destroy is harmless
}

TEST_F(PalTest, AutoEventSetTwiceSatisfiesOneWait) {
  PAL::Event e;
  ASSERT_EQ(palEventInit(&e, kPalEventAuto), kStatusSuccess);
  const uint64_t zero = 0;
  palEventSet(&e);
  palEventSet(&e);
  EXPECT_EQ(palEventWait(&e, &zero), kStatusSuccess);
  EXPECT_EQ(palEventWait(&e, &zero), kStatusTimeout);
  palEventDestroy(&e);
}

TEST_F(PalTest, UninitialisedWrapperIsRefused) {
  PAL::Event e;
  EXPECT_EQ(palEventSet(&e), kStatusNotInitialized);
  EXPECT_EQ(palEventReset(&e), kStatusNotInitialized);
  EXPECT_EQ(palEventWait(&e, nullptr), kStatusNotInitialized);
  EXPECT_EQ(palEventInit(&e, 7), kStatusInvalidArg);
  EXPECT_EQ(palEventWait(&e, nullptr), kStatusNotInitialized);
  PAL::EventList l;
  EXPECT_EQ(palEventListSet(&l, 0), kStatusNotInitialized);
}

TEST_F(PalTest, NullTimeoutBlocksUntilSet) {
  PAL::Event e;
  ASSERT_EQ(palEventInit(&e, kPalEventAuto), kStatusSuccess);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(palEventWait(&e, nullptr), kStatusSuccess);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  palEventSet(&e);
  waiter.join();
  EXPECT_TRUE(returned.load());
  palEventDestroy(&e);
}

TEST_F(PalTest, EventListAnyReturnsEarliestSignalled) {
  RtEventList* l = rtEventListCreate(2);
  ASSERT_NE(l, nullptr);
  const uint64_t zero = 0;
  uint32_t idx = 99;
  ASSERT_EQ(rtEventListSet(l, 1), kStatusSuccess);
  ASSERT_EQ(rtEventListSet(l, 0), kStatusSuccess);
  // Slot 0 asked alone: it is returned and slot 1 keeps its signal.
  ASSERT_EQ(rtEventListWaitAny(1, l, &zero, &idx), kStatusSuccess);
  EXPECT_EQ(idx, 0u);
  ASSERT_EQ(rtEventListSet(l, 0), kStatusSuccess);
  ASSERT_EQ(rtEventListWaitAny(2, l, &zero, &idx), kStatusSuccess);
  EXPECT_EQ(idx, 1u);
  ASSERT_EQ(rtEventListWaitAny(2, l, &zero, &idx), kStatusSuccess);
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(rtEventListWaitAny(2, l, &zero, &idx), kStatusTimeout);
  EXPECT_EQ(rtEventListWaitAny(3, l, &zero, &idx), kStatusInvalidArg);
  EXPECT_EQ(rtEventListWaitAny(0, l, &zero, &idx), kStatusInvalidArg);
  EXPECT_EQ(rtEventListSet(l, 2), kStatusInvalidArg);
  EXPECT_EQ(rtEventListDestroy(l), kStatusSuccess);
}

TEST_F(PalTest, EventListSettingTwiceKeepsOrder) {
  RtEventList* l = rtEventListCreate(3);
  ASSERT_NE(l, nullptr);
  const uint64_t zero = 0;
  uint32_t idx = 99;
  rtEventListSet(l, 2);
  rtEventListSet(l, 0);
  EXPECT_EQ(rtEventListSet(l, 2), kStatusSuccess);  // already signalled: stays first
  ASSERT_EQ(rtEventListWaitAny(3, l, &zero, &idx), kStatusSuccess);
  EXPECT_EQ(idx, 2u);
  ASSERT_EQ(rtEventListWaitAny(3, l, &zero, &idx), kStatusSuccess);
  EXPECT_EQ(idx, 0u);
  rtEventListDestroy(l);
}

TEST_F(PalTest, EventListWaitAllBlocksUntilEverySlot) {
  PAL::EventList w;
  ASSERT_EQ(palEventListInit(&w, 2), kStatusSuccess);
  palEventListSet(&w, 0);
  const uint64_t zero = 0;
  EXPECT_EQ(palEventListWaitAny(&w, 2, 1, &zero, nullptr), kStatusTimeout);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(palEventListWaitAny(&w, 2, 1, nullptr, nullptr), kStatusSuccess);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  palEventListSet(&w, 1);
  t.join();
  // Both slots were consumed together.
  EXPECT_EQ(palEventListWait(&w, 0, &zero), kStatusTimeout);
  EXPECT_EQ(palEventListWait(&w, 1, &zero), kStatusTimeout);
  EXPECT_EQ(palEventListWaitAny(&w, 2, 5, &zero, nullptr), kStatusInvalidArg);
  EXPECT_EQ(palEventListDestroy(&w), kStatusSuccess);
}

TEST_F(PalTest, EventListComesFromUtilityHeap) {
  RtEventList* l = rtEventListCreate(4);
  ASSERT_NE(l, nullptr);
  EXPECT_GT(heapBytesInUse(utilityHeap()), 0u);
  rtEventListDestroy(l);
  EXPECT_EQ(heapBytesInUse(utilityHeap()), 0u);
  EXPECT_EQ(rtEventListCreate(0), nullptr);
}

struct ThreadProbe {
  PalThread* stored = nullptr;
  PalThread** handleSlot = nullptr;
  std::string name;
  bool sawHandle = false;
};

uint32_t probeEntry(PalThread* t) {
  void* arg = nullptr;
  palThreadGetArgument(t, &arg);
  auto* p = static_cast<ThreadProbe*>(arg);
  // The creator's variable already holds the handle when the entry runs.
  p->sawHandle = (*p->handleSlot == t);
  p->name = palCurrentThreadName();
  return 7;
}

TEST_F(PalTest, ThreadEntryRunsAfterHandleIsStored) {
  for (int i = 0; i < 50; ++i) {
    ThreadProbe probe;
    PalThread* handle = nullptr;
    probe.handleSlot = &handle;
    ASSERT_EQ(palThreadCreate(&handle, probeEntry, &probe, i % 2 ? "toss-general" : nullptr),
              kStatusSuccess);
    ASSERT_EQ(palThreadJoin(handle), kStatusSuccess);
    // Owners that stop in two steps join twice: the second join returns at
    // once instead of joining an ended thread's id again.
    ASSERT_EQ(palThreadJoin(handle), kStatusSuccess);
    EXPECT_TRUE(probe.sawHandle);
    EXPECT_EQ(probe.name, i % 2 ? "toss-general" : "");
    EXPECT_EQ(handle->exitStatus, 7u);
    EXPECT_EQ(palThreadClose(handle), kStatusSuccess);
  }
}

TEST_F(PalTest, ThreadArgumentsAreChecked) {
  PalThread* h = reinterpret_cast<PalThread*>(0x1);
  EXPECT_EQ(palThreadCreate(&h, nullptr, nullptr, "x"), kStatusInvalidArg);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(palThreadCreate(nullptr, probeEntry, nullptr, "x"), kStatusInvalidArg);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(palThreadGetArgument(nullptr, &out), kStatusInvalidArg);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(palThreadGetArgument(nullptr, nullptr), kStatusInvalidArg);
  EXPECT_EQ(palThreadJoin(nullptr), kStatusInvalidArg);
  EXPECT_EQ(palNotSupported(1, 2), kStatusNotSupported);
}

struct Item {
  int value;
  PAL::DListEntry link;
};

std::vector<int> values(PAL::DList& list) {
  std::vector<int> v;
  PAL::DList::forEach(&list, [&](PAL::DListEntry* e) {
    v.push_back(containerOf<Item, &Item::link>(e)->value);
    return true;
  });
  return v;
}

TEST(DListTest, InsertRemoveAppendAndVisit) {
  PAL::DList a, b;
  Item i1{1, {}}, i2{2, {}}, i3{3, {}}, i4{4, {}};
  EXPECT_EQ(PAL::DList::first(&a), nullptr);
  EXPECT_EQ(PAL::DList::removeHead(&a), &a);
  PAL::DList::insertTail(&a, &i2.link);
  PAL::DList::insertHead(&a, &i1.link);
  PAL::DList::insertTail(&b, &i3.link);
  PAL::DList::insertTail(&b, &i4.link);
  PAL::DList::appendList(&a, &b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(values(a), (std::vector<int>{1, 2, 3, 4}));

  // The visitor may unlink the entry it is given; false stops the walk.
  std::vector<int> seen;
  PAL::DList::forEach(&a, [&](PAL::DListEntry* e) {
    const int v = containerOf<Item, &Item::link>(e)->value;
    seen.push_back(v);
    if (v % 2 == 0) PAL::DListEntry::unlinkAndClear(e);
    return v < 3;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(values(a), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(i2.link.next, nullptr);
  PAL::DListEntry::unlink(&i2.link);  // no links: nothing happens
  EXPECT_EQ(PAL::DList::removeTail(&a), &i4.link);
  EXPECT_EQ(PAL::DList::removeHead(&a), &i1.link);
  EXPECT_EQ(values(a), (std::vector<int>{3}));
  EXPECT_THROW(PAL::DList::forEach(&a, {}), std::bad_function_call);
}

std::vector<std::string> g_sunk;
void sink(const char* text) { g_sunk.emplace_back(text); }

TEST(DebugPrintTest, SinkReceivesOnlyFittingTexts) {
  g_sunk.clear();
  palDebugPrint("nobody listens %d", 1);
  EXPECT_TRUE(g_sunk.empty());
  palSetDebugPrintSink(sink);
  palDebugPrint("Elapsed time limit of %llu exceeded by %d", 25ull, 3);
  palDebugPrint("%s", std::string(3000, 'x').c_str());
  palDebugPrint("%s", "");
  palDebugPrint("%s", std::string(2047, 'y').c_str());
  palSetDebugPrintSink(nullptr);
  ASSERT_EQ(g_sunk.size(), 2u);
  EXPECT_EQ(g_sunk[0], "Elapsed time limit of 25 exceeded by 3");
  EXPECT_EQ(g_sunk[1].size(), 2046u);
}

TEST(DebugBreakTest, ReportLine) {
  EXPECT_EQ(palFormatDebugBreakf(nullptr, "a/b/c.cpp", "fn", 12), "DEBUG_BREAK -- c.cpp:12, fn\n");
  EXPECT_EQ(palFormatDebugBreakf("x=%d", "dir\\file.c", "run", 3, 5),
            "DEBUG_BREAK -- file.c:3, run -- x=5\n");
}

TEST(DebuggerTest, NotTracedUnderTest) {
  // ctest does not trace its tests; a debugger would make this true.
  if (palIsDebuggerAttached()) GTEST_SKIP() << "running under a debugger";
  SUCCEED();
}

TEST(WireStatusTest, WholeTable) {
  struct Row {
    uint16_t wire;
    uint32_t status;
  };
  const Row rows[] = {
      {0x0000, 0x00000000}, {0x8001, 0x80000000}, {0x8002, 0x80000001}, {0x8003, 0x8015000D},
      {0x8004, 0x80150008}, {0x8005, 0x8015000B}, {0x8006, 0x80150008}, {0x8008, 0x80000013},
      {0x8009, 0x80000017}, {0x800B, 0x8015001B}, {0x800C, 0x8000000D}, {0x800D, 0x8015000F},
      {0x800E, 0x80150011}, {0x800F, 0x8015001D}, {0x8010, 0x80150022}, {0x8011, 0x8015001E},
      {0x8012, 0x80000004}, {0x8013, 0x80150019}, {0x8014, 0x80010003}, {0x8015, 0x80010004},
      {0x8016, 0x80000008}, {0x8017, 0x80000006}, {0x8018, 0x80150014}, {0x8019, 0x80150015},
      {0x801A, 0x80150017}, {0x801B, 0x80150016}, {0x801C, 0x80000015}, {0x801D, 0x80150022},
      {0x801E, 0xD0000008}, {0x801F, 0x80000002}, {0x8020, 0x80000015}, {0x8021, 0x00000002},
      {0x8030, 0x80000017}, {0x8031, 0x80000010}, {0x8032, 0x80000000}, {0x8040, 0x80000023},
      {0x8050, 0x80000008}, {0x8060, 0x80000018}, {0x8061, 0x8015001B}, {0x8063, 0x80150019},
      {0x8064, 0x8015000A}, {0x8071, 0x80000001}, {0x8072, 0x80000001}, {0x8073, 0x80000001},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<uint32_t>(statusFromWireCode(r.wire)), r.status) << std::hex << r.wire;
  }
  // Codes outside the table are failures, never success.
  for (uint16_t unknown : {0x8007, 0x800A, 0x8062, 0x0001, 0xFFFF}) {
    EXPECT_TRUE(failed(statusFromWireCode(unknown))) << std::hex << unknown;
  }
}

TEST(StatusTest, NamesForLogs) {
  EXPECT_STREQ(statusName(kStatusTimeout), "Timeout");
  EXPECT_STREQ(statusName(makeStatus(0x80150099)), "sil 0x80150099");
  EXPECT_TRUE(failed(kStatusBufferTooSmall));
  EXPECT_TRUE(succeeded(kStatusPending));
}

}  // namespace
