#include "proxy/statistics/proxy_statistics.h"

#include <cinttypes>
#include <cstdio>

#include "net/packet/packet_parser.h"

namespace vpn::proxy {

namespace {

ProxyStatistics g_proxyStatistics{};
std::atomic<uint32_t> g_proxyIdCounter{0};

// Prints one group's counters from a snapshot read counter by counter.
class StatisticsPrinter {
 public:
  StatisticsPrinter(StatisticsWriter writer, void* context) : writer_(writer), context_(context) {}

  void line(const char* text) { writer_(context_, text); }

  void counter(const char* group, const char* name, const ProxyCounter& value) {
    char text[192];
    std::snprintf(text, sizeof text, "%s.%s: %" PRIu64 "\r\n", group, name, value.load(std::memory_order_relaxed));
    line(text);
  }

  void work(const char* group, const ProxyStatistics::Work& w) {
    counter(group, "s_itemsCreated", w.s_itemsCreated);
    counter(group, "s_itemsDeleted", w.s_itemsDeleted);
  }
  void ip(const char* group, const ProxyStatistics::Ip& g) {
    counter(group, "s_packetsSent", g.s_packetsSent);
    counter(group, "s_bytesSent", g.s_bytesSent);
    counter(group, "s_packetsReceived", g.s_packetsReceived);
    counter(group, "s_bytesReceived", g.s_bytesReceived);
  }
  void dgram(const ProxyStatistics::Dgram& g) {
    counter("s_dgram", "s_packetsSent", g.s_packetsSent);
    counter("s_dgram", "s_bytesSent", g.s_bytesSent);
    counter("s_dgram", "s_sendErrors", g.s_sendErrors);
    counter("s_dgram", "s_packetsReceived", g.s_packetsReceived);
    counter("s_dgram", "s_bytesReceived", g.s_bytesReceived);
    counter("s_dgram", "s_recvErrors", g.s_recvErrors);
  }
  // Every counter of the group but s_flowsWithoutProcess.
  void tcp(const ProxyStatistics::Tcp& g) {
    counter("s_tcp", "s_flowsCreated", g.s_flowsCreated);
    counter("s_tcp", "s_flowsDeleted", g.s_flowsDeleted);
    counter("s_tcp", "s_flowDataSegmentsSent", g.s_flowDataSegmentsSent);
    counter("s_tcp", "s_flowDataBytesSent", g.s_flowDataBytesSent);
    counter("s_tcp", "s_flowAcksSent", g.s_flowAcksSent);
    counter("s_tcp", "s_flowDataSegmentsReceived", g.s_flowDataSegmentsReceived);
    counter("s_tcp", "s_flowDataBytesReceived", g.s_flowDataBytesReceived);
    counter("s_tcp", "s_flowAcksReceived", g.s_flowAcksReceived);
    counter("s_tcp", "s_flowCreateErrors", g.s_flowCreateErrors);
    counter("s_tcp", "s_flowDuplicateKeyErrors", g.s_flowDuplicateKeyErrors);
    counter("s_tcp", "s_flowNotFoundErrors", g.s_flowNotFoundErrors);
    counter("s_tcp", "s_flowStateErrors", g.s_flowStateErrors);
    counter("s_tcp", "s_flowDataReceiveErrors", g.s_flowDataReceiveErrors);
    counter("s_tcp", "s_flowDataSendErrors", g.s_flowDataSendErrors);
    counter("s_tcp", "s_flowMessageErrors", g.s_flowMessageErrors);
  }
  void rpc(const ProxyStatistics::Rpc& g) {
    counter("s_rpc", "s_rpcSegmentsSent", g.s_rpcSegmentsSent);
    counter("s_rpc", "s_rpcBytesSent", g.s_rpcBytesSent);
    counter("s_rpc", "s_rpcSendErrors", g.s_rpcSendErrors);
    counter("s_rpc", "s_rpcSegmentsReceived", g.s_rpcSegmentsReceived);
    counter("s_rpc", "s_rpcBytesReceived", g.s_rpcBytesReceived);
    counter("s_rpc", "s_rpcReceiveErrors", g.s_rpcReceiveErrors);
    counter("s_rpc", "s_flowCreateRequestsSent", g.s_flowCreateRequestsSent);
    counter("s_rpc", "s_flowCreateResponsesReceived", g.s_flowCreateResponsesReceived);
    counter("s_rpc", "s_flowStatusRequestsSent", g.s_flowStatusRequestsSent);
    counter("s_rpc", "s_flowStatusResponsesReceived", g.s_flowStatusResponsesReceived);
    counter("s_rpc", "s_flowAcceptRequestsReceived", g.s_flowAcceptRequestsReceived);
    counter("s_rpc", "s_flowAcceptResponsesSent", g.s_flowAcceptResponsesSent);
    counter("s_rpc", "s_flowDisconnectsSent", g.s_flowDisconnectsSent);
    counter("s_rpc", "s_flowDisconnectsReceived", g.s_flowDisconnectsReceived);
    counter("s_rpc", "s_flowCloseRequestsSent", g.s_flowCloseRequestsSent);
  }
  void sockets(const char* group, const ProxyStatistics::LocalSockets& g) {
    counter(group, "s_created", g.s_created);
    counter(group, "s_createFailed", g.s_createFailed);
    counter(group, "s_sendErrors", g.s_sendErrors);
    counter(group, "s_recvErrors", g.s_recvErrors);
    counter(group, "s_destroyed", g.s_destroyed);
  }
  void family(const char* group, const ProxyStatistics::LocalFamily& g) {
    char nested[64];
    const char* kinds[] = {"s_tcp", "s_udp", "s_icmp"};
    const ProxyStatistics::LocalSockets* groups[] = {&g.s_tcp, &g.s_udp, &g.s_icmp};
    for (int i = 0; i < 3; ++i) {
      std::snprintf(nested, sizeof nested, "%s.%s", group, kinds[i]);
      sockets(nested, *groups[i]);
    }
    counter(group, "s_icmpEchoRequestSent", g.s_icmpEchoRequestSent);
    counter(group, "s_icmpEchoReplyReceived", g.s_icmpEchoReplyReceived);
    counter(group, "s_icmpErrorReceived", g.s_icmpErrorReceived);
  }

 private:
  StatisticsWriter writer_;
  void* context_;
};

}  // namespace

ProxyStatistics& proxyStatistics() { return g_proxyStatistics; }

void proxyCountPacket(uint32_t fromDevice, const PacketInfo& packet, uint32_t proxyType) {
  if (proxyType > 1) return;
  const bool v4 = packet.isIpv4();
  if (!v4 && !packet.isIpv6()) return;
  ProxyStatistics::Ip& group = proxyType == 0 ? (v4 ? g_proxyStatistics.rpcProxy.s_ipv4 : g_proxyStatistics.rpcProxy.s_ipv6)
                                              : (v4 ? g_proxyStatistics.localProxy.s_ipv4 : g_proxyStatistics.localProxy.s_ipv6);
  const uint64_t bytes = packet.m_network.m_totalSize;
  if (fromDevice != 0) {
    group.s_packetsSent.fetch_add(1, std::memory_order_relaxed);
    group.s_bytesSent.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    group.s_packetsReceived.fetch_add(1, std::memory_order_relaxed);
    group.s_bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
  }
}

uint32_t nextProxyId(uint32_t proxyType) {
  const uint32_t n = g_proxyIdCounter.fetch_add(1) + 1;
  return ((n & 0xFFFFFFu) | (proxyType << 24)) + 0x1000000u;
}

void proxyIdCounterRestartAfter(uint32_t last) { g_proxyIdCounter.store(last); }

void dumpVpnStatistics(StatisticsWriter writer, void* context) {
  if (writer == nullptr) return;
  const ProxyStatistics& s = g_proxyStatistics;
  StatisticsPrinter p(writer, context);
  p.line("******************* TCP Proxy : *******************\r\n");
  p.work("s_work", s.tcpProxy.s_work);
  p.line("\r\n");
  p.line("******************* RPC Proxy : *******************\r\n");
  p.ip("s_ipv4", s.rpcProxy.s_ipv4);
  p.ip("s_ipv6", s.rpcProxy.s_ipv6);
  p.dgram(s.rpcProxy.s_dgram);
  p.tcp(s.rpcProxy.s_tcp);
  p.rpc(s.rpcProxy.s_rpc);
  p.counter("s_mcast", "s_groupMembershipReportsSent", s.rpcProxy.s_mcast.s_groupMembershipReportsSent);
  p.counter("s_mcast", "s_groupMembershipReportsErrors", s.rpcProxy.s_mcast.s_groupMembershipReportsErrors);
  p.work("s_work", s.rpcProxy.s_work);
  p.line("\r\n");
  p.line("******************* Local Proxy : *******************\r\n");
  p.ip("s_ipv4", s.localProxy.s_ipv4);
  p.ip("s_ipv6", s.localProxy.s_ipv6);
  p.dgram(s.localProxy.s_dgram);
  p.tcp(s.localProxy.s_tcp);
  p.family("s_proxy4", s.localProxy.s_proxy4);
  p.family("s_proxy6", s.localProxy.s_proxy6);
  p.line("\r\n");
  p.line("******************* Bounds : *******************\r\n");
  p.counter("s_bounds", "s_icmpEchoesRefused", s.bounds.s_icmpEchoesRefused);
  p.counter("s_bounds", "s_dnsQueriesRefused", s.bounds.s_dnsQueriesRefused);
  p.counter("s_bounds", "s_rpcTcpBacklogResets", s.bounds.s_rpcTcpBacklogResets);
}

}  // namespace vpn::proxy
