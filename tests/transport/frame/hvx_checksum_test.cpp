// Fletcher-16 frame checks and the Adler-32 of real-time frames.
#include "transport/frame/hvx_checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "transport/frame/hvx_frame.h"
#include "core/packet_queue.h"
#include "tests/transport/frame/hvx_golden_frames.h"

namespace {

// The sums reduced after every byte: the definition, without the run trick.
uint16_t fletcherByteByByte(const std::vector<uint8_t>& data) {
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  for (uint8_t b : data) {
    s1 = (s1 + b) % 255;
    s2 = (s2 + s1) % 255;
  }
  return static_cast<uint16_t>(s2 << 8 | s1);
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

RequestBlock segment(std::vector<uint8_t>& bytes, size_t from, size_t to) {
  RequestBlock b{};
  b.data = bytes.data() + from;
  b.length = static_cast<uint32_t>(to - from);
  return b;
}

TEST(HvxFletcher, AbcIs4C27StoredHighByteFirst) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hvxFrameChecksum(abc, 3, nullptr), 0x4C27);
  std::vector<uint8_t> frame = krv::testing::hexBytes(krv::testing::kMortisHex);
  ASSERT_EQ(hvxSealFrame(frame.data(), frame.size(), krv::testing::kServerIdentity), kStatusSuccess);
  EXPECT_EQ(frame[18], 0x91);  // sum2 first
  EXPECT_EQ(frame[19], 0xEA);
}

// Long runs of 0xFF push both sums towards overflow fastest; the reduction
// every 5792 bytes must keep them exact, in the plain run (forced where the
// machine has the vector one) and in the 32-byte groups of the vector path
// (lengths either side of a group).
TEST(HvxFletcher, LongBuffersEqualByteByByteReduction) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain run" : "the machine's run");
    fletcher16ForcePlainRun(plain);
    for (size_t n : {31u, 32u, 33u, 1400u, 5791u, 5792u, 5793u, 11584u, 11585u, 65535u}) {
      auto random = randomBytes(n, static_cast<uint32_t>(n));
      EXPECT_EQ(fletcher16Update(0, random.data(), n), fletcherByteByByte(random)) << n;
      std::vector<uint8_t> ones(n, 0xFF);
      EXPECT_EQ(fletcher16Update(0, ones.data(), n), fletcherByteByByte(ones)) << n;
    }
  }
  fletcher16ForcePlainRun(false);
}

TEST(HvxFletcher, PiecesEqualTheWhole) {
  auto data = randomBytes(3000, 5);
  const uint16_t whole = fletcher16Update(0, data.data(), data.size());
  uint16_t state = 0;
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
    state = fletcher16Update(state, data.data() + at, std::min(step, data.size() - at));
  }
  EXPECT_EQ(state, whole);
}

// A frame held as two frames of two segments each: the segments of the
// first frame, then those of the next, then the identifier.
TEST(HvxFletcher, ChainEqualsFlatBuffer) {
  auto data = randomBytes(7000, 9);
  RequestBlock a = segment(data, 0, 1000);
  RequestBlock b = segment(data, 1000, 6000);
  RequestBlock c = segment(data, 6000, 6001);
  RequestBlock d = segment(data, 6001, 7000);
  a.nextSegment = &b;
  a.nextFrame = &c;
  c.nextSegment = &d;
  EXPECT_EQ(hvxFrameChecksumChain(&a, krv::testing::kClientIdentity),
            hvxFrameChecksum(data.data(), data.size(), krv::testing::kClientIdentity));
  EXPECT_NE(hvxFrameChecksumChain(&a, nullptr), hvxFrameChecksumChain(&a, krv::testing::kClientIdentity));
}

TEST(HvxRtCheckValue, IdThenDataFlatAndChained) {
  auto data = randomBytes(300, 3);
  const uint32_t id = krv::testing::kServerId;
  uLong expected = adler32(1, reinterpret_cast<const Bytef*>(&id), 4);
  expected = adler32(expected, data.data(), static_cast<uInt>(data.size()));
  uint32_t flat = 0;
  ASSERT_EQ(hvxRtCheckValue(&flat, data.data(), data.size(), id), kStatusSuccess);
  EXPECT_EQ(flat, expected);
  RequestBlock a = segment(data, 0, 100);
  RequestBlock b = segment(data, 100, 300);
  a.nextSegment = &b;
  uint32_t chained = 0;
  ASSERT_EQ(hvxRtCheckValueChain(&chained, &a, id), kStatusSuccess);
  EXPECT_EQ(chained, expected);
  EXPECT_EQ(hvxRtCheckValue(nullptr, data.data(), 1, id), kStatusInvalidArg);
  EXPECT_EQ(hvxRtCheckValue(&flat, nullptr, 1, id), kStatusInvalidArg);
}

}  // namespace
