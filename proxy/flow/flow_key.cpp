#include "proxy/flow/flow_key.h"

#include <cstring>

#include "net/packet/packet_parser.h"
#include "runtime/ip/address.h"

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
  const auto& x = a->m_address;
  const auto& y = b->m_address;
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
