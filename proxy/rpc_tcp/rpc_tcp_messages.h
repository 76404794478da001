// The RPC TCP messages: payload layouts of the messages that carry a proxied
// TCP connection between the client and the server, and their checks.
//
// Every payload starts with an 8-byte head (u16 family, u16 connector-group
// index or status, u32 flow id). Numbers are little-endian; addresses and
// ports are copied as the engine's socket addresses hold them (network
// order). Endpoints travel in address blocks whose form (12 bytes IPv4, 24
// bytes IPv6) follows the message's family; TLV fields follow the fixed part
// of create requests, create responses and accept responses.
//
// Encoders append a payload to a byte vector (the sender places it behind the
// RPC header of its request); rpcTcpWriteDataHead writes the 18-byte head of
// a data message in front of data that stays where it is. The decoder checks
// a received payload of the kinds the client receives (63, 66, 67, 68, 75)
// and never reads outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"

namespace vpn::proxy {

constexpr uint16_t kRpcTcpMsgUnknownFlowNotice = 60;
constexpr uint16_t kRpcTcpMsgCreateRequest = 62;
constexpr uint16_t kRpcTcpMsgCreateResponse = 63;
constexpr uint16_t kRpcTcpMsgCloseRequest = 64;
constexpr uint16_t kRpcTcpMsgData = 66;
constexpr uint16_t kRpcTcpMsgDisconnect = 67;
constexpr uint16_t kRpcTcpMsgAcceptRequest = 68;
constexpr uint16_t kRpcTcpMsgAcceptResponse = 69;
constexpr uint16_t kRpcTcpMsgStatusRequest = 74;
constexpr uint16_t kRpcTcpMsgStatusResponse = 75;

constexpr uint16_t kRpcTcpUnknownFlowNoticeSequence = 55555;
constexpr uint32_t kRpcTcpHeadSize = 8;
constexpr uint32_t kRpcTcpDataHeadSize = 18;
// A sent message's payload starts this far into its request.
constexpr uint32_t kRpcTcpRequestHeadSize = 256;
// Room a data buffer needs in front of its data to be sent in place.
constexpr uint32_t kRpcTcpInPlaceRoom = kRpcTcpRequestHeadSize + kRpcTcpDataHeadSize;

// Accept response statuses.
constexpr uint16_t kRpcTcpAcceptRefused = 0x8001;
constexpr uint16_t kRpcTcpAcceptFailed = 0x800B;

// TLV ids.
constexpr uint16_t kRpcTcpTlvForceFlush = 2;
constexpr uint16_t kRpcTcpTlvQosPriority = 3;
constexpr uint16_t kRpcTcpTlvHostName = 5;
constexpr uint16_t kRpcTcpTlvRuleName = 6;
constexpr uint16_t kRpcTcpTlvSegmentSize = 7;
constexpr uint16_t kRpcTcpTlvConnectorGroup = 8;

// Address-block size for a message family (12 for IPv4, 24 otherwise).
uint32_t rpcTcpBlockSize(uint16_t family);

// Fields of a create request (62) beyond its head.
struct RpcTcpCreateRequest {
  uint32_t flowId = 0;
  uint16_t connectorGroup = 0;
  uint32_t processId = 0;
  SilSockAddress local{};
  SilSockAddress remote{};  // its family is the message's
  std::u16string ruleName;  // TLV 6 when not empty
  bool forceFlush = false;  // TLV 2
  uint32_t qosPriority = 255;  // TLV 3 unless 255
  std::string hostName;     // TLV 5 (with its NUL) when not empty
  bool ztna = false;        // TLVs 7 and 8
  uint32_t announcedMss = 0;
};

// Fields of an accept response (69) beyond its head.
struct RpcTcpAcceptResponse {
  uint32_t flowId = 0;
  uint16_t status = 0;
  uint32_t processId = 0;
  SilSockAddress local{};  // its family is the message's
  SilSockAddress remote{};
  uint32_t acceptId = 0;
  bool withServiceParameters = false;  // TLVs 2 and 3 (only with status 0)
  bool forceFlush = false;
  uint32_t qosPriority = 255;
};

void rpcTcpEncodeCreateRequest(const RpcTcpCreateRequest& message, std::vector<uint8_t>& out);
void rpcTcpEncodeAcceptResponse(const RpcTcpAcceptResponse& message, std::vector<uint8_t>& out);
// Close (64) and status (74) requests: the head only.
void rpcTcpEncodeHeadOnly(uint32_t flowId, uint16_t connectorGroup, std::vector<uint8_t>& out);
void rpcTcpEncodeDisconnect(uint32_t flowId, uint16_t connectorGroup, bool reset, std::vector<uint8_t>& out);
// The 18 bytes in front of n data bytes (n = 0: an acknowledgement).
void rpcTcpWriteDataHead(uint8_t* out, uint32_t flowId, uint16_t connectorGroup, uint32_t sendOffset,
                         uint32_t acknowledgement, uint16_t dataLength);

// A received message, checked. Fields not carried by its type stay zero.
struct RpcTcpReceived {
  uint16_t type = 0;
  uint16_t family = 0;
  uint16_t status = 0;  // wire status, 0 = success
  uint32_t flowId = 0;
  // 63: server-side endpoint and the TLV 7 limit (0: none).
  SilSockAddress server{};
  uint16_t segmentLimit = 0;
  // 66
  uint32_t sendOffset = 0;
  uint32_t acknowledgement = 0;
  uint16_t dataLength = 0;
  const uint8_t* data = nullptr;
  // 67
  uint32_t reset = 0;
  // 68: device-side endpoint, peer, server-side endpoint, accept id.
  SilSockAddress local{};
  SilSockAddress remote{};
  uint32_t acceptId = 0;
};

// Results of rpcTcpDecode besides 0.
constexpr Status kRpcTcpShortPayload = kStatusInvalidArg;   // below the 8-byte head: nothing counted
constexpr Status kRpcTcpDropped = kStatusFail;               // too short for its type or unknown type
constexpr Status kRpcTcpBadFamily = makeStatus(0x80000009);  // accept request of another family

Status rpcTcpDecode(uint16_t type, const uint8_t* payload, size_t length, RpcTcpReceived& out);

}  // namespace vpn::proxy
