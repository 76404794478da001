// The gateway's side of the policy engine's RPC messages: it decodes the
// application definitions (51), process starts (52) and ends (53) and the
// reputation requests (79) a client sends, keeps them for assertions,
// answers each request with a reputation answer (80) built from a table of
// names, and sends a reputation-cache flush (83) on command.
//
// Written from the wire layout, not from the client's code: an RPC payload
// is a run of messages, each an 8-byte header of four little-endian u16
// (type, flags, sequence, payload length) and its payload. The decoders are
// pinned by hand-written byte vectors in the gateway's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/gateway/responders.h"

namespace krv::gateway {

// Message 51: the application id and the attributes (type -> value bytes,
// texts as UTF-16LE with their NUL and padding).
struct GatewayAppDefinition {
  uint32_t applicationId = 0;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attributes;  // in wire order
  // The value of a number attribute (length 8), or none.
  std::optional<uint64_t> number(uint16_t type) const;
  // The text of a text attribute up to its NUL (ASCII-range texts), or none.
  std::optional<std::string> text(uint16_t type) const;
};

struct GatewayProcessStart {
  uint32_t pid = 0;
  uint32_t applicationId = 0;
  uint32_t marker = 0;
};

// The decoders: false for a payload that does not have the message's layout.
bool decodeAppDefinition(const uint8_t* payload, size_t length, GatewayAppDefinition* out);
bool decodeProcessStart(const uint8_t* payload, size_t length, GatewayProcessStart* out);
bool decodeProcessEnd(const uint8_t* payload, size_t length, uint32_t* pid);
bool decodeReputationRequest(const uint8_t* payload, size_t length, std::string* name);

// What the gateway answers for a name.
struct GatewayReputation {
  uint32_t risk = 0;
  uint32_t ttl = 0;
  std::vector<uint32_t> categories;      // at most 10
  std::vector<uint32_t> categoryGroups;  // at most 10
};

// A message 80 payload for the name (the 92-byte record, then field 1).
std::vector<uint8_t> buildReputationAnswer(const std::string& name, const GatewayReputation& reputation);
// One RPC message: header and payload.
std::vector<uint8_t> buildRpcMessage(uint16_t type, uint16_t sequence, const std::vector<uint8_t>& payload);

class PolicyRpcResponder final : public RpcResponder {
 public:
  struct Message {
    uint32_t clientId;
    uint16_t type;
    std::vector<uint8_t> payload;
  };

  // The answer for a name; names without one are answered with risk 0.
  void setReputation(const std::string& name, const GatewayReputation& reputation);
  // Sends message 83 to the session's client (from a test through the loop).
  Status sendFlush(GatewaySession& session);

  void onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) override;

  // The recorded messages 51, 52, 53 and 79, in arrival order.
  std::vector<Message> messages() const;
  std::vector<Message> messages(uint16_t type) const;
  // Payloads that did not parse as a run of messages.
  uint32_t malformed() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, GatewayReputation> reputations_;
  std::vector<Message> messages_;
  uint32_t malformed_ = 0;
  uint16_t sequence_ = 0;
};

}  // namespace krv::gateway
