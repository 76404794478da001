// The gateway's RPC layer: RPC messages as the server writes and reads them
// inside the tunnel's Data payloads (an 8-byte little-endian header of type,
// flags, sequence and payload length, then the payload; several messages
// back to back in one payload), and the multipart carrier message 81 that
// splits a push larger than one part into numbered parts. Written from the
// wire format alone; its tests pin it with hand-written byte vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/status.h"
#include "testing/gateway/responders.h"

namespace krv::gateway {

constexpr size_t kGatewayRpcHeader = 8;
constexpr uint16_t kGatewayRpcMultipart = 81;
constexpr size_t kGatewayMultipartPartHeader = 16;

struct GatewayRpcMessage {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint16_t sequence = 0;
  std::vector<uint8_t> payload;
  bool operator==(const GatewayRpcMessage&) const = default;
};

// The messages of one payload; kStatusCheckFailed when a length runs past the
// payload or 1 to 7 bytes are left over (nothing is appended then).
Status gatewayRpcSplit(const uint8_t* payload, size_t length, std::vector<GatewayRpcMessage>* out);
// The messages back to back; kStatusTooLong for a payload above 65535 bytes.
Status gatewayRpcEncode(const std::vector<GatewayRpcMessage>& messages, std::vector<uint8_t>* out);
// Message 81 parts carrying the encoded inner message, at most `partSize`
// bytes of it per part: transfer id, inner type, total, offset, part length.
std::vector<GatewayRpcMessage> gatewayRpcMultipart(uint16_t transferId, const GatewayRpcMessage& inner,
                                                   size_t partSize, uint16_t firstSequence);

// Splits each client payload into its messages and records them in order;
// with echo on, sends every message back in a payload of its own. Malformed
// payloads are counted and skipped.
class RpcMessageResponder final : public RpcResponder {
 public:
  explicit RpcMessageResponder(bool echo = false) : echo_(echo) {}
  void onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) override;

  std::vector<GatewayRpcMessage> messages() const;
  uint64_t malformed() const;

 private:
  const bool echo_;
  mutable std::mutex mu_;
  std::vector<GatewayRpcMessage> messages_;
  uint64_t malformed_ = 0;
};

}  // namespace krv::gateway
