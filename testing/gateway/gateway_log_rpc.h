// The gateway's side of the server's log request: message 92 asking a client
// for its logs (an attribute list whose attribute 1 is the request's 32-bit
// identifier) and the client's status replies, message 93 (an attribute list
// whose first attribute has the request's identifier as its type and no
// value, then the status (2), the stage (3, LogCollectionStatus) and the
// text (4), each optional). The codec is written from the wire layout here,
// apart from the client's attribute lists: u16 type, u16 length, value, all
// little-endian, back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krv::gateway {

constexpr uint16_t kGatewayMsgLogUploadRequest = 92;
constexpr uint16_t kGatewayMsgLogUploadStatus = 93;

// The payload of message 92 for the request identifier.
std::vector<uint8_t> gatewayLogRequestPayload(uint32_t requestId);

struct GatewayLogUploadStatus {
  uint32_t requestId = 0;
  std::optional<uint32_t> status;
  std::optional<uint32_t> stage;
  std::optional<std::string> text;  // without its NUL
  bool operator==(const GatewayLogUploadStatus&) const = default;
};
// A message 93 payload; nothing when an attribute runs past the end, the
// first one has a value, or a number is not 4 bytes.
std::optional<GatewayLogUploadStatus> gatewayDecodeLogUploadStatus(const uint8_t* payload, size_t length);
// {"id":N,"status":N,"stage":N,"text":"..."} (absent members left out).
std::string gatewayLogUploadStatusJson(const GatewayLogUploadStatus& reply);

}  // namespace krv::gateway
