// Reliable delivery arithmetic: round trip, retransmission timeout, loss
// rate, congestion window and the selective-acknowledgement scan.
#include "transport/engine/hvx_reliability.h"

#include <algorithm>
#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_reliability_events.h"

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
  if (c->RetransmitTimeout == candidate) return;
  c->RetransmitTimeout = static_cast<uint32_t>(candidate);
  krv::evt::report(EV_HVX_RETRANSMIT_TIMEOUT_UPDATE, kEvtLevelTrace, c->RetransmitBackoff, c->RetransmitTimeout,
                   c->ulNCSourceAddress);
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
  krv::evt::report(EV_HVX_UPDATE_RTT_ESTIMATE, kEvtLevelTrace, sample, c->SmoothedRTT, c->RTTVariance,
                   c->BaseRetransmitTimeout, c->RetransmitBackoff, c->RetransmitTimeout, c->ulNCSourceAddress);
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

HvxSizesUpdate hvxGrowWindow(HvxConnection* c, uint32_t lastSequence, uint32_t n, uint32_t now) {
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
  krv::evt::report(EV_HVX_INCREASING_CONGESTION_WINDOW, kEvtLevelTrace, c->ulMaxScalableWindowTx, grown,
                   static_cast<uint32_t>(step), c->ulLastRetxBaseSequence, lastSequence,
                   c->ulNextSeqNum - c->ulLastSeqNumAckedByPeer, c->ulNCSourceAddress);
  const bool crossed = old / 8 != grown / 8;
  return (crossed || grown == c->ulMaxScalableWindowTx) ? HvxSizesUpdate::kForced : HvxSizesUpdate::kRecompute;
}

void hvxResetWindow(HvxConnection* c) {
  c->ulWindowAtLastLoss = 0;
  c->ulCurrentWindowTx = c->ulWindowSizeTx;
  c->ulFlags &= ~kHvxFlagCongestionAvoidance;
  krv::evt::report(EV_HVX_RESETTING_CONGESTION_WINDOW, kEvtLevelDebug, c->ulNCSourceAddress, c->ulCurrentWindowTx);
}

HvxSizesUpdate hvxShrinkWindowIdle(HvxConnection* c) {
  const uint32_t shrunk = std::max(c->ulWindowSizeTx, c->ulCurrentWindowTx / 2);
  if (shrunk >= c->ulCurrentWindowTx) return HvxSizesUpdate::kNone;
  krv::evt::report(EV_HVX_DECREASING_CONGESTION_WINDOW_IDLE, kEvtLevelTrace, c->ulNCSourceAddress,
                   c->ulCurrentWindowTx, shrunk);
  c->ulCurrentWindowTx = shrunk;
  return HvxSizesUpdate::kForced;
}

HvxSizesUpdate hvxLossDetected(HvxConnection* c, uint32_t baseSequence, uint32_t firstSequence,
                               uint32_t /*lastSequence*/, uint32_t /*asked*/, uint32_t /*resent*/,
                               uint32_t minTransmitCount, uint32_t maxTransmitCount, uint32_t now) {
  const uint32_t previous = c->ulLastRetxBaseSequence;
  c->ulLastRetxBaseSequence = baseSequence;
  if (baseSequence == previous) {
    krv::evt::report(EV_GEN_TWO, kEvtLevelTrace, "Loss ignored, ulLastRetxBaseSequence", baseSequence & 0xFFFFu);
    return HvxSizesUpdate::kNone;
  }
  // A loss counts once per window of data: within the frames that were in
  // flight at the last shrink (the window it shrank from, or the current
  // window once that is forgotten), never less than the base window. A
  // scaled window holds many base windows, and one lost frame in each must
  // not shrink it again and again within one round trip.
  const int32_t distance = static_cast<int32_t>(baseSequence - previous);
  const uint32_t episode =
      std::max(c->ulWindowSizeTx, c->ulWindowAtLastLoss ? c->ulWindowAtLastLoss : c->ulCurrentWindowTx);
  if (distance <= static_cast<int64_t>(episode)) {
    krv::evt::report(EV_GEN_TWO, kEvtLevelTrace, "Loss ignored, continued SACK", baseSequence & 0xFFFFu);
    return HvxSizesUpdate::kNone;
  }
  if (minTransmitCount != 0) {  // only frames already resent were lost
    krv::evt::report(EV_GEN_TWO, kEvtLevelTrace, "Loss ignored, minRetx", baseSequence & 0xFFFFu);
    return HvxSizesUpdate::kNone;
  }
  c->ulLastLossTime = now;
  c->ulWindowAtLastLoss = c->ulCurrentWindowTx;
  c->ulFlags &= ~kHvxFlagCongestionAvoidance;
  const uint32_t scaled = static_cast<uint32_t>(static_cast<uint64_t>(c->ulCurrentWindowTx) * 45u / 64u);
  const uint32_t shrunk = std::max(scaled, c->ulWindowSizeTx / 2);
  if (shrunk >= c->ulCurrentWindowTx) return HvxSizesUpdate::kNone;
  const uint32_t old = c->ulCurrentWindowTx;
  c->ulCurrentWindowTx = shrunk;
  krv::evt::report(EV_HVX_DECREASING_CONGESTION_WINDOW, kEvtLevelTrace, c->ulMaxScalableWindowTx, shrunk, baseSequence,
                   firstSequence, maxTransmitCount, c->ulNCSourceAddress);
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
  const uint32_t handle = c->ulNCSourceAddress;
  const auto trace = [handle](const char* text, uint32_t sequence) {
    krv::evt::report(EV_HVX_SELACK_TRACE_SEQ, kEvtLevelTrace, text, "seq", sequence, handle);
  };
  trace("Looking at selective ack base", ack);
  const int32_t d = static_cast<int32_t>(c->ulLastSeqNumAckedByPeer - ack);
  if (d < 0 || static_cast<uint32_t>(d) > c->ulWindowSizeTx) {
    krv::evt::report(EV_HVX_RECEIVED_SELECTIVE_ACK_IGNORED, kEvtLevelDebug, handle, ack, c->ulLastSeqNumAckedByPeer);
    trace("Retrans ignoring because satisfied already", ack);
    plan.ignored = true;
    return plan;
  }
  const uint32_t threshold = std::max<uint32_t>(std::min(c->SampledRTT, c->SmoothedRTT), 4) / 4;
  const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(c->ulWindowSizeTx, uint64_t{bitmapBytes / 4} * 32));
  size_t at = 0;
  for (uint32_t k = static_cast<uint32_t>(d); k < bits; ++k) {
    if (!sackBit(bitmap, bitmapBytes, k)) continue;
    const uint32_t s = ack + k;
    trace("Peer asking for frame", s);
    while (at < frames.size() && static_cast<int32_t>(frames[at].sequence - s) < 0) ++at;
    if (at == frames.size() || frames[at].sequence != s) {
      trace("Frame not outstanding", s);
      break;
    }
    const HvxSackFrameView& f = frames[at];
    if (f.inProtection) {
      trace("Frame in security", s);
      continue;
    }
    if (f.withSocketLayer) {
      trace("Frame in stack", s);
      continue;
    }
    if (f.headerCount != 0 && f.headerCount != 255 && now - f.sentTime < threshold) {
      trace("Frame sent too recently", s);
      krv::evt::report(EV_HVX_SELACK_TRACE_RTT, kEvtLevelTrace, uint32_t{f.headerCount}, now - f.sentTime,
                       c->SampledRTT, c->SmoothedRTT, handle);
      continue;
    }
    trace("Peer being sent frame", s);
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

HvxThroughputSample hvxThroughputSample(const HvxConnection* c) {
  HvxThroughputSample t;
  std::memcpy(&t, c->sThroughputSample, sizeof t);
  return t;
}

namespace {
void storeThroughputSample(HvxConnection* c, const HvxThroughputSample& t) {
  std::memcpy(c->sThroughputSample, &t, sizeof t);
}
}  // namespace

void hvxCountAcknowledged(HvxConnection* c, uint32_t bytes, uint32_t headerCount) {
  HvxThroughputSample t = hvxThroughputSample(c);
  t.bytesAcked += bytes;
  ++t.framesAcked;
  t.transmissions += headerCount;
  storeThroughputSample(c, t);
}

void hvxCountReceived(HvxConnection* c, uint32_t bytes) {
  HvxThroughputSample t = hvxThroughputSample(c);
  t.bytesReceived += bytes;
  storeThroughputSample(c, t);
}

bool hvxReportThroughput(HvxConnection* c, uint32_t now) {
  constexpr uint32_t kControlCategory = 170;
  HvxThroughputSample t = hvxThroughputSample(c);
  if (!evtEnabled(kControlCategory, kEvtLevelInfo)) {
    if (t.startMs) {
      t.startMs = 0;
      storeThroughputSample(c, t);
    }
    return false;
  }
  if (!t.startMs) {
    t = HvxThroughputSample{};
    t.startMs = now ? now : 1;
    storeThroughputSample(c, t);
    return false;
  }
  const uint32_t elapsed = now - t.startMs;
  if (t.bytesAcked + t.bytesReceived < 10000000u || elapsed < 5000) return false;
  const auto rate = [elapsed](uint64_t bytes) {
    return static_cast<uint32_t>(std::min<uint64_t>(bytes * 8000u / (uint64_t{elapsed} * 1000u), UINT32_MAX));
  };
  const uint32_t sendRate = rate(t.bytesAcked);
  const uint32_t level = sendRate < 100 || elapsed > 30000 ? kEvtLevelDebug : kEvtLevelInfo;
  krv::evt::report(EV_HVX_THROUGHPUT_ESTIMATE, level, elapsed, sendRate, t.bytesAcked, t.framesAcked,
                   t.transmissions, rate(t.bytesReceived), t.bytesReceived, t.counters[0], t.counters[1],
                   c->SmoothedRTT, c->RTTVariance, c->BaseRetransmitTimeout, c->ulNCSourceAddress,
                   c->ulNCDestinationAddress);
  t = HvxThroughputSample{};
  t.startMs = now ? now : 1;
  storeThroughputSample(c, t);
  return true;
}

}  // namespace krv::hvx
