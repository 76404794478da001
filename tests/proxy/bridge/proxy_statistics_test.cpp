// The proxy statistics: the dump's golden text, the packet counting and the
// proxy identifiers with their wrap.
#include <gtest/gtest.h>

#include <string>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/statistics/proxy_statistics.h"
#include "tests/fixtures/packet_builder.h"

namespace statisticstest {
namespace {

using namespace vpn::proxy;
using namespace krv::testing;

// The 120 counters in memory order.
ProxyCounter* counters() { return reinterpret_cast<ProxyCounter*>(&proxyStatistics()); }

// Sets counter i to i + 1 for the test's life, then puts the old values back.
class NumberedCounters {
 public:
  NumberedCounters() {
    for (int i = 0; i < 120; ++i) saved_[i] = counters()[i].exchange(static_cast<uint64_t>(i + 1));
  }
  ~NumberedCounters() {
    for (int i = 0; i < 120; ++i) counters()[i].store(saved_[i]);
  }

 private:
  uint64_t saved_[120];
};

void appendLine(void* context, const char* line) { static_cast<std::string*>(context)->append(line); }

TEST(ProxyStatistics, DumpGoldenText) {
  NumberedCounters numbered;
  std::string text;
  dumpVpnStatistics(appendLine, &text);
  const char* const golden =
    "******************* TCP Proxy : *******************\r\n"
    "s_work.s_itemsCreated: 1\r\n"
    "s_work.s_itemsDeleted: 2\r\n"
    "\r\n"
    "******************* RPC Proxy : *******************\r\n"
    "s_ipv4.s_packetsSent: 3\r\n"
    "s_ipv4.s_bytesSent: 4\r\n"
    "s_ipv4.s_packetsReceived: 5\r\n"
    "s_ipv4.s_bytesReceived: 6\r\n"
    "s_ipv6.s_packetsSent: 7\r\n"
    "s_ipv6.s_bytesSent: 8\r\n"
    "s_ipv6.s_packetsReceived: 9\r\n"
    "s_ipv6.s_bytesReceived: 10\r\n"
    "s_dgram.s_packetsSent: 11\r\n"
    "s_dgram.s_bytesSent: 12\r\n"
    "s_dgram.s_sendErrors: 13\r\n"
    "s_dgram.s_packetsReceived: 14\r\n"
    "s_dgram.s_bytesReceived: 15\r\n"
    "s_dgram.s_recvErrors: 16\r\n"
    "s_tcp.s_flowsCreated: 17\r\n"
    "s_tcp.s_flowsDeleted: 18\r\n"
    "s_tcp.s_flowDataSegmentsSent: 19\r\n"
    "s_tcp.s_flowDataBytesSent: 20\r\n"
    "s_tcp.s_flowAcksSent: 21\r\n"
    "s_tcp.s_flowDataSegmentsReceived: 22\r\n"
    "s_tcp.s_flowDataBytesReceived: 23\r\n"
    "s_tcp.s_flowAcksReceived: 24\r\n"
    "s_tcp.s_flowCreateErrors: 25\r\n"
    "s_tcp.s_flowDuplicateKeyErrors: 26\r\n"
    "s_tcp.s_flowNotFoundErrors: 27\r\n"
    "s_tcp.s_flowStateErrors: 28\r\n"
    "s_tcp.s_flowDataReceiveErrors: 29\r\n"
    "s_tcp.s_flowDataSendErrors: 30\r\n"
    "s_tcp.s_flowMessageErrors: 31\r\n"
    "s_rpc.s_rpcSegmentsSent: 33\r\n"
    "s_rpc.s_rpcBytesSent: 34\r\n"
    "s_rpc.s_rpcSendErrors: 35\r\n"
    "s_rpc.s_rpcSegmentsReceived: 36\r\n"
    "s_rpc.s_rpcBytesReceived: 37\r\n"
    "s_rpc.s_rpcReceiveErrors: 38\r\n"
    "s_rpc.s_flowCreateRequestsSent: 39\r\n"
    "s_rpc.s_flowCreateResponsesReceived: 40\r\n"
    "s_rpc.s_flowStatusRequestsSent: 41\r\n"
    "s_rpc.s_flowStatusResponsesReceived: 42\r\n"
    "s_rpc.s_flowAcceptRequestsReceived: 43\r\n"
    "s_rpc.s_flowAcceptResponsesSent: 44\r\n"
    "s_rpc.s_flowDisconnectsSent: 45\r\n"
    "s_rpc.s_flowDisconnectsReceived: 46\r\n"
    "s_rpc.s_flowCloseRequestsSent: 47\r\n"
    "s_mcast.s_groupMembershipReportsSent: 48\r\n"
    "s_mcast.s_groupMembershipReportsErrors: 49\r\n"
    "s_work.s_itemsCreated: 50\r\n"
    "s_work.s_itemsDeleted: 51\r\n"
    "\r\n"
    "******************* Local Proxy : *******************\r\n"
    "s_ipv4.s_packetsSent: 52\r\n"
    "s_ipv4.s_bytesSent: 53\r\n"
    "s_ipv4.s_packetsReceived: 54\r\n"
    "s_ipv4.s_bytesReceived: 55\r\n"
    "s_ipv6.s_packetsSent: 56\r\n"
    "s_ipv6.s_bytesSent: 57\r\n"
    "s_ipv6.s_packetsReceived: 58\r\n"
    "s_ipv6.s_bytesReceived: 59\r\n"
    "s_dgram.s_packetsSent: 60\r\n"
    "s_dgram.s_bytesSent: 61\r\n"
    "s_dgram.s_sendErrors: 62\r\n"
    "s_dgram.s_packetsReceived: 63\r\n"
    "s_dgram.s_bytesReceived: 64\r\n"
    "s_dgram.s_recvErrors: 65\r\n"
    "s_tcp.s_flowsCreated: 66\r\n"
    "s_tcp.s_flowsDeleted: 67\r\n"
    "s_tcp.s_flowDataSegmentsSent: 68\r\n"
    "s_tcp.s_flowDataBytesSent: 69\r\n"
    "s_tcp.s_flowAcksSent: 70\r\n"
    "s_tcp.s_flowDataSegmentsReceived: 71\r\n"
    "s_tcp.s_flowDataBytesReceived: 72\r\n"
    "s_tcp.s_flowAcksReceived: 73\r\n"
    "s_tcp.s_flowCreateErrors: 74\r\n"
    "s_tcp.s_flowDuplicateKeyErrors: 75\r\n"
    "s_tcp.s_flowNotFoundErrors: 76\r\n"
    "s_tcp.s_flowStateErrors: 77\r\n"
    "s_tcp.s_flowDataReceiveErrors: 78\r\n"
    "s_tcp.s_flowDataSendErrors: 79\r\n"
    "s_tcp.s_flowMessageErrors: 80\r\n"
    "s_proxy4.s_tcp.s_created: 82\r\n"
    "s_proxy4.s_tcp.s_createFailed: 83\r\n"
    "s_proxy4.s_tcp.s_sendErrors: 84\r\n"
    "s_proxy4.s_tcp.s_recvErrors: 85\r\n"
    "s_proxy4.s_tcp.s_destroyed: 86\r\n"
    "s_proxy4.s_udp.s_created: 87\r\n"
    "s_proxy4.s_udp.s_createFailed: 88\r\n"
    "s_proxy4.s_udp.s_sendErrors: 89\r\n"
    "s_proxy4.s_udp.s_recvErrors: 90\r\n"
    "s_proxy4.s_udp.s_destroyed: 91\r\n"
    "s_proxy4.s_icmp.s_created: 92\r\n"
    "s_proxy4.s_icmp.s_createFailed: 93\r\n"
    "s_proxy4.s_icmp.s_sendErrors: 94\r\n"
    "s_proxy4.s_icmp.s_recvErrors: 95\r\n"
    "s_proxy4.s_icmp.s_destroyed: 96\r\n"
    "s_proxy4.s_icmpEchoRequestSent: 97\r\n"
    "s_proxy4.s_icmpEchoReplyReceived: 98\r\n"
    "s_proxy4.s_icmpErrorReceived: 99\r\n"
    "s_proxy6.s_tcp.s_created: 100\r\n"
    "s_proxy6.s_tcp.s_createFailed: 101\r\n"
    "s_proxy6.s_tcp.s_sendErrors: 102\r\n"
    "s_proxy6.s_tcp.s_recvErrors: 103\r\n"
    "s_proxy6.s_tcp.s_destroyed: 104\r\n"
    "s_proxy6.s_udp.s_created: 105\r\n"
    "s_proxy6.s_udp.s_createFailed: 106\r\n"
    "s_proxy6.s_udp.s_sendErrors: 107\r\n"
    "s_proxy6.s_udp.s_recvErrors: 108\r\n"
    "s_proxy6.s_udp.s_destroyed: 109\r\n"
    "s_proxy6.s_icmp.s_created: 110\r\n"
    "s_proxy6.s_icmp.s_createFailed: 111\r\n"
    "s_proxy6.s_icmp.s_sendErrors: 112\r\n"
    "s_proxy6.s_icmp.s_recvErrors: 113\r\n"
    "s_proxy6.s_icmp.s_destroyed: 114\r\n"
    "s_proxy6.s_icmpEchoRequestSent: 115\r\n"
    "s_proxy6.s_icmpEchoReplyReceived: 116\r\n"
    "s_proxy6.s_icmpErrorReceived: 117\r\n"
    "\r\n"
    "******************* Bounds : *******************\r\n"
    "s_bounds.s_icmpEchoesRefused: 118\r\n"
    "s_bounds.s_dnsQueriesRefused: 119\r\n"
    "s_bounds.s_rpcTcpBacklogResets: 120\r\n";
  EXPECT_EQ(text, golden);
}

TEST(ProxyStatistics, CountsIpv4AndIpv6PacketsOfTheTwoProxyTypes) {
  const Bytes v4 = ipv4Packet(17, ip4("100.64.0.2"), ip4("198.18.0.1"), udpDatagram(1, 2, Bytes(12)));
  const Bytes v6 = ipv6Packet(17, ip6("fd00::2"), ip6("fd00::1"), {}, 17, udpDatagram(1, 2, Bytes(3)));
  PacketInfo p4, p6;
  ASSERT_EQ(packetParse(p4, PacketBuffer{const_cast<uint8_t*>(v4.data()), 0, static_cast<uint32_t>(v4.size())}, kIfTypeIp), 0);
  ASSERT_EQ(packetParse(p6, PacketBuffer{const_cast<uint8_t*>(v6.data()), 0, static_cast<uint32_t>(v6.size())}, kIfTypeIp), 0);
  ProxyStatistics& s = proxyStatistics();
  const uint64_t rpcSent = s.rpcProxy.s_ipv4.s_bytesSent.load();
  const uint64_t localReceived = s.localProxy.s_ipv6.s_packetsReceived.load();
  const uint64_t localBytes = s.localProxy.s_ipv6.s_bytesReceived.load();
  proxyCountPacket(1, p4, RpcProxy);
  proxyCountPacket(0, p6, 1);
  proxyCountPacket(1, p4, 2);  // not a proxy type that carries flows
  EXPECT_EQ(s.rpcProxy.s_ipv4.s_bytesSent.load() - rpcSent, 40u);
  EXPECT_EQ(s.localProxy.s_ipv6.s_packetsReceived.load() - localReceived, 1u);
  EXPECT_EQ(s.localProxy.s_ipv6.s_bytesReceived.load() - localBytes, 51u);
}

TEST(ProxyStatistics, ProxyIdsCarryTheTypeAndNeverAreZero) {
  proxyIdCounterRestartAfter(0);
  EXPECT_EQ(nextProxyId(0), 0x01000001u);
  EXPECT_EQ(nextProxyId(1), 0x02000002u);
  proxyIdCounterRestartAfter(0xFFFFFE);
  EXPECT_EQ(nextProxyId(0), 0x01FFFFFFu);
  EXPECT_EQ(nextProxyId(0), 0x01000000u) << "the low 24 bits wrap to 0, the id stays non-zero";
  EXPECT_EQ(nextProxyId(1), 0x02000001u);
  proxyIdCounterRestartAfter(0);
}

}  // namespace
}  // namespace statisticstest
