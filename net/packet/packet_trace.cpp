#include "net/packet/packet_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/packet/packet_trace_events.h"
#include "eventlog/event_call.h"
#include "base/ip/address_text.h"
#include "base/packet/handshake.h"
#include "base/packet/tcp_options.h"

namespace {

const char* yesNo(bool value) { return value ? "true" : "false"; }
const char* orEmpty(const char* text) { return text ? text : ""; }

bool isArp(const PacketInfo& info) {
  return info.m_datalink.m_etherType == kEtherTypeArp && info.m_network.m_arp != nullptr;
}

// Address text of IP bytes, with the port when it is not 0.
SilNetText addressText(const uint8_t* bytes, bool ipv4, uint16_t port = 0) {
  tagSIL_NETADDRESS_GENERIC n = ipv4 ? silNetIpv4(0, 0) : silNetIpv6(bytes, 0);
  if (ipv4) std::memcpy(&n.ipv4.address.addr, bytes, 4);
  silSetPort(&n, port);
  return silNetToText(&n, 0);
}

SilNetText silAddressText(const SilAddress& a) {
  const tagSIL_NETADDRESS_GENERIC n = silNetFromAddress(&a);
  return silNetToText(&n, 0);
}

uint16_t transportPort(const PacketInfo& info, bool source) {
  const TransportLayer& tr = info.m_transport;
  if ((tr.m_protocol != kIpProtoTcp && tr.m_protocol != kIpProtoUdp) || tr.m_udp == nullptr || tr.m_headerSize < 4) {
    return 0;
  }
  return packetRead16(source ? &tr.m_udp->s_sourcePort : &tr.m_udp->s_destPort);
}

// The two endpoints of an IP packet ("" without a network header).
struct Endpoints {
  SilNetText source;
  SilNetText destination;
};

Endpoints endpoints(const PacketInfo& info) {
  Endpoints e;
  if (info.isIpv4()) {
    e.source = addressText(info.m_network.m_ipv4->s_sourceIp, true, transportPort(info, true));
    e.destination = addressText(info.m_network.m_ipv4->s_destIp, true, transportPort(info, false));
  } else if (info.isIpv6()) {
    e.source = addressText(info.m_network.m_ipv6->s_sourceIp, false, transportPort(info, true));
    e.destination = addressText(info.m_network.m_ipv6->s_destIp, false, transportPort(info, false));
  }
  return e;
}

uint32_t ipChecksum(const PacketInfo& info) { return info.isIpv4() ? packetRead16(&info.m_network.m_ipv4->s_checksum) : 0; }

void tcpFlags(const PacketInfo& info, char out[6]) {
  if (info.m_transport.m_headerSize >= 14) {
    tcpFlagsToString(info.m_transport.m_tcp, out);
  } else {
    std::strcpy(out, "?????");
  }
}

void printMac(const uint8_t* mac) {
  std::printf("%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void dumpArp(const PacketInfo& info) {
  const ArpHeader* a = info.m_network.m_arp;
  std::printf("m_network.m_arp: %p\n", static_cast<const void*>(a));
  std::printf("m_network.m_headerSize: %u\n", info.m_network.m_headerSize);
  std::printf("m_network.m_totalSize: %u\n", info.m_network.m_totalSize);
  std::printf("m_network.m_arp->s_hardwareType: %u\n", packetRead16(&a->s_hardwareType));
  std::printf("m_network.m_arp->s_protocolType: 0x%04X\n", packetRead16(&a->s_protocolType));
  std::printf("m_network.m_arp->s_hardwareAddressLength: %u\n", a->s_hardwareAddressLength);
  std::printf("m_network.m_arp->s_protocolAddressLength: %u\n", a->s_protocolAddressLength);
  std::printf("m_network.m_arp->s_opcode: %u\n", packetRead16(&a->s_opcode));
  std::printf("m_network.m_arp->s_senderHardwareAddress: ");
  printMac(a->s_senderHardwareAddress);
  std::printf("\nm_network.m_arp->s_senderIpAddress: %s\n", addressText(a->s_senderIpAddress, true).text);
  std::printf("m_network.m_arp->s_targetHardwareAddress: ");
  printMac(a->s_targetHardwareAddress);
  std::printf("\nm_network.m_arp->s_targetIpAddress: %s\n", addressText(a->s_targetIpAddress, true).text);
}

// The transport part of the field dump; false when the dump ends there.
bool dumpTransportHeader(const PacketInfo& info) {
  const TransportLayer& tr = info.m_transport;
  if (tr.m_tcp == nullptr) return false;
  switch (tr.m_protocol) {
    case kIpProtoIcmp:
    case kIpProtoIcmpv6:
    case kIpProtoIgmp: {
      const char* name = tr.m_protocol == kIpProtoIcmp ? "m_icmp" : tr.m_protocol == kIpProtoIgmp ? "m_igmp" : "m_icmpv6";
      std::printf("m_transport.%s: %p\n", name, static_cast<const void*>(tr.m_icmp));
      std::printf("m_transport.%s->s_type: %u\n", name, tr.m_icmp->s_type);
      std::printf("m_transport.%s->s_code: %u\n", name, tr.m_icmp->s_code);
      return true;
    }
    case kIpProtoTcp: {
      char flags[6];
      tcpFlags(info, flags);
      std::printf("m_transport.m_tcp: %p\n", static_cast<const void*>(tr.m_tcp));
      std::printf("m_transport.m_tcp flags: %s\n", flags);
      std::printf("m_transport.m_tcp->s_sourcePort: %u\n", packetRead16(&tr.m_tcp->s_sourcePort));
      std::printf("m_transport.m_tcp->s_destPort: %u\n", packetRead16(&tr.m_tcp->s_destPort));
      return true;
    }
    case kIpProtoUdp:
      std::printf("m_transport.m_udp: %p\n", static_cast<const void*>(tr.m_udp));
      std::printf("m_transport.m_udp->s_sourcePort: %u\n", packetRead16(&tr.m_udp->s_sourcePort));
      std::printf("m_transport.m_udp->s_destPort: %u\n", packetRead16(&tr.m_udp->s_destPort));
      return true;
    default:
      return false;
  }
}

void dumpHellos(const PacketInfo& info) {
  const TransportLayer& tr = info.m_transport;
  char name[256];
  const bool complete = tr.m_dataComplete && tr.m_data != nullptr;
  if (packetIsTlsClientHello(info)) {
    std::printf("m_transport.m_data.tls.hello: true\n");
    if (complete && tlsClientHelloServerName(tr.m_data, tr.m_dataSize, name, sizeof name) == kStatusSuccess) {
      std::printf("m_transport.m_data.tls.hostname: %s\n", name);
    }
  } else if (packetIsDtlsClientHello(info)) {
    std::printf("m_transport.m_data.dtls.hello: true\n");
    if (complete && dtlsClientHelloServerName(tr.m_data, tr.m_dataSize, name, sizeof name) == kStatusSuccess) {
      std::printf("m_transport.m_data.dtls.hostname: %s\n", name);
    }
  } else if (packetIsQuicInitial(info)) {
    std::printf("m_transport.m_data.quic.initial: true\n");
  }
}

bool isIcmpEcho(const PacketInfo& info) {
  const TransportLayer& tr = info.m_transport;
  if (tr.m_icmp == nullptr || tr.m_headerSize + (tr.m_dataComplete ? tr.m_dataSize : 0) < 8) return false;
  const uint8_t type = tr.m_icmp->s_type;
  return (tr.m_protocol == kIpProtoIcmp && (type == 0 || type == 8)) ||
         (tr.m_protocol == kIpProtoIcmpv6 && (type == 128 || type == 129));
}

bool hasIcmpErrorType(const PacketInfo& info) {
  const TransportLayer& tr = info.m_transport;
  if (tr.m_icmp == nullptr) return false;
  const uint8_t type = tr.m_icmp->s_type;
  return (tr.m_protocol == kIpProtoIcmp && (type == 3 || type == 4 || type == 5 || type == 11 || type == 12)) ||
         (tr.m_protocol == kIpProtoIcmpv6 && type >= 1 && type <= 4);
}

// --- DNS ---------------------------------------------------------------------------

const char* const kSectionNames[] = {"qd", "an", "ns", "ar"};
const char* const kUpdateSectionNames[] = {"zo", "pr", "up", "ad"};

}  // namespace

void packetInfoDump(const PacketInfo& info, const char* title) {
  if (title) std::printf("%s\n", title);
  std::printf("m_pktBuf.totalSize: %u\n", info.m_pktBuf.totalSize);
  if (info.m_datalink.m_ethernet) {
    std::printf("m_datalink.m_ethernet: %p\n", static_cast<const void*>(info.m_datalink.m_ethernet));
    std::printf("m_datalink.m_headerSize: %u\n", info.m_datalink.m_headerSize);
    std::printf("m_datalink.m_ifType: %u\n", static_cast<unsigned>(info.m_datalink.m_ifType));
    std::printf("m_datalink.m_etherType: 0x%04X\n", info.m_datalink.m_etherType);
  }
  const NetworkLayer& net = info.m_network;
  if (isArp(info)) {
    dumpArp(info);
  } else if (info.isIpv4() || info.isIpv6()) {
    const bool v4 = info.isIpv4();
    const char* name = v4 ? "m_ipv4" : "m_ipv6";
    std::printf("m_network.%s: %p\n", name, static_cast<const void*>(net.m_ipv4));
    std::printf("m_network.%s->s_sourceIp: %s\n", name,
                addressText(v4 ? net.m_ipv4->s_sourceIp : net.m_ipv6->s_sourceIp, v4).text);
    std::printf("m_network.%s->s_destIp: %s\n", name,
                addressText(v4 ? net.m_ipv4->s_destIp : net.m_ipv6->s_destIp, v4).text);
    if (v4) std::printf("m_network.m_dontFragment %s\n", yesNo(net.m_dontFragment));
    if (net.m_isFragment) {
      std::printf("m_network.m_moreFragments: %s\n", yesNo(net.m_moreFragments));
      std::printf("m_network.m_fragmentOffset: %u\n", net.m_fragmentOffset);
    }
    std::printf("m_network.m_headerSize: %u\n", net.m_headerSize);
    std::printf("m_network.m_totalSize: %u\n", net.m_totalSize);
    std::printf("m_transport.m_protocol: %u\n", info.m_transport.m_protocol);
    if (dumpTransportHeader(info)) {
      std::printf("m_transport.m_headerSize: %u\n", info.m_transport.m_headerSize);
      std::printf("m_transport.m_dataSize: %u\n", info.m_transport.m_dataSize);
      std::printf("m_transport.m_data: %p\n", static_cast<const void*>(info.m_transport.m_data));
      dumpHellos(info);
    }
  }
  std::printf("\n");
}

Status packetSummaryLine(const PacketInfo& info, const char* tag) {
  tag = orEmpty(tag);
  const NetworkLayer& net = info.m_network;
  const TransportLayer& tr = info.m_transport;
  const bool ip = info.isIpv4() || info.isIpv6();
  const bool later = net.m_fragmentOffset != 0;
  const Endpoints e = endpoints(info);
  const char* src = e.source.text;
  const char* dst = e.destination.text;
  const bool v6 = info.isIpv6();

  if (ip && !later && tr.m_protocol == kIpProtoUdp && tr.m_udp) {
    const bool whole = tr.m_headerSize >= sizeof(UdpHeader);
    std::printf("UDP%s: %s --> %s ipLen %u, ipHdrLen %u, id %u, frag %u, ipChksum %u, udpLen %u, udpChksum %u\n", tag,
                src, dst, net.m_totalSize, net.m_headerSize, net.m_identification, net.m_isFragment ? 1u : 0u,
                ipChecksum(info), whole ? packetRead16(&tr.m_udp->s_length) : 0u,
                whole ? packetRead16(&tr.m_udp->s_checksum) : 0u);
    return kStatusSuccess;
  }
  if (ip && !later && tr.m_protocol == kIpProtoTcp && tr.m_tcp) {
    char flags[6];
    tcpFlags(info, flags);
    const uint8_t* checksum = packetChecksumField(info);
    std::printf("TCP%s: %s --> %s ipLen %u, ipHdrLen %u, ipChksum %u, tcpHdrLen %u, tcpChksum %u, flags %s\n", tag,
                src, dst, net.m_totalSize, net.m_headerSize, ipChecksum(info), tr.m_headerSize,
                checksum ? packetRead16(checksum) : 0u, flags);
    return kStatusSuccess;
  }
  if (ip && isIcmpEcho(info)) {
    const uint8_t* m = reinterpret_cast<const uint8_t*>(tr.m_icmp);
    std::printf("%s%s: %s --> %s ipLen %u, ipHdrLen %u, ipChksum %u, type %u, code %u, checksum %u, identifier %u, "
                "sequence %u\n",
                v6 ? "ICMPV6-ECHO" : "ICMP-ECHO", tag, src, dst, net.m_totalSize, net.m_headerSize, ipChecksum(info),
                m[0], m[1], packetRead16(m + 2), packetRead16(m + 4), packetRead16(m + 6));
    return kStatusSuccess;
  }
  if (ip && !later && hasIcmpErrorType(info)) {
    const uint8_t* m = reinterpret_cast<const uint8_t*>(tr.m_icmp);
    std::printf("%s%s: %s --> %s ipLen %u, ipHdrLen %u, ipChksum %u, type %u, code %u, checksum %u, innerPacketSize %u\n",
                v6 ? "ICMPV6-ERROR" : "ICMP-ERROR", tag, src, dst, net.m_totalSize, net.m_headerSize, ipChecksum(info),
                m[0], m[1], packetRead16(m + 2), tr.m_dataSize);
    if (!tr.m_dataComplete || tr.m_data == nullptr) return kStatusSuccess;
    uint32_t inner = v6 ? icmp6ErrorInnerSize(info) : 0;
    if (!v6 && tr.m_headerSize + tr.m_dataSize >= 8 && tr.m_headerSize + tr.m_dataSize - 8 > 35) {
      inner = tr.m_headerSize + tr.m_dataSize - 8;
    }
    if (inner == 0) return kStatusSuccess;
    // The quoted packet starts 4 bytes into the payload (8 into the message).
    const uint32_t start = static_cast<uint32_t>(tr.m_data - info.m_pktBuf.data) + 4;
    PacketInfo quoted;
    quoted.m_allowTruncated = true;
    return packetParse(quoted, PacketBuffer{info.m_pktBuf.data, start, start + inner}, kIfTypeIp);
  }
  if (ip && !later && (tr.m_protocol == kIpProtoIcmp || tr.m_protocol == kIpProtoIcmpv6) && tr.m_icmp) {
    const uint8_t* m = reinterpret_cast<const uint8_t*>(tr.m_icmp);
    std::printf("%s%s: %s --> %s ipLen %u, ipHdrLen %u, ipChksum %u, type %u, code %u, checksum %u\n",
                v6 ? "ICMPV6" : "ICMP", tag, src, dst, net.m_totalSize, net.m_headerSize, ipChecksum(info), m[0], m[1],
                packetRead16(m + 2));
    return kStatusSuccess;
  }
  if (isArp(info)) {
    const ArpHeader* a = net.m_arp;
    const uint8_t* sm = a->s_senderHardwareAddress;
    const uint8_t* tm = a->s_targetHardwareAddress;
    std::printf("ARP[%u]%s: %02X-%02X-%02X-%02X-%02X-%02X(%s) --> %02X-%02X-%02X-%02X-%02X-%02X(%s), HaType %u, "
                "ProtoType 0x%04x\n",
                packetRead16(&a->s_opcode), tag, sm[0], sm[1], sm[2], sm[3], sm[4], sm[5],
                addressText(a->s_senderIpAddress, true).text, tm[0], tm[1], tm[2], tm[3], tm[4], tm[5],
                addressText(a->s_targetIpAddress, true).text, packetRead16(&a->s_hardwareType),
                packetRead16(&a->s_protocolType));
    return kStatusSuccess;
  }
  if (ip) {
    std::printf("IP%s: %s --> %s ipLen %u, ipHdrLen %u, id %u, frag %u, ipChksum %u\n", tag, src, dst, net.m_totalSize,
                net.m_headerSize, net.m_identification, net.m_isFragment ? 1u : 0u, ipChecksum(info));
    return kStatusSuccess;
  }
  std::printf("OTHER%s: %s --> %s totalSize %u\n", tag, src, dst,
              net.m_totalSize + info.m_datalink.m_headerSize + info.m_datalink.m_trailerSize);
  return kStatusSuccess;
}

void dnsHeaderDump(const DnsPacketInfo& info, const char* title) {
  if (title) std::printf("%s\n", title);
  const DnsHeader* h = info.m_dnsHeader;
  if (info.m_dnsStatus != kStatusSuccess || h == nullptr) {
    std::printf("not valid\n");
    return;
  }
  const uint16_t flags = packetRead16(&h->flags);
  const uint16_t opcode = dnsOpcode(flags);
  const bool update = opcode == kDnsOpcodeUpdate;
  const bool response = (flags & kDnsFlagResponse) != 0;
  std::printf("dns.id: %u\n", packetRead16(&h->id));
  std::printf("dns.rd: %u\n", (flags >> 8) & 1u);
  std::printf("dns.tc: %u\n", (flags >> 9) & 1u);
  std::printf("dns.aa: %u\n", (flags >> 10) & 1u);
  std::printf("dns.opcode: %u %s\n", opcode, opcode == kDnsOpcodeQuery ? "Query" : update ? "Update" : "");
  std::printf("dns.qr: %u %s\n", response ? 1u : 0u, response ? "Response" : "");
  std::printf("dns.rcode: %u\n", dnsRcode(flags));
  std::printf("dns.cd: %u\n", (flags >> 4) & 1u);
  std::printf("dns.ad: %u\n", (flags >> 5) & 1u);
  std::printf("dns.ra: %u\n", (flags >> 7) & 1u);
  const char* const* names = update ? kUpdateSectionNames : kSectionNames;
  const uint32_t counts[4] = {packetRead16(&h->qdcount), packetRead16(&h->ancount), packetRead16(&h->nscount),
                              packetRead16(&h->arcount)};
  for (int i = 0; i < 4; ++i) std::printf("dns.%scount: %u\n", names[i], counts[i]);

  for (uint32_t i = 0; i < counts[0]; ++i) {
    const DnsQuestion q = dnsQuestionAt(info, i);
    if (q.status != kStatusSuccess) break;
    const int index = static_cast<int>(i);
    std::printf("dns.%s[%d].qname: %s\n", names[0], index, q.qname.text);
    std::printf("dns.%s[%d].qtype: %u\n", names[0], index, q.qtype);
    std::printf("dns.%s[%d].qclass: %u\n", names[0], index, dnsQuestionClass(q));
    if (dnsQuestionUnicastResponse(q)) std::printf("dns.%s[%d].unicastResponse: 1\n", names[0], index);
  }
  const uint32_t records = counts[1] + counts[2] + counts[3];
  for (uint32_t i = 0; i < records; ++i) {
    const DnsResourceRecord r = dnsRecordAt(info, i);
    if (r.status != kStatusSuccess) break;
    const char* section = i < counts[1] ? names[1] : i < counts[1] + counts[2] ? names[2] : names[3];
    const int index = static_cast<int>(i);
    std::printf("dns.%s[%d].name: %s\n", section, index, r.name.text);
    std::printf("dns.%s[%d].type: %u %s\n", section, index, r.type, dnsTypeName(r.type));
    std::printf("dns.%s[%d].rclass: %u\n", section, index, dnsRecordClass(r));
    std::printf("dns.%s[%d].ttl: %u\n", section, index, r.ttl);
    std::printf("dns.%s[%d].rdlength: %u\n", section, index, r.rdlength);
    if (r.type == kDnsTypeA || r.type == kDnsTypeAaaa) {
      std::printf("dns.%s[%d].rdaddr: %s\n", section, index, silAddressText(r.rdaddr).text);
    }
    if (r.rdname.status == kStatusSuccess) std::printf("dns.%s[%d].rdname: %s\n", section, index, r.rdname.text);
    if (r.rdport != 0) std::printf("dns.%s[%d].rdport: %u\n", section, index, r.rdport);
    if (dnsRecordCacheFlush(r)) std::printf("dns.%s[%d].cacheFlush: 1\n", section, index);
  }
  std::printf("\n");
}

void dnsPacketSummary(const DnsPacketInfo& info, const char* tag) {
  tag = orEmpty(tag);
  const DnsHeader* h = info.m_dnsHeader;
  if (info.m_dnsStatus != kStatusSuccess || h == nullptr) {
    std::printf("DNS%s: not valid\n", tag);
    return;
  }
  const uint16_t flags = packetRead16(&h->flags);
  const uint16_t opcode = dnsOpcode(flags);
  const uint16_t rcode = dnsRcode(flags);
  const bool response = (flags & kDnsFlagResponse) != 0;
  const bool update = opcode == kDnsOpcodeUpdate;
  const char* kind = "O";
  if (!response && opcode == kDnsOpcodeQuery) kind = "Q";
  if (!response && update) kind = "U";
  if (response && opcode == kDnsOpcodeQuery) kind = rcode == 0 ? "QR" : "QX";
  if (response && update) kind = rcode == 0 ? "UR" : "UX";
  const DnsQuestion q = dnsQuestionAt(info, 0);
  const uint16_t id = packetRead16(&h->id);

  if (!response && !update) {
    std::printf("DNS%s: %u %s %u Q %s %u %s\n", tag, id, kind, rcode, q.qname.text, q.qtype, dnsTypeName(q.qtype));
    return;
  }
  // The first answer of the question's type, else the first answer.
  DnsResourceRecord answer = dnsFindAnswer(info, q.qtype);
  if (answer.status != kStatusSuccess) answer = dnsAnswerAt(info, 0);
  const DnsName first = dnsFirstRecord(info);
  const SilNetText address = silAddressText(answer.rdaddr);
  std::printf("DNS%s: %u %s %u %s %s %u %s %s (%u) %u %s %s %s %s\n", tag, id, kind, rcode, update ? "Z:" : "Q:",
              first.text, q.qtype, dnsTypeName(q.qtype), update ? "P:" : "A:", packetRead16(&h->ancount), answer.type,
              dnsTypeName(answer.type), answer.name.text, address.text, answer.rdname.text);
}

// --- DNS trace -------------------------------------------------------------------------

namespace {

uint32_t messageKind(uint16_t flags, uint32_t answerCount, bool localAnswer) {
  const uint16_t opcode = dnsOpcode(flags);
  const bool response = (flags & kDnsFlagResponse) != 0;
  if (opcode == kDnsOpcodeQuery) {
    if (!response) return kDnsKindQuery;
    if (localAnswer) return kDnsKindLocalResponse;
    if (dnsRcode(flags) != 0) return kDnsKindResponseError;
    return answerCount == 0 ? kDnsKindEmptyResponse : kDnsKindResponse;
  }
  if (opcode == kDnsOpcodeUpdate) {
    if (!response) return kDnsKindUpdate;
    if (localAnswer) return kDnsKindLocalUpdateResponse;
    return dnsRcode(flags) != 0 ? kDnsKindUpdateError : kDnsKindUpdateResponse;
  }
  return response ? kDnsKindResponse : kDnsKindQuery;
}

// The 28-byte socket address an event carries for an endpoint (empty for none).
SilSockAddress endpointRecord(const tagSIL_NETADDRESS_GENERIC* endpoint) {
  return endpoint ? toSockAddrRecord(endpoint) : SilSockAddress{};
}

// The endpoints of a parsed packet: address and, for TCP and UDP, port.
tagSIL_NETADDRESS_GENERIC packetEndpoint(const PacketInfo& info, bool source) {
  const uint16_t port = transportPort(info, source);
  if (info.isIpv4()) {
    uint32_t address;
    std::memcpy(&address, source ? info.m_network.m_ipv4->s_sourceIp : info.m_network.m_ipv4->s_destIp, 4);
    return silNetIpv4(address, port);
  }
  if (info.isIpv6()) {
    return silNetIpv6(source ? info.m_network.m_ipv6->s_sourceIp : info.m_network.m_ipv6->s_destIp, port);
  }
  return tagSIL_NETADDRESS_GENERIC{};
}

struct TraceContext {
  uint32_t category;
  uint32_t level;
  uint32_t kind;
  uint32_t id;
  SilSockAddress client;
  SilSockAddress server;
  uint32_t caller;
};

void traceQuestion(const TraceContext& t, const DnsQuestion& q, const char* label, bool response, uint32_t rcode) {
  const char* typeName = dnsTypeName(q.qtype);
  if (response) {
    krv::evt::reportIn(t.category, EV_LOG_DNS_ERROR, t.level, t.kind, t.id, label, q.qname.text, q.qtype, typeName,
                       rcode, t.client, t.server, t.caller);
  } else {
    krv::evt::reportIn(t.category, EV_LOG_DNS_QUESTION, t.level, t.kind, t.id, label, q.qname.text, q.qtype,
                       typeName, t.client, t.server, t.caller);
  }
}

// The record argument changes kind with the record type, so the address and
// data-length forms go through the variadic call.
void traceRecord(const TraceContext& t, const char* label, const DnsResourceRecord& r) {
  const uint32_t type = r.type;
  const char* typeName = dnsTypeName(r.type);
  switch (r.type) {
    case kDnsTypeNs:
    case kDnsTypeCname:
    case kDnsTypeSoa:
    case kDnsTypePtr:
    case kDnsTypeSrv:
      krv::evt::reportIn(t.category, EV_LOG_DNS_RR, t.level, t.kind, t.id, label, r.name.text, r.type, typeName, r.ttl,
                         r.rdname.text, t.client, t.server, t.caller);
      break;
    case kDnsTypeA:
    case kDnsTypeAaaa:
      evtReport(t.category, EV_LOG_DNS_RR.id, t.level, kEvtArgStringId, t.kind, kEvtArgDec16, t.id, kEvtArgAnsi, label,
                kEvtArgUtf8, r.name.text, kEvtArgDec16, type, kEvtArgAnsi, typeName, kEvtArgUnsigned, r.ttl,
                kEvtArgAddress, &r.rdaddr, kEvtArgSockAddress, &t.client, kEvtArgSockAddress, &t.server,
                kEvtArgStringId, t.caller, kEvtArgEnd);
      break;
    default:
      evtReport(t.category, EV_LOG_DNS_RR.id, t.level, kEvtArgStringId, t.kind, kEvtArgDec16, t.id, kEvtArgAnsi, label,
                kEvtArgUtf8, r.name.text, kEvtArgDec16, type, kEvtArgAnsi, typeName, kEvtArgUnsigned, r.ttl,
                kEvtArgUnsigned, uint32_t{r.rdlength}, kEvtArgSockAddress, &t.client, kEvtArgSockAddress, &t.server,
                kEvtArgStringId, t.caller, kEvtArgEnd);
      break;
  }
}

}  // namespace

Status packetTraceMessage(uint32_t category, uint32_t level, const tagSIL_NETADDRESS_GENERIC* client,
                          const tagSIL_NETADDRESS_GENERIC* server, const DnsPacketInfo& info, uint32_t callerCode,
                          bool localAnswer) {
  if (!evtLevelEnabled(level)) return kStatusSuccess;
  const bool enabled = evtEnabled(category, level);
  TraceContext t{category, level, 0, 0, endpointRecord(client), endpointRecord(server),
                 callerCode != 0 ? callerCode : kDnsTraceDefaultCaller};
  const DnsHeader* h = info.m_dnsHeader;
  if (info.m_dnsStatus != kStatusSuccess || h == nullptr) {
    if (enabled) {
      const uint16_t id = h ? packetRead16(&h->id) : 0;
      krv::evt::reportIn(category, EV_LOG_DNS_PARSE_ERROR, level, id, t.client, t.server, t.caller);
    }
    return info.m_dnsStatus;
  }
  if (!enabled) return kStatusSuccess;

  const uint16_t flags = packetRead16(&h->flags);
  const uint16_t opcode = dnsOpcode(flags);
  const uint32_t rcode = dnsRcode(flags);
  const bool response = (flags & kDnsFlagResponse) != 0;
  const uint32_t answers = packetRead16(&h->ancount);
  t.kind = messageKind(flags, answers, localAnswer);
  t.id = packetRead16(&h->id);
  if (opcode != kDnsOpcodeQuery && opcode != kDnsOpcodeUpdate) {
    krv::evt::reportIn(category, EV_LOG_DNS_OTHER_OPCODE, level, t.kind, t.id, opcode, rcode, t.client, t.server,
                       t.caller);
    return kStatusSuccess;
  }
  const bool update = opcode == kDnsOpcodeUpdate;

  // Questions (zone entries of an update): every one of a message with QR
  // clear; of a response only when it failed or (a query response) has no answer.
  const bool errorQuestions = response && (rcode != 0 || (!update && answers == 0));
  if (!response || errorQuestions) {
    const uint32_t questions = packetRead16(&h->qdcount);
    for (uint32_t i = 0; i < questions; ++i) {
      const DnsQuestion q = dnsQuestionAt(info, i);
      if (q.status != kStatusSuccess) break;
      traceQuestion(t, q, update ? "Z" : "Q", response, rcode);
    }
  }
  // Records: the answers of a response to a query; the prerequisite and
  // update records of an update message.
  if (response || update) {
    const uint32_t records = update ? answers + packetRead16(&h->nscount) : answers;
    for (uint32_t i = 0; i < records; ++i) {
      const DnsResourceRecord r = dnsRecordAt(info, i);
      if (r.status != kStatusSuccess) break;
      traceRecord(t, update ? (i < answers ? "P" : "U") : "A", r);
    }
  }
  return kStatusSuccess;
}

Status packetTraceInfo(uint32_t category, uint32_t level, const DnsPacketInfo& info, uint32_t callerCode,
                       bool localAnswer) {
  if (!evtLevelEnabled(level)) return kStatusSuccess;
  const bool response = info.m_dnsHeader && (packetRead16(&info.m_dnsHeader->flags) & kDnsFlagResponse) != 0;
  const tagSIL_NETADDRESS_GENERIC source = packetEndpoint(info, true);
  const tagSIL_NETADDRESS_GENERIC destination = packetEndpoint(info, false);
  return packetTraceMessage(category, level, response ? &destination : &source, response ? &source : &destination,
                            info, callerCode, localAnswer);
}

Status packetTraceFromRecord(uint32_t category, uint32_t level, const PacketInfo& packet, uint32_t callerCode,
                             bool localAnswer) {
  if (!evtLevelEnabled(level)) return kStatusSuccess;
  DnsPacketInfo info;
  info.m_allowTruncated = packet.m_transport.m_protocol == kIpProtoTcp;
  PacketBuffer buffer = packet.m_pktBuf;
  buffer.offset = std::min(packet.m_startOffset, buffer.totalSize);
  packetInfoParse(info, buffer, packet.m_datalink.m_ifType);
  return packetTraceInfo(category, level, info, callerCode, localAnswer);
}

Status packetTraceFromRecordWithAddresses(uint32_t category, uint32_t level, const tagSIL_NETADDRESS_GENERIC* client,
                                          const tagSIL_NETADDRESS_GENERIC* server, const PacketInfo& packet,
                                          uint32_t callerCode, bool localAnswer) {
  if (!evtLevelEnabled(level)) return kStatusSuccess;
  DnsPacketInfo info;
  info.m_allowTruncated = true;
  PacketBuffer buffer = packet.m_pktBuf;
  buffer.offset = std::min(packet.m_startOffset, buffer.totalSize);
  packetInfoParse(info, buffer, packet.m_datalink.m_ifType);
  return packetTraceMessage(category, level, client, server, info, callerCode, localAnswer);
}

Status packetTraceRaw(uint32_t category, uint32_t level, const tagSIL_NETADDRESS_GENERIC* client,
                      const tagSIL_NETADDRESS_GENERIC* server, const uint8_t* data, uint32_t size,
                      uint32_t callerCode, bool localAnswer) {
  if (!evtLevelEnabled(level)) return kStatusSuccess;
  DnsPacketInfo info;
  packetInfoInitFromBuffer(info, data, size, kIfTypeOther);
  return packetTraceMessage(category, level, client, server, info, callerCode, localAnswer);
}
