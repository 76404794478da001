#include "net/packet/flow_key.h"

#include <cstring>

#include "net/packet/packet_parser.h"
#include "base/ip/address.h"

namespace {

// The quoted packet of an error message of at least `minimum` bytes whose
// bytes all lie within the parsed buffer.
const uint8_t* quotedPacket(const PacketInfo& packet, uint32_t minimum) {
  const TransportLayer& tr = packet.m_transport;
  const uint64_t message = uint64_t{tr.m_headerSize} + tr.m_dataSize;
  if (message < minimum || !tr.m_dataComplete) return nullptr;
  const auto* start = reinterpret_cast<const uint8_t*>(tr.m_icmp);  // m_icmpv6 shares the slot
  const uint8_t* end = packet.m_pktBuf.data + packet.m_pktBuf.totalSize;
  if (start < packet.m_pktBuf.data || start > end || message > static_cast<uint64_t>(end - start)) return nullptr;
  return start + 8;
}

// The address order shared by socket addresses and addresses (their first
// 24 bytes have one layout): family, then IPv4 as a big-endian number, IPv6
// by its bytes and scope id.
template <class Union>
int compareAddressFields(const Union& x, const Union& y) {
  if (x.ipv4.addr_family != y.ipv4.addr_family) return x.ipv4.addr_family < y.ipv4.addr_family ? -1 : 1;
  int order = 0;
  if (x.ipv4.addr_family == kSilFamilyIpv4) {
    order = std::memcmp(x.ipv4.addr_b, y.ipv4.addr_b, 4);
  } else if (x.ipv6.addr_family == kSilFamilyIpv6) {
    order = std::memcmp(x.ipv6.addr, y.ipv6.addr, 16);
    if (order == 0 && x.ipv6.scope_id != y.ipv6.scope_id) return x.ipv6.scope_id < y.ipv6.scope_id ? -1 : 1;
  }
  return (order > 0) - (order < 0);
}

template <class T>
int compareNumbers(T a, T b) {
  return (a > b) - (a < b);
}

}  // namespace

const uint8_t* icmpErrorInnerPacket(const PacketInfo& packet) {
  const TransportLayer& tr = packet.m_transport;
  if (tr.m_protocol != kIpProtoIcmp || tr.m_icmp == nullptr || packet.m_network.m_fragmentOffset != 0) {
    return nullptr;
  }
  switch (tr.m_icmp->s_type) {
    case 3: case 4: case 5: case 11: case 12:
      return quotedPacket(packet, 36);
    default:
      return nullptr;
  }
}

const uint8_t* icmp6ErrorInnerPacket(const PacketInfo& packet) {
  const TransportLayer& tr = packet.m_transport;
  if (tr.m_protocol != kIpProtoIcmpv6 || tr.m_icmpv6 == nullptr || packet.m_network.m_fragmentOffset != 0) {
    return nullptr;
  }
  if (tr.m_icmpv6->s_type < 1 || tr.m_icmpv6->s_type > 4) return nullptr;
  return quotedPacket(packet, 48);
}

int compareSilSockAddress(const SilSockAddress* a, const SilSockAddress* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return compareAddressFields(a->m_address, b->m_address);
}

namespace vpn::proxy {

namespace {

// The endpoint of one side of the packet's IP header (port 0).
SilSockAddress ipEndpoint(const PacketInfo& packet, bool source) {
  SilSockAddress a{};
  if (packet.m_datalink.m_etherType == kEtherTypeIpv4) {
    const Ipv4Header* ip = packet.m_network.m_ipv4;
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, source ? ip->s_sourceIp : ip->s_destIp, 4);
  } else {
    const Ipv6Header* ip = packet.m_network.m_ipv6;
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, source ? ip->s_sourceIp : ip->s_destIp, 16);
  }
  return a;
}

}  // namespace

bool hasIpHeader(const PacketInfo& packet) {
  const uint16_t type = packet.m_datalink.m_etherType;
  return (type == kEtherTypeIpv4 && packet.m_network.m_ipv4 != nullptr) ||
         (type == kEtherTypeIpv6 && packet.m_network.m_ipv6 != nullptr);
}

// The quoted packet's start and length of an ICMP or ICMPv6 error.
const uint8_t* quotedErrorPacket(const PacketInfo& packet, uint32_t* length) {
  const TransportLayer& tr = packet.m_transport;
  const uint8_t* inner = tr.m_protocol == kIpProtoIcmp     ? icmpErrorInnerPacket(packet)
                         : tr.m_protocol == kIpProtoIcmpv6 ? icmp6ErrorInnerPacket(packet)
                                                           : nullptr;
  if (inner == nullptr) return nullptr;
  *length = tr.m_headerSize + tr.m_dataSize - 8;  // both bounded by the helpers
  return inner;
}

bool isMulticastEndpoint(const SilSockAddress& a) {
  if (a.m_address.ipv4.addr_family == kSilFamilyIpv4) return (a.m_address.ipv4.addr_b[0] & 0xF0) == 0xE0;
  if (a.m_address.ipv6.addr_family == kSilFamilyIpv6) return a.m_address.ipv6.addr[0] == 0xFF;
  return false;
}

SilSockAddress toSockAddrRecord(const SilSockAddress& address) {
  SilSockAddress out{};
  if (address.m_address.ipv6.addr_family == kSilFamilyIpv6) {
    out = address;
  } else if (address.m_address.ipv4.addr_family == kSilFamilyIpv4) {
    out.m_address.ipv4 = address.m_address.ipv4;
  }
  return out;
}

uint16_t endpointPort(const SilSockAddress& endpoint) {
  return static_cast<uint16_t>(packetRead16(&endpoint.m_address.ipv4.port));
}

int compareFlowKeyEndpoint(const SilSockAddress& a, const SilSockAddress& b) {
  const auto& x = a.m_address;
  const auto& y = b.m_address;
  if (x.ipv4.addr_family != y.ipv4.addr_family) return compareNumbers(x.ipv4.addr_family, y.ipv4.addr_family);
  if (x.ipv4.addr_family == kSilFamilyIpv4) {
    const int order = compareNumbers(packetRead32(x.ipv4.addr_b), packetRead32(y.ipv4.addr_b));
    return order != 0 ? order : compareNumbers(endpointPort(a), endpointPort(b));
  }
  if (x.ipv6.addr_family == kSilFamilyIpv6) {
    int order = std::memcmp(x.ipv6.addr, y.ipv6.addr, 16);
    if (order != 0) return (order > 0) - (order < 0);
    if ((order = compareNumbers(x.ipv6.scope_id, y.ipv6.scope_id)) != 0) return order;
    if ((order = compareNumbers(endpointPort(a), endpointPort(b))) != 0) return order;
    return compareNumbers(packetRead32(&x.ipv6.flow_info), packetRead32(&y.ipv6.flow_info));
  }
  return 0;
}

int compareFlowKey(const FlowKey& a, const FlowKey& b) {
  const int order = compareNumbers(static_cast<uint32_t>(a.protocol), static_cast<uint32_t>(b.protocol));
  if (order != 0) return order;
  const int local = compareFlowKeyEndpoint(a.local, b.local);
  return local != 0 ? local : compareFlowKeyEndpoint(a.remote, b.remote);
}

bool flowKeysEqual(const FlowKey& a, const FlowKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

FlowKey normalisedFlowKey(const FlowKey& key) {
  FlowKey out = key;
  if (out.local.m_address.ipv6.addr_family == kSilFamilyIpv6) out.local.m_address.ipv6.scope_id = 0;
  if (out.remote.m_address.ipv6.addr_family == kSilFamilyIpv6) out.remote.m_address.ipv6.scope_id = 0;
  return out;
}

int compareFragmentKey(const FragmentKey& a, const FragmentKey& b) {
  int order = compareNumbers(a.protocol, b.protocol);
  if (order == 0) order = compareAddressFields(a.source.m_address, b.source.m_address);
  if (order == 0) order = compareAddressFields(a.destination.m_address, b.destination.m_address);
  if (order == 0) order = compareNumbers(a.identification, b.identification);
  return order;
}

bool fragmentKeysEqual(const FragmentKey& a, const FragmentKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

FragmentKey fragmentKeyForPacket(const PacketInfo& packet) {
  FragmentKey key{};
  if (!hasIpHeader(packet)) return key;
  const SilSockAddress source = ipEndpoint(packet, true);
  const SilSockAddress destination = ipEndpoint(packet, false);
  std::memcpy(&key.source, &source, sizeof key.source);  // port and scope are 0
  std::memcpy(&key.destination, &destination, sizeof key.destination);
  key.protocol = packet.m_transport.m_protocol;
  key.identification = packet.m_network.m_identification;
  return key;
}

FlowKey flowKeyFromHeaders(const PacketInfo& packet, bool sourceIsLocal) {
  FlowKey key{};
  if (!hasIpHeader(packet)) return key;
  key.local = ipEndpoint(packet, sourceIsLocal);
  key.remote = ipEndpoint(packet, !sourceIsLocal);
  const TransportLayer& tr = packet.m_transport;
  key.protocol = tr.m_protocol;
  const bool ported = (tr.m_protocol == kIpProtoTcp && tr.m_tcp != nullptr) ||
                      (tr.m_protocol == kIpProtoUdp && tr.m_udp != nullptr);
  if (ported && packet.m_network.m_fragmentOffset == 0 && tr.m_headerSize >= 4) {
    const auto* ports = reinterpret_cast<const uint8_t*>(tr.m_tcp);  // both headers start with the ports
    std::memcpy(&key.local.m_address.ipv4.port, ports + (sourceIsLocal ? 0 : 2), 2);
    std::memcpy(&key.remote.m_address.ipv4.port, ports + (sourceIsLocal ? 2 : 0), 2);
  }
  return key;
}

}  // namespace vpn::proxy
