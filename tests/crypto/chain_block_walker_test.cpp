#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "crypto/chain_block_walker.h"
#include "core/packet_queue.h"

namespace {

// A chain over one aligned backing buffer: segment i starts at offsets[i]
// and has lengths[i] bytes.
struct TestChain {
  alignas(16) uint8_t backing[256];
  RequestBlock blocks[4];
  size_t count = 0;

  TestChain(std::vector<std::pair<uint32_t, uint32_t>> segments) {  // (offset, length)
    for (size_t i = 0; i < sizeof backing; ++i) backing[i] = static_cast<uint8_t>(i);
    std::memset(blocks, 0, sizeof blocks);
    count = segments.size();
    for (size_t i = 0; i < count; ++i) {
      blocks[i].data = backing + segments[i].first;
      blocks[i].length = segments[i].second;
      blocks[i].nextSegment = i + 1 < count ? &blocks[i + 1] : nullptr;
    }
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), blocks[i].data, blocks[i].data + blocks[i].length);
    return out;
  }
};

struct ViewSeen {
  bool inPlace;
  uint32_t available;
  bool operator==(const ViewSeen&) const = default;
};

// Walks in 16-byte blocks, inverting every byte handed out (bounced ones
// included, zero padding too), and records each view.
std::vector<ViewSeen> invertByWalking(RequestBlock* chain) {
  ChainBlockWalker walker;
  chainWalkerInit(&walker, chain);
  std::vector<ViewSeen> seen;
  ChainBlockView* view = chainWalkerBegin(&walker, 16);
  EXPECT_NE(view, nullptr);
  while (view && view->available) {
    seen.push_back({view->data != view->bounce, view->available});
    const uint32_t n = view->data == view->bounce ? 16 : view->available;
    for (uint32_t i = 0; i < n; ++i) view->data[i] ^= 0xFF;
    chainWalkerAdvance(view, view->available);
  }
  chainWalkerEnd(&walker);
  chainWalkerDestroy(&walker);
  return seen;
}

TEST(ChainBlockWalkerTest, RunsInPlaceAndBouncesOnlyWhatItMust) {
  struct {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> segments;
    std::vector<ViewSeen> views;
  } const cases[] = {
      {"64 bytes in one aligned block: one view", {{0, 64}}, {{true, 64}}},
      {"40 bytes: 32 in place, the last 8 bounced", {{0, 40}}, {{true, 32}, {false, 8}}},
      {"10 + 22: the first block straddles both", {{0, 10}, {64, 22}}, {{false, 16}, {false, 16}}},
      {"data at 2 mod 4: bounced one block at a time", {{2, 32}}, {{false, 16}, {false, 16}}},
      {"16 + 16 + 16 at aligned addresses", {{0, 16}, {32, 16}, {64, 16}}, {{true, 16}, {true, 16}, {true, 16}}},
      {"empty block in the middle", {{0, 8}, {32, 0}, {64, 8}}, {{false, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestChain chain(c.segments);
    const std::vector<uint8_t> before = chain.bytes();
    const std::vector<uint8_t> backingBefore(chain.backing, chain.backing + sizeof chain.backing);
    EXPECT_EQ(invertByWalking(&chain.blocks[0]), c.views);
    std::vector<uint8_t> expected = before;
    for (auto& b : expected) b ^= 0xFF;
    EXPECT_EQ(chain.bytes(), expected);
    // Nothing outside the chain's bytes was written (bounced padding is dropped).
    std::vector<bool> inChain(sizeof chain.backing, false);
    for (const auto& s : c.segments) {
      for (uint32_t i = 0; i < s.second; ++i) inChain[s.first + i] = true;
    }
    for (size_t i = 0; i < sizeof chain.backing; ++i) {
      if (!inChain[i]) {
        EXPECT_EQ(chain.backing[i], backingBefore[i]) << "byte " << i;
      }
    }
  }
}

TEST(ChainBlockWalkerTest, BounceBufferIsZeroPaddedAtTheEnd) {
  TestChain chain({{0, 40}});
  ChainBlockWalker walker;
  chainWalkerInit(&walker, &chain.blocks[0]);
  EXPECT_EQ(walker.total, 40u);
  ChainBlockView* view = chainWalkerBegin(&walker, 16);
  chainWalkerAdvance(view, view->available);
  ASSERT_EQ(view->data, view->bounce);
  EXPECT_EQ(view->available, 8u);
  EXPECT_EQ(std::vector<uint8_t>(view->bounce + 8, view->bounce + 16), std::vector<uint8_t>(8, 0));
  chainWalkerEnd(&walker);
  chainWalkerDestroy(&walker);
}

TEST(ChainBlockWalkerTest, BeginRefusesLargeBlocksAndASecondWalk) {
  TestChain chain({{0, 64}});
  ChainBlockWalker walker;
  chainWalkerInit(&walker, &chain.blocks[0]);
  EXPECT_EQ(chainWalkerBegin(&walker, 65), nullptr);
  EXPECT_EQ(chainWalkerBegin(&walker, 0), nullptr);
  ASSERT_NE(chainWalkerBegin(&walker, 64), nullptr);
  EXPECT_EQ(chainWalkerBegin(&walker, 16), nullptr);
  chainWalkerEnd(&walker);
  EXPECT_NE(chainWalkerBegin(&walker, 16), nullptr);
  chainWalkerDestroy(&walker);

  ChainBlockWalker empty;
  chainWalkerInit(&empty, nullptr);
  ChainBlockView* view = chainWalkerBegin(&empty, 16);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->available, 0u);
  EXPECT_EQ(view->data, nullptr);
  chainWalkerDestroy(&empty);
}

}  // namespace
