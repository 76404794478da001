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

#include "common/fec/fec_counters.h"
#include "common/fec/fec_platform.h"
#include "common/fec/rpc_fec.h"
#include "runtime/core/heap.h"
#include "runtime/core/packet_queue.h"
#include "tests/support/fake_tunnel_protocol.h"
#include "tests/support/recording_completion.h"

namespace krv::testing::rpcfec {

using Bytes = std::vector<uint8_t>;

struct WireFrame {
  uint32_t connectionId;
  uint64_t ownerReference;
  uint32_t expiryMs;
  uint32_t dscpEcn;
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
        FecSendRecord rec{};
        std::memcpy(&rec, r->data, sizeof rec);
        WireFrame f{rec.connectionId, rec.ownerReference, rec.expiryMs, rec.dscpEcn, rec.sequence, {}};
        f.bytes.assign(rec.data, rec.data + rec.firstLength);
        for (const RequestBlock* b = r->nextSegment; b && f.bytes.size() < rec.totalLength; b = b->nextSegment) {
          f.bytes.insert(f.bytes.end(), b->data, b->data + b->length);
        }
        frames_.push_back(std::move(f));
      }
    }
    pktComplete(r, kStatusSuccess);
    return kStatusSuccess;
  }

  FakeTunnelProtocol& tunnel_;
  std::mutex mu_;
  Status refusal_ = kStatusSuccess;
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

// A real-time indication carrying `payload` (4-aligned behind the record and
// its room). With a recorder its completion is recorded; without, a
// completion frees it.
inline RequestBlock* makeIndication(RecordingCompletion* rc, uint32_t connectionId, void* connection,
                                    uint64_t flowTag, const Bytes& payload) {
  const auto size = static_cast<uint32_t>(sizeof(FecReceiveRecord) + kFecReceiveRoom + payload.size());
  RequestBlock* b = nullptr;
  if (rc) {
    b = rc->newBlock(kFecIndicationRealtime, size);
  } else {
    b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + size, 0));
    std::memset(b, 0, sizeof(RequestBlock) + size);
    b->requestCode = kFecIndicationRealtime;
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    b->length = size;
  }
  uint8_t* at = b->data + sizeof(FecReceiveRecord) + kFecReceiveRoom;
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  FecReceiveRecord r{};
  r.connectionId = connectionId;
  r.connection = connection;
  r.flowTag = flowTag;
  r.firstLength = r.totalLength = static_cast<uint32_t>(payload.size());
  r.payload = at;
  std::memcpy(b->data, &r, sizeof r);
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
