// The proxies' process-wide statistics and identifiers.
//
// ProxyStatistics is one record of 120 atomic 64-bit counters in three parts
// (TCP proxy, RPC proxy, local proxy) and the refusals at the proxies'
// bounds (pending ICMP echoes, pending DNS queries, the RPC TCP receive
// backlog). The classifier and the TCP endpoint
// count the IPv4 and IPv6 packets they carry; the TCP work items count
// themselves; the RPC TCP proxy, the local proxy and the policy engine's
// datagram relay and multicast support count into their own groups. Every
// update is an atomic increment or add; nothing is ever reset.
// dumpVpnStatistics writes the record as the text of vpnStatistics.txt.
//
// Proxy identifiers name the IP proxies and TCP proxies the proxy bridge
// creates for each proxy type; they come from one process-wide counter.
//
// Sits below the flow proxy's other parts (and the policy engine's dumps) so
// that each can count into it. Callable on any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct PacketInfo;

namespace vpn::proxy {

using ProxyCounter = std::atomic<uint64_t>;

struct ProxyStatistics {
  struct Work {
    ProxyCounter s_itemsCreated, s_itemsDeleted;
  };
  struct Ip {
    ProxyCounter s_packetsSent, s_bytesSent, s_packetsReceived, s_bytesReceived;
  };
  struct Dgram {
    ProxyCounter s_packetsSent, s_bytesSent, s_sendErrors, s_packetsReceived, s_bytesReceived, s_recvErrors;
  };
  struct Tcp {
    ProxyCounter s_flowsCreated, s_flowsDeleted, s_flowDataSegmentsSent, s_flowDataBytesSent, s_flowAcksSent,
        s_flowDataSegmentsReceived, s_flowDataBytesReceived, s_flowAcksReceived, s_flowCreateErrors,
        s_flowDuplicateKeyErrors, s_flowNotFoundErrors, s_flowStateErrors, s_flowDataReceiveErrors,
        s_flowDataSendErrors, s_flowMessageErrors, s_flowsWithoutProcess;
  };
  struct Rpc {
    ProxyCounter s_rpcSegmentsSent, s_rpcBytesSent, s_rpcSendErrors, s_rpcSegmentsReceived, s_rpcBytesReceived,
        s_rpcReceiveErrors, s_flowCreateRequestsSent, s_flowCreateResponsesReceived, s_flowStatusRequestsSent,
        s_flowStatusResponsesReceived, s_flowAcceptRequestsReceived, s_flowAcceptResponsesSent,
        s_flowDisconnectsSent, s_flowDisconnectsReceived, s_flowCloseRequestsSent;
  };
  struct Mcast {
    ProxyCounter s_groupMembershipReportsSent, s_groupMembershipReportsErrors;
  };
  struct LocalSockets {
    ProxyCounter s_created, s_createFailed, s_sendErrors, s_recvErrors, s_destroyed;
  };
  struct LocalFamily {
    LocalSockets s_tcp, s_udp, s_icmp;
    ProxyCounter s_icmpEchoRequestSent, s_icmpEchoReplyReceived, s_icmpErrorReceived;
  };

  struct {
    Work s_work;
  } tcpProxy;
  struct {
    Ip s_ipv4, s_ipv6;
    Dgram s_dgram;
    Tcp s_tcp;
    Rpc s_rpc;
    Mcast s_mcast;
    Work s_work;
  } rpcProxy;
  struct {
    Ip s_ipv4, s_ipv6;
    Dgram s_dgram;
    Tcp s_tcp;
    LocalFamily s_proxy4, s_proxy6;
  } localProxy;
  // What the proxies turned away at their bounds.
  struct {
    ProxyCounter s_icmpEchoesRefused;    // echo requests dropped unsent: 1,024 pending already
    ProxyCounter s_dnsQueriesRefused;    // queries answered REFUSED: 2,048 pending already
    ProxyCounter s_rpcTcpBacklogResets;  // RPC TCP flows reset: over 2 MiB received and not consumed
  } bounds;
};
static_assert(sizeof(ProxyCounter) == 8);
static_assert(sizeof(ProxyStatistics) == 120 * 8);

// The process-wide record (all zero at process start).
ProxyStatistics& proxyStatistics();

// Counts a packet of proxy type 0 or 1 with an IPv4 or IPv6 header into that
// proxy's s_ipv4 or s_ipv6 group: from the device (fromDevice nonzero) as
// sent, else as received, with its IP total length. Anything else: nothing.
void proxyCountPacket(uint32_t fromDevice, const PacketInfo& packet, uint32_t proxyType);

// ((n & 0xFFFFFF) | type << 24) + 0x1000000 for the next value n of the
// process-wide counter (the first is 1): never 0.
uint32_t nextProxyId(uint32_t proxyType);
// Continues the counter after `last` (tests of the ids and their wrap).
void proxyIdCounterRestartAfter(uint32_t last);

// Receives the dump one line at a time (each ends with CR LF).
using StatisticsWriter = void (*)(void* context, const char* line);

// Writes every counter but the s_flowsWithoutProcess ones under the four
// headings of vpnStatistics.txt: "<group>.<counter>: <value>\r\n", a blank
// line after each part but the last. Reads each counter atomically, one
// after another.
void dumpVpnStatistics(StatisticsWriter writer, void* context);

}  // namespace vpn::proxy
