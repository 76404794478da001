// The reliable-delivery arithmetic in virtual time: round-trip estimator,
// retransmission back-off over ten-second periods, congestion window and the
// selective-acknowledgement scan.
#include "transport/engine/hvx_reliability.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transport/engine/hvx_connection.h"

namespace krv::hvx {
namespace hvx_reliability_test {

std::unique_ptr<HvxConnection> makeRecord() {
  auto c = std::make_unique<HvxConnection>();
  c->MinRetransmitTimeout = 200;
  c->MaxRetransmitTimeout = 8000;
  c->BaseRetransmitTimeout = 1000;
  c->RetransmitBackoff = 1;
  c->ulWindowSizeTx = 64;
  c->ulCurrentWindowTx = 64;
  c->ulMaxScalableWindowTx = 256;
  c->ulFramestoAdvanceCongestionWindow = 1;
  return c;
}

struct RttCase {
  const char* name;
  std::vector<uint32_t> samples;
  uint32_t smoothed, variance, base, timeout;
};

TEST(HvxReliability, RoundTripEstimator) {
  const RttCase cases[] = {
      {"first sample", {100}, 100, 50, 300, 300},
      {"5000 is ignored", {5000}, 0, 0, 1000, 0},
      {"4999 is used", {4999}, 4999, 2499, 8000, 8000},
      {"second sample smooths", {100, 180}, 110, 57, 338, 338},
      {"tiny samples keep a floor of 10 over the mean", {1, 1, 1}, 1, 0, 11, 200},
      {"large samples clamp to the maximum", {4000, 4000}, 4000, 1500, 8000, 8000},
  };
  for (const RttCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = makeRecord();
    for (uint32_t s : tc.samples) hvxTakeRoundTripSample(c.get(), s);
    EXPECT_EQ(c->SmoothedRTT, tc.smoothed);
    EXPECT_EQ(c->RTTVariance, tc.variance);
    EXPECT_EQ(c->BaseRetransmitTimeout, tc.base);
    EXPECT_EQ(c->RetransmitTimeout, tc.timeout);
    if (tc.timeout) {
      EXPECT_EQ(c->RetransmitBackoff, 1u);
    }
  }
}

TEST(HvxReliability, SetRoundTripDirectlyRestartsTheEstimate) {
  auto c = makeRecord();
  hvxTakeRoundTripSample(c.get(), 100);
  hvxSetRoundTrip(c.get(), 800);
  EXPECT_EQ(c->SmoothedRTT, 200u);
  EXPECT_EQ(c->RTTVariance, 50u);
  EXPECT_EQ(c->BaseRetransmitTimeout, 800u);
  EXPECT_EQ(c->RetransmitTimeout, 800u);
  // The next sample is a first sample again.
  hvxTakeRoundTripSample(c.get(), 60);
  EXPECT_EQ(c->SmoothedRTT, 60u);
  EXPECT_EQ(c->RTTVariance, 30u);
  // Zero keeps the base, clamped.
  c->BaseRetransmitTimeout = 50;
  hvxSetRoundTrip(c.get(), 0);
  EXPECT_EQ(c->BaseRetransmitTimeout, 200u);
}

TEST(HvxReliability, BackOffDoublesUpToTheMaximum) {
  auto c = makeRecord();
  c->BaseRetransmitTimeout = 1500;
  const uint32_t timeouts[] = {3000, 6000, 8000, 8000};
  const uint32_t backoffs[] = {2, 4, 4, 4};
  for (int i = 0; i < 4; ++i) {
    hvxSetRetransmitTimeout(c.get(), true);
    EXPECT_EQ(c->RetransmitTimeout, timeouts[i]) << i;
    EXPECT_EQ(c->RetransmitBackoff, backoffs[i]) << i;
  }
  hvxSetRetransmitTimeout(c.get(), false);
  EXPECT_EQ(c->RetransmitTimeout, 1500u);
  EXPECT_EQ(c->RetransmitBackoff, 1u);
}

struct LossRateCase {
  const char* name;
  uint32_t sent, timeouts;
  uint32_t startBackoff, elapsed;
  uint32_t backoff;
};

TEST(HvxReliability, LossRateOverTenSecondPeriods) {
  const LossRateCase cases[] = {
      {"5 of 100 keep the back-off", 100, 5, 2, 10001, 2},
      {"6 of 100 double it", 100, 6, 2, 10001, 4},
      {"a period without timeouts resets it", 100, 0, 4, 10001, 1},
      {"before the period ends nothing changes", 100, 50, 2, 10000, 2},
  };
  for (const LossRateCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = makeRecord();
    c->BaseRetransmitTimeout = 300;
    c->RetransmitBackoff = tc.startBackoff;
    c->RetransmitSampleTime = 1000;
    c->LastFrameCount = 50;
    c->sHvxMib.ulOutRequests = 50 + tc.sent;
    c->LastRetransmitCount = 7;
    c->RetransmitTimeoutCount = 7 + tc.timeouts;
    hvxCheckLossRate(c.get(), 1000 + tc.elapsed);
    EXPECT_EQ(c->RetransmitBackoff, tc.backoff);
  }
}

TEST(HvxReliability, WindowShrinksOncePerWindowForFirstTransmissionLoss) {
  auto c = makeRecord();
  c->ulLastRetxBaseSequence = 1000;
  // A loss of frames already resent leaves the window.
  EXPECT_EQ(hvxLossDetected(c.get(), 1100, 1100, 1100, 0, 1, 1, 1, 5000), HvxSizesUpdate::kNone);
  EXPECT_EQ(c->ulCurrentWindowTx, 64u);
  // A first-transmission loss more than a window on shrinks it to 45.
  EXPECT_NE(hvxLossDetected(c.get(), 1200, 1200, 1200, 0, 1, 0, 0, 6000), HvxSizesUpdate::kNone);
  EXPECT_EQ(c->ulCurrentWindowTx, 45u);
  EXPECT_EQ(c->ulWindowAtLastLoss, 64u);
  EXPECT_EQ(c->ulLastLossTime, 6000u);
  // Within a window of that loss: no second shrink.
  hvxLossDetected(c.get(), 1230, 1230, 1230, 0, 1, 0, 0, 6100);
  EXPECT_EQ(c->ulCurrentWindowTx, 45u);
  // The same base again: ignored.
  hvxLossDetected(c.get(), 1230, 1230, 1230, 0, 1, 0, 0, 6200);
  EXPECT_EQ(c->ulCurrentWindowTx, 45u);
  // Never below half the base window.
  c->ulCurrentWindowTx = 40;
  hvxLossDetected(c.get(), 1400, 1400, 1400, 0, 1, 0, 0, 7000);
  EXPECT_EQ(c->ulCurrentWindowTx, 32u);
}

// A scaled window (multiplier 128 over 64 frames) with one frame in every
// 200 lost on its first transmission: the losses of one window in flight
// shrink it once, not once per base window of 64 frames (which took it to
// the floor within one round trip).
TEST(HvxReliability, AScaledWindowShrinksOncePerWindowInFlightNotPerBaseWindow) {
  auto c = makeRecord();
  c->ulMaxScalableWindowTx = 64 * 128;
  c->ulCurrentWindowTx = 4096;
  c->ulLastRetxBaseSequence = 0;
  uint32_t now = 10000;
  uint32_t base = 5000;  // more than the window after the last loss
  for (; base < 5000 + 4096; base += 200) hvxLossDetected(c.get(), base, base, base, 0, 1, 0, 0, now++);
  EXPECT_EQ(c->ulCurrentWindowTx, 4096u * 45 / 64) << "one shrink for the window in flight";
  EXPECT_EQ(c->ulWindowAtLastLoss, 4096u);
  // A loss more than that window after the last one shrinks it again.
  base = base - 200 + 4097;
  hvxLossDetected(c.get(), base, base, base, 0, 1, 0, 0, now++);
  EXPECT_EQ(c->ulCurrentWindowTx, 4096u * 45 / 64 * 45 / 64);
}

TEST(HvxReliability, WindowGrowsInSlowStartThenAvoidsCongestion) {
  auto c = makeRecord();
  c->ulCurrentWindowTx = 45;
  c->ulWindowAtLastLoss = 64;
  c->ulLastLossTime = 1000;
  // Slow start: one frame per frame acknowledged.
  hvxGrowWindow(c.get(), 10, 10, 1100);
  EXPECT_EQ(c->ulCurrentWindowTx, 55u);
  EXPECT_FALSE(c->ulFlags & kHvxFlagCongestionAvoidance);
  hvxGrowWindow(c.get(), 20, 10, 1200);
  EXPECT_EQ(c->ulCurrentWindowTx, 65u);
  EXPECT_TRUE(c->ulFlags & kHvxFlagCongestionAvoidance);
  // Avoidance: step = 1 × 65 / 64 = 1 here; with 4 frames to advance step 4.
  c->ulFramestoAdvanceCongestionWindow = 4;
  hvxGrowWindow(c.get(), 23, 3, 1300);
  EXPECT_EQ(c->ulCurrentWindowTx, 65u);
  hvxGrowWindow(c.get(), 24, 1, 1400);
  EXPECT_EQ(c->ulCurrentWindowTx, 66u);
  EXPECT_EQ(c->ulAckedFrameCredit, 0u);
  // 1001 ms after the loss: back to slow start.
  hvxGrowWindow(c.get(), 30, 6, 2001);
  EXPECT_FALSE(c->ulFlags & kHvxFlagCongestionAvoidance);
  EXPECT_EQ(c->ulCurrentWindowTx, 72u);
  // Never above the scalable maximum.
  hvxGrowWindow(c.get(), 1000, 1000, 3000);
  EXPECT_EQ(c->ulCurrentWindowTx, 256u);
  // Reset and idle shrink.
  EXPECT_EQ(hvxShrinkWindowIdle(c.get()), HvxSizesUpdate::kForced);
  EXPECT_EQ(c->ulCurrentWindowTx, 128u);
  hvxResetWindow(c.get());
  EXPECT_EQ(c->ulCurrentWindowTx, 64u);
  EXPECT_EQ(hvxShrinkWindowIdle(c.get()), HvxSizesUpdate::kNone);
}

TEST(HvxReliability, AvoidanceWithoutABaseWindowDoesNotDivideByZero) {
  auto c = makeRecord();
  c->ulWindowSizeTx = 0;
  c->ulFlags |= kHvxFlagCongestionAvoidance;
  c->ulLastLossTime = 0;
  EXPECT_EQ(hvxGrowWindow(c.get(), 1, 5, 10), HvxSizesUpdate::kNone);
  EXPECT_EQ(c->ulCurrentWindowTx, 64u);
}

std::vector<uint8_t> bitmapOf(std::initializer_list<uint32_t> bits, size_t words) {
  std::vector<uint8_t> out(words * 4, 0);
  for (uint32_t k : bits) out[(k / 32) * 4 + 3 - (k % 32) / 8] |= static_cast<uint8_t>(1u << (k % 8));
  return out;
}

TEST(HvxReliability, SelectiveAckScan) {
  auto c = makeRecord();
  c->SampledRTT = c->SmoothedRTT = 400;  // threshold 100 ms
  c->ulLastSeqNumAckedByPeer = 100;
  std::vector<HvxSackFrameView> frames;
  for (uint32_t s = 100; s < 110; ++s) frames.push_back({s, 0, false, false, 995});
  frames[3].headerCount = 1;   // 103: resent, 5 ms ago: too recent
  frames[4].inProtection = true;   // 104
  frames[5].withSocketLayer = true;  // 105
  frames[6].headerCount = 2;
  frames[6].sentTime = 800;  // 106: resent long ago
  const uint32_t now = 1000;

  // Bits 0 (frame 100, sent once a moment ago: resent), 3, 4, 5, 6, 40 (frame 140: not outstanding).
  auto bm = bitmapOf({0, 3, 4, 5, 6, 40}, 2);
  HvxSackPlan plan = hvxPlanSelectiveAck(c.get(), 100, bm.data(), bm.size(), frames, now);
  EXPECT_FALSE(plan.ignored);
  ASSERT_EQ(plan.resend, (std::vector<size_t>{0, 6}));
  EXPECT_EQ(plan.lastInWord, (std::vector<bool>{false, true}));

  // Base before what was already acknowledged (d negative) or more than a window behind: ignored.
  EXPECT_TRUE(hvxPlanSelectiveAck(c.get(), 101, bm.data(), bm.size(), frames, now).ignored);
  EXPECT_TRUE(hvxPlanSelectiveAck(c.get(), 100 - 65, bm.data(), bm.size(), frames, now).ignored);
  // A base a little behind: bits below what was acknowledged are skipped.
  auto behind = bitmapOf({0, 1, 2}, 1);  // 98, 99, 100
  plan = hvxPlanSelectiveAck(c.get(), 98, behind.data(), behind.size(), frames, now);
  EXPECT_EQ(plan.resend, (std::vector<size_t>{0}));
  // A short bitmap: bits beyond it are not read.
  plan = hvxPlanSelectiveAck(c.get(), 100, bm.data(), 3, frames, now);
  EXPECT_TRUE(plan.resend.empty());
}

}  // namespace hvx_reliability_test
}  // namespace krv::hvx

#include "transport/engine/hvx_reliability_events.h"
#include "tests/fixtures/event_capture.h"

namespace krv::hvx {
namespace hvx_reliability_test {

constexpr uint32_t kHandle = 0x1234;

TEST(HvxReliabilityEvents, TableIsWellFormedAndCatalogued) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kHvxReliabilityEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kHvxReliabilityEvents));
}

TEST(HvxReliabilityEvents, EstimatorWindowAndLossDecisionsAreReported) {
  krv::testing::EventCapture events;
  auto c = makeRecord();
  c->ulNCSourceAddress = kHandle;
  hvxTakeRoundTripSample(c.get(), 100);
  EXPECT_TRUE(events.reported(EV_HVX_UPDATE_RTT_ESTIMATE, 100u, 100u, 50u, 300u, 1u, 300u, kHandle)) << events.dump();
  EXPECT_TRUE(events.reported(EV_HVX_RETRANSMIT_TIMEOUT_UPDATE, 1u, 300u, kHandle)) << events.dump();
  events.clear();
  hvxSetRetransmitTimeout(c.get(), false);
  EXPECT_EQ(events.count(EV_HVX_RETRANSMIT_TIMEOUT_UPDATE), 0u) << "an unchanged timeout is not reported";

  c->ulLastRetxBaseSequence = 1000;
  hvxLossDetected(c.get(), 1100, 1100, 1100, 0, 1, 1, 1, 5000);
  EXPECT_TRUE(events.reported(EV_GEN_TWO, "Loss ignored, minRetx", 1100u)) << events.dump();
  hvxLossDetected(c.get(), 1200, 1201, 1205, 3, 3, 0, 2, 6000);
  EXPECT_TRUE(events.reported(EV_HVX_DECREASING_CONGESTION_WINDOW, 256u, 45u, 1200u, 1201u, 2u, kHandle))
      << events.dump();
  hvxLossDetected(c.get(), 1230, 1230, 1230, 1, 1, 0, 0, 6100);
  EXPECT_TRUE(events.reported(EV_GEN_TWO, "Loss ignored, continued SACK", 1230u)) << events.dump();
  hvxLossDetected(c.get(), 1230, 1230, 1230, 1, 1, 0, 0, 6200);
  EXPECT_TRUE(events.reported(EV_GEN_TWO, "Loss ignored, ulLastRetxBaseSequence", 1230u)) << events.dump();
  // The low 16 bits of the sequence.
  hvxLossDetected(c.get(), 0x12345678, 0x12345678, 0x12345678, 1, 1, 1, 1, 6300);
  EXPECT_TRUE(events.reported(EV_GEN_TWO, "Loss ignored, minRetx", 0x5678u)) << events.dump();

  c->ulNextSeqNum = 1240;
  c->ulLastSeqNumAckedByPeer = 1220;
  c->ulLastRetxBaseSequence = 1230;
  hvxGrowWindow(c.get(), 1219, 10, 6400);
  EXPECT_TRUE(events.reported(EV_HVX_INCREASING_CONGESTION_WINDOW, 256u, 55u, 1u, 1230u, 1219u, 20u, kHandle))
      << events.dump();
  c->ulCurrentWindowTx = 200;
  hvxShrinkWindowIdle(c.get());
  EXPECT_TRUE(events.reported(EV_HVX_DECREASING_CONGESTION_WINDOW_IDLE, kHandle, 200u, 100u)) << events.dump();
  hvxResetWindow(c.get());
  EXPECT_TRUE(events.reported(EV_HVX_RESETTING_CONGESTION_WINDOW, kHandle, 64u)) << events.dump();
}

TEST(HvxReliabilityEvents, TheSelectiveAckScanTracesEachFramesFate) {
  krv::testing::EventCapture events;
  auto c = makeRecord();
  c->ulNCSourceAddress = kHandle;
  c->SampledRTT = c->SmoothedRTT = 400;
  c->ulLastSeqNumAckedByPeer = 100;
  std::vector<HvxSackFrameView> frames;
  for (uint32_t s = 100; s < 110; ++s) frames.push_back({s, 0, false, false, 995});
  frames[3].headerCount = 1;
  frames[4].inProtection = true;
  frames[5].withSocketLayer = true;
  auto bm = bitmapOf({0, 3, 4, 5, 40}, 2);
  hvxPlanSelectiveAck(c.get(), 100, bm.data(), bm.size(), frames, 1000);
  const struct {
    const char* text;
    uint32_t sequence;
  } traces[] = {{"Looking at selective ack base", 100}, {"Peer asking for frame", 100},
                {"Peer being sent frame", 100},        {"Frame sent too recently", 103},
                {"Frame in security", 104},            {"Frame in stack", 105},
                {"Frame not outstanding", 140}};
  for (const auto& t : traces) {
    EXPECT_TRUE(events.reported(EV_HVX_SELACK_TRACE_SEQ, t.text, "seq", t.sequence, kHandle))
        << t.text << "\n" << events.dump();
  }
  EXPECT_TRUE(events.reported(EV_HVX_SELACK_TRACE_RTT, 1u, 5u, 400u, 400u, kHandle)) << events.dump();
  events.clear();
  hvxPlanSelectiveAck(c.get(), 101, bm.data(), bm.size(), frames, 1000);
  EXPECT_TRUE(events.reported(EV_HVX_RECEIVED_SELECTIVE_ACK_IGNORED, kHandle, 101u, 100u)) << events.dump();
  EXPECT_TRUE(events.reported(EV_HVX_SELACK_TRACE_SEQ, "Retrans ignoring because satisfied already", "seq", 101u,
                              kHandle));
}

struct ThroughputCase {
  const char* name;
  uint32_t frames;          // acknowledged, 1400 bytes each
  uint64_t received;        // bytes
  uint32_t elapsed;         // ms since the sample started
  bool reported;
  uint32_t level;
};

TEST(HvxReliabilityEvents, ThroughputIsReportedForTenMillionBytesOverFiveSeconds) {
  const ThroughputCase cases[] = {
      {"both ways, exactly the bounds", 5000, 3000000, 5000, true, kEvtLevelInfo},
      {"a byte short", 5000, 2999999, 5000, false, 0},
      {"a millisecond short", 5000, 3000000, 4999, false, 0},
      {"sending slower than 100 kbit/s", 0, 10000000, 6000, true, kEvtLevelDebug},
      {"a sample longer than 30 s", 5000, 3000000, 30001, true, kEvtLevelDebug},
  };
  for (const ThroughputCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    krv::testing::EventCapture events;
    auto c = makeRecord();
    c->ulNCSourceAddress = kHandle;
    c->ulNCDestinationAddress = 0x77;
    c->SmoothedRTT = 40;
    c->RTTVariance = 5;
    c->BaseRetransmitTimeout = 60;
    EXPECT_FALSE(hvxReportThroughput(c.get(), 1000)) << "the first pass starts the sample";
    ASSERT_EQ(hvxThroughputSample(c.get()).startMs, 1000u);
    for (uint32_t i = 0; i < tc.frames; ++i) hvxCountAcknowledged(c.get(), 1400, i < 10 ? 1 : 0);
    hvxCountReceived(c.get(), static_cast<uint32_t>(tc.received));
    EXPECT_EQ(hvxReportThroughput(c.get(), 1000 + tc.elapsed), tc.reported);
    if (!tc.reported) {
      EXPECT_EQ(events.count(EV_HVX_THROUGHPUT_ESTIMATE), 0u);
      continue;
    }
    const uint64_t acked = uint64_t{tc.frames} * 1400;
    const auto rate = [&](uint64_t bytes) { return static_cast<uint32_t>(bytes * 8 / tc.elapsed); };
    EXPECT_TRUE(events.reported(EV_HVX_THROUGHPUT_ESTIMATE, tc.elapsed, rate(acked), acked, tc.frames,
                                std::min<uint32_t>(tc.frames, 10), rate(tc.received), tc.received, 0u, 0u, 40u, 5u,
                                60u, kHandle, 0x77u))
        << events.dump();
    ASSERT_EQ(events.withId(EV_HVX_THROUGHPUT_ESTIMATE.id).size(), 1u);
    EXPECT_EQ(events.withId(EV_HVX_THROUGHPUT_ESTIMATE.id)[0].level, tc.level);
    const HvxThroughputSample restarted = hvxThroughputSample(c.get());
    EXPECT_EQ(restarted.startMs, 1000 + tc.elapsed) << "a new sample starts";
    EXPECT_EQ(restarted.bytesAcked + restarted.bytesReceived, 0u);
  }
}

TEST(HvxReliabilityEvents, WithoutInfoEventsOfTheControlCategoryNoSampleRuns) {
  auto c = makeRecord();
  {
    krv::testing::EventCapture events;
    hvxReportThroughput(c.get(), 1000);
    ASSERT_EQ(hvxThroughputSample(c.get()).startMs, 1000u);
  }
  krv::testing::EventCapture quiet(kEvtLevelError | kEvtLevelWarning);
  for (uint32_t i = 0; i < 8000; ++i) hvxCountAcknowledged(c.get(), 1400, 0);
  EXPECT_FALSE(hvxReportThroughput(c.get(), 9000));
  EXPECT_EQ(hvxThroughputSample(c.get()).startMs, 0u) << "the sample stops";
  EXPECT_EQ(quiet.count(EV_HVX_THROUGHPUT_ESTIMATE), 0u);
}

}  // namespace hvx_reliability_test
}  // namespace krv::hvx
