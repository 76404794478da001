#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/gateway_transport.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>

#include "transport/frame/hvx_control_block.h"
#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_frame_validate.h"
#include "transport/frame/hvx_rt_frame.h"
#include "transport/frame/hvx_version.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"
#include "testing/gateway/gateway_compression.h"
#include "testing/gateway/gateway_responders.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::loadBe32;
using krv::packetbytes::storeBe16;
using krv::packetbytes::storeBe32;

// Every client is one Client record, reached by its own connection id (the
// source id of its frames) and by the id the gateway gave it (the
// destination id of its frames). Sequence numbers compare in serial
// arithmetic: a is after b when int32_t(a - b) > 0.

namespace krv::gateway {
namespace {

constexpr uint16_t kTransportEstablishedState = 16;  // the connection state the checks see
// The answer to a frame of a connection the gateway does not hold: an Abort
// of reason 69, to frames of at least 24 bytes (a source id is in them).
constexpr uint32_t kGatewayReasonUnknownConnection = 69;
constexpr size_t kHvxUnknownAnswerMinLength = 24;

bool transportAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// ulAutoAck of a receive window: frames between acknowledgements sent at once.
uint32_t transportAutoAck(uint32_t window) {
  if (window <= 8) return 0;
  if (window < 16) return 3;
  if (window < 64) return window / 4;
  return 16;
}

// The connection id a frame names or carries, for the log: its bytes as stored.
uint32_t transportStoredId(const uint8_t* at) { return loadBe32(at); }

}  // namespace

std::vector<uint8_t> gatewaySettingsRecord(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  const uint32_t area = static_cast<uint32_t>(entries.size() * 4);
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::vector<uint8_t> record(8);
  std::memcpy(record.data(), &area, 4);
  std::memcpy(record.data() + 4, &count, 4);
  const auto be32 = [&record](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(v >> shift));
  };
  for (const auto& e : entries) {
    be32(e.first);
    be32(4);
  }
  for (const auto& e : entries) be32(e.second);
  return record;
}

std::string describeGatewayFrame(const uint8_t* bytes, size_t length) {
  char line[192];
  if (length < kHvxCommonHeaderLength) {
    std::snprintf(line, sizeof line, "%zu bytes (no frame)", length);
    return line;
  }
  const uint8_t type = bytes[2];
  const char letter = type >= 'A' && type <= 'Z' ? static_cast<char>(type) : '?';
  std::snprintf(line, sizeof line, "%c len=%u tx=%u seq=%" PRIu32 " ack=%" PRIu32 " dst=%08" PRIx32 " flags=0x%04x",
                letter, loadBe16(bytes), bytes[3], loadBe32(bytes + 4), loadBe32(bytes + 8),
                transportStoredId(bytes + 12), loadBe16(bytes + 16));
  std::string text = line;
  if ((loadBe16(bytes + 16) & kHvxFlagSourceId) && length >= 24) {
    std::snprintf(line, sizeof line, " src=%08" PRIx32, transportStoredId(bytes + 20));
    text += line;
  }
  return text + " (" + std::to_string(length) + " bytes)";
}

// --- one client --------------------------------------------------------------------

class GatewayTransport::Client final : public GatewaySession {
 public:
  explicit Client(GatewayTransport& transport) : transport_(transport) {}

  uint32_t clientId() const override { return clientId_; }
  const uint8_t* clientIdentity() const override { return identity_; }
  Status sendData(const uint8_t* payload, size_t length, bool controlBlock) override {
    return queueData(payload, length, controlBlock, false);
  }
  // A payload queued behind what waits, or ahead of it (`ahead`: the next
  // frame numbered).
  Status queueData(const uint8_t* payload, size_t length, bool controlBlock, bool ahead);
  // A small payload that must not wait behind the data queued (a name
  // server's answer): uncompressed, so a compressor's stream keeps its
  // order, and queued ahead of every RPC data payload that waits (behind
  // the urgent ones before it, and behind anything that is no RPC data).
  Status queueUrgent(const uint8_t* payload, size_t length);
  Status sendBindingMessage(const uint8_t* header, size_t length) override;
  Status sendBindingMessageAt(std::function<std::vector<uint8_t>(uint32_t sequence)> make) override;
  Status sendRealtime(const uint8_t* frame, size_t length) override;
  uint32_t gatewayId() const override { return gatewayId_; }
  size_t largestPayload() override;

  HvxPeerView view() const;
  void processAck(uint32_t acknowledgement);
  void honourSelectiveAck(uint32_t acknowledgement, const uint8_t* bitmap, uint32_t bytes);
  bool sendSelectiveAck();
  GatewayCompression* compression();
  void pump();
  void transmit(std::vector<uint8_t>& frame, uint8_t transmissions);
  // The client's MTU as the gateway keeps to it.
  size_t mtu() const;
  void sendAck();
  void oweAck(bool now);
  std::vector<uint8_t> dataFrame(uint32_t sequence, uint16_t flags, const uint8_t* payload, size_t length,
                                 bool controlBlock, const std::vector<uint8_t>* binding = nullptr,
                                 const std::vector<uint8_t>* selack = nullptr) const;
  std::vector<uint8_t> closeFrame(uint8_t type, uint32_t reason, uint32_t status) const;

  struct Held {
    uint16_t flags;
    std::vector<uint8_t> binding;
    std::vector<uint8_t> payload;
    uint32_t sequence = 0;
    std::vector<uint8_t> protection;
  };
  struct Outstanding {
    uint32_t sequence;
    std::vector<uint8_t> frame;
    uint8_t transmissions;
    uint32_t waitMs;
    uint64_t resendAtMs;
    uint64_t lastSentMs;
    bool received = false;  // a client's bitmap showed it arrived (out of order)
  };
  struct Pending {
    std::vector<uint8_t> payload;
    bool controlBlock;
    std::vector<uint8_t> binding;  // a binding message's security header (no payload then)
    bool rpc = false;              // RPC data: held while the client asked for a pause
    // A binding message made when the frame gets its sequence number.
    std::function<std::vector<uint8_t>(uint32_t)> makeHeader;
    // The gateway's Mortis with its reason and status: numbered behind
    // everything queued before it and resent until the client answers.
    bool mortis = false;
    uint32_t reason = 0;
    uint32_t status = 0;
    bool urgent = false;  // RPC data queued ahead of the other RPC data
  };
  bool closing_ = false;  // the gateway's Mortis is queued or sent

  GatewayTransport& transport_;
  uint32_t clientId_ = 0;
  uint32_t gatewayId_ = 0;
  uint8_t identity_[kHvxIdentityLength] = {};
  uint32_t clientIsn_ = 0;
  uint32_t expected_ = 0;    // the next sequence number expected from the client
  uint32_t nextSeq_ = 0;     // the gateway's next sequence number
  uint32_t lastAcked_ = 0;   // the client's cumulative acknowledgement of the gateway's frames
  uint32_t windowTx_ = 8;    // frames the gateway may leave unacknowledged
  uint32_t windowRx_ = 8;    // the client's sending window as negotiated
  // The window multiplier: 1 until the gateway pushed its own; both windows
  // scale by it from then on (the bitmaps keep the negotiated size).
  uint32_t multiplier_ = 1;
  bool multiplierPushed_ = false;
  uint32_t autoAck_ = 0;
  GatewayPeer peer_;
  std::vector<uint8_t> established_;
  std::vector<uint8_t> postMortem_;
  uint32_t mortisSeq_ = 0;
  bool closed_ = false;
  uint64_t forgetAtMs_ = UINT64_MAX;
  std::map<uint32_t, Held> outOfOrder_;
  // Frames the client sent in pieces, by sequence: the whole length and the
  // pieces by offset.
  struct Pieces {
    uint16_t total = 0;
    size_t bytes = 0;
    std::map<uint16_t, std::vector<uint8_t>> byOffset;
  };
  std::map<uint32_t, Pieces> pieces_;
  uint16_t clientMtu_ = 0;  // from the client's Sync
  std::deque<Outstanding> outstanding_;
  std::deque<Pending> pending_;
  // Entries of pending_ that are no RPC data: what may pass a pause. While
  // the client holds the gateway paused, a long queue of RPC data is not
  // searched for them on every frame that comes in.
  size_t pendingOther_ = 0;
  void queuePending(Pending p, bool ahead);
  bool ackOwed_ = false;
  uint64_t ackDueMs_ = UINT64_MAX;
  uint32_t sinceAck_ = 0;
  // The highest sequence number the client is known to have sent: of the
  // frames that arrived, and from its unsequenced frames, which carry its
  // last sequence sent plus one (a lost last frame shows there first).
  uint32_t highestSeen_ = 0;
  void sawSequence(uint32_t sequence) {
    if (transportAfter(sequence, highestSeen_)) highestSeen_ = sequence;
  }
  bool framesMissing() const { return !outOfOrder_.empty() || transportAfter(highestSeen_, expected_ - 1); }
  // Since when the expected frame is known to be missing (0: not known).
  uint64_t missingSinceMs_ = 0;
  void noteMissing() {
    if (!missingSinceMs_ && framesMissing()) missingSinceMs_ = std::max<uint64_t>(transport_.nowMs_, 1);
  }
  // Selective acknowledgements the gateway sends: after one, the next waits
  // until the frames it covered are in or a quarter round trip passed, as
  // the client holds its own.
  bool sackHeld_ = false;
  uint32_t sackUntilSeq_ = 0;
  uint64_t sackNotBeforeMs_ = 0;
  uint64_t sackHoldMs() const;
  bool xoff_ = false;  // the client asked the gateway to pause its RPC data
  std::unique_ptr<GatewayCompression> compression_;
  // The round trip measured on frames the client acknowledged after one
  // transmission (a resent frame's acknowledgement could answer either),
  // smoothed as the client smooths its own. A frame a bitmap asks for again
  // goes again once its resend had that long to arrive; and a frame's first
  // resend waits the smoothed value plus four variances (at least 10 ms),
  // never less than the configured wait: a long path's window queues up
  // behind a client that takes it in more slowly than it came, and a fixed
  // wait shorter than that queue resent the whole window again and again on
  // a path that lost nothing.
  bool rttKnown_ = false;
  uint32_t srttMs_ = 0;
  uint32_t rttVarMs_ = 0;
  void takeRoundTrip(uint32_t sampleMs);
  uint32_t firstWaitMs() const;
};

void GatewayTransport::Client::takeRoundTrip(uint32_t sampleMs) {
  if (!rttKnown_) {
    srttMs_ = sampleMs;
    rttVarMs_ = sampleMs / 2;
    rttKnown_ = true;
    return;
  }
  const uint32_t diff = srttMs_ > sampleMs ? srttMs_ - sampleMs : sampleMs - srttMs_;
  rttVarMs_ = (3u * rttVarMs_ + diff) / 4u;
  srttMs_ = (7u * srttMs_ + sampleMs) / 8u;
}

uint32_t GatewayTransport::Client::firstWaitMs() const {
  const GatewayConfig& config = transport_.config_;
  if (!rttKnown_) return config.retransmitInitialMs;
  const uint64_t wait = uint64_t{srttMs_} + std::max<uint64_t>(4ull * rttVarMs_, 10);
  return static_cast<uint32_t>(
      std::min<uint64_t>(std::max<uint64_t>(wait, config.retransmitInitialMs), config.retransmitMaxMs));
}

HvxPeerView GatewayTransport::Client::view() const {
  HvxPeerView v{};
  v.handle = gatewayId_;
  v.usNCState = kTransportEstablishedState;
  std::memcpy(v.sPeerPermanentId, identity_, kHvxIdentityLength);
  v.ulNCDestinationAddress = clientId_;
  v.ulWindowSizeTx = windowTx_;
  return v;
}

std::vector<uint8_t> GatewayTransport::Client::dataFrame(uint32_t sequence, uint16_t flags, const uint8_t* payload,
                                                         size_t length, bool controlBlock,
                                                         const std::vector<uint8_t>* binding,
                                                         const std::vector<uint8_t>* selack) const {
  HvxDataFrameParts parts{};
  if (binding && !binding->empty()) {
    parts.bindingMessage = binding->data();
    parts.bindingLength = static_cast<uint32_t>(binding->size());
  }
  if (selack) {
    parts.sackBitmap = selack->data();
    parts.sackBytes = static_cast<uint32_t>(selack->size());
  }
  parts.header.sequence = sequence;
  parts.header.acknowledgement = expected_;
  parts.header.destinationId = clientId_;
  parts.header.flags = static_cast<uint16_t>(flags | kHvxFlagSourceId);
  parts.sourceId = gatewayId_;
  // A payload that opens with a control-data block travels as that block.
  if (controlBlock) {
    parts.controlBlock = payload;
    parts.controlBlockLength = static_cast<uint32_t>(length);
  } else {
    parts.payload = payload;
    parts.payloadLength = static_cast<uint32_t>(length);
  }
  size_t size = 0;
  if (hvxBuildDataFrame(parts, nullptr, 0, &size) != kStatusMoreData) return {};
  std::vector<uint8_t> frame(size);
  if (failed(hvxBuildDataFrame(parts, frame.data(), frame.size(), &size))) return {};
  return frame;
}

std::vector<uint8_t> GatewayTransport::Client::closeFrame(uint8_t type, uint32_t reason, uint32_t status) const {
  std::vector<uint8_t> frame(kHvxCloseHeaderLength);
  size_t size = 0;
  if (type == kHvxFrameAbort) {
    HvxAbortFrame a{};
    a.header = {0, type, 0, nextSeq_, expected_, clientId_, kHvxFlagSourceId, 0};
    a.sourceId = gatewayId_;
    a.headerLength = kHvxCloseHeaderLength;
    a.reason = reason;
    a.status = status;
    hvxEncodeFrame(a, nullptr, 0, frame.data(), frame.size(), &size);
  } else {
    HvxCloseFrame c{};
    c.header = {0, type, 0, nextSeq_, expected_, clientId_, kHvxFlagSourceId, 0};
    c.sourceId = gatewayId_;
    c.headerLength = kHvxCloseHeaderLength;
    c.terminateReason = reason;
    c.terminateStatus = status;
    hvxEncodeFrame(c, nullptr, 0, frame.data(), frame.size(), &size);
  }
  hvxSealFrame(frame.data(), frame.size(), transport_.config_.identity);
  return frame;
}

size_t GatewayTransport::Client::mtu() const {
  return std::max<size_t>(std::min<size_t>(clientMtu_ ? clientMtu_ : 1400, transport_.config_.mtu), 256);
}

// The frame header with the source id, the pass-through binding's marker
// trailer and what a keyed binding's seal adds to a payload of that size.
size_t GatewayTransport::Client::largestPayload() {
  const size_t room = mtu() - (kHvxDataHeaderLength + 4);
  const size_t trailer = transport_.config_.markerTrailer ? kGatewayMarkerTrailerLength : 0;
  BindingResponder* sealer = transport_.responders_.binding;
  size_t n = room > trailer ? room - trailer : 0;
  while (n > 0 && n + trailer + (sealer ? sealer->sealOverhead(*this, n + trailer) : 0) > room) --n;
  return n;
}

// Writes the transmission count and the current acknowledgement, seals the
// frame with the gateway's identifier and sends it.
void GatewayTransport::Client::transmit(std::vector<uint8_t>& frame, uint8_t transmissions) {
  frame[3] = transmissions;
  storeBe32(frame.data() + 8, expected_);
  hvxSealFrame(frame.data(), frame.size(), transport_.config_.identity);
  const size_t mtu = this->mtu();
  if (frame.size() <= mtu) {
    transport_.send(peer_, frame);
  } else {
    // In pieces of the client's MTU, each with the fragment header and its
    // own check.
    const size_t piece = mtu - kHvxFragmentHeaderLength;
    for (size_t offset = 0; offset < frame.size(); offset += piece) {
      const size_t n = std::min(piece, frame.size() - offset);
      std::vector<uint8_t> out(kHvxFragmentHeaderLength + n);
      std::memcpy(out.data(), frame.data(), 16);
      storeBe16(out.data(), static_cast<uint16_t>(out.size()));
      out[2] = kHvxFrameFragment;
      storeBe16(out.data() + 16, static_cast<uint16_t>(0x0140 | (loadBe16(frame.data() + 16) & 0x0006)));
      hvxPutOpaque32(out.data() + 20, gatewayId_);
      storeBe16(out.data() + 24, static_cast<uint16_t>(frame.size()));
      storeBe16(out.data() + 26, static_cast<uint16_t>(offset));
      std::memcpy(out.data() + kHvxFragmentHeaderLength, frame.data() + offset, n);
      hvxSealFrame(out.data(), out.size(), transport_.config_.identity);
      transport_.send(peer_, std::move(out));
      ++transport_.counters_.fragmentsOut;
    }
  }
  // Every frame carries the acknowledgement.
  ackOwed_ = false;
  ackDueMs_ = UINT64_MAX;
  sinceAck_ = 0;
}

void GatewayTransport::Client::sendAck() {
  // Unsequenced: the sequence field holds the last used number plus one.
  std::vector<uint8_t> frame = dataFrame(nextSeq_, kHvxFlagUnsequenced, nullptr, 0, false);
  transmit(frame, 0);
  ++transport_.counters_.acksSent;
}

void GatewayTransport::Client::oweAck(bool now) {
  ackOwed_ = true;
  if (now || (autoAck_ && sinceAck_ >= autoAck_)) {
    sendAck();
  } else if (ackDueMs_ == UINT64_MAX) {
    ackDueMs_ = transport_.nowMs_ + transport_.config_.delayAckMs;
  }
}

void GatewayTransport::Client::processAck(uint32_t acknowledgement) {
  if (!transportAfter(acknowledgement, lastAcked_) || transportAfter(acknowledgement, nextSeq_)) return;
  lastAcked_ = acknowledgement;
  uint64_t sample = UINT64_MAX;
  while (!outstanding_.empty() && transportAfter(acknowledgement, outstanding_.front().sequence)) {
    const Outstanding& o = outstanding_.front();
    if (o.transmissions == 0) sample = std::min<uint64_t>(sample, transport_.nowMs_ - o.lastSentMs);
    outstanding_.pop_front();
  }
  if (sample < 5000) takeRoundTrip(static_cast<uint32_t>(sample));
  pump();
}

// The frames a client's bitmap asks for go again at once: one sent only
// once always, one already resent when that resend has had a round trip to
// arrive (before that the bitmap may not have seen it), at most 20 ms: a
// long path's bitmaps come every quarter round trip, and a lost resend
// should not wait for several. The frames below the last one asked for
// whose bits are clear arrived: the resend timer passes them by.
void GatewayTransport::Client::honourSelectiveAck(uint32_t acknowledgement, const uint8_t* bitmap, uint32_t bytes) {
  ++transport_.counters_.sacksIn;
  if (transportAfter(lastAcked_, acknowledgement)) return;  // older than what was acknowledged
  const uint32_t bits = std::min<uint32_t>(bytes * 8, windowTx_);
  uint32_t lastAsked = 0;
  bool asked = false;
  for (uint32_t d = 0; d < bits; ++d) {
    if (hvxSackIsMissing(bitmap, bytes, d)) {
      lastAsked = d;
      asked = true;
    }
  }
  if (!asked) return;
  const uint64_t again = rttKnown_ ? std::clamp<uint64_t>(srttMs_, 1, 20) : 20;
  for (Outstanding& o : outstanding_) {
    const uint32_t d = o.sequence - acknowledgement;
    if (d > lastAsked) break;
    if (!hvxSackIsMissing(bitmap, bytes, d)) {
      o.received = true;
      continue;
    }
    o.received = false;
    if (o.transmissions > 0 && transport_.nowMs_ < o.lastSentMs + again) continue;
    o.transmissions = static_cast<uint8_t>(o.transmissions + 1);
    transmit(o.frame, o.transmissions);
    o.lastSentMs = transport_.nowMs_;
    o.resendAtMs = transport_.nowMs_ + o.waitMs;
    ++transport_.counters_.sackResends;
  }
}

// The bitmap of the client's frames missing up to the highest one it is
// known to have sent (it acknowledges as well); not again before the
// expected sequence reached what it covered or a quarter round trip passed.
// Whether one was sent.
bool GatewayTransport::Client::sendSelectiveAck() {
  if (!framesMissing()) {
    sackHeld_ = false;
    return false;
  }
  if (sackHeld_ && transportAfter(sackUntilSeq_, expected_) && transport_.nowMs_ < sackNotBeforeMs_) {
    return false;
  }
  std::vector<uint8_t> bitmap(hvxSackBitmapBytes(windowRx_), 0);
  if (!outOfOrder_.empty()) sawSequence(outOfOrder_.rbegin()->first);
  // Every frame from the expected one to the highest sent is missing but
  // those held out of order.
  const uint32_t span = std::min<uint32_t>(highestSeen_ - expected_ + 1, windowRx_);
  for (uint32_t d = 0; d < span; ++d) {
    if (!outOfOrder_.count(expected_ + d)) hvxSackMarkMissing(bitmap.data(), static_cast<uint32_t>(bitmap.size()), d);
  }
  std::vector<uint8_t> frame = dataFrame(nextSeq_, kHvxFlagUnsequenced, nullptr, 0, false, nullptr, &bitmap);
  if (frame.empty()) return false;
  transmit(frame, 0);
  ++transport_.counters_.sacksSent;
  sackHeld_ = true;
  const uint32_t windowEnd = expected_ + windowRx_ - 1;
  sackUntilSeq_ = transportAfter(windowEnd, highestSeen_) ? highestSeen_ : windowEnd;
  sackNotBeforeMs_ = transport_.nowMs_ + sackHoldMs();
  return true;
}

// A quarter of the measured round trip (at least 7 ms before the quarter),
// the client's own hold; before any round trip is measured, 10 ms.
uint64_t GatewayTransport::Client::sackHoldMs() const {
  if (!rttKnown_) return 10;
  return std::max<uint32_t>(srttMs_, 7) / 4;
}

GatewayCompression* GatewayTransport::Client::compression() {
  const GatewayConfig& config = transport_.config_;
  if (!config.compression || !config.markerTrailer) return nullptr;
  if (!compression_) {
    compression_ = std::make_unique<GatewayCompression>(static_cast<GatewayCompressionType>(config.compression),
                                                        config.compressionWindowBits, config.compressionLevel);
  }
  return compression_->ok() ? compression_.get() : nullptr;
}

// Frames go out while the client's window has room; RPC data waits while the
// client asked for a pause (control items and binding messages pass it).
void GatewayTransport::Client::pump() {
  while (!pending_.empty() && nextSeq_ - lastAcked_ < windowTx_ * multiplier_) {
    auto next = pending_.begin();
    if (xoff_) {
      if (pendingOther_ == 0) break;
      next = std::find_if(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.rpc; });
      if (next == pending_.end()) break;
    }
    if (!next->payload.empty() && transport_.responders_.binding &&
        transport_.responders_.binding->sealingHeld(*this)) {
      return;
    }
    Pending p = std::move(*next);
    pending_.erase(next);
    if (!p.rpc) --pendingOther_;
    if (p.mortis) {
      const uint32_t wait = firstWaitMs();
      outstanding_.push_back({nextSeq_, closeFrame(kHvxFrameMortis, p.reason, p.status), 0, wait,
                              transport_.nowMs_ + wait, transport_.nowMs_});
      ++nextSeq_;
      transmit(outstanding_.back().frame, 0);
      ++transport_.counters_.mortisSent;
      continue;
    }
    if (p.makeHeader) {
      p.binding = p.makeHeader(nextSeq_);
      if (p.binding.empty() && p.payload.empty()) continue;
    }
    // A keyed binding seals the payload now, under the frame's sequence
    // number and the record the client's frame check will give.
    BindingResponder* sealer = transport_.responders_.binding;
    const size_t plain = p.payload.size();
    const size_t overhead = sealer && plain ? sealer->sealOverhead(*this, plain) : 0;
    if (overhead) p.payload.resize(plain + overhead, 0);
    std::vector<uint8_t> frame =
        dataFrame(nextSeq_, 0, p.payload.data(), p.payload.size(), p.controlBlock, &p.binding);
    if (frame.empty()) continue;
    if (overhead) {
      uint8_t record[kHvxProtectionRecordLength] = {};
      storeBe32(record, gatewayId_);
      storeBe16(record + 4, static_cast<uint16_t>(frame.size()));
      record[6] = kHvxFrameData;
      storeBe16(record + 7, static_cast<uint16_t>(loadBe16(frame.data() + 16) & kHvxProtectedFlagsMask));
      size_t recordLength = 9;
      if (!p.binding.empty()) {
        std::memcpy(record + 9, frame.data() + frame.size() - p.payload.size() - hvxBindingBlockLength(static_cast<uint32_t>(p.binding.size())), 4);
        recordLength = 13;
      }
      GatewayFrameFacts facts{nextSeq_, record, recordLength};
      if (failed(sealer->sealFrameAt(*this, facts, frame.data() + frame.size() - p.payload.size(), plain,
                                     p.payload.size()))) {
        continue;
      }
    }
    const uint32_t wait = firstWaitMs();
    outstanding_.push_back({nextSeq_, std::move(frame), 0, wait, transport_.nowMs_ + wait, transport_.nowMs_});
    ++nextSeq_;
    if (overhead && transport_.tamperLeft_ > 0) {
      // A byte in the middle of the sealed payload; transmit makes the
      // frame check again over the copy.
      std::vector<uint8_t> tampered = outstanding_.back().frame;
      tampered[tampered.size() - p.payload.size() + p.payload.size() / 2] ^= 0x01;
      transmit(tampered, 0);
      --transport_.tamperLeft_;
      ++transport_.counters_.tamperedOut;
    } else {
      transmit(outstanding_.back().frame, 0);
    }
    ++transport_.counters_.dataOut;
  }
}

void GatewayTransport::Client::queuePending(Pending p, bool ahead) {
  if (!p.rpc) ++pendingOther_;
  if (ahead) {
    pending_.insert(pending_.begin(), std::move(p));
  } else {
    pending_.push_back(std::move(p));
  }
}

Status GatewayTransport::Client::queueData(const uint8_t* payload, size_t length, bool controlBlock, bool ahead) {
  if (closed_ || closing_) return kStatusHvxConnectionEnding;
  if (!payload || length == 0) return kStatusInvalidArg;
  std::vector<uint8_t> bytes(payload, payload + length);
  // Compressed in the order the frames are numbered, so that the client's
  // stream inflates them in sequence. The per-frame type keeps a result
  // only when it is smaller. Control records (settings pushes among them)
  // go plain: they may set the parameters the client inflates with.
  uint8_t marker = 0;
  if (GatewayCompression* z = compression(); z && !controlBlock && length >= 32 && length <= 0xFFFF) {
    std::vector<uint8_t> packed;
    const bool streaming = transport_.config_.compression == static_cast<uint8_t>(GatewayCompressionType::kStreaming);
    if (!z->deflatePayload(payload, length, &packed)) return kStatusFail;
    if (streaming || packed.size() < length) {
      bytes.swap(packed);
      marker = 0x8;
      ++transport_.counters_.compressedOut;
    }
  }
  if (transport_.responders_.binding &&
      failed(transport_.responders_.binding->sealMarkedFrame(*this, &bytes, marker))) {
    return kStatusFail;
  }
  if (bytes.size() + kHvxDataHeaderLength + 4 > 0xFFFF) return kStatusInvalidArg;
  queuePending(Pending{std::move(bytes), controlBlock, {}, !controlBlock, {}}, ahead);
  pump();
  return kStatusSuccess;
}

Status GatewayTransport::Client::queueUrgent(const uint8_t* payload, size_t length) {
  if (closed_ || closing_) return kStatusHvxConnectionEnding;
  if (!payload || length == 0) return kStatusInvalidArg;
  std::vector<uint8_t> bytes(payload, payload + length);
  if (transport_.responders_.binding && failed(transport_.responders_.binding->sealMarkedFrame(*this, &bytes, 0))) {
    return kStatusFail;
  }
  if (bytes.size() + kHvxDataHeaderLength + 4 > 0xFFFF) return kStatusInvalidArg;
  // Behind the last entry that is no ordinary RPC data (a binding message
  // keeps the payloads sealed after it behind it), then behind the urgent
  // payloads before the first ordinary one.
  auto at = pending_.begin();
  for (auto i = pending_.begin(); i != pending_.end(); ++i) {
    if (!i->rpc) at = std::next(i);
  }
  while (at != pending_.end() && at->urgent) ++at;
  Pending p{std::move(bytes), false, {}, true, {}};
  p.urgent = true;
  pending_.insert(at, std::move(p));
  pump();
  return kStatusSuccess;
}

// A binding message rides alone: the frame's binding block, no payload (the
// binding responder seals payloads, not the security header).
Status GatewayTransport::Client::sendBindingMessage(const uint8_t* header, size_t length) {
  if (closed_) return kStatusHvxConnectionEnding;
  if (!header || length == 0 || length + kHvxDataHeaderLength + 8 > 0xFFFF) return kStatusInvalidArg;
  queuePending({{}, false, std::vector<uint8_t>(header, header + length), false, {}}, false);
  pump();
  return kStatusSuccess;
}

Status GatewayTransport::Client::sendBindingMessageAt(std::function<std::vector<uint8_t>(uint32_t)> make) {
  if (closed_) return kStatusHvxConnectionEnding;
  if (!make) return kStatusInvalidArg;
  queuePending(Pending{{}, false, {}, false, std::move(make)}, false);
  pump();
  return kStatusSuccess;
}

// --- the transport -----------------------------------------------------------------

GatewayTransport::GatewayTransport(const GatewayConfig& config, const GatewayResponders& responders,
                                   GatewayOutput& output)
    : config_(config), responders_(responders), output_(output) {
  if (config_.seed) {
    rng_.seed(config_.seed);
  } else {
    std::random_device device;
    rng_.seed((uint64_t{device()} << 32) | device());
  }
}

GatewayTransport::~GatewayTransport() = default;

uint32_t GatewayTransport::drawNonzero(uint32_t fixed) {
  if (fixed) return fixed;
  uint32_t v = 0;
  while (v == 0) v = static_cast<uint32_t>(rng_());
  return v;
}

// An Echo request is answered with the same sequence and second word, the
// sender's time as it came and the padding kept; the response carries the
// gateway's identifier (the sender's when the gateway has none).
void GatewayTransport::answerEcho(uint8_t* bytes, size_t length, const GatewayPeer& from) {
  HvxReceivedFrame frame;
  hvxValidateFrame(bytes, length, nullptr, &frame, HvxFrameReceiver::kServer);
  if (frame.verdict != HvxFrameVerdict::kAccept) {
    ++counters_.framesDropped;
    return;
  }
  ++counters_.echoRequestsIn;
  counters_.largestEchoIn = std::max<uint64_t>(counters_.largestEchoIn, length);
  HvxEchoFrame e;
  std::memcpy(&e, bytes, sizeof e);  // host order now
  static const uint8_t kNone[32] = {};
  if (std::memcmp(config_.identity, kNone, sizeof kNone) != 0) std::memcpy(e.identity, config_.identity, 32);
  e.header.type = kHvxFrameEchoResponse;
  e.header.flags = 0;
  e.header.destinationId = 0;
  std::vector<uint8_t> out(length);
  size_t written = 0;
  if (failed(hvxEncodeFrame(e, bytes + kHvxEchoHeaderLength, length - kHvxEchoHeaderLength, out.data(), out.size(),
                            &written))) {
    return;
  }
  out.resize(written);
  hvxSealFrame(out.data(), out.size(), e.identity);
  ++counters_.echoResponsesSent;
  send(from, std::move(out));
}

// A frame naming a connection this gateway does not hold (a restarted
// gateway's client still sends on its old connection): when it names its
// source, an Abort of reason 69 answers it, as the tunnel protocol's own
// receive path answers a stray frame. The answer carries the frame's
// acknowledgement as its sequence, the frame's sequence + 1 as its
// acknowledgement, the frame's source id as its destination and no source
// id, and is sealed with the gateway's identity. An Abort, a real-time
// frame or a frame without a source id gets no answer.
void GatewayTransport::answerUnknownConnection(const uint8_t* bytes, size_t length, const GatewayPeer& from) {
  if (length < kHvxUnknownAnswerMinLength || bytes[2] == kHvxFrameAbort || bytes[2] == kHvxFrameRealTime) return;
  if (!(loadBe16(bytes + 16) & kHvxFlagSourceId)) return;
  HvxAbortFrame a{};
  a.header = {0, kHvxFrameAbort, 0, loadBe32(bytes + 8), loadBe32(bytes + 4) + 1, hvxGetOpaque32(bytes + 20),
              kHvxFlagSourceId, 0};
  a.sourceId = 0;
  a.headerLength = kHvxCloseHeaderLength;
  a.reason = kGatewayReasonUnknownConnection;
  a.status = static_cast<uint32_t>(kStatusHvxBadRequest);
  std::vector<uint8_t> frame(kHvxCloseHeaderLength);
  size_t size = 0;
  if (failed(hvxEncodeFrame(a, nullptr, 0, frame.data(), frame.size(), &size))) return;
  hvxSealFrame(frame.data(), frame.size(), config_.identity);
  send(from, std::move(frame));
  ++counters_.unknownConnectionAborts;
}

// --- real-time frames ---------------------------------------------------------------------
// A real-time frame leaves as the responder built it: unsequenced, not
// sealed (it carries its own integrity extension when asked) and never
// resent. It must be one whole frame addressed to this client.
Status GatewayTransport::Client::sendRealtime(const uint8_t* frame, size_t length) {
  if (closed_) return kStatusHvxConnectionEnding;
  if (!frame || length <= kHvxRtHeaderLength || length > 0xFFFF || frame[2] != kHvxFrameRealTime ||
      loadBe16(frame) != length || hvxGetOpaque32(frame + 4) != clientId_) {
    return kStatusInvalidArg;
  }
  transport_.send(peer_, std::vector<uint8_t>(frame, frame + length));
  return kStatusSuccess;
}

GatewaySession* GatewayTransport::session(uint32_t clientId) {
  const auto it = clients_.find(clientId);
  return it == clients_.end() || it->second->closed_ ? nullptr : it->second.get();
}

void GatewayTransport::send(const GatewayPeer& to, std::vector<uint8_t> bytes) {
  if (config_.logFrames) std::fprintf(stderr, "krv-testgw: out %s\n", describeGatewayFrame(bytes.data(), bytes.size()).c_str());
  output_.sendDatagram(to, std::move(bytes));
}

std::vector<uint32_t> GatewayTransport::clientIds() const {
  std::vector<uint32_t> ids;
  for (const auto& [id, client] : clients_) {
    if (!client->closed_) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void GatewayTransport::endClient(uint32_t clientId) {
  const auto it = clients_.find(clientId);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  if (!c.closed_) {
    if (responders_.rpc) responders_.rpc->onSessionEnd(c);
    if (responders_.flows) responders_.flows->onSessionEnd(c);
  }
  byGatewayId_.erase(c.gatewayId_);
  clients_.erase(it);
}

void GatewayTransport::onDatagram(uint8_t* bytes, size_t length, const GatewayPeer& from, uint64_t nowMs) {
  nowMs_ = nowMs;
  ++counters_.datagramsIn;
  if (config_.logFrames) std::fprintf(stderr, "krv-testgw: in  %s\n", describeGatewayFrame(bytes, length).c_str());

  if (config_.dropDatagramsAbove && length > config_.dropDatagramsAbove) {
    ++counters_.droppedAsTooLong;
    return;
  }
  onFrame(bytes, length, from);
}

// A frame as it arrived, or made whole again from its pieces (the size drop
// is the path's: it applies to datagrams only).
void GatewayTransport::onFrame(uint8_t* bytes, size_t length, const GatewayPeer& from) {
  uint32_t id = 0;
  HvxHeaderErrorKind kind;
  if (failed(hvxPeekFrameConnectionId(bytes, length, &id, &kind, HvxFrameReceiver::kServer))) {
    ++counters_.framesDropped;
    return;
  }
  const uint8_t type = bytes[2];
  if (type == kHvxFrameSync) {
    handleSync(bytes, length, from);
    return;
  }
  const auto named = byGatewayId_.find(id);
  Client* client = named == byGatewayId_.end() ? nullptr : clients_.at(named->second).get();
  if (type == kHvxFrameRealTime) {
    if (client && !client->closed_ && responders_.realtime) {
      responders_.realtime->onRealtimeFrame(*client, bytes, length);
    } else {
      ++counters_.unsupportedFrames;
    }
    return;
  }
  if (type == kHvxFrameEchoRequest) {
    answerEcho(bytes, length, from);
    return;
  }
  if (type == kHvxFrameEchoResponse) {
    ++counters_.unsupportedFrames;
    return;
  }
  if (!client) {
    ++counters_.unknownConnection;
    answerUnknownConnection(bytes, length, from);
    return;
  }
  const HvxPeerView view = client->view();
  HvxReceivedFrame frame;
  hvxValidateFrame(bytes, length, &view, &frame, HvxFrameReceiver::kServer);
  if (frame.verdict != HvxFrameVerdict::kAccept) {
    ++counters_.framesDropped;
    return;
  }
  if (client->closed_) {
    // A closed connection only answers its Mortis again.
    if (type == kHvxFrameMortis && frame.header.sequence == client->mortisSeq_) {
      client->peer_ = from;
      send(client->peer_, client->postMortem_);
      ++counters_.postMortemsSent;
    } else {
      ++counters_.unknownConnection;
    }
    return;
  }
  if (client->peer_.length != from.length || std::memcmp(&client->peer_.address, &from.address, from.length) != 0) {
    if (client->peer_.length) ++counters_.clientMoves;
  }
  client->peer_ = from;  // answers follow the client when its address moves
  switch (type) {
    case kHvxFrameData: handleData(*client, frame); break;
    case kHvxFrameMortis: handleMortis(*client, frame, bytes); break;
    case kHvxFrameAbort:
      ++counters_.abortsIn;
      counters_.lastAbortReasonIn = frame.abortReason;
      endClient(client->clientId_);
      break;
    case kHvxFramePostMortem:
      ++counters_.postMortemsIn;
      endClient(client->clientId_);
      break;
    case kHvxFrameFragment: handleFragment(*client, frame, bytes, length, from); break;
    default: ++counters_.unsupportedFrames; break;
  }
}

// A piece of a frame: kept until the frame is whole (overlaps trimmed, at
// most 256 pieces, never beyond the whole length), then the frame is
// received as if it had come in one datagram.
void GatewayTransport::handleFragment(Client& c, const HvxReceivedFrame& frame, const uint8_t* bytes, size_t length,
                                      const GatewayPeer& from) {
  ++counters_.fragmentsIn;
  const uint32_t sequence = frame.header.sequence;
  if (static_cast<int32_t>(sequence - c.expected_) < 0) {
    c.oweAck(true);  // a piece of a frame already delivered
    return;
  }
  HvxFragmentHeader header;  // host order after the checks
  std::memcpy(&header, bytes, sizeof header);
  const uint16_t total = header.totalLength;
  const uint16_t offset = header.offset;
  // The piece is what the checked length covers, not what the datagram holds.
  const size_t covered = std::min<size_t>(frame.header.length, length);
  const size_t pieceLength = covered > kHvxFragmentHeaderLength ? covered - kHvxFragmentHeaderLength : 0;
  if (pieceLength == 0 || offset + pieceLength > total || total < kHvxCommonHeaderLength ||
      static_cast<int32_t>(sequence - c.expected_) > static_cast<int32_t>(c.windowRx_ * c.multiplier_)) {
    ++counters_.framesDropped;
    return;
  }
  Client::Pieces& p = c.pieces_[sequence];
  if (p.total != total) p = Client::Pieces{total, 0, {}};
  size_t begin = offset, end = offset + pieceLength;
  auto next = p.byOffset.lower_bound(offset);
  if (next != p.byOffset.begin()) {
    auto prev = std::prev(next);
    begin = std::max(begin, std::min(end, prev->first + prev->second.size()));
  }
  if (next != p.byOffset.end() && next->first < end) end = std::max<size_t>(next->first, begin);
  if (end <= begin) return;
  if (p.byOffset.size() >= 256) {
    c.pieces_.erase(sequence);
    ++counters_.framesDropped;
    return;
  }
  const uint8_t* piece = bytes + kHvxFragmentHeaderLength;
  p.byOffset[static_cast<uint16_t>(begin)].assign(piece + (begin - offset), piece + (end - offset));
  p.bytes += end - begin;
  if (p.bytes != p.total) return;
  std::vector<uint8_t> whole(p.total);
  for (const auto& [at, part] : p.byOffset) std::memcpy(whole.data() + at, part.data(), part.size());
  c.pieces_.erase(sequence);
  if (whole[2] == kHvxFrameFragment) {  // pieces do not nest
    ++counters_.framesDropped;
    return;
  }
  ++counters_.fragmentedFramesIn;
  onFrame(whole.data(), whole.size(), from);
}

void GatewayTransport::handleSync(uint8_t* bytes, size_t length, const GatewayPeer& from) {
  HvxReceivedFrame frame;
  hvxValidateFrame(bytes, length, nullptr, &frame, HvxFrameReceiver::kServer);
  if (frame.verdict != HvxFrameVerdict::kAccept || !(frame.header.flags & kHvxFlagSourceId) || frame.sourceId == 0) {
    ++counters_.framesDropped;
    return;
  }
  ++counters_.syncs;
  HvxSyncFrame sync;  // host order now
  std::memcpy(&sync, bytes, sizeof sync);

  const auto existing = clients_.find(frame.sourceId);
  if (existing != clients_.end()) {
    Client& c = *existing->second;
    if (!c.closed_ && c.clientIsn_ == sync.header.sequence &&
        std::memcmp(c.identity_, sync.identity, kHvxIdentityLength) == 0) {
      c.peer_ = from;
      send(c.peer_, c.established_);
      ++counters_.establishedResent;
      return;
    }
    endClient(frame.sourceId);  // a new connection in the old one's place
  }

  auto client = std::make_unique<Client>(*this);
  Client& c = *client;
  c.clientId_ = frame.sourceId;
  uint32_t gatewayId = drawNonzero(config_.fixedConnectionId);
  while (byGatewayId_.count(gatewayId)) gatewayId = drawNonzero(0);
  c.gatewayId_ = gatewayId;
  std::memcpy(c.identity_, sync.identity, kHvxIdentityLength);
  c.clientIsn_ = sync.header.sequence;
  c.expected_ = sync.header.sequence + 1;
  c.highestSeen_ = sync.header.sequence;
  c.clientMtu_ = sync.mtu;
  const uint32_t isn = drawNonzero(config_.fixedInitialSequence);
  c.nextSeq_ = isn + 1;
  c.lastAcked_ = isn;
  c.windowTx_ = std::max<uint32_t>(std::min<uint32_t>(config_.window, sync.windowSizeRx), 8);
  c.windowRx_ = std::max<uint32_t>(std::min<uint32_t>(config_.window, sync.windowSizeTx), 8);
  c.autoAck_ = transportAutoAck(c.windowRx_);
  c.peer_ = from;

  HvxSyncFrame e{};
  e.header = {0, kHvxFrameEstablished, 0, isn, c.expected_, c.clientId_, kHvxFlagSourceId, 0};
  e.sourceId = c.gatewayId_;
  e.headerLength = kHvxSyncHeaderLength;
  e.heartBeatMultiple = config_.heartbeatMultiple;
  e.heartBeatSeconds = config_.heartbeatSeconds;
  e.options = config_.options;
  e.capabilities = config_.capabilities;
  e.mtu = config_.mtu;
  e.mtuCopy = config_.mtu;
  e.windowSizeTx = config_.window;
  e.windowSizeRx = config_.window;
  e.minRetransmitCount = config_.minRetransmitCount;
  e.maxTotalRetransmitMinutes = config_.maxTotalRetransmitMinutes;
  e.minRetransmitTimeout = config_.minRetransmitTimeout;
  e.lifeTimeoutMinutes = config_.lifeTimeoutMinutes;
  // Offset 48: the life time-out when it is set and shorter, else the
  // inactivity time-out; it travels in the gateway's own byte order.
  e.inactivityTimeoutMinutes =
      config_.lifeTimeoutMinutes != 0 && config_.lifeTimeoutMinutes < config_.inactivityTimeoutMinutes
          ? config_.lifeTimeoutMinutes
          : config_.inactivityTimeoutMinutes;
  e.delayAckTime = config_.delayAckMs;
  std::memcpy(e.identity, config_.identity, kHvxIdentityLength);
  e.versionLength = sizeof kHvxVersionText - 1;
  std::memcpy(e.version, kHvxVersionText, sizeof e.version);
  c.established_.resize(kHvxSyncHeaderLength);
  size_t size = 0;
  hvxEncodeFrame(e, nullptr, 0, c.established_.data(), c.established_.size(), &size);
  hvxSealFrame(c.established_.data(), c.established_.size(), c.established_.data() + offsetof(HvxSyncFrame, identity));

  byGatewayId_[c.gatewayId_] = c.clientId_;
  clients_[c.clientId_] = std::move(client);
  send(c.peer_, c.established_);
  ++counters_.establishedSent;
  acceptTimes_.push_back(nowMs_);
}

void GatewayTransport::handleData(Client& c, const HvxReceivedFrame& frame) {
  const HvxFrameHeader& h = frame.header;
  c.processAck(h.acknowledgement);
  if (frame.sackBitmap) c.honourSelectiveAck(h.acknowledgement, frame.sackBitmap, frame.sackBytes);
  const bool urgent = (h.flags & kHvxFlagCongestion) != 0;
  if (h.flags & kHvxFlagUnsequenced) {
    ++counters_.acksIn;
    if (h.flags & kHvxFlagHeartbeat) {
      ++counters_.heartbeatsIn;
      c.oweAck(true);  // a heartbeat is answered at once
      return;
    }
    // A bare acknowledgement carries the client's last sequence sent plus
    // one: ahead of the expected one, the frames up to it were lost (sent
    // before it on the same path, they come first unless reordered). They
    // are asked for at once; the client would wait its retransmission
    // timeout, with nothing behind them to bring out a bitmap.
    const uint32_t ahead = h.sequence - c.expected_;
    if (config_.selectiveAck && ahead >= 1 && ahead <= c.windowRx_ * c.multiplier_) {
      c.sawSequence(h.sequence - 1);
      c.noteMissing();
      ++counters_.tailGapsSeen;
      if (c.sendSelectiveAck()) return;
    }
    if (urgent) c.oweAck(true);
    return;
  }

  ++counters_.dataIn;
  const int32_t distance = static_cast<int32_t>(h.sequence - c.expected_);
  if (distance < 0) {
    // Resent after our acknowledgement was lost: tell the client again at once.
    ++counters_.duplicates;
    c.oweAck(true);
    return;
  }
  if (distance > 0) {
    if (static_cast<uint32_t>(distance) >= 4 * c.windowRx_ * c.multiplier_) {
      ++counters_.beyondWindow;
      return;
    }
    c.sawSequence(h.sequence);
    c.noteMissing();
    const bool fresh = c.outOfOrder_
                           .try_emplace(h.sequence,
                                        Client::Held{h.flags,
                                                     frame.bindingMessage
                                                         ? std::vector<uint8_t>(frame.bindingMessage,
                                                                                frame.bindingMessage +
                                                                                    frame.bindingDataLength)
                                                         : std::vector<uint8_t>(),
                                                     std::vector<uint8_t>(frame.payload,
                                                                          frame.payload + frame.payloadLength),
                                                     h.sequence,
                                                     std::vector<uint8_t>(frame.protection,
                                                                          frame.protection + frame.protectionLength)})
                           .second;
    ++(fresh ? counters_.outOfOrder : counters_.duplicates);
    if (!config_.selectiveAck || !c.sendSelectiveAck()) c.oweAck(urgent);
    return;
  }

  // In order: deliver it, then whatever waited behind it.
  const uint32_t clientId = c.clientId_;
  c.sawSequence(h.sequence);
  if (c.missingSinceMs_) {
    const uint64_t waited = nowMs_ - std::min(nowMs_, c.missingSinceMs_);
    ++counters_.gapsRepaired;
    counters_.gapRepairMs += waited;
    if (waited > 200) ++counters_.gapsRepairedSlowly;
    c.missingSinceMs_ = 0;
  } else if (h.transmissionCount > 0) {
    ++counters_.resentUnasked;
  }
  ++c.expected_;
  ++c.sinceAck_;
  deliver(c, h.flags, frame.bindingMessage, frame.bindingDataLength, frame.payload, frame.payloadLength,
          GatewayFrameFacts{h.sequence, frame.protection, frame.protectionLength});
  bool gapFilled = false;
  for (auto it = c.outOfOrder_.find(c.expected_); it != c.outOfOrder_.end() && clients_.count(clientId);
       it = c.outOfOrder_.find(c.expected_)) {
    Client::Held held = std::move(it->second);
    c.outOfOrder_.erase(it);
    ++c.expected_;
    ++c.sinceAck_;
    gapFilled = true;
    deliver(c, held.flags, held.binding.empty() ? nullptr : held.binding.data(), held.binding.size(),
            held.payload.data(), held.payload.size(),
            GatewayFrameFacts{held.sequence, held.protection.data(), held.protection.size()});
  }
  if (!clients_.count(clientId)) return;  // a responder ended the connection
  c.noteMissing();  // the next gap, from now
  if (!c.framesMissing()) {
    c.sackHeld_ = false;
  } else if (config_.selectiveAck && gapFilled) {
    c.sendSelectiveAck();  // what is still missing
  }
  c.pump();  // what the binding held may go now
  // A filled gap is news the client waits for.
  c.oweAck(urgent || gapFilled);
}

// One in-order payload: opened by the binding, its control block to the
// control responder, the rest to the RPC responder.
void GatewayTransport::deliver(Client& c, uint16_t flags, const uint8_t* binding, size_t bindingLength,
                               uint8_t* payload, size_t length, const GatewayFrameFacts& facts) {
  uint8_t marker = 0;
  if (responders_.binding &&
      failed(responders_.binding->openMarkedFrame(c, facts, binding, bindingLength, payload, &length, &marker))) {
    ++counters_.bindingRefused;
    return;
  }
  std::vector<uint8_t> inflated;
  if (marker & 0x8) {
    // Inflated here, in sequence order: the streaming type's dictionary
    // carries over from frame to frame.
    GatewayCompression* z = c.compression();
    if (!z || !z->inflatePayload(payload, length, &inflated)) {
      ++counters_.decompressErrors;
      return;
    }
    ++counters_.compressedIn;
    payload = inflated.data();
    length = inflated.size();
  }
  size_t at = 0;
  if (flags & kHvxFlagControl) {
    HvxControlBlock block;
    if (failed(hvxControlBlockOpen(payload, length, &block))) {
      ++counters_.controlErrors;
      return;
    }
    if (responders_.control) {
      HvxControlCursor cursor;
      hvxControlCursorInit(&cursor, block);
      HvxControlItem item;
      while (hvxControlCursorNext(&cursor, &item)) responders_.control->onControlItem(c, item);
    }
    // The client's pacing: XOFF holds the gateway's RPC data, XON lets it go.
    HvxControlCursor pacing;
    hvxControlCursorInit(&pacing, block);
    HvxControlItem item;
    while (hvxControlCursorNext(&pacing, &item)) {
      if (item.type == kHvxControlXoff) {
        c.xoff_ = true;
        ++counters_.xoffsIn;
      } else if (item.type == kHvxControlXon && c.xoff_) {
        c.xoff_ = false;
        c.pump();
      }
    }
    at = block.blockLength;
  }
  ++counters_.delivered;
  counters_.deliveredBytes += length - at;
  // The client carried a payload, so it takes control items now: the
  // multiplier is the next frame numbered, ahead of the data that waits for
  // room and of the answers, so the frames the larger window lets out reach
  // the client behind it.
  // Base windows go with it: the client keeps them for its next connection.
  if (length > 0 && !c.multiplierPushed_ && (config_.windowMultiplier > 1 || config_.pushedWindow)) {
    c.multiplierPushed_ = true;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    if (config_.windowMultiplier > 1) entries.emplace_back(kGatewaySettingWindowMultiplier, config_.windowMultiplier);
    if (config_.pushedWindow) {
      entries.emplace_back(kGatewaySettingReceiveWindow, config_.pushedWindow);
      entries.emplace_back(kGatewaySettingTransmitWindow, config_.pushedWindow);
    }
    const std::vector<uint8_t> record = gatewaySettingsRecord(entries);
    if (succeeded(sendControlRecord(c.clientId_, kHvxControlSettings, record, nowMs_, true))) {
      c.multiplier_ = config_.windowMultiplier;
    }
  }
  if (length > at && responders_.rpc) responders_.rpc->onRpcData(c, payload + at, length - at);
}

void GatewayTransport::handleMortis(Client& c, const HvxReceivedFrame& frame, const uint8_t* bytes) {
  ++counters_.mortisIn;
  c.processAck(frame.header.acknowledgement);
  HvxCloseFrame mortis;  // host order now
  std::memcpy(&mortis, bytes, sizeof mortis);
  if (!transportAfter(c.expected_, frame.header.sequence)) c.expected_ = frame.header.sequence + 1;
  c.mortisSeq_ = frame.header.sequence;
  c.postMortem_ = c.closeFrame(kHvxFramePostMortem, mortis.terminateReason, mortis.terminateStatus);
  ++c.nextSeq_;
  send(c.peer_, c.postMortem_);
  ++counters_.postMortemsSent;

  if (responders_.rpc) responders_.rpc->onSessionEnd(c);
  if (responders_.flows) responders_.flows->onSessionEnd(c);
  c.closed_ = true;
  c.forgetAtMs_ = nowMs_ + kClosedLingerMs;
  c.outstanding_.clear();
  c.pending_.clear();
  c.pendingOther_ = 0;
  c.outOfOrder_.clear();
  c.ackOwed_ = false;
}

void GatewayTransport::onTimer(uint64_t nowMs) {
  nowMs_ = nowMs;
  std::vector<uint32_t> forget;
  for (auto& [id, client] : clients_) {
    Client& c = *client;
    if (c.closed_) {
      if (c.forgetAtMs_ <= nowMs) forget.push_back(id);
      continue;
    }
    // Only the oldest frame no bitmap showed arrived is resent on its timer,
    // its wait doubled each time, as the client does it: the frames behind
    // it wait for the acknowledgement to reach them, or for a bitmap. Each
    // frame on its own timer had most of a long path's window resent
    // whenever the acknowledgement stood still behind one loss for the
    // wait, and resent again at each doubling: the client spent its time on
    // copies and downloads through it did not end. A frame the
    // acknowledgement reaches after its wait passed goes at once.
    for (Client::Outstanding& o : c.outstanding_) {
      if (o.received) continue;
      if (o.resendAtMs <= nowMs) {
        o.transmissions = static_cast<uint8_t>(o.transmissions + 1);
        c.transmit(o.frame, o.transmissions);
        o.lastSentMs = nowMs;
        o.waitMs = std::min(o.waitMs * 2, config_.retransmitMaxMs);
        o.resendAtMs = nowMs + o.waitMs;
        ++counters_.retransmits;
      }
      break;
    }
    // A gap still open when the hold ends is asked for again: the resend it
    // asked for may have been lost too, and a client whose window is full
    // sends nothing new that would bring the bitmap out.
    if (config_.selectiveAck && c.sackHeld_ && c.framesMissing() && c.sackNotBeforeMs_ <= nowMs) {
      c.sendSelectiveAck();
    }
    if (c.ackOwed_ && c.ackDueMs_ <= nowMs) c.sendAck();
  }
  for (uint32_t id : forget) endClient(id);
}

uint64_t GatewayTransport::nextTimerMs() const {
  uint64_t next = UINT64_MAX;
  for (const auto& [id, client] : clients_) {
    const Client& c = *client;
    if (c.closed_) {
      next = std::min(next, c.forgetAtMs_);
      continue;
    }
    if (c.ackOwed_) next = std::min(next, c.ackDueMs_);
    if (config_.selectiveAck && c.sackHeld_ && c.framesMissing()) next = std::min(next, c.sackNotBeforeMs_);
    for (const Client::Outstanding& o : c.outstanding_) {
      if (o.received) continue;
      next = std::min(next, o.resendAtMs);
      break;
    }
  }
  return next;
}

void GatewayTransport::abortAll(uint32_t reason, uint32_t status, uint64_t nowMs) {
  nowMs_ = nowMs;
  abortTimes_.push_back(nowMs);
  std::vector<uint32_t> ids;
  for (auto& [id, client] : clients_) {
    ids.push_back(id);
    if (client->closed_) continue;
    send(client->peer_, client->closeFrame(kHvxFrameAbort, reason, status));
    ++counters_.abortsSent;
  }
  for (uint32_t id : ids) endClient(id);
}

void GatewayTransport::closeAll(uint32_t reason, uint32_t status, uint64_t nowMs) {
  nowMs_ = nowMs;
  for (auto& [id, client] : clients_) closeClient(id, reason, status, nowMs);
}

// --- one client's orderly close ---
Status GatewayTransport::closeClient(uint32_t clientId, uint32_t reason, uint32_t status, uint64_t nowMs) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end()) return kStatusNotFound;
  Client& client = *it->second;
  if (client.closed_ || client.closing_) return kStatusSuccess;
  // Behind the data already queued for the client, in its sequence.
  Client::Pending mortis{};
  mortis.mortis = true;
  mortis.reason = reason;
  mortis.status = status;
  client.queuePending(std::move(mortis), false);
  client.closing_ = true;
  client.pump();
  return kStatusSuccess;
}

Status GatewayTransport::sendControlItem(uint32_t clientId, uint16_t type, uint16_t value, uint64_t nowMs) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end()) return kStatusNotFound;
  uint8_t block[16];
  HvxControlBlockWriter writer(block, sizeof block);
  size_t length = 0;
  if (failed(writer.addShort(type, value)) || failed(writer.finish(&length))) return kStatusInvalidArg;
  return it->second->sendData(block, length, true);
}

Status GatewayTransport::sendData(uint32_t clientId, const uint8_t* payload, size_t length, uint64_t nowMs,
                                  bool urgent) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end()) return kStatusNotFound;
  return urgent ? it->second->queueUrgent(payload, length) : it->second->sendData(payload, length, false);
}

Status GatewayTransport::sendBindingMessage(uint32_t clientId, const uint8_t* header, size_t length, uint64_t nowMs) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end()) return kStatusNotFound;
  return it->second->sendBindingMessage(header, length);
}

// --- the client's path ------------------------------------------------------------------------

Status GatewayTransport::sendHeartbeat(uint32_t clientId, bool powerDown, uint64_t nowMs) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end() || it->second->closed_) return kStatusNotFound;
  Client& c = *it->second;
  const uint16_t flags =
      static_cast<uint16_t>(kHvxFlagUnsequenced | kHvxFlagHeartbeat | (powerDown ? kHvxFlagPowerDown : 0));
  std::vector<uint8_t> frame = c.dataFrame(c.nextSeq_, flags, nullptr, 0, false);
  c.transmit(frame, 0);
  ++counters_.heartbeatsSent;
  return kStatusSuccess;
}

Status GatewayTransport::sendAddressAbort(uint32_t clientId, uint32_t reason, uint64_t nowMs) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end() || it->second->closed_) return kStatusNotFound;
  const Client& c = *it->second;
  HvxAbortFrame a{};
  a.header = {0, kHvxFrameAbort, 0, c.nextSeq_, c.expected_, c.clientId_, kHvxFlagSourceId, 0};
  a.sourceId = 0;
  a.headerLength = kHvxCloseHeaderLength;
  a.reason = reason;
  std::vector<uint8_t> frame(kHvxCloseHeaderLength);
  size_t size = 0;
  hvxEncodeFrame(a, nullptr, 0, frame.data(), frame.size(), &size);
  // Not the gateway's identity: only the Abort's own check holds.
  uint8_t stranger[kHvxIdentityLength];
  for (size_t i = 0; i < kHvxIdentityLength; ++i) stranger[i] = static_cast<uint8_t>(config_.identity[i] ^ 0xA5);
  hvxSealFrame(frame.data(), frame.size(), stranger);
  send(c.peer_, std::move(frame));
  ++counters_.addressAbortsSent;
  return kStatusSuccess;
}

Status GatewayTransport::sendControlRecord(uint32_t clientId, uint16_t type, const std::vector<uint8_t>& value,
                                           uint64_t nowMs, bool ahead) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end()) return kStatusNotFound;
  std::vector<uint8_t> block(value.size() + 32);
  HvxControlBlockWriter writer(block.data(), block.size());
  size_t length = 0;
  if (failed(writer.addValue(type, value.data(), static_cast<uint16_t>(value.size()))) || failed(writer.finish(&length))) {
    return kStatusInvalidArg;
  }
  return it->second->queueData(block.data(), length, true, ahead);
}

Status GatewayTransport::sendStaleEstablished(uint32_t clientId, uint64_t nowMs) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end() || it->second->closed_ || it->second->established_.size() < kHvxSyncHeaderLength) {
    return kStatusNotFound;
  }
  const Client& c = *it->second;
  std::vector<uint8_t> frame = c.established_;
  const uint32_t isn = loadBe32(frame.data() + 4);
  storeBe32(frame.data() + 4, isn - 100000);  // an initial sequence of a connection long gone
  frame[18] = frame[19] = 0;
  hvxSealFrame(frame.data(), frame.size(), frame.data() + offsetof(HvxSyncFrame, identity));
  send(c.peer_, std::move(frame));
  ++counters_.staleEstablishedSent;
  return kStatusSuccess;
}

Status GatewayTransport::sendInterfaceChange(uint32_t clientId, uint32_t a, uint32_t b, uint32_t c, uint64_t nowMs) {
  nowMs_ = nowMs;
  const auto it = clients_.find(clientId);
  if (it == clients_.end() || it->second->closed_) return kStatusNotFound;
  const Client& client = *it->second;
  std::vector<uint8_t> frame(kHvxInterfaceChangeLength, 0);
  storeBe16(frame.data(), static_cast<uint16_t>(frame.size()));
  frame[2] = kHvxFrameInterfaceChange;
  storeBe32(frame.data() + 4, client.nextSeq_);
  storeBe32(frame.data() + 8, client.expected_);
  hvxPutOpaque32(frame.data() + 12, client.clientId_);
  storeBe16(frame.data() + 16, static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagUnsequenced));
  hvxPutOpaque32(frame.data() + 20, client.gatewayId_);
  storeBe32(frame.data() + 28, a);
  storeBe32(frame.data() + 32, b);
  storeBe32(frame.data() + 36, c);
  hvxSealFrame(frame.data(), frame.size(), config_.identity);
  send(client.peer_, std::move(frame));
  ++counters_.interfaceChangesSent;
  return kStatusSuccess;
}

bool GatewayTransport::clientAddress(uint32_t clientId, GatewayPeer* out) const {
  const auto it = clients_.find(clientId);
  if (it == clients_.end()) return false;
  *out = it->second->peer_;
  return true;
}

}  // namespace krv::gateway
