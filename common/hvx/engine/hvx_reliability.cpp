// Reliable delivery arithmetic: round trip, retransmission timeout, loss
// rate, congestion window and the selective-acknowledgement scan.
#include "common/hvx/engine/hvx_reliability.h"

#include <algorithm>

#include "common/hvx/engine/hvx_connection.h"

namespace krv::hvx {

void hvxSetRetransmitTimeout(HvxConnection* c, bool backOff) {
  uint64_t candidate;
  if (backOff) {
    const uint32_t backoff = std::max<uint32_t>(c->RetransmitBackoff, 1);
    candidate = static_cast<uint64_t>(c->BaseRetransmitTimeout) * 2u * backoff;
    if (candidate <= c->MaxRetransmitTimeout) {
      c->RetransmitBackoff = backoff * 2;
    } else {
      candidate = c->MaxRetransmitTimeout;
      c->RetransmitBackoff = backoff;
    }
  } else {
    c->RetransmitBackoff = 1;
    candidate = c->BaseRetransmitTimeout;
  }
  candidate = std::max<uint64_t>(candidate, c->MinRetransmitTimeout);
  candidate = std::min<uint64_t>(candidate, c->MaxRetransmitTimeout);
  c->RetransmitTimeout = static_cast<uint32_t>(candidate);
}

void hvxSetRoundTrip(HvxConnection* c, uint32_t value) {
  c->ulFlags2 &= ~kHvxFlag2RttEstimated;
  uint32_t candidate = c->BaseRetransmitTimeout;
  if (value) {
    c->SampledRTT = c->SmoothedRTT = value / 4;
    c->RTTVariance = value / 16;
    candidate = value;
  }
  candidate = std::max(candidate, c->MinRetransmitTimeout);
  candidate = std::min(candidate, c->MaxRetransmitTimeout);
  c->BaseRetransmitTimeout = candidate;
  hvxSetRetransmitTimeout(c, false);
}

bool hvxTakeRoundTripSample(HvxConnection* c, uint32_t sample) {
  if (sample >= kHvxRttSampleLimitMs) return false;
  c->SampledRTT = sample;
  if (c->ulFlags2 & kHvxFlag2RttEstimated) {
    const uint32_t diff = c->SmoothedRTT > sample ? c->SmoothedRTT - sample : sample - c->SmoothedRTT;
    c->RTTVariance = (3u * c->RTTVariance + diff) / 4u;
    c->SmoothedRTT = (7u * c->SmoothedRTT + sample) / 8u;
  } else {
    c->SmoothedRTT = sample;
    c->RTTVariance = sample / 2;
    c->ulFlags2 |= kHvxFlag2RttEstimated;
  }
  const uint64_t base = static_cast<uint64_t>(c->SmoothedRTT) + std::max<uint64_t>(4ull * c->RTTVariance, 10);
  c->BaseRetransmitTimeout = static_cast<uint32_t>(std::min<uint64_t>(base, c->MaxRetransmitTimeout));
  hvxSetRetransmitTimeout(c, false);
  return true;
}

void hvxCheckLossRate(HvxConnection* c, uint32_t now) {
  if (now - c->RetransmitSampleTime < kHvxLossPeriodMs) return;
  c->RetransmitSampleTime = now;
  uint32_t sent = 0;
  if (c->sHvxMib.ulOutRequests != c->LastFrameCount) {
    sent = c->sHvxMib.ulOutRequests - c->LastFrameCount;
    c->LastFrameCount = c->sHvxMib.ulOutRequests;
  }
  const uint32_t timeouts = c->RetransmitTimeoutCount - c->LastRetransmitCount;
  if (timeouts) {
    c->LastRetransmitCount = c->RetransmitTimeoutCount;
    // No frames counted as sent in the period: every timeout is a loss.
    const uint64_t percent = sent ? static_cast<uint64_t>(timeouts) * 100u / sent : 100u;
    if (percent >= 6) hvxSetRetransmitTimeout(c, true);
  } else {
    hvxSetRetransmitTimeout(c, false);
  }
}

HvxSizesUpdate hvxGrowWindow(HvxConnection* c, uint32_t /*lastSequence*/, uint32_t n, uint32_t now) {
  if (c->ulCurrentWindowTx >= c->ulMaxScalableWindowTx) return HvxSizesUpdate::kNone;
  c->ulAckedFrameCredit += n;
  if ((c->ulFlags & kHvxFlagCongestionAvoidance) && now - c->ulLastLossTime >= 1001) {
    c->ulWindowAtLastLoss = 0;
    c->ulFlags &= ~kHvxFlagCongestionAvoidance;
  }
  uint64_t step = 1;
  if (c->ulFlags & kHvxFlagCongestionAvoidance) {
    step = c->ulWindowSizeTx
               ? static_cast<uint64_t>(c->ulFramestoAdvanceCongestionWindow) * c->ulCurrentWindowTx / c->ulWindowSizeTx
               : 0;
  }
  // A step of 0 would grow without bound: treat it as no growth.
  if (n == 0 || step == 0 || step > c->ulAckedFrameCredit) return HvxSizesUpdate::kNone;
  const uint32_t increment = static_cast<uint32_t>(c->ulAckedFrameCredit / step);
  c->ulAckedFrameCredit -= static_cast<uint32_t>(increment * step);
  const uint32_t old = c->ulCurrentWindowTx;
  const uint32_t grown = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(old) + increment, c->ulMaxScalableWindowTx));
  if (!(c->ulFlags & kHvxFlagCongestionAvoidance) && c->ulWindowAtLastLoss && grown >= c->ulWindowAtLastLoss) {
    c->ulFlags |= kHvxFlagCongestionAvoidance;
  }
  c->ulCurrentWindowTx = grown;
  const bool crossed = old / 8 != grown / 8;
  return (crossed || grown == c->ulMaxScalableWindowTx) ? HvxSizesUpdate::kForced : HvxSizesUpdate::kRecompute;
}

void hvxResetWindow(HvxConnection* c) {
  c->ulWindowAtLastLoss = 0;
  c->ulCurrentWindowTx = c->ulWindowSizeTx;
  c->ulFlags &= ~kHvxFlagCongestionAvoidance;
}

HvxSizesUpdate hvxShrinkWindowIdle(HvxConnection* c) {
  const uint32_t shrunk = std::max(c->ulWindowSizeTx, c->ulCurrentWindowTx / 2);
  if (shrunk >= c->ulCurrentWindowTx) return HvxSizesUpdate::kNone;
  c->ulCurrentWindowTx = shrunk;
  return HvxSizesUpdate::kForced;
}

HvxSizesUpdate hvxLossDetected(HvxConnection* c, uint32_t baseSequence, uint32_t /*firstSequence*/,
                               uint32_t /*lastSequence*/, uint32_t /*asked*/, uint32_t /*resent*/,
                               uint32_t minTransmitCount, uint32_t /*maxTransmitCount*/, uint32_t now) {
  const uint32_t previous = c->ulLastRetxBaseSequence;
  c->ulLastRetxBaseSequence = baseSequence;
  if (baseSequence == previous) return HvxSizesUpdate::kNone;  // loss ignored: same base
  const int32_t distance = static_cast<int32_t>(baseSequence - previous);
  if (distance <= static_cast<int64_t>(c->ulWindowSizeTx)) return HvxSizesUpdate::kNone;  // continued SACK
  if (minTransmitCount != 0) return HvxSizesUpdate::kNone;  // only frames already resent were lost
  c->ulLastLossTime = now;
  c->ulWindowAtLastLoss = c->ulCurrentWindowTx;
  c->ulFlags &= ~kHvxFlagCongestionAvoidance;
  const uint32_t scaled = static_cast<uint32_t>(static_cast<uint64_t>(c->ulCurrentWindowTx) * 45u / 64u);
  const uint32_t shrunk = std::max(scaled, c->ulWindowSizeTx / 2);
  if (shrunk >= c->ulCurrentWindowTx) return HvxSizesUpdate::kNone;
  const uint32_t old = c->ulCurrentWindowTx;
  c->ulCurrentWindowTx = shrunk;
  return (scaled <= c->ulWindowSizeTx / 2 || old - shrunk > 7) ? HvxSizesUpdate::kForced : HvxSizesUpdate::kRecompute;
}

namespace {
bool sackBit(const uint8_t* bitmap, size_t bytes, uint32_t k) {
  const size_t word = k / 32;
  if (word * 4 + 4 > bytes) return false;
  const uint8_t* w = bitmap + word * 4;
  const uint32_t v = (uint32_t{w[0]} << 24) | (uint32_t{w[1]} << 16) | (uint32_t{w[2]} << 8) | w[3];
  return (v >> (k % 32)) & 1u;
}
}  // namespace

HvxSackPlan hvxPlanSelectiveAck(const HvxConnection* c, uint32_t ack, const uint8_t* bitmap, size_t bitmapBytes,
                                const std::vector<HvxSackFrameView>& frames, uint32_t now) {
  HvxSackPlan plan;
  const int32_t d = static_cast<int32_t>(c->ulLastSeqNumAckedByPeer - ack);
  if (d < 0 || static_cast<uint32_t>(d) > c->ulWindowSizeTx) {
    plan.ignored = true;
    return plan;
  }
  const uint32_t threshold = std::max<uint32_t>(std::min(c->SampledRTT, c->SmoothedRTT), 4) / 4;
  const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(c->ulWindowSizeTx, uint64_t{bitmapBytes / 4} * 32));
  size_t at = 0;
  for (uint32_t k = static_cast<uint32_t>(d); k < bits; ++k) {
    if (!sackBit(bitmap, bitmapBytes, k)) continue;
    const uint32_t s = ack + k;
    while (at < frames.size() && static_cast<int32_t>(frames[at].sequence - s) < 0) ++at;
    if (at == frames.size() || frames[at].sequence != s) break;  // frame not outstanding
    const HvxSackFrameView& f = frames[at];
    if (f.inProtection || f.withSocketLayer) continue;
    if (f.headerCount != 0 && f.headerCount != 255 && now - f.sentTime < threshold) continue;  // sent too recently
    bool last = true;
    for (uint32_t j = k + 1; j < bits && j / 32 == k / 32; ++j) {
      if (sackBit(bitmap, bitmapBytes, j)) {
        last = false;
        break;
      }
    }
    plan.resend.push_back(at);
    plan.lastInWord.push_back(last);
  }
  return plan;
}

}  // namespace krv::hvx
