// The test gateway's side of the binding layer.
//
// Security header of a frame: {K, flag, K signature bytes, message}, where
// the message is the 4-byte head and the attribute area (encrypted with the
// binding's message keys once they exist). An attribute is {u16 type, u16
// total length, value}, little-endian; at most 18 per message, a type 0 ends
// the list, up to 3 trailing bytes are ignored.
//
// GatewayBindingPeer keeps one binding's messages: it takes the client's
// headers (opening them in pre-keyed mode), reports each message taken as a
// delivery report, and makes the headers of the gateway's own messages.
// Pre-keyed mode: a test installs the same derived keys on both sides
// without a key exchange (the client's half is the test's hook).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

struct GwAuthAttribute {
  uint16_t type = 0;
  Bytes value;
};

struct GwAuthMessage {
  uint32_t head = 0;
  std::vector<GwAuthAttribute> attributes;
  const GwAuthAttribute* find(uint16_t type) const;
};

constexpr size_t kGwAuthMaxAttributes = 18;

// Body (head and attributes) of a message; the server's checks.
Bytes gwAuthEncodeBody(const GwAuthMessage& message);
std::optional<GwAuthMessage> gwAuthDecodeBody(std::span<const uint8_t> body);

struct GwSecurityHeader {
  uint8_t flag = 0;
  Bytes signature;
  Bytes message;  // head and attribute area as they travel
};
Bytes gwAuthEncodeHeader(const GwSecurityHeader& header);
// Nothing when the header carries no message (shorter than 2 bytes, or
// K + 6 not below its length).
std::optional<GwSecurityHeader> gwAuthDecodeHeader(std::span<const uint8_t> bytes);

// A message taken from the client: its type (the main attribute's, the id
// the client keeps it under) and the frame's sequence value.
struct GwDeliveryReport {
  uint32_t messageId = 0;
  uint32_t sequence = 0;
};

class GatewayBindingPeer {
 public:
  GatewayBindingPeer();
  ~GatewayBindingPeer();
  GatewayBindingPeer(const GatewayBindingPeer&) = delete;
  GatewayBindingPeer& operator=(const GatewayBindingPeer&) = delete;

  // Pre-keyed mode: the message keys of the binding (mode 1 CBC, 3 GCM).
  void installKeys(uint32_t mode, uint32_t keyLength, uint32_t tagLength, const GatewaySessionKeys& keys);
  bool keyed() const { return session_ != nullptr; }
  GatewayMessageSession* session() { return session_.get(); }

  // A client header: the message opened and decoded, with its delivery
  // report queued; nothing for a header without message or one that does
  // not open or decode.
  std::optional<GwAuthMessage> takeClientHeader(std::span<const uint8_t> header, uint32_t sequence);
  // The delivery reports of the messages taken, oldest first (and cleared).
  std::vector<GwDeliveryReport> takeDeliveryReports();
  // The header of a gateway message (encrypted in pre-keyed mode).
  Bytes makeHeader(const GwAuthMessage& message, uint32_t sequence);

 private:
  std::unique_ptr<GatewayMessageSession> session_;
  std::vector<GwDeliveryReport> reports_;
};

}  // namespace krv::gateway
