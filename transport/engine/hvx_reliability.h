// Reliable delivery arithmetic of a connection: the round-trip estimator and
// the retransmission timeout with back-off, the loss-rate check over
// ten-second periods, the congestion window (growth, the one shrink per
// window of data, reset and idle shrink) and the selection of the frames a
// peer's selective-acknowledgement bitmap asks for. Pure functions of the
// connection record's fields and the time passed in; the frame paths call
// them on the engine thread. Owned by the tunnel engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krv::hvx {

struct HvxConnection;

constexpr uint32_t kHvxFlag2RttEstimated = 0x800;       // ulFlags2: a round-trip sample was taken
constexpr uint32_t kHvxFlagCongestionAvoidance = 0x400;  // ulFlags: congestion avoidance (else slow start)
constexpr uint32_t kHvxRttSampleLimitMs = 5000;          // samples at or above it are ignored
constexpr uint32_t kHvxLossPeriodMs = 10001;             // the loss-rate check's period

// What a window change asks of the message sizes.
enum class HvxSizesUpdate { kNone, kRecompute, kForced };

// With backOff the timeout doubles (up to the maximum), else the back-off is
// reset to 1. RetransmitTimeout ends within [Min, Max]RetransmitTimeout.
void hvxSetRetransmitTimeout(HvxConnection* c, bool backOff);
// Sets the round trip directly (creation, forced retransmission).
void hvxSetRoundTrip(HvxConnection* c, uint32_t value);
// One round-trip sample in ms: false when it was ignored (5000 or more).
bool hvxTakeRoundTripSample(HvxConnection* c, uint32_t sample);
// The loss-rate check at `now` (ms), run on each release: over each period of
// ten seconds, 6 % or more of the frames sent timing out backs off, a period
// without timeouts resets the back-off.
void hvxCheckLossRate(HvxConnection* c, uint32_t now);

// The congestion window.
HvxSizesUpdate hvxGrowWindow(HvxConnection* c, uint32_t lastSequence, uint32_t framesReleased, uint32_t now);
void hvxResetWindow(HvxConnection* c);
HvxSizesUpdate hvxShrinkWindowIdle(HvxConnection* c);
// A loss seen from the retransmitter: the window shrinks at most once per
// window of data, and only when a frame lost on its first transmission was
// resent (minTransmitCount 0, the header's count after one transmission).
HvxSizesUpdate hvxLossDetected(HvxConnection* c, uint32_t baseSequence, uint32_t firstSequence, uint32_t lastSequence,
                               uint32_t asked, uint32_t resent, uint32_t minTransmitCount, uint32_t maxTransmitCount,
                               uint32_t now);

// --- selective acknowledgement -----------------------------------------------------------------
// An outstanding frame as the selective-ack scan sees it.
struct HvxSackFrameView {
  uint32_t sequence;
  uint8_t headerCount;   // the header's transmission count (0 after the first transmission, 255 unsent)
  bool inProtection;     // still in the binding's protection
  bool withSocketLayer;  // still with the socket layer
  uint32_t sentTime;     // ms
};
struct HvxSackPlan {
  bool ignored = false;                 // the bitmap's base is stale or too far behind
  std::vector<size_t> resend;           // indices into the frames, in order
  std::vector<bool> lastInWord;         // per resend: the last one asked for in its bitmap word
};
// The frames (outstanding, in sequence order) a bitmap based at `ack` asks
// for. Bits before what was already acknowledged and beyond the window are
// not looked at; a frame that is still with the binding or the socket layer,
// or that was resent and went out less than a quarter round trip ago, is
// skipped; a frame sent only once is always resent.
HvxSackPlan hvxPlanSelectiveAck(const HvxConnection* c, uint32_t ack, const uint8_t* bitmap, size_t bitmapBytes,
                                const std::vector<HvxSackFrameView>& frames, uint32_t now);

// --- throughput sample ------------------------------------------------------------------------
// The connection's running throughput sample, as its record holds it.
struct HvxThroughputSample {
  uint32_t startMs;        // 0: no sample running
  uint32_t reserved;
  uint64_t bytesAcked;
  uint32_t framesAcked;
  uint32_t transmissions;  // header transmission counts of the acknowledged frames
  uint64_t bytesReceived;
  uint32_t counters[2];
};
static_assert(sizeof(HvxThroughputSample) == 40);
HvxThroughputSample hvxThroughputSample(const HvxConnection* c);
// One acknowledged frame of `bytes` whose last transmission carried the
// header count `headerCount`; and bytes received.
void hvxCountAcknowledged(HvxConnection* c, uint32_t bytes, uint32_t headerCount);
void hvxCountReceived(HvxConnection* c, uint32_t bytes);
// After each pass of the engine over the connection, at `now` (ms): only
// while Info events of the control category are recorded (else the sample
// stops). A sample of at least 10,000,000 bytes acknowledged plus received
// over at least 5000 ms is reported (EV_HVX_THROUGHPUT_ESTIMATE; Debug when
// slower than 100 kbit/s or longer than 30 s) and restarts; a connection
// without a sample starts one. Whether it reported.
bool hvxReportThroughput(HvxConnection* c, uint32_t now);

}  // namespace krv::hvx
