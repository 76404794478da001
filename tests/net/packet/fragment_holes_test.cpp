#include "net/packet/fragment_holes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/heap.h"
#include "core/platform_core.h"
#include "tests/fixtures/engine_test.h"

// Pass-through of heapAlloc (see CMakeLists.txt); fails the allocations while
// g_failHeapAllocs is above 0.
namespace {
int g_failHeapAllocs = 0;
}
extern "C" void* __real__Z9heapAllocP9NamedHeapmj(NamedHeap* heap, uint64_t size, uint32_t flags);
extern "C" void* __wrap__Z9heapAllocP9NamedHeapmj(NamedHeap* heap, uint64_t size, uint32_t flags) {
  if (g_failHeapAllocs > 0) {
    --g_failHeapAllocs;
    return nullptr;
  }
  return __real__Z9heapAllocP9NamedHeapmj(heap, size, flags);
}

namespace {

using Range = std::pair<uint32_t, uint32_t>;

class FragmentHolesTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(fragmentHoleListStart(list_), kStatusSuccess);
  }
  void TearDown() override {
    lockedListClear(&list_.holes);  // before the heaps are checked and destroyed
    EngineTest::TearDown();
  }

  std::vector<Range> holes() {
    std::vector<Range> out;
    for (FragmentHole* h = lockedListPeek(&list_.holes, static_cast<FragmentHole*>(nullptr)); h;
         h = lockedListPeek(&list_.holes, h)) {
      out.emplace_back(h->first, h->last);
    }
    return out;
  }

  FragmentHoleList list_;
};

TEST_F(FragmentHolesTest, StartsWithOneHoleOverEveryByte) {
  EXPECT_EQ(list_.initialised, 1u);
  EXPECT_EQ(list_.holes.count(), 1);
  EXPECT_EQ(holes(), (std::vector<Range>{{0, 65535}}));
}

struct Step {
  uint32_t first;
  uint32_t last;
  bool more;
  Status expected;
  std::vector<Range> holesAfter;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(FragmentHolesTest, Orders) {
  const Scenario scenarios[] = {
      {"in order",
       {{0, 1479, true, kStatusIncomplete, {{1480, 65535}}},
        {1480, 2959, true, kStatusIncomplete, {{2960, 65535}}},
        {2960, 3999, false, kStatusSuccess, {}}}},
      {"reverse order",
       {{2960, 3999, false, kStatusIncomplete, {{0, 2959}}},
        {1480, 2959, true, kStatusIncomplete, {{0, 1479}}},
        {0, 1479, true, kStatusSuccess, {}}}},
      {"middle first splits",
       {{1480, 2959, true, kStatusIncomplete, {{0, 1479}, {2960, 65535}}},
        {1480, 2959, true, kStatusNotFound, {{0, 1479}, {2960, 65535}}},
        {2960, 3999, false, kStatusIncomplete, {{0, 1479}}},
        {0, 1479, true, kStatusSuccess, {}}}},
      {"single unfragmented range", {{0, 99, false, kStatusSuccess, {}}}},
      {"overlapping retransmission spans two holes",
       {{100, 199, true, kStatusIncomplete, {{0, 99}, {200, 65535}}},
        {50, 249, true, kStatusIncomplete, {{0, 49}, {250, 65535}}},
        {0, 300, false, kStatusSuccess, {}}}},
      {"beyond a known end",
       {{100, 199, false, kStatusIncomplete, {{0, 99}}},
        {300, 399, true, kStatusNotFound, {{0, 99}}},
        {0, 99, true, kStatusSuccess, {}}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    FragmentHoleList list;
    ASSERT_EQ(fragmentHoleListStart(list), kStatusSuccess);
    for (const Step& step : s.steps) {
      EXPECT_EQ(fragmentUpdateHoles(list, step.first, step.last, step.more), step.expected)
          << step.first << "-" << step.last;
      std::vector<Range> got;
      for (FragmentHole* h = lockedListPeek(&list.holes, static_cast<FragmentHole*>(nullptr)); h;
           h = lockedListPeek(&list.holes, h)) {
        got.emplace_back(h->first, h->last);
      }
      EXPECT_EQ(got, step.holesAfter);
      EXPECT_EQ(list.holes.count(), static_cast<int32_t>(step.holesAfter.size()));
    }
  }
}

TEST_F(FragmentHolesTest, OffsetsPastTheLastByteAreRefused) {
  EXPECT_EQ(fragmentUpdateHoles(list_, 65528, 65536, false), kStatusInvalidArg);
  EXPECT_EQ(fragmentUpdateHoles(list_, 70000, 70010, true), kStatusInvalidArg);
  EXPECT_EQ(fragmentUpdateHoles(list_, 20, 10, true), kStatusInvalidArg);
  EXPECT_EQ(holes(), (std::vector<Range>{{0, 65535}}));
  EXPECT_EQ(fragmentUpdateHoles(list_, 65528, 65535, false), kStatusIncomplete);
  EXPECT_EQ(holes(), (std::vector<Range>{{0, 65527}}));
}

TEST_F(FragmentHolesTest, AListNotInitialisedNeverCompletes) {
  FragmentHoleList bare;
  EXPECT_EQ(fragmentUpdateHoles(bare, 0, 99, false), kStatusNotFound);
  EXPECT_EQ(bare.holes.count(), 0);
}

TEST_F(FragmentHolesTest, AFailedSplitLeavesTheHoleAsItWas) {
  g_failHeapAllocs = 1;
  EXPECT_EQ(fragmentUpdateHoles(list_, 1480, 2959, true), kStatusNoMemory);
  g_failHeapAllocs = 0;
  EXPECT_EQ(holes(), (std::vector<Range>{{0, 65535}}));
  // The fragment was dropped; its range is still missing and arrives again.
  EXPECT_EQ(fragmentUpdateHoles(list_, 1480, 2959, true), kStatusIncomplete);
  EXPECT_EQ(holes(), (std::vector<Range>{{0, 1479}, {2960, 65535}}));
}

std::vector<std::string> g_lines;
void captureLine(const char* text) { g_lines.emplace_back(text); }

TEST_F(FragmentHolesTest, TraceAndDumpLines) {
  palSetDebugPrintSink(captureLine);
  g_lines.clear();
  fragmentUpdateHoles(list_, 100, 199, true);
  fragmentDumpHoles(list_);
  palSetDebugPrintSink(nullptr);
  EXPECT_EQ(g_lines, (std::vector<std::string>{"fragment[100, 199] overlaps hole[0, 65535]\n",
                                               "change hole[0, 65535] to [0, 99]\n", "add hole[200, 65535]\n",
                                               "hole[0]: [0, 99]\n", "hole[1]: [200, 65535]\n"}));
}

// The tracker against a bitmap of received bytes: random datagrams cut into
// random fragments (with overlaps and duplicates), delivered in random orders.
TEST_F(FragmentHolesTest, AgreesWithABitmapModel) {
  std::mt19937 random(20240917);
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t length = 1 + random() % 6000;
    struct Fragment {
      uint32_t first;
      uint32_t last;
    };
    std::vector<Fragment> fragments;
    uint32_t at = 0;
    while (at < length) {
      const uint32_t size = std::min<uint32_t>(length - at, 8 * (1 + random() % 200));
      fragments.push_back({at, at + size - 1});
      at += size;
    }
    // Some overlapping and duplicate copies.
    const size_t extra = random() % 4;
    for (size_t i = 0; i < extra; ++i) {
      const uint32_t first = (random() % length) & ~7u;
      const uint32_t last = std::min(length - 1, first + static_cast<uint32_t>(random() % 1500));
      fragments.push_back({first, last});
    }
    std::shuffle(fragments.begin(), fragments.end(), random);

    FragmentHoleList list;
    ASSERT_EQ(fragmentHoleListStart(list), kStatusSuccess);
    std::vector<bool> received(length, false);
    bool endKnown = false;
    bool completed = false;
    for (const Fragment& f : fragments) {
      const bool more = f.last != length - 1;
      // Model: the bytes this fragment adds, and whether all are there after it.
      bool adds = false;
      for (uint32_t i = f.first; i <= f.last; ++i) adds = adds || !received[i];
      const bool wasEndKnown = endKnown;
      if (!more) endKnown = true;
      for (uint32_t i = f.first; i <= f.last; ++i) received[i] = true;
      const bool all = endKnown && std::all_of(received.begin(), received.end(), [](bool b) { return b; });
      // The final fragment also removes the open hole beyond the end, the
      // first time the end becomes known.
      const bool changes = adds || (!more && !wasEndKnown);

      const Status s = fragmentUpdateHoles(list, f.first, f.last, more);
      if (completed) {
        EXPECT_EQ(s, kStatusSuccess);  // nothing left to fill
        continue;
      }
      if (all) {
        EXPECT_EQ(s, kStatusSuccess) << "trial " << trial;
        completed = true;
      } else {
        EXPECT_EQ(s, changes ? kStatusIncomplete : kStatusNotFound) << "trial " << trial;
      }
      // The holes are exactly the missing ranges (up to 65535 while the end is unknown).
      std::vector<Range> expected;
      const uint32_t limit = endKnown ? length : 65536;
      for (uint32_t i = 0; i < limit;) {
        if (i < length && received[i]) {
          ++i;
          continue;
        }
        uint32_t j = i;
        while (j + 1 < limit && !(j + 1 < length && received[j + 1])) ++j;
        expected.emplace_back(i, j);
        i = j + 1;
      }
      std::vector<Range> got;
      for (FragmentHole* h = lockedListPeek(&list.holes, static_cast<FragmentHole*>(nullptr)); h;
           h = lockedListPeek(&list.holes, h)) {
        got.emplace_back(h->first, h->last);
      }
      ASSERT_EQ(got, expected) << "trial " << trial;
    }
    EXPECT_TRUE(completed) << "trial " << trial;
  }
}

}  // namespace
