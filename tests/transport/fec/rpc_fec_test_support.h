// Helpers of the tests of forward error correction over real-time flows: the
// tunnel protocol's side (frames captured from the shared tunnel double),
// datagram requests as the datagram policy makes them, real-time indications
// as the tunnel protocol makes them, and a flow callback that records what
// it is given.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/recording_completion.h"

namespace krv::testing::rpcfec {

using Bytes = std::vector<uint8_t>;

// A real-time send request as the tunnel protocol reads it.
struct WireFrame {
  uint32_t connectionId;
  uint32_t expiryMs;
  uint64_t sequence;
  Bytes bytes;
};

struct Wake {
  uint32_t connectionId;
  uint64_t ownerReference;
  uint32_t reason;
};

// The tunnel protocol as forward error correction sees it: every real-time
// frame is copied (its chain followed) and completed with 0, every wake
// recorded and completed; refuse() makes it answer with a failure instead.
class FecTunnel {
 public:
  explicit FecTunnel(FakeTunnelProtocol& tunnel) : tunnel_(tunnel) {
    tunnel_.onRealtimeRequest = [this](RequestBlock* r) { return take(r); };
  }
  ~FecTunnel() { tunnel_.onRealtimeRequest = nullptr; }
  FecTunnel(const FecTunnel&) = delete;
  FecTunnel& operator=(const FecTunnel&) = delete;

  void refuse(Status s) {
    std::lock_guard<std::mutex> g(mu_);
    refusal_ = s;
  }
  // The status the tunnel completes the frames it takes with (0 unless set).
  void completeWith(Status s) {
    std::lock_guard<std::mutex> g(mu_);
    completion_ = s;
  }
  std::vector<WireFrame> frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }
  std::vector<WireFrame> takeFrames() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<WireFrame> out;
    out.swap(frames_);
    return out;
  }
  std::vector<Wake> wakes() {
    std::lock_guard<std::mutex> g(mu_);
    return wakes_;
  }

 private:
  Status take(RequestBlock* r) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (refusal_ < 0) return refusal_;
      if (r->requestCode == kFecRequestWake) {
        FecWakeRecord w{};
        std::memcpy(&w, r->data, sizeof w);
        wakes_.push_back({w.connectionId, w.ownerReference, w.reason});
      } else {
        krv::hvx::HvxRealTimeSendParameters p{};
        if (r->length < sizeof p) return kStatusFail;
        std::memcpy(&p, r->data, sizeof p);
        if (r->length != sizeof p + p.length) return kStatusFail;
        WireFrame f{p.handle, p.timeoutMs, p.flowTag, Bytes(r->data + sizeof p, r->data + sizeof p + p.length)};
        frames_.push_back(std::move(f));
      }
    }
    Status completion = kStatusSuccess;
    {
      std::lock_guard<std::mutex> g(mu_);
      completion = completion_;
    }
    pktComplete(r, completion);
    return kStatusSuccess;
  }

  FakeTunnelProtocol& tunnel_;
  std::mutex mu_;
  Status refusal_ = kStatusSuccess;
  Status completion_ = kStatusSuccess;
  std::vector<WireFrame> frames_;
  std::vector<Wake> wakes_;
};

// A datagram request: record, 16 bytes of room, the 8-byte message header
// (length in its fourth u16) and the datagram, with the recorder attached.
inline RequestBlock* makeDatagram(RecordingCompletion& rc, uint32_t connectionId, uint32_t token,
                                  const Bytes& datagram, uint32_t dscpEcn = 0) {
  const auto messageLength = static_cast<uint32_t>(8 + datagram.size());
  RequestBlock* b = rc.newBlock(0, sizeof(FecSendRecord) + rpcFecHeaderLength() + messageLength);
  uint8_t* message = b->data + sizeof(FecSendRecord) + rpcFecHeaderLength();
  message[6] = static_cast<uint8_t>(datagram.size());
  message[7] = static_cast<uint8_t>(datagram.size() >> 8);
  if (!datagram.empty()) std::memcpy(message + 8, datagram.data(), datagram.size());
  FecSendRecord r{};
  r.connectionId = connectionId;
  r.token = token;
  r.dscpEcn = dscpEcn;
  r.totalLength = r.firstLength = messageLength;
  r.data = message;
  std::memcpy(b->data, &r, sizeof r);
  return b;
}

// A real-time indication as the tunnel protocol makes it: the indication
// head and the flow tag, then `payload` (4-aligned unless `misalign` moves
// the whole data by that many bytes). The connection context is what the
// flow's callback is handed. With a recorder its completion is recorded;
// without, a completion frees it.
inline RequestBlock* makeIndication(RecordingCompletion* rc, uint32_t connectionId, void* connection,
                                    uint64_t flowTag, const Bytes& payload, uint32_t misalign = 0) {
  const auto size = static_cast<uint32_t>(sizeof(krv::hvx::HvxRealTimeData) + payload.size());
  RequestBlock* b = nullptr;
  if (rc) {
    b = rc->newBlock(kFecIndicationRealtime, size + misalign);
  } else {
    b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + size + misalign, 0));
    std::memset(b, 0, sizeof(RequestBlock) + size + misalign);
    b->requestCode = kFecIndicationRealtime;
    b->data = reinterpret_cast<uint8_t*>(b + 1);
  }
  b->data += misalign;
  b->length = size;
  krv::hvx::HvxRealTimeData d{};
  d.head.connectionHandle = connectionId;
  d.head.device = static_cast<ClientDevice*>(connection);
  d.flowTag = flowTag;
  std::memcpy(b->data, &d, sizeof d);
  if (!payload.empty()) std::memcpy(b->data + sizeof d, payload.data(), payload.size());
  return b;
}

// The flow callback's record: the connection record it is handed is the log.
class DeliveryLog {
 public:
  static void deliver(void* connection, const FecDeliveryDescriptor* d) {
    auto* log = static_cast<DeliveryLog*>(connection);
    const uint16_t length = static_cast<uint16_t>(d->message[6] | d->message[7] << 8);
    std::lock_guard<std::mutex> g(log->mu_);
    log->ok_ = log->ok_ && d->message == d->messageAgain && d->length == d->lengthAgain &&
               d->length == length + 8u && reinterpret_cast<uintptr_t>(d->message) % 4 == 0 &&
               d->request != nullptr;
    log->datagrams_.emplace_back(d->message + 8, d->message + 8 + length);
  }
  std::vector<Bytes> datagrams() {
    std::lock_guard<std::mutex> g(mu_);
    return datagrams_;
  }
  // Every descriptor was well formed.
  bool wellFormed() {
    std::lock_guard<std::mutex> g(mu_);
    return ok_;
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> datagrams_;
  bool ok_ = true;
};

inline ServiceParameters fecParameters(uint32_t token, uint32_t n, uint32_t k) {
  ServiceParameters p{};
  p.fecEnableRTQOR = 1;
  p.fecMaxN = n;
  p.fecMaxK = k;
  p.fecToken = token;
  return p;
}

// A datagram of `length` bytes whose bytes name it.
inline Bytes numberedDatagram(uint32_t number, size_t length) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(number * 31 + i * 7 + (i >> 8));
  return b;
}

inline uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | uint32_t{le16(b, at + 2)} << 16; }

}  // namespace krv::testing::rpcfec
