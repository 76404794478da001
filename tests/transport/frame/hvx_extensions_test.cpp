// Data-frame extensions, control-data blocks, the compressed-payload
// envelope and the chain cursor: what they accept, what they refuse, and
// that they never read past the bytes at hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/frame/hvx_chain_cursor.h"
#include "transport/frame/hvx_compressed_payload.h"
#include "transport/frame/hvx_control_block.h"
#include "transport/frame/hvx_extensions.h"
#include "core/packet_queue.h"
#include "tests/transport/frame/hvx_golden_frames.h"

namespace {

using krv::testing::hexBytes;
using Bytes = std::vector<uint8_t>;

TEST(HvxSack, BitmapSizeFollowsTheWindow) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 4},  {1, 4},  {8, 4},   {32, 4},   {33, 8},
                                                 {64, 8}, {65, 12}, {97, 16}, {256, 32}, {1024, 128}};
  for (auto [window, bytes] : cases) EXPECT_EQ(hvxSackBitmapBytes(window), bytes) << window;
}

TEST(HvxSack, WalkRefusesABitmapThatDoesNotFitAndWrapsSequences) {
  uint8_t bitmap[8] = {};
  HvxSackCursor cursor;
  EXPECT_EQ(hvxSackCursorInit(&cursor, bitmap, 7, 64, 0), kStatusHvxMalformedFrame);
  EXPECT_FALSE(hvxSackMarkMissing(bitmap, sizeof bitmap, 64));
  for (uint32_t i : {0u, 31u, 32u, 63u}) ASSERT_TRUE(hvxSackMarkMissing(bitmap, sizeof bitmap, i));
  EXPECT_EQ(Bytes(bitmap, bitmap + 8), hexBytes("80000001 80000001"));  // big-endian words, bit 0 lowest
  EXPECT_TRUE(hvxSackIsMissing(bitmap, sizeof bitmap, 31));
  EXPECT_FALSE(hvxSackIsMissing(bitmap, sizeof bitmap, 30));
  ASSERT_EQ(hvxSackCursorInit(&cursor, bitmap, sizeof bitmap, 64, 0xFFFFFFF0), kStatusSuccess);
  std::vector<uint32_t> missing;
  for (uint32_t seq; hvxSackCursorNext(&cursor, &seq);) missing.push_back(seq);
  EXPECT_EQ(missing, (std::vector<uint32_t>{0xFFFFFFF0, 0xFFFFFFF0 + 31, 0x10, 0x2F}));
}

TEST(HvxBindingBlock, OneReaderForTheLayout) {
  struct Case {
    const char* name;
    const char* hex;
    Status status;
    uint32_t dataLength;
  };
  const Case cases[] = {
      {"five bytes padded by three", "0008 0003 4142434445 000000", kStatusSuccess, 5},
      {"four bytes, no padding", "0004 0000 41424344", kStatusSuccess, 4},
      {"extra bytes after the block", "0004 0001 414243 00 ffff", kStatusSuccess, 3},
      {"L past the bytes", "0008 0000 41424344", kStatusHvxMalformedFrame, 0},
      {"head cut short", "0004 00", kStatusHvxMalformedFrame, 0},
      {"L not a multiple of 4", "0005 0000 4142434445", kStatusHvxBadRequest, 0},
      {"padding 4", "0008 0004 4142434400000000", kStatusHvxBadRequest, 0},
      {"nonzero byte before the padding count", "0004 0100 41424344", kStatusHvxBadRequest, 0},
      {"L 0", "0000 0000", kStatusHvxBadRequest, 0},
      {"only padding", "0004 0003 41000000", kStatusSuccess, 1},
  };
  for (const Case& c : cases) {
    const Bytes b = hexBytes(c.hex);
    HvxBindingBlock block{};
    EXPECT_EQ(hvxReadBindingBlock(b.data(), b.size(), &block), c.status) << c.name;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(block.dataLength, c.dataLength) << c.name;
      EXPECT_EQ(block.message, b.data() + 4) << c.name;
    }
  }
}

TEST(HvxBindingBlock, WriterPadsToFour) {
  const std::string message = "AUTH1";
  Bytes out(hvxBindingBlockLength(5));
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(hvxWriteBindingBlock(out.data(), out.size() - 1, reinterpret_cast<const uint8_t*>(message.data()), 5),
            kStatusMoreData);
  ASSERT_EQ(hvxWriteBindingBlock(out.data(), out.size(), reinterpret_cast<const uint8_t*>(message.data()), 5),
            kStatusSuccess);
  EXPECT_EQ(out, hexBytes("0008 0003 4155544831 000000"));
  EXPECT_EQ(hvxWriteBindingBlock(out.data(), out.size(), reinterpret_cast<const uint8_t*>(message.data()), 0),
            kStatusInvalidArg);
}

TEST(HvxControlBlock, RefusesTheWholeBlockForOneBadItem) {
  struct Case {
    const char* name;
    const char* hex;  // the payload
    Status status;
    uint32_t blockLength;
    uint32_t items;
  };
  const Case cases[] = {
      {"one short item", "0004 0000 0003 0000", kStatusSuccess, 8, 1},
      {"a value item and padding", "0008 0001 8009 0003 010203 00", kStatusSuccess, 12, 1},
      {"the rest of the payload follows", "0004 0000 0004 0000 ffffffff", kStatusSuccess, 8, 1},
      {"a value item of length 0", "0004 0000 8009 0000", kStatusSuccess, 8, 1},
      {"P equal to L", "0004 0004 00000000", kStatusHvxMalformedFrame, 0, 0},
      {"P above L", "0004 0005 00000000", kStatusHvxMalformedFrame, 0, 0},
      {"L 0", "0000 0000", kStatusHvxMalformedFrame, 0, 0},
      {"block past the payload", "0008 0000 0003 0000", kStatusHvxMalformedFrame, 0, 0},
      {"value past the items", "0008 0000 0003 0000 8003 0001", kStatusHvxMalformedFrame, 0, 0},
      {"value into the padding", "0008 0002 8003 0003 4142 0000", kStatusHvxMalformedFrame, 0, 0},
      {"three item bytes left", "0008 0001 0003 0000 010203 00", kStatusHvxMalformedFrame, 0, 0},
      {"one item byte", "0004 0003 01 000000", kStatusHvxMalformedFrame, 0, 0},
      {"head cut short", "0004 00", kStatusHvxMalformedFrame, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes payload = hexBytes(c.hex);
    HvxControlBlock block{};
    EXPECT_EQ(hvxControlBlockOpen(payload.data(), payload.size(), &block), c.status) << c.name;
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(block.blockLength, c.blockLength) << c.name;
    HvxControlCursor cursor;
    hvxControlCursorInit(&cursor, block);
    HvxControlItem item;
    uint32_t n = 0;
    while (hvxControlCursorNext(&cursor, &item)) ++n;
    EXPECT_EQ(n, c.items) << c.name;
  }
}

TEST(HvxControlBlock, WriterRefusalsLeaveTheBlockAsItWas) {
  uint8_t out[16];
  HvxControlBlockWriter writer(out, sizeof out);
  const uint8_t value[8] = {};
  size_t length = 0;
  EXPECT_EQ(writer.finish(&length), kStatusInvalidArg);  // no items
  EXPECT_EQ(writer.addShort(0x8003, 1), kStatusInvalidArg);
  EXPECT_EQ(writer.addValue(3, value, 1), kStatusInvalidArg);
  ASSERT_EQ(writer.addValue(kHvxControlCloseData, value, 5), kStatusSuccess);  // 4 + 9 bytes
  EXPECT_EQ(writer.addShort(kHvxControlLinkFast, 0), kStatusMoreData);
  ASSERT_EQ(writer.finish(&length), kStatusSuccess);  // padded to 16
  EXPECT_EQ(length, 16u);
  HvxControlBlock block;
  EXPECT_EQ(hvxControlBlockOpen(out, length, &block), kStatusSuccess);
  EXPECT_EQ(block.itemsLength, 9u);
}

TEST(HvxCompressedPayload, Envelope) {
  HvxCompressedPayload p{};
  const Bytes ok = hexBytes("0000ffff 0102");
  ASSERT_EQ(hvxReadCompressedPayload(ok.data(), ok.size(), &p), kStatusSuccess);
  EXPECT_EQ(p.uncompressedLength, 65535u);
  EXPECT_EQ(p.deflateLength, 2u);
  EXPECT_EQ(p.deflateData, ok.data() + 4);
  const Bytes tooLong = hexBytes("00010000 0102");
  EXPECT_EQ(hvxReadCompressedPayload(tooLong.data(), tooLong.size(), &p), kStatusHvxMalformedFrame);
  EXPECT_EQ(hvxReadCompressedPayload(ok.data(), 3, &p), kStatusHvxMalformedFrame);
  uint8_t head[4];
  EXPECT_EQ(hvxWriteCompressedHeader(head, 4, 1400), kStatusSuccess);
  EXPECT_EQ(Bytes(head, head + 4), hexBytes("00000578"));
  EXPECT_EQ(hvxWriteCompressedHeader(head, 4, 65536), kStatusInvalidArg);
  EXPECT_EQ(hvxWriteCompressedHeader(head, 3, 10), kStatusMoreData);
}

// Two frames of two segments each: "abc" "de" | "" "fghij".
class HvxChainCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = [](RequestBlock& b, std::string& s) {
      b.data = reinterpret_cast<uint8_t*>(s.data());
      b.length = static_cast<uint32_t>(s.size());
    };
    set(a_, sa_);
    set(b_, sb_);
    set(c_, sc_);
    set(d_, sd_);
    a_.nextSegment = &b_;
    a_.nextFrame = &c_;
    c_.nextSegment = &d_;
  }
  std::string read(HvxChainCursor& cursor, uint32_t at, uint32_t n, Status expect = kStatusSuccess) {
    std::string out(n, '.');
    EXPECT_EQ(hvxChainCursorReadAt(&cursor, at, reinterpret_cast<uint8_t*>(out.data()), n), expect);
    return out;
  }
  std::string sa_ = "abc", sb_ = "de", sc_, sd_ = "fghij";
  RequestBlock a_{}, b_{}, c_{}, d_{};
};

TEST_F(HvxChainCursorTest, ReadsAcrossSegmentsAndFrames) {
  HvxChainCursor cursor;
  ASSERT_EQ(hvxChainCursorInit(&cursor, &a_, 0), kStatusSuccess);
  EXPECT_EQ(read(cursor, 2, 5), "cdefg");
  EXPECT_EQ(cursor.position, 7u);
  EXPECT_EQ(read(cursor, 0, 4), "abcd");  // behind the cursor: from the start again
  EXPECT_EQ(read(cursor, 9, 1), "j");
  std::string rest(1, '.');
  EXPECT_EQ(hvxChainCursorRead(&cursor, reinterpret_cast<uint8_t*>(rest.data()), 1), kStatusMoreData);
  EXPECT_EQ(read(cursor, 8, 3, kStatusMoreData).substr(0, 2), "ij");
  EXPECT_EQ(hvxChainCursorSeek(&cursor, 10), kStatusSuccess);
  EXPECT_EQ(hvxChainCursorSeek(&cursor, 11), kStatusMoreData);
  EXPECT_EQ(hvxChainCursorInit(&cursor, &a_, 11), kStatusMoreData);
  EXPECT_EQ(hvxChainCursorInit(&cursor, nullptr, 0), kStatusInvalidArg);
  EXPECT_EQ(hvxChainCursorRead(nullptr, nullptr, 0), kStatusInvalidArg);
}

}  // namespace
