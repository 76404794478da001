#include "proxy/bridge/proxy_classifier.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/packet/dns_parser.h"
#include "net/packet/packet_parser.h"
#include "net/packet/packet_trace.h"
#include "proxy/bridge/bridge_trace_events.h"
#include "proxy/flow/flow_trace_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_segment_builder.h"
#include "core/tick_count.h"
#include "net/packet/flow_key.h"
#include "services/session/session_services.h"
#include "base/packet/checksum.h"
#include "base/packet/ip_protocol.h"
#include "base/packet/tcp_options.h"

namespace vpn::proxy {

namespace {

std::atomic<DnsQueryPolicyCheck> g_dnsQueryPolicyCheck{nullptr};

constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kInboundMulticastTtl = 255;

// The packet's IP destination as an address (port 0).
SilAddress destinationAddress(const PacketInfo& packet) {
  SilAddress a{};
  if (packet.isIpv4()) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, packet.m_network.m_ipv4->s_destIp, 4);
  } else if (packet.isIpv6()) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, packet.m_network.m_ipv6->s_destIp, 16);
  }
  return a;
}

SilSockAddress asEndpoint(const SilAddress& a) {
  SilSockAddress e{};
  std::memcpy(&e, &a, sizeof a);
  return e;
}

// The remote port: the destination port of a packet from the device, the
// source port of one toward it; 0 without an IP and TCP/UDP header.
uint16_t remotePort(const PacketInfo& packet, uint32_t fromDevice) {
  if (!packet.isIpv4() && !packet.isIpv6()) return 0;
  const uint8_t protocol = packet.m_transport.m_protocol;
  if ((protocol != kIpProtoTcp && protocol != kIpProtoUdp) || packet.m_transport.m_udp == nullptr) return 0;
  const UdpHeader* h = packet.m_transport.m_udp;
  return packetRead16(fromDevice ? &h->s_destPort : &h->s_sourcePort);
}

bool isDnsPacket(const PacketInfo& packet, uint32_t fromDevice) {
  return (packet.isIpv4() || packet.isIpv6()) && packet.m_transport.m_protocol == kIpProtoUdp &&
         remotePort(packet, fromDevice) == kDnsPort;
}

bool isProxiedResult(uint32_t result) {
  return result == POLICY_RESULT_PASSTHRU || result == POLICY_RESULT_ALLOW || result == POLICY_RESULT_ALLOW_N_PASSTHRU;
}

// The Ethernet destination of a multicast frame must be a multicast MAC of
// the family (33:33:... or 01:00:5E:...).
bool multicastMacOk(const PacketInfo& packet) {
  if (packet.m_datalink.m_ifType != kIfTypeEthernet) return true;
  const EthernetHeader* eth = packet.m_datalink.m_ethernet;
  if (eth == nullptr) return false;
  const uint8_t* mac = eth->s_destMac;
  return (mac[0] == 0x33 && mac[1] == 0x33) || (mac[0] == 0x01 && mac[1] == 0x00 && mac[2] == 0x5E);
}

// The multicast and broadcast admission of an allowed packet: the proxy type
// becomes DiscardProxy when it may not be carried.
void admitDestination(const PacketInfo& packet, uint32_t fromDevice, ProxyType* proxyType) {
  const SilAddress destination = destinationAddress(packet);
  bool multicast = false;
  if (packet.isIpv4()) {
    multicast = (destination.m_address.ipv4.addr_b[0] & 0xF0) == 0xE0;
    if (!multicast) {
      const SilSockAddress endpoint = asEndpoint(destination);
      if (vpnIsBroadcastAddress(&endpoint)) *proxyType = DiscardProxy;
      return;
    }
  } else if (packet.isIpv6()) {
    multicast = destination.m_address.ipv6.addr[0] == 0xFF;
  }
  if (!multicast) return;
  if (!multicastMacOk(packet)) {
    *proxyType = DiscardProxy;
    return;
  }
  uint32_t ttl = kInboundMulticastTtl;
  if (fromDevice) ttl = packet.isIpv4() ? packet.m_network.m_ipv4->s_ttl : packet.m_network.m_ipv6->s_hopLimit;
  if (!proxyMulticastAdmitted(destination, ttl)) *proxyType = DiscardProxy;
}

// Records the flow's process for each A and AAAA answer of a proxied DNS answer.
void recordAnswerOwners(const PacketInfo& packet, uint64_t pid) {
  DnsPacketInfo dns;
  if (packetInfoParseFrom(dns, packet) != kStatusSuccess || dns.m_dnsStatus != kStatusSuccess ||
      dns.m_dnsHeader == nullptr) {
    return;
  }
  const uint32_t answers = packetRead16(&dns.m_dnsHeader->ancount);
  for (uint32_t i = 0; i < answers; ++i) {
    const DnsResourceRecord record = dnsAnswerAt(dns, i);
    if (record.status != kStatusSuccess) break;
    if (record.type != 1 && record.type != 28) continue;
    if (dnsSnoopSetAddressOwner(&record.rdaddr, pid) != kStatusSuccess) {
      krv::evt::report(EV_CLASSIFY_SNOOP_NO_RECORD, kEvtLevelError, record.rdaddr, pid);
    }
  }
}

// The reset that answers a refused SYN: RST+ACK from the flow's remote end to
// its device end, sequence 0, acknowledging the SYN.
void answerRefusedSyn(const FlowEntry& flow, const PacketInfo& syn, uint32_t result) {
  const TcpHeader* tcp = syn.m_transport.m_tcp;
  const uint32_t acknowledgement = packetRead32(&tcp->s_sequence) + 1;
  TcpSendBufferImpl* rst = tcpBuildSegment(flow.key.remote, flow.key.local, kTcpRst | kTcpAck, 0, acknowledgement,
                                           syn.m_transport.m_dataSize, nullptr, 0, nullptr, 0);
  if (rst == nullptr) return;
  proxyTraceClassification(kEvtLevelDebug, flow.flowId, rst->packet, 0, result);
  packetBridgeWritePacket(rst->packet);
  delete rst;
}

// A refused datagram is answered with "destination unreachable,
// administratively prohibited" (IPv4 type 3 code 13, ICMPv6 type 1 code 1):
// an error the sender's kernel hands to the socket at once, so the
// application gives up on it (and an IPv6 attempt turns to IPv4) instead of
// waiting for a time-out.
constexpr uint8_t kIcmpUnreachable = 3;
constexpr uint8_t kIcmpProhibited = 13;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6Unreachable = 1;
constexpr uint8_t kIcmpv6Prohibited = 1;
constexpr uint8_t kIcmpv6EchoRequest = 128;
// At most this many answers a second: a flood of refused datagrams is not
// answered packet for packet.
constexpr uint32_t kRefusalAnswersPerSecond = 100;

bool refusalAnswerAllowed(uint64_t nowMs) {
  static std::mutex mu;
  static uint64_t second = 0;
  static uint32_t answered = 0;
  std::lock_guard<std::mutex> g(mu);
  if (nowMs / 1000 != second) {
    second = nowMs / 1000;
    answered = 0;
  }
  return answered++ < kRefusalAnswersPerSecond;
}

// A unicast UDP datagram or ICMP echo request (unfragmented, or the first
// fragment) to a unicast destination: one that may be answered with an error.
bool refusalAnswerable(const PacketInfo& p) {
  if ((!p.isIpv4() && !p.isIpv6()) || p.m_network.m_fragmentOffset != 0) return false;
  const uint8_t protocol = p.m_transport.m_protocol;
  if (protocol == kIpProtoIcmp || protocol == kIpProtoIcmpv6) {
    if (p.m_transport.m_icmp == nullptr) return false;
    const uint8_t type = p.m_transport.m_icmp->s_type;
    if (type != (protocol == kIpProtoIcmp ? kIcmpEchoRequest : kIcmpv6EchoRequest)) return false;
  } else if (protocol != kIpProtoUdp) {
    return false;
  }
  if (p.isIpv6()) return p.m_network.m_ipv6->s_destIp[0] != 0xFF;
  const uint8_t* d = p.m_network.m_ipv4->s_destIp;
  if ((d[0] & 0xF0) >= 0xE0) return false;  // multicast, reserved, limited broadcast
  const SilSockAddress endpoint = asEndpoint(destinationAddress(p));
  return !vpnIsBroadcastAddress(&endpoint);
}

void answerRefusedDatagram(const FlowEntry& flow, const PacketInfo& p, uint32_t result, uint64_t nowMs) {
  if (!refusalAnswerable(p) || !refusalAnswerAllowed(nowMs)) return;
  const auto* original = reinterpret_cast<const uint8_t*>(p.m_network.m_ipv4);
  const uint8_t* end = p.m_pktBuf.data + p.m_pktBuf.totalSize;
  if (original < p.m_pktBuf.data || original >= end) return;
  const uint32_t available = std::min<uint32_t>(p.m_network.m_totalSize, static_cast<uint32_t>(end - original));
  const bool v4 = p.isIpv4();
  const uint32_t header = v4 ? 20 : 40;
  // As much of the refused datagram as the error may carry: 576 bytes in
  // all for IPv4, the minimum MTU of 1,280 for IPv6.
  const uint32_t quoted = std::min(available, (v4 ? 576u : 1280u) - header - 8);
  std::vector<uint8_t> out(header + 8 + quoted, 0);
  uint8_t* icmp = out.data() + header;
  std::memcpy(icmp + 8, original, quoted);
  if (v4) {
    auto* ip = reinterpret_cast<Ipv4Header*>(out.data());
    ip->s_versionIhl = 0x45;
    packetWrite16(out.data() + offsetof(Ipv4Header, s_totalLength), static_cast<uint16_t>(out.size()));
    ip->s_ttl = 64;
    ip->s_protocol = kIpProtoIcmp;
    std::memcpy(ip->s_sourceIp, p.m_network.m_ipv4->s_destIp, 4);
    std::memcpy(ip->s_destIp, p.m_network.m_ipv4->s_sourceIp, 4);
    ip->s_checksum = ipv4HeaderChecksum(ip);
    icmp[0] = kIcmpUnreachable;
    icmp[1] = kIcmpProhibited;
    const uint16_t sum = icmpv4Checksum(ip, icmp);
    std::memcpy(icmp + 2, &sum, 2);
  } else {
    auto* ip = reinterpret_cast<Ipv6Header*>(out.data());
    out[0] = 0x60;
    packetWrite16(&ip->s_payloadLength, static_cast<uint16_t>(8 + quoted));
    ip->s_nextHeader = kIpProtoIcmpv6;
    ip->s_hopLimit = 64;
    std::memcpy(ip->s_sourceIp, p.m_network.m_ipv6->s_destIp, 16);
    std::memcpy(ip->s_destIp, p.m_network.m_ipv6->s_sourceIp, 16);
    icmp[0] = kIcmpv6Unreachable;
    icmp[1] = kIcmpv6Prohibited;
    const uint16_t sum = icmpv6Checksum(ip, icmp, 8 + quoted);
    std::memcpy(icmp + 2, &sum, 2);
  }
  PacketInfo answer;
  if (packetParse(answer, PacketBuffer{out.data(), 0, static_cast<uint32_t>(out.size())}, kIfTypeIp) !=
      kStatusSuccess) {
    return;
  }
  proxyTraceClassification(kEvtLevelDebug, flow.flowId, answer, 0, result);
  packetBridgeWritePacket(answer);
}

}  // namespace

void setDnsQueryPolicyCheck(DnsQueryPolicyCheck check) { g_dnsQueryPolicyCheck.store(check); }

bool proxyMulticastAdmitted(const SilAddress& group, uint32_t ttl) {
  const ProxyMulticastSettings settings = proxyMulticastSettings();
  if (!settings.multicastEnabled || !settings.serverMulticastCapable) return false;
  if (ttl < settings.minimumMulticastTtl) return false;
  if (settings.linkLocalMulticastAllowed) return true;
  if (group.m_address.head.addr_family == kSilFamilyIpv6) {
    const uint8_t* a = group.m_address.ipv6.addr;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10
    if (a[0] == 0xFF && a[1] == 0x02) return false;           // ff02::/16
    return true;
  }
  if (group.m_address.head.addr_family == kSilFamilyIpv4) {
    const uint8_t* a = group.m_address.ipv4.addr_b;
    if (a[0] == 224) return false;                                  // 224.0.0.0/8
    if (a[0] == 169 && a[1] == 254) return false;                   // 169.254.0.0/16
    if (a[0] == 239 && a[1] == 255 && a[2] == 255 && a[3] == 250) return false;
    return true;
  }
  return true;
}

void proxyTraceClassification(uint32_t level, uint32_t flowId, const PacketInfo& packet, uint32_t fromDevice,
                              uint32_t result) {
  if (!packet.isIpv4() && !packet.isIpv6()) return;
  if (!evtEnabled(kClassificationCategory, level)) return;
  const FlowKey key = flowKeyFromHeaders(packet, fromDevice != 0);
  const char* name = policyResultName(result);
  const NetworkLayer& net = packet.m_network;
  const TransportLayer& t = packet.m_transport;
  const bool laterFragment = net.m_fragmentOffset != 0;
  const uint32_t payload = t.m_dataSize;
  if (!laterFragment && t.m_protocol == kIpProtoUdp && t.m_udp != nullptr) {
    if (fromDevice) {
      krv::evt::report(EV_CLASSIFY_UDP_OUT, level, flowId, key.local, key.remote, net.m_totalSize, payload,
                       net.m_identification, name);
    } else {
      krv::evt::report(EV_CLASSIFY_UDP_IN, level, flowId, key.local, key.remote, net.m_totalSize, payload,
                       net.m_identification, name);
    }
  } else if (!laterFragment && t.m_protocol == kIpProtoTcp && t.m_tcp != nullptr) {
    char flags[6];
    tcpFlagsToString(t.m_tcp, flags);
    const uint32_t seq = packetRead32(&t.m_tcp->s_sequence);
    const uint32_t ack = packetRead32(&t.m_tcp->s_acknowledgement);
    if (fromDevice) {
      krv::evt::report(EV_CLASSIFY_TCP_OUT, level, flowId, key.local, key.remote, flags, seq, ack, net.m_totalSize,
                       payload, name);
    } else {
      krv::evt::report(EV_CLASSIFY_TCP_IN, level, flowId, key.local, key.remote, flags, seq, ack, net.m_totalSize,
                       payload, name);
    }
  } else if (!laterFragment && (t.m_protocol == kIpProtoIcmp || t.m_protocol == kIpProtoIcmpv6) &&
             t.m_icmp != nullptr) {
    const char* protocol = ipProtocolName(t.m_protocol);
    const uint32_t type = t.m_icmp->s_type;
    const uint32_t code = t.m_icmp->s_code;
    if (fromDevice) {
      krv::evt::report(EV_CLASSIFY_ICMP_OUT, level, protocol, flowId, key.local, key.remote, type, code,
                       net.m_totalSize, payload, name);
    } else {
      krv::evt::report(EV_CLASSIFY_ICMP_IN, level, protocol, flowId, key.local, key.remote, type, code,
                       net.m_totalSize, payload, name);
    }
  } else {
    const char* protocol = ipProtocolName(t.m_protocol);
    const uint32_t fragment = net.m_isFragment ? 1u : 0u;
    if (fromDevice) {
      krv::evt::report(EV_CLASSIFY_OTHER_OUT, level, flowId, protocol, key.local, key.remote, uint32_t{t.m_protocol},
                       net.m_totalSize, net.m_identification, fragment, net.m_fragmentOffset, name);
    } else {
      krv::evt::report(EV_CLASSIFY_OTHER_IN, level, flowId, protocol, key.local, key.remote, uint32_t{t.m_protocol},
                       net.m_totalSize, net.m_identification, fragment, net.m_fragmentOffset, name);
    }
  }
}

Status proxyClassifyPacket(std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet, ProxyType* proxyType,
                           uint32_t* useTcpProxy, uint32_t fromDevice) {
  *useTcpProxy = 0;
  *proxyType = UndefinedProxy;
  if (!flow) {
    proxyTraceClassification(kEvtLevelDebug, 0, packet, fromDevice, POLICY_RESULT_BLOCKED);
    return kStatusNotFound;
  }
  FlowEntry& entry = *flow;
  FlowVerdict verdict{};
  const bool dns = isDnsPacket(packet, fromDevice);
  if (dns) {
    verdict = flowRefreshPolicy(entry);
    if (fromDevice) {
      // The flow cache leaves DNS flows to the DNS proxy: a query takes the
      // flow's verdict as any flow would, and the DNS proxy may then answer
      // it itself instead.
      if (verdict.result == POLICY_RESULT_UNDEFINED || (verdict.provisional & 1) != 0) {
        verdict = refreshPolicyCache(entry);
      }
      if (DnsQueryPolicyCheck check = g_dnsQueryPolicyCheck.load()) {
        PacketInfo copy = packet;
        check(flow, copy, verdict);
      }
    }
    packetTraceFromRecord(kDnsTraceCategory, kEvtLevelDebug, packet, kPolicyResultTextBase + verdict.result, false);
  } else {
    uint64_t pid = 0;
    {
      FlowLockGuard guard(entry);
      pid = entry.pid;
    }
    if (pid == kUnknownProcessId) {
      const SilSockAddress destination = asEndpoint(destinationAddress(packet));
      const uint64_t owner = dnsSnoopGetAddressOwner(&destination);
      if (owner != kUnknownProcessId) {
        krv::evt::report(EV_CLASSIFY_SNOOPED_OWNER, kEvtLevelDebug, destination, owner, entry.flowId,
                         entry.remoteName.hostName);
        entry.setApp(owner);
      }
    }
    verdict = flowRefreshPolicy(entry);
  }
  const uint32_t result = verdict.result;
  if ((verdict.provisional & 1) != 0) {
    updateFlowState(entry, verdict, "DNS policy", nullptr);
    const char* protocol = flowProtocolName(entry.key);
    if (fromDevice) {
      krv::evt::report(EV_CLASSIFY_DNS_POLICY_OUT, kEvtLevelDebug, entry.flowId, protocol, entry.key.local,
                       entry.key.remote, kPolicyResultTextBase + result);
    } else {
      krv::evt::report(EV_CLASSIFY_DNS_POLICY_IN, kEvtLevelDebug, entry.flowId, protocol, entry.key.local,
                       entry.key.remote, kPolicyResultTextBase + result);
    }
  }
  {
    FlowLockGuard guard(entry);
    *proxyType = static_cast<ProxyType>(entry.proxyType.load());
  }
  const bool tcp = packet.m_transport.m_protocol == kIpProtoTcp;
  if (tcp && (*proxyType == LocalProxy || (*proxyType == RpcProxy && rpcTcpProxyMode() != 1))) *useTcpProxy = 1;
  if (result == POLICY_RESULT_ALLOW) admitDestination(packet, fromDevice, proxyType);

  Status status = kStatusSuccess;
  if (*proxyType == UndefinedProxy || *proxyType == DiscardProxy || !isProxiedResult(result)) {
    status = kStatusAccessDenied;
  } else {
    if (dns && !fromDevice) {
      uint64_t pid = 0;
      {
        FlowLockGuard guard(entry);
        pid = entry.pid;
      }
      if (pid != kUnknownProcessId) recordAnswerOwners(packet, pid);
    }
    bool probe = false;
    {
      FlowLockGuard guard(entry);
      probe = entry.isTls == 0 && entry.bytesSent < entry.tlsProbeLimit && entry.bytesReceived < entry.tlsProbeLimit;
    }
    if (probe) {
      const bool hello = (tcp && packetIsTlsClientHello(packet)) ||
                         (!tcp && (packetIsDtlsClientHello(packet) || packetIsQuicInitial(packet)));
      if (hello) {
        FlowLockGuard guard(entry);
        entry.isTls = 1;
      }
    }
    if (fromDevice) {
      entry.addBytesSent(packet.m_transport.m_dataSize);
    } else {
      entry.addBytesReceived(packet.m_transport.m_dataSize);
    }
  }
  if (status != kStatusSuccess || *useTcpProxy == 0) {
    proxyTraceClassification(kEvtLevelDebug, entry.flowId, packet, fromDevice, result);
  }
  if (status == kStatusSuccess) {
    proxyCountPacket(fromDevice, packet, *proxyType);
    return kStatusSuccess;
  }
  if (tcp && packet.m_transport.m_tcp != nullptr && (packet.m_transport.m_tcp->s_flags & kTcpSyn) != 0) {
    answerRefusedSyn(entry, packet, result);
  } else if (!tcp && fromDevice && (result == POLICY_RESULT_KILL || result == POLICY_RESULT_BLOCKED)) {
    answerRefusedDatagram(entry, packet, result, getTickCountMs());
  }
  return status;
}

}  // namespace vpn::proxy
