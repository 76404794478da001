// The datagram relay: the engine thread's processing of every RPC datagram
// message (61: one IP packet; 89: an 8-byte prefix and the packet, in ZTNA
// mode). Outgoing, it finds the datagram policy of the packet's flow,
// announces unsent policies, applies the policy's service parameters
// (expiry, type of service, priority, real-time delivery), registers TCP
// flows at their SYN, clamps the TCP MSS, splits oversized TCP segments for
// the real-time path and offers DNS queries to the DNS proxy. Incoming, it
// maps ZTNA addresses back, announces unsent policies, feeds DNS answers to
// snooping and the DNS proxy, and hands the packet to the flow proxy.
//
// Runs on the engine thread "rpc". The fragment ring has its own lock, taken
// apart from the datagram policy lock, never nested. Counters are the
// s_dgram group of the RPC proxy's statistics (atomic). Owned by the policy
// engine.
#pragma once

#include <cstdint>

#include "core/status.h"

struct ClientDevice;
struct PacketInfo;
struct RequestBlock;
struct RpcHandlerContext;

namespace krv::policy {

// The request code of a datagram that goes the real-time way.
constexpr uint32_t kRpcRequestRealtimeDatagram = 0x1104;

// The sizes the link allows, from the limits indication: computed signed,
// so a value of 0 or below (no indication yet) turns the real-time path
// (datagram size) or the MSS clamp (MSS) off.
struct DatagramLinkLimits {
  int32_t maxDatagram;          // normal path
  int32_t maxRealtimeDatagram;  // real-time path
  int32_t tcpMss;               // normal path
  int32_t tcpMssRealtime;       // real-time path
};
DatagramLinkLimits datagramLinkLimits(uint32_t maxMessageSize, uint32_t maxRealtimeSize, bool ztna, bool ipv6);

// Starts the relay: registers the handlers of 61, 89, 71 and 73 and installs
// the relay as the engine thread's datagram sender. Stop undoes it.
Status datagramRelayStart();
void datagramRelayStop();

// Processes an outgoing request (0x2002 or 0x2003; others are left alone
// with 0) and sends it: 0, or 0x80000000 when sending failed (the caller
// completes the request with 0x80000002).
Status datagramRelaySend(RequestBlock* request);

// A received datagram message (header and payload; the bytes are rewritten
// in place): 0, or 0x80000000 for a type-89 message shorter than 8 bytes.
Status rpcDatagramReceiveMessage(uint8_t* message, uint32_t length);
// The client table's handler of 61 and 89.
Status rpcDatagramReceive(ClientDevice* device, RpcHandlerContext* context);
// A datagram decoded by a real-time flow (header with the datagram's length,
// then the datagram): typed 89 in ZTNA mode, else 61, and received as above.
Status rpcDatagramReceiveDecoded(uint8_t* message, uint32_t length);

// Splits a TCP segment (a whole IP packet) into pieces of at most `mss`
// payload bytes for the real-time path; each piece goes to `send` (which
// owns its bytes only for the call). FIN, PSH and RST go on the last piece
// only; a SYN is never split. The number of pieces, 0 when the segment is
// not split.
using DatagramPieceSink = Status (*)(void* context, const uint8_t* packet, uint32_t length);
uint32_t rpcDatagramSegmentTcp(const PacketInfo& packet, uint32_t mss, DatagramPieceSink send, void* context);

// Where received datagrams go toward the device (proxyManagerProcessPacket
// by default; null restores it). Tests replace it.
using DatagramRelayDelivery = void (*)(const PacketInfo& packet);
void setDatagramRelayDelivery(DatagramRelayDelivery delivery);

// For tests: empties the fragment ring.
void datagramRelayResetFragments();

}  // namespace krv::policy
