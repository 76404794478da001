#include "net/packet/packet_parser.h"

#include <algorithm>
#include <cstring>

#include "base/packet/handshake.h"
#include "base/packet/packet_options.h"

namespace {

constexpr uint32_t kEthernetHeaderSize = 14;
constexpr uint32_t kIpv4MinHeader = 20;
constexpr uint32_t kIpv6HeaderSize = 40;
constexpr uint32_t kArpIpv4Size = 28;

// IPv6 extension headers.
constexpr uint8_t kIpv6HopByHop = 0;
constexpr uint8_t kIpv6Routing = 43;
constexpr uint8_t kIpv6Fragment = 44;
constexpr uint8_t kIpv6Authentication = 51;
constexpr uint8_t kIpv6NoNextHeader = 59;
constexpr uint8_t kIpv6DestinationOptions = 60;
constexpr uint8_t kIpv6Mobility = 135;
constexpr uint8_t kIpv6Shim6 = 140;
constexpr uint8_t kIpv6Experimental138 = 138;

// IPv4 options.
constexpr uint8_t kIpv4OptionEnd = 0;
constexpr uint8_t kIpv4OptionNop = 1;
constexpr uint8_t kIpv4OptionLooseRoute = 131;
constexpr uint8_t kIpv4OptionStrictRoute = 137;

uint32_t available(const PacketInfo& info) {
  const PacketBuffer& b = info.m_pktBuf;
  return b.offset < b.totalSize ? b.totalSize - b.offset : 0;
}

uint8_t* position(const PacketInfo& info) { return info.m_pktBuf.data + info.m_pktBuf.offset; }

void advance(PacketInfo& info, uint32_t count) {
  PacketBuffer& b = info.m_pktBuf;
  b.offset = count < available(info) ? b.offset + count : b.totalSize;
}

// Transport step (after the network header): the header of the protocol in
// m_transport.m_protocol, then the payload.
Status parseTransport(PacketInfo& info) {
  NetworkLayer& net = info.m_network;
  TransportLayer& tr = info.m_transport;
  const uint32_t netHeader = net.m_headerSize;
  const uint32_t total = net.m_totalSize;

  if (net.m_fragmentOffset != 0) {
    // A later fragment carries no transport header.
    tr.m_dataSize = total - netHeader;
    if (tr.m_dataSize != 0) {
      tr.m_data = position(info);
      tr.m_dataComplete = available(info) >= tr.m_dataSize;
    }
    return kStatusSuccess;
  }

  const uint32_t avail = available(info);
  uint32_t header = 0;
  switch (tr.m_protocol) {
    case kIpProtoTcp: {
      if (avail < 4) return kStatusCheckFailed;
      tr.m_tcp = reinterpret_cast<TcpHeader*>(position(info));
      tr.m_headerSize = std::min<uint32_t>(avail, sizeof(TcpHeader));
      if (avail < sizeof(TcpHeader)) return kStatusCheckFailed;
      header = static_cast<uint32_t>(tr.m_tcp->s_dataOffset >> 4) * 4;
      if (header < sizeof(TcpHeader) || header > avail || netHeader + header > total) {
        return kStatusCheckFailed;
      }
      break;
    }
    case kIpProtoUdp: {
      if (avail < 4) return kStatusCheckFailed;
      tr.m_udp = reinterpret_cast<UdpHeader*>(position(info));
      tr.m_headerSize = std::min<uint32_t>(avail, sizeof(UdpHeader));
      if (avail < sizeof(UdpHeader) || netHeader + sizeof(UdpHeader) > total) return kStatusCheckFailed;
      header = sizeof(UdpHeader);
      break;
    }
    case kIpProtoIcmp:
    case kIpProtoIcmpv6: {
      if (avail < sizeof(IcmpHeader) || netHeader + sizeof(IcmpHeader) > total) return kStatusCheckFailed;
      tr.m_icmp = reinterpret_cast<IcmpHeader*>(position(info));
      header = sizeof(IcmpHeader);
      break;
    }
    case kIpProtoIgmp: {
      if (avail < sizeof(IgmpHeader) || netHeader + sizeof(IgmpHeader) > total) return kStatusCheckFailed;
      tr.m_igmp = reinterpret_cast<IgmpHeader*>(position(info));
      tr.m_headerSize = std::min(total - netHeader, avail);  // the whole message, as far as it is present
      tr.m_dataSize = 0;
      advance(info, tr.m_headerSize);
      return kStatusSuccess;
    }
    default:
      return kStatusUnsupportedInput;
  }

  tr.m_headerSize = header;
  advance(info, header);
  tr.m_dataSize = total - netHeader - header;
  if (tr.m_dataSize != 0) {
    tr.m_data = position(info);
    tr.m_dataComplete = available(info) >= tr.m_dataSize;
  }
  return kStatusSuccess;
}

// The options behind the 20-byte IPv4 header (`length` bytes at `options`).
Status checkIpv4Options(const uint8_t* options, uint32_t length) {
  uint32_t i = 0;
  while (i < length) {
    const uint8_t type = options[i];
    if (type == kIpv4OptionEnd) return kStatusSuccess;
    if (type == kIpv4OptionNop) {
      ++i;
      continue;
    }
    const uint32_t left = length - i;
    if (left < 2) return kStatusCheckFailed;
    const uint32_t optionLength = options[i + 1];
    if (type == kIpv4OptionLooseRoute || type == kIpv4OptionStrictRoute) {
      // Accepted only when the route has been fully travelled.
      if (optionLength < 3 || optionLength > left || options[i + 2] <= optionLength) return kStatusCheckFailed;
    } else if (optionLength < 2 || optionLength > left) {
      return kStatusCheckFailed;
    }
    i += optionLength;
  }
  return kStatusSuccess;
}

Status parseIpv4(PacketInfo& info) {
  const uint32_t avail = available(info);
  if (avail < kIpv4MinHeader) return kStatusCheckFailed;
  auto* ip = reinterpret_cast<Ipv4Header*>(position(info));
  if ((ip->s_versionIhl >> 4) != 4) return kStatusCheckFailed;

  NetworkLayer& net = info.m_network;
  net.m_ipv4 = ip;
  const uint32_t header = uint32_t{ip->s_versionIhl & 0x0Fu} * 4;
  uint32_t total = packetRead16(&ip->s_totalLength);
  if (total == 0) total = avail;
  const uint16_t fragment = packetRead16(&ip->s_fragment);
  net.m_headerSize = header;
  net.m_totalSize = total;
  net.m_moreFragments = (fragment & 0x2000) != 0;
  net.m_dontFragment = (fragment & 0x4000) != 0;
  net.m_fragmentOffset = uint32_t{fragment & 0x1FFFu} * 8;
  net.m_isFragment = net.m_moreFragments || net.m_fragmentOffset != 0;
  net.m_identification = packetRead16(&ip->s_identification);

  if (header < kIpv4MinHeader || avail < header || total < header ||
      (avail < total && !info.m_allowTruncated)) {
    return kStatusCheckFailed;
  }
  info.m_transport.m_protocol = ip->s_protocol;
  advance(info, kIpv4MinHeader);
  if (header > kIpv4MinHeader) {
    const uint32_t optionsLength = header - kIpv4MinHeader;
    const uint8_t* options = position(info);
    advance(info, optionsLength);
    const Status s = checkIpv4Options(options, optionsLength);
    if (failed(s)) return s;
  }
  switch (ip->s_protocol) {
    case kIpProtoIcmp:
    case kIpProtoIgmp:
    case kIpProtoTcp:
    case kIpProtoUdp:
      return parseTransport(info);
    default:
      return kStatusUnsupportedInput;
  }
}

// Walks the extension headers from `next`; on success `next` is the
// upper-layer protocol and `length` the bytes of extension headers.
Status walkIpv6Extensions(PacketInfo& info, uint8_t& next, uint32_t& length) {
  NetworkLayer& net = info.m_network;
  bool firstPlace = true;
  for (;;) {
    const uint32_t avail = available(info);
    const uint8_t* h = position(info);
    uint32_t size = 0;
    uint8_t following = 0;
    switch (next) {
      case kIpv6HopByHop:
        if (!firstPlace) return kStatusCheckFailed;
        [[fallthrough]];
      case kIpv6DestinationOptions:
      case kIpv6Routing:
      case kIpv6Mobility:
      case kIpv6Experimental138:
      case kIpv6Shim6:
        if (avail < 2) return kStatusCheckFailed;
        following = h[0];
        size = (uint32_t{h[1]} + 1) * 8;
        if (size > avail) return kStatusCheckFailed;
        if (next == kIpv6Routing && h[3] != 0) return kStatusNotConfigured;  // segments left
        if ((next == kIpv6Mobility || next == kIpv6Experimental138 || next == kIpv6Shim6) &&
            following != kIpv6NoNextHeader) {
          return kStatusUnexpectedNextHeader;
        }
        break;
      case kIpv6Fragment: {
        if (avail < 8) return kStatusCheckFailed;
        following = h[0];
        size = 8;
        const uint16_t offsetAndFlags = packetRead16(h + 2);
        net.m_isFragment = true;
        net.m_moreFragments = (offsetAndFlags & 0x0001) != 0;
        net.m_fragmentOffset = offsetAndFlags & 0xFFF8u;
        net.m_identification = packetRead32(h + 4);
        break;
      }
      case kIpv6Authentication:
        if (avail < 2 || (h[1] & 1) != 0) return kStatusCheckFailed;
        following = h[0];
        size = uint32_t{h[1]} * 4 + 8;
        if (size > avail) return kStatusCheckFailed;
        break;
      default:
        return kStatusSuccess;  // the upper-layer protocol (ESP included)
    }
    advance(info, size);
    length += size;
    next = following;
    firstPlace = false;
  }
}

Status parseIpv6(PacketInfo& info) {
  const uint32_t avail = available(info);
  if (avail < kIpv6HeaderSize) return kStatusCheckFailed;
  auto* ip = reinterpret_cast<Ipv6Header*>(position(info));
  if ((reinterpret_cast<const uint8_t*>(ip)[0] >> 4) != 6) return kStatusCheckFailed;

  NetworkLayer& net = info.m_network;
  net.m_ipv6 = ip;
  net.m_headerSize = kIpv6HeaderSize;
  net.m_dontFragment = true;
  uint8_t next = ip->s_nextHeader;
  uint32_t payload = packetRead16(&ip->s_payloadLength);
  advance(info, kIpv6HeaderSize);
  if (payload == 0) payload = available(info);  // jumbo: the rest of the buffer

  uint32_t extensions = 0;
  const Status s = walkIpv6Extensions(info, next, extensions);
  if (failed(s)) return s;
  if (extensions > payload) return kStatusCheckFailed;
  net.m_headerSize = kIpv6HeaderSize + extensions;
  if (payload - extensions > available(info) && !info.m_allowTruncated) return kStatusCheckFailed;
  net.m_totalSize = payload + kIpv6HeaderSize;
  info.m_transport.m_protocol = next;
  switch (next) {
    case kIpProtoIcmpv6:
    case kIpProtoUdp:
    case kIpProtoTcp:
      return parseTransport(info);
    default:
      return kStatusUnsupportedInput;
  }
}

Status parseArp(PacketInfo& info) {
  const uint32_t avail = available(info);
  if (avail < 8) return kStatusCheckFailed;
  const uint8_t* h = position(info);
  const uint32_t size = 2 * (uint32_t{h[4]} + h[5]) + 8;
  info.m_network.m_headerSize = size;
  info.m_network.m_totalSize = size;
  if (size != kArpIpv4Size || avail < kArpIpv4Size || packetRead16(h) != 1 || h[4] != 6 ||
      packetRead16(h + 2) != kEtherTypeIpv4) {
    return kStatusCheckFailed;
  }
  // The view is set only once all 28 bytes are known to be there.
  info.m_network.m_arp = reinterpret_cast<ArpHeader*>(position(info));
  advance(info, kArpIpv4Size);
  return kStatusSuccess;
}

Status parseDatalink(PacketInfo& info, int ifType) {
  info.m_datalink.m_ifType = ifType;
  const uint32_t avail = available(info);
  switch (ifType) {
    case kIfTypeOther:
      info.m_network.m_totalSize = avail;
      info.m_transport.m_dataSize = avail;
      info.m_transport.m_data = position(info);
      info.m_transport.m_dataComplete = true;
      return kStatusSuccess;
    case kIfTypeEthernet: {
      if (avail < kEthernetHeaderSize) return kStatusUnsupportedInput;
      auto* eth = reinterpret_cast<EthernetHeader*>(position(info));
      const uint16_t type = packetRead16(&eth->s_etherType);
      if (type < 1501) return kStatusCheckFailed;  // an IEEE 802.3 length
      info.m_datalink.m_ethernet = eth;
      info.m_datalink.m_headerSize = kEthernetHeaderSize;
      info.m_datalink.m_etherType = type;
      advance(info, kEthernetHeaderSize);
      switch (type) {
        case kEtherTypeIpv4: return parseIpv4(info);
        case kEtherTypeIpv6: return parseIpv6(info);
        case kEtherTypeArp: return parseArp(info);
        default: return kStatusUnsupportedInput;
      }
    }
    case kIfTypeIp: {
      if (avail < kIpv4MinHeader) return kStatusUnsupportedInput;
      const uint8_t version = position(info)[0] >> 4;
      if (version == 4) {
        info.m_datalink.m_etherType = kEtherTypeIpv4;
        return parseIpv4(info);
      }
      if (version == 6 && avail >= kIpv6HeaderSize) {
        info.m_datalink.m_etherType = kEtherTypeIpv6;
        return parseIpv6(info);
      }
      return kStatusUnsupportedInput;
    }
    default:
      return kStatusUnsupportedInput;
  }
}

Status failParse(PacketInfo& info, Status status) {
  info = PacketInfo{};
  info.m_status = status;
  return status;
}

Status succeedTruncated(PacketInfo& info) {
  info.m_truncated = true;
  info.m_status = kStatusSuccess;
  return kStatusSuccess;
}

}  // namespace

Status packetParse(PacketInfo& info, const PacketBuffer& buffer, int ifType) {
  const bool allowTruncated = info.m_allowTruncated;
  info = PacketInfo{};
  info.m_allowTruncated = allowTruncated;
  if (buffer.data == nullptr || buffer.offset >= buffer.totalSize) {
    return allowTruncated ? succeedTruncated(info) : failParse(info, kStatusCheckFailed);
  }
  info.m_pktBuf = buffer;
  info.m_startOffset = buffer.offset;

  const Status s = parseDatalink(info, ifType);
  if (succeeded(s)) {
    const uint64_t used = uint64_t{info.m_startOffset} + info.m_datalink.m_headerSize + info.m_network.m_totalSize;
    info.m_datalink.m_trailerSize = used < buffer.totalSize ? static_cast<uint32_t>(buffer.totalSize - used) : 0;
    info.m_status = kStatusSuccess;
    return kStatusSuccess;
  }
  if (s == kStatusCheckFailed && allowTruncated) return succeedTruncated(info);
  return failParse(info, s);
}

Status packetParseFrom(PacketInfo& info, const PacketInfo& other) {
  PacketBuffer buffer = other.m_pktBuf;
  buffer.offset = std::min(other.m_startOffset, buffer.totalSize);
  const int ifType = other.m_datalink.m_ifType;
  return packetParse(info, buffer, ifType);
}

uint32_t packetBufferCopy(const PacketBuffer& buffer, void* out, uint32_t count, uint32_t position) {
  if (out == nullptr || count == 0 || buffer.data == nullptr || position >= buffer.totalSize) return 0;
  const uint32_t n = std::min(count, buffer.totalSize - position);
  std::memcpy(out, buffer.data + position, n);
  return n;
}

uint8_t* packetChecksumField(const PacketInfo& info) {
  const TransportLayer& tr = info.m_transport;
  if (tr.m_tcp == nullptr) return nullptr;
  uint32_t at = 0;
  switch (tr.m_protocol) {
    case kIpProtoIcmp:
    case kIpProtoIgmp:
    case kIpProtoIcmpv6: at = 2; break;
    case kIpProtoUdp: at = 6; break;
    case kIpProtoTcp: at = 16; break;
    default: return nullptr;
  }
  if (tr.m_headerSize < at + 2) return nullptr;
  return reinterpret_cast<uint8_t*>(tr.m_tcp) + at;
}

void packetPayloadView(const PacketInfo& info, const uint8_t** data, uint32_t* size) {
  const TransportLayer& tr = info.m_transport;
  if (tr.m_dataComplete) {
    *data = tr.m_data;
    *size = tr.m_data ? tr.m_dataSize : 0;
    return;
  }
  const PacketBuffer& b = info.m_pktBuf;
  const uint64_t headers = uint64_t{info.m_startOffset} + info.m_datalink.m_headerSize +
                           info.m_network.m_headerSize + tr.m_headerSize;
  const uint32_t start = static_cast<uint32_t>(std::min<uint64_t>(headers, b.totalSize));
  *data = b.data ? b.data + start : nullptr;
  *size = std::min(b.totalSize - start, tr.m_dataSize);
}

IcmpHeader* PacketInfo::getIcmpEchoHeader(const PacketInfo& packet) {
  const TransportLayer& tr = packet.m_transport;
  if (tr.m_protocol != kIpProtoIcmp || tr.m_icmp == nullptr) return nullptr;
  if (tr.m_icmp->s_type != 0 && tr.m_icmp->s_type != 8) return nullptr;
  if (uint64_t{tr.m_headerSize} + tr.m_dataSize < 8) return nullptr;
  return tr.m_icmp;
}

uint32_t icmp6ErrorInnerSize(const PacketInfo& info) {
  const TransportLayer& tr = info.m_transport;
  if (info.m_datalink.m_etherType != kEtherTypeIpv6 || tr.m_protocol != kIpProtoIcmpv6 || tr.m_icmpv6 == nullptr ||
      info.m_network.m_fragmentOffset != 0) {
    return 0;
  }
  const uint8_t type = tr.m_icmpv6->s_type;
  if (type < 1 || type > 4) return 0;
  const uint64_t sum = uint64_t{tr.m_headerSize} + tr.m_dataSize;
  return sum >= 8 && sum - 8 > 47 ? static_cast<uint32_t>(sum - 8) : 0;
}

// --- handshake recognition -----------------------------------------------------------

namespace {

bool helloView(const PacketInfo& info, uint8_t protocol, const uint8_t** data, uint32_t* size) {
  if (info.m_transport.m_protocol != protocol && info.m_datalink.m_ifType != kIfTypeOther) return false;
  if (info.m_transport.m_dataSize == 0) return false;
  packetPayloadView(info, data, size);
  return *data != nullptr && *size != 0;
}

}  // namespace

bool packetIsTlsClientHello(const PacketInfo& info) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  return helloView(info, kIpProtoTcp, &data, &size) && tlsIsClientHello(data, size);
}

bool packetIsDtlsClientHello(const PacketInfo& info) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  return helloView(info, kIpProtoUdp, &data, &size) && dtlsIsClientHello(data, size);
}

bool packetIsQuicInitial(const PacketInfo& info) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  return helloView(info, kIpProtoUdp, &data, &size) && quicIsInitial(data, size);
}

// --- DHCP and DHCPv6 -------------------------------------------------------------------

namespace {

constexpr uint32_t kBootpSize = 236;   // the fixed BOOTP message
constexpr uint32_t kDhcpMinSize = 240; // with the magic cookie
constexpr uint8_t kDhcpOptionMessageType = 53;
constexpr uint32_t kDhcp6HeaderSize = 4;
constexpr uint32_t kDhcp6RelayHeaderSize = 34;

// The UDP payload of a packet of the family between the two ports, when all
// of it is present and at least `minimum` bytes long.
const uint8_t* udpMessage(const PacketInfo& info, uint16_t etherType, uint16_t server, uint16_t client,
                          uint32_t minimum) {
  const TransportLayer& tr = info.m_transport;
  if (info.m_datalink.m_etherType != etherType || tr.m_protocol != kIpProtoUdp || tr.m_udp == nullptr ||
      tr.m_headerSize < sizeof(UdpHeader) || tr.m_data == nullptr || !tr.m_dataComplete || tr.m_dataSize < minimum) {
    return nullptr;
  }
  const uint16_t source = packetRead16(&tr.m_udp->s_sourcePort);
  const uint16_t destination = packetRead16(&tr.m_udp->s_destPort);
  const bool fromServer = source == server && (destination == client || destination == server);
  const bool fromClient = source == client && destination == server;
  return fromServer || fromClient ? tr.m_data : nullptr;
}

bool dhcp6IsRelay(const uint8_t* message) { return message[0] == 12 || message[0] == 13; }

}  // namespace

const uint8_t* dhcpGetMessage(const PacketInfo& info) {
  return udpMessage(info, kEtherTypeIpv4, 67, 68, kBootpSize);
}

const uint8_t* dhcpGetOptions(const PacketInfo& info) {
  const uint8_t* message = udpMessage(info, kEtherTypeIpv4, 67, 68, kDhcpMinSize);
  return message ? message + kBootpSize : nullptr;
}

uint32_t dhcpGetOptionsLength(const PacketInfo& info) {
  return dhcpGetOptions(info) ? info.m_transport.m_dataSize - kBootpSize : 0;
}

const uint8_t* dhcpGetOption(const PacketInfo& info, uint8_t code) {
  const uint8_t* options = dhcpGetOptions(info);
  const uint8_t* option = nullptr;
  if (options == nullptr || failed(dhcpFindOption(options, dhcpGetOptionsLength(info), code, &option))) return nullptr;
  return option;
}

uint8_t dhcpGetMessageType(const PacketInfo& info) {
  const uint8_t* option = dhcpGetOption(info, kDhcpOptionMessageType);
  return option && option[1] == 1 ? option[2] : 0;
}

bool dhcpIsValid(const PacketInfo& info) {
  const uint8_t* options = dhcpGetOptions(info);
  return options && succeeded(dhcpOptionsValidate(options, dhcpGetOptionsLength(info), true)) &&
         dhcpGetMessageType(info) != 0;
}

const uint8_t* dhcp6GetMessage(const PacketInfo& info) {
  return udpMessage(info, kEtherTypeIpv6, 547, 546, kDhcp6HeaderSize);
}

const uint8_t* dhcp6GetOptions(const PacketInfo& info) {
  const uint8_t* message = dhcp6GetMessage(info);
  if (message == nullptr) return nullptr;
  if (!dhcp6IsRelay(message)) return message + kDhcp6HeaderSize;
  return info.m_transport.m_dataSize >= kDhcp6RelayHeaderSize ? message + kDhcp6RelayHeaderSize : nullptr;
}

uint32_t dhcp6GetOptionsLength(const PacketInfo& info) {
  const uint8_t* message = dhcp6GetMessage(info);
  if (message == nullptr) return 0;
  const uint32_t size = info.m_transport.m_dataSize;
  if (!dhcp6IsRelay(message)) return size - kDhcp6HeaderSize;
  return size >= kDhcp6RelayHeaderSize ? size - kDhcp6RelayHeaderSize : 0;
}

const uint8_t* dhcp6GetOption(const PacketInfo& info, uint16_t code) {
  const uint8_t* options = dhcp6GetOptions(info);
  const uint8_t* option = nullptr;
  if (options == nullptr || failed(dhcpv6FindOption(options, dhcp6GetOptionsLength(info), code, &option))) {
    return nullptr;
  }
  return option;
}

bool dhcp6IsValid(const PacketInfo& info) {
  const uint8_t* options = dhcp6GetOptions(info);
  return options && succeeded(dhcpv6OptionsValidate(options, dhcp6GetOptionsLength(info)));
}
