// Compression streams of a connection and the compressed payload's bounds.
#include "transport/engine/hvx_compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/engine/hvx_connection.h"

namespace krv::hvx {
namespace hvx_compression_test {

struct Record {
  std::unique_ptr<HvxConnection> c = std::make_unique<HvxConnection>();
  Record() {
    c->ulSecurityFlags = kHvxSecurityCompression;
    c->usOldCompressionLevel = 9;
  }
  ~Record() { hvxFreeCompression(c.get(), kHvxCompressBoth); }
};

struct ParamCase {
  const char* name;
  bool newStyle;
  uint32_t settings;
  int windowBits, level, memoryLevel;
  uint32_t type;
};

TEST(HvxCompression, ParametersFromOldAndNewStyleSettings) {
  const ParamCase cases[] = {
      {"new style 10/6/type 2", true, 0x0200060A, 10, 6, 3, kHvxCompressionStreaming},
      {"type 1 is per-frame", true, 0x0100060A, 10, 6, 3, kHvxCompressionPerFrame},
      {"type 0 is streaming", true, 0x0000060A, 10, 6, 3, kHvxCompressionStreaming},
      {"type 3 is streaming", true, 0x0300060A, 10, 6, 3, kHvxCompressionStreaming},
      {"defaults", false, 0, 9, Z_DEFAULT_COMPRESSION, 2, kHvxCompressionPerFrame},
  };
  for (const ParamCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Record r;
    if (tc.newStyle) r.c->usOptions |= kHvxOptionNewCompression;
    r.c->ulNewCompressionSettings = tc.settings;
    const HvxCompressionParams p = hvxCompressionParameters(r.c.get());
    EXPECT_EQ(p.windowBits, tc.windowBits);
    EXPECT_EQ(p.level, tc.level);
    EXPECT_EQ(p.memoryLevel, tc.memoryLevel);
    EXPECT_EQ(p.type, tc.type);
    EXPECT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressBoth), kStatusSuccess);
    EXPECT_NE(r.c->pDeflateStream, nullptr);
    EXPECT_NE(r.c->pInflateStream, nullptr);
    EXPECT_EQ(r.c->ulCompressionType, tc.type);
  }
}

TEST(HvxCompression, NothingWithoutNegotiationOrWithZeroNewSettings) {
  Record r;
  r.c->ulSecurityFlags = 0;
  EXPECT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressBoth), kStatusSuccess);
  EXPECT_EQ(r.c->pDeflateStream, nullptr);
  r.c->ulSecurityFlags = kHvxSecurityCompression;
  r.c->usOptions |= kHvxOptionNewCompression;
  EXPECT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressBoth), kStatusSuccess);
  EXPECT_EQ(r.c->pDeflateStream, nullptr);
}

TEST(HvxCompression, SettingUpTheSendDirectionTwiceReplacesItsStream) {
  Record r;
  ASSERT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressTx), kStatusSuccess);
  ASSERT_NE(r.c->pDeflateStream, nullptr);
  EXPECT_EQ(r.c->pInflateStream, nullptr);
  std::vector<uint8_t> out;
  const std::string text(500, 'a');
  ASSERT_EQ(hvxDeflatePayload(r.c.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out),
            kStatusSuccess);
  EXPECT_GT(static_cast<z_stream*>(r.c->pDeflateStream)->total_in, 0u);
  ASSERT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressTx), kStatusSuccess);
  ASSERT_NE(r.c->pDeflateStream, nullptr);
  EXPECT_EQ(static_cast<z_stream*>(r.c->pDeflateStream)->total_in, 0u) << "a fresh stream";
  EXPECT_TRUE(hvxFreeCompression(r.c.get(), kHvxCompressTx));
  EXPECT_FALSE(hvxFreeCompression(r.c.get(), kHvxCompressTx));
}

TEST(HvxCompression, AWindowOutsideNineToFifteenEndsTheConnectionWithReason25) {
  for (uint32_t bits : {8u, 16u, 0u}) {
    SCOPED_TRACE(bits);
    Record r;
    r.c->usOptions |= kHvxOptionNewCompression;
    r.c->ulNewCompressionSettings = 0x02000600 | bits;
    EXPECT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressTx), kStatusFail);
    EXPECT_EQ(r.c->pDeflateStream, nullptr);
    EXPECT_EQ(r.c->ulTerminateReason, kHvxReasonCompressionFailed);
    EXPECT_EQ(r.c->nTerminateStatus, kStatusHvxCompressionFailed);
    EXPECT_EQ(r.c->usNCState, 4096);
    EXPECT_FALSE(r.c->ulSecurityFlags & kHvxSecurityCompression);
  }
}

std::vector<uint8_t> textPayload(size_t n, uint32_t seed) {
  static const char* words[] = {"tunnel ", "frame ", "policy ", "session ", "gateway ", "route ", "packet "};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += words[(seed >> 16) % 7];
  }
  s.resize(n);
  return {s.begin(), s.end()};
}

TEST(HvxCompression, PayloadsRoundTripPerFrameAndStreaming) {
  for (uint32_t type : {kHvxCompressionPerFrame, kHvxCompressionStreaming}) {
    SCOPED_TRACE(type);
    Record tx, rx;
    for (Record* r : {&tx, &rx}) {
      r->c->usOptions |= kHvxOptionNewCompression;
      r->c->ulNewCompressionSettings = type | 0x060A;
    }
    size_t compressedTotal = 0, plainTotal = 0;
    for (uint32_t i = 0; i < 40; ++i) {
      const std::vector<uint8_t> plain = textPayload(i == 0 ? 0 : 100 + i * 37, i);
      std::vector<uint8_t> wire, back;
      ASSERT_EQ(hvxDeflatePayload(tx.c.get(), plain.data(), plain.size(), &wire), kStatusSuccess);
      ASSERT_EQ(hvxInflatePayload(rx.c.get(), wire.data(), wire.size(), &back), kStatusSuccess) << i;
      EXPECT_EQ(back, plain) << i;
      compressedTotal += wire.size();
      plainTotal += plain.size();
    }
    EXPECT_LT(compressedTotal, plainTotal / 2);
  }
}

TEST(HvxCompression, InflateRefusesWhatBreaksItsBounds) {
  Record tx;
  const std::vector<uint8_t> plain = textPayload(600, 3);
  std::vector<uint8_t> good;
  ASSERT_EQ(hvxDeflatePayload(tx.c.get(), plain.data(), plain.size(), &good), kStatusSuccess);
  const auto withLength = [&](uint32_t n) {
    std::vector<uint8_t> v = good;
    v[0] = static_cast<uint8_t>(n >> 24);
    v[1] = static_cast<uint8_t>(n >> 16);
    v[2] = static_cast<uint8_t>(n >> 8);
    v[3] = static_cast<uint8_t>(n);
    return v;
  };
  std::vector<uint8_t> extra = good;
  extra.insert(extra.end(), {0x01, 0x02, 0x03});
  std::vector<uint8_t> corrupt = good;
  corrupt[4] = 0xFF;
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"shorter than the envelope", {0, 0, 2}},
      {"stated length above 65535", withLength(65536)},
      {"stated length longer than the data", withLength(601)},
      {"stated length shorter than the data", withLength(599)},
      {"leftover input", extra},
      {"a stream error", corrupt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Record rx;
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(hvxInflatePayload(rx.c.get(), tc.payload.data(), tc.payload.size(), &out), kStatusHvxMalformedFrame);
    const std::vector<uint8_t> untouched{1, 2, 3};
    EXPECT_TRUE(out.empty() || out == untouched) << "nothing partial delivered";
  }
}

}  // namespace hvx_compression_test
}  // namespace krv::hvx

namespace krv::hvx {
namespace hvx_compression_test {

TEST(HvxCompression, SendSideChoiceKeepsOnlyWorthwhileResults) {
  struct Case {
    const char* name;
    uint32_t type, delay;
    size_t input, output;
    bool kept;
    uint32_t deferred;
  };
  const Case cases[] = {
      {"94 % at 100 ms: plain, next 3 plain", kHvxCompressionPerFrame, 100, 100, 90, false, 3},
      {"94 % at 400 ms: compressed", kHvxCompressionPerFrame, 400, 100, 90, true, 0},
      {"91 %: compressed", kHvxCompressionPerFrame, 100, 100, 87, true, 0},
      {"streaming keeps every result", kHvxCompressionStreaming, 100, 100, 120, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Record r;
    r.c->ulCompressionType = tc.type;
    r.c->SmoothedInterframeDelay = tc.delay;
    EXPECT_EQ(hvxKeepCompressed(r.c.get(), tc.input, tc.output), tc.kept);
    EXPECT_EQ(r.c->ulCompressionDeferredCnt, tc.deferred);
    if (tc.deferred) {
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(hvxShouldCompress(r.c.get(), 100)) << i;
      EXPECT_TRUE(hvxShouldCompress(r.c.get(), 100));
    }
  }
  Record r;
  EXPECT_FALSE(hvxShouldCompress(r.c.get(), 31)) << "below 32 bytes";
  r.c->ulAutoCompressionEnabled = 1;
  EXPECT_FALSE(hvxShouldCompress(r.c.get(), 100)) << "auto-compression on a fast link";
  r.c->ulFlags2 |= 0x80;
  EXPECT_TRUE(hvxShouldCompress(r.c.get(), 100));
}

}  // namespace hvx_compression_test
}  // namespace krv::hvx

#include "transport/engine/hvx_reliability_events.h"
#include "tests/fixtures/event_capture.h"

namespace krv::hvx {
namespace hvx_compression_test {

// Each set-up reports the streams it made, each replacement the ones it freed.
TEST(HvxCompression, SettingUpAndFreeingStreamsIsReportedPerDirection) {
  krv::testing::EventCapture events;
  Record r;
  r.c->ulNCSourceAddress = 0x4321;
  ASSERT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressTx), kStatusSuccess);
  ASSERT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressTx), kStatusSuccess);
  EXPECT_EQ(events.count(EV_HVX_COMPRESSION_FREED), 1u) << events.dump();
  EXPECT_TRUE(events.reported(EV_HVX_COMPRESSION_FREED, "Tx", 0x4321u));
  EXPECT_EQ(events.count(EV_HVX_COMPRESSION_ALLOCATED), 2u);
  EXPECT_TRUE(events.reported(EV_HVX_COMPRESSION_ALLOCATED, "Tx", 0x4321u));
  events.clear();
  ASSERT_EQ(hvxSetupCompression(r.c.get(), kHvxCompressBoth), kStatusSuccess);
  EXPECT_TRUE(events.reported(EV_HVX_COMPRESSION_FREED, "Tx", 0x4321u)) << "only the send stream existed";
  EXPECT_TRUE(events.reported(EV_HVX_COMPRESSION_ALLOCATED, "Rx+Tx", 0x4321u)) << events.dump();
  events.clear();
  EXPECT_TRUE(hvxFreeCompression(r.c.get(), kHvxCompressBoth));
  EXPECT_TRUE(events.reported(EV_HVX_COMPRESSION_FREED, "Rx+Tx", 0x4321u));
  EXPECT_FALSE(hvxFreeCompression(r.c.get(), kHvxCompressRx));
  EXPECT_EQ(events.count(EV_HVX_COMPRESSION_FREED), 1u) << "nothing freed, nothing reported";
}

}  // namespace hvx_compression_test
}  // namespace krv::hvx
