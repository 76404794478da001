// The RPC proxy's packet path: every packet of an RPC-proxied flow that does
// not go to the user-space TCP endpoint (UDP, ICMP, other protocols, and TCP
// in the IP path mode) goes to the server whole, as a datagram message (61;
// 89 with the flow id and connector-group index in ZTNA mode). IGMP and MLD
// packets go to the multicast group handling instead, and in ZTNA mode DNS
// queries go to the DNS proxy's routing. A flow that sent datagrams in ZTNA
// mode announces its end with notice 91.
//
// Datagram messages are requests 0x1103 for the engine thread "rpc", in one
// fast-heap block: the 256-byte request head (request block and RPC data
// record), the forward-error-correction reserve, the RPC header and the
// payload. Runs on the thread that processes the packet; touches only the
// packet, the flow's datagramsSent and the session core's services.
#pragma once

#include <cstdint>
#include <memory>

#include "core/packet_queue.h"
#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;

namespace vpn::proxy {

class FlowEntry;

constexpr uint16_t kRpcMsgDatagram = 61;
constexpr uint16_t kRpcMsgZtnaDatagram = 89;
constexpr uint16_t kRpcMsgDatagramFlowEnd = 91;
constexpr uint32_t kRpcDatagramRequestHead = 256;
constexpr uint32_t kRpcDatagramFlowEndSize = 264;
constexpr uint32_t kRpcZtnaDatagramPrefix = 8;  // flow id, group index, 0

// The packet callback of the RPC proxy.
void rpcProxyHandlePacket(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet);

// Queues notice 91 (flow id, group index) for the flow's end: 0, 0x80000001
// no memory, or the queueing failure.
Status rpcSendDatagramFlowEnd(uint32_t flowId, uint16_t connectorGroupIndex, const SilSockAddress& local,
                              const SilSockAddress& remote);

// Start and stop of the multicast group timer on VPN connect and disconnect.
void rpcTcpArmVpnTimer();
void rpcTcpCancelVpnTimer();

// Builds a datagram request of `type` with the FEC reserve: payload = prefix
// then the bytes; `priority` nonzero sends it as a priority request. The
// completion (null: the block is freed) owns the block when it runs. Null
// when memory is short or the payload does not fit a message.
RequestBlock* rpcAllocDatagram(uint16_t type, const void* prefix, uint32_t prefixLength, const void* bytes,
                               uint32_t length, uint32_t priority, PktCompletionRoutine completion, void* context);
// A small area in the request head for the sender's own use (its completion
// context), kRpcDatagramContextSize bytes.
constexpr uint32_t kRpcDatagramContextSize = 32;
uint8_t* rpcDatagramContext(RequestBlock* request);
// Queues it to the engine thread with the bulk work (kRpcQueueBulk), up to
// that queue's own bound: a burst read from the device, a name query or a
// datagram the engine thread itself sends waits while that thread waits for
// a core, and never takes the room of the other requests. On failure the
// block is completed with 0x80000000 (and so freed), the drop counted (the RPC
// proxy's s_dgram.s_sendErrors) and reported, and the failure returned.
Status rpcQueueDatagram(RequestBlock* request);

// Where the packet path sends DNS queries in ZTNA mode (installed by the DNS
// proxy; while none is, they are dropped).
using RpcDnsRouter = void (*)(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& query);
void setRpcDnsRouter(RpcDnsRouter router);

// Installs the flow-end notice as the flows' datagram flow-end sender.
void rpcPacketPathInstall();

}  // namespace vpn::proxy
