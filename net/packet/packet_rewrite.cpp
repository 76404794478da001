#include "net/packet/packet_rewrite.h"

#include <algorithm>
#include <cstring>

#include "base/ip/address_text.h"
#include "base/packet/checksum.h"

namespace {

constexpr uint32_t kIpv4SourceAt = 12;
constexpr uint32_t kIpv6SourceAt = 8;
constexpr uint32_t kIpv4ChecksumAt = 10;
constexpr uint32_t kIcmpEchoSize = 8;

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

uint32_t addressSize(const PacketInfo& info) { return info.isIpv4() ? 4 : 16; }
uint8_t* networkHeader(const PacketInfo& info) { return reinterpret_cast<uint8_t*>(info.m_network.m_ipv4); }
uint8_t* sourceBytes(const PacketInfo& info) {
  return networkHeader(info) + (info.isIpv4() ? kIpv4SourceAt : kIpv6SourceAt);
}
const uint8_t* addressBytes(const SilAddress& a) {
  return silFamily(a) == kSilFamilyIpv4 ? a.m_address.ipv4.addr_b : a.m_address.ipv6.addr;
}
uint16_t familyOf(const PacketInfo& info) { return info.isIpv4() ? kSilFamilyIpv4 : kSilFamilyIpv6; }

bool isIcmpError(const PacketInfo& info) {
  const TransportLayer& tr = info.m_transport;
  if (info.m_network.m_fragmentOffset != 0 || tr.m_icmp == nullptr || tr.m_headerSize < sizeof(IcmpHeader)) {
    return false;
  }
  const uint8_t type = tr.m_icmp->s_type;
  if (info.isIpv4() && tr.m_protocol == kIpProtoIcmp) {
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
  }
  if (info.isIpv6() && tr.m_protocol == kIpProtoIcmpv6) return type >= 1 && type <= 4;
  return false;
}

bool isEcho(uint8_t protocol, uint8_t type) {
  return protocol == kIpProtoIcmp ? (type == 0 || type == 8) : (type == 128 || type == 129);
}

// Where the bytes of the packet end: the end of its datagram or of the buffer.
uint32_t packetEnd(const PacketInfo& info) {
  const uint64_t end = uint64_t{info.m_startOffset} + info.m_datalink.m_headerSize + info.m_network.m_totalSize;
  return static_cast<uint32_t>(std::min<uint64_t>(end, info.m_pktBuf.totalSize));
}

uint16_t adjusted(uint16_t checksum, const ChecksumChange* changes, uint32_t count, bool udp) {
  const uint16_t result = checksumAdjust(checksum, changes, count);
  return udp && result == 0 ? 0xFFFF : result;
}

// One field that may change: its bytes before and after.
struct Edit {
  uint8_t* at = nullptr;
  uint8_t before[32];
  uint8_t after[32];
  uint32_t bytes = 0;

  bool changed() const { return at != nullptr; }
  // Records the change to `bytes` bytes at `p` when `value` differs.
  bool plan(uint8_t* p, const uint8_t* value, uint32_t n) {
    if (std::memcmp(p, value, n) == 0) return false;
    at = p;
    bytes = n;
    std::memcpy(before, p, n);
    std::memcpy(after, value, n);
    return true;
  }
  void apply() const {
    if (at) std::memcpy(at, after, bytes);
  }
  ChecksumChange change() const { return ChecksumChange{after, before, bytes / 2}; }
};

struct ChangeList {
  ChecksumChange items[6];
  uint32_t count = 0;
  void add(const Edit& e) {
    if (e.changed()) items[count++] = e.change();
  }
};

// The quoted transport of an error, located within the error's bytes.
struct QuotedTransport {
  uint8_t* header = nullptr;
  uint32_t available = 0;  // by the declared size and the bytes present
};

QuotedTransport quotedTransport(const PacketInfo& outer, const PacketInfo& quoted) {
  QuotedTransport t;
  uint8_t* ip = networkHeader(quoted);
  const uint32_t headerSize = quoted.m_network.m_headerSize;
  const uint32_t declared = quoted.m_network.m_totalSize > headerSize ? quoted.m_network.m_totalSize - headerSize : 0;
  const uint64_t start = static_cast<uint64_t>(ip - quoted.m_pktBuf.data) + headerSize;
  const uint32_t end = packetEnd(outer);
  if (start >= end) return t;
  t.header = ip + headerSize;
  t.available = std::min(declared, static_cast<uint32_t>(end - start));
  return t;
}

SilAddress withPort(const SilAddress& a, uint16_t networkPort) {
  SilAddress out = a;
  out.m_address.ipv4.pad = networkPort;
  return out;
}

SilAddress packetAddress(const PacketInfo& info, bool source) {
  SilAddress a{};
  const uint8_t* bytes = source ? sourceBytes(info) : sourceBytes(info) + addressSize(info);
  if (info.isIpv4()) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, bytes, 4);
  } else {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, bytes, 16);
  }
  return a;
}

// The plain (non-error) rewrite of either family.
Status rewritePlain(PacketInfo& info, const SilAddress& address, bool source) {
  const uint32_t size = addressSize(info);
  uint8_t* field = sourceBytes(info) + (source ? 0 : size);
  uint8_t* transportChecksum = nullptr;
  const uint8_t protocol = info.m_transport.m_protocol;
  const bool pseudoHeader = protocol == kIpProtoTcp || protocol == kIpProtoUdp ||
                            (info.isIpv6() && protocol == kIpProtoIcmpv6);
  if (pseudoHeader && info.m_network.m_fragmentOffset == 0) {
    // The transport checksum covers the address: without it the rewrite
    // would leave a packet that no receiver accepts.
    transportChecksum = packetChecksumField(info);
    if (transportChecksum == nullptr) return kStatusCheckFailed;
  }
  Edit edit;
  if (!edit.plan(field, addressBytes(address), size)) return kStatusSuccess;
  const ChecksumChange change = edit.change();

  edit.apply();
  if (info.isIpv4()) {
    uint8_t* ip = networkHeader(info);
    store16(ip + kIpv4ChecksumAt, checksumAdjust(load16(ip + kIpv4ChecksumAt), &change, 1));
  }
  if (transportChecksum != nullptr) {
    const uint16_t old = load16(transportChecksum);
    const bool udp = protocol == kIpProtoUdp;
    if (!(udp && info.isIpv4() && old == 0)) store16(transportChecksum, adjusted(old, &change, 1, udp));
  }
  return kStatusSuccess;
}

}  // namespace

SilAddress icmpErrorPlaceholderAddress(bool ipv4) {
  static const SilAddress v4 = [] {
    SilAddress a;
    silAddressParseText("203.0.113.253", 13, &a, 0);
    return a;
  }();
  static const SilAddress v6 = [] {
    SilAddress a;
    silAddressParseText("fdb3:7b2d:0582:2::1", 19, &a, 0);
    return a;
  }();
  return ipv4 ? v4 : v6;
}

Status icmpErrorQuotedPacketParse(const PacketInfo& info, PacketInfo& quoted) {
  if (info.m_status != kStatusSuccess || !isIcmpError(info)) return kStatusCheckFailed;
  const uint32_t end = packetEnd(info);
  const uint64_t headers = uint64_t{info.m_startOffset} + info.m_datalink.m_headerSize + info.m_network.m_headerSize +
                           info.m_transport.m_headerSize;
  uint32_t start = static_cast<uint32_t>(std::min<uint64_t>(headers, end));
  start += std::min<uint32_t>(4, end - start);  // the rest of the 8-byte ICMP header
  quoted = PacketInfo{};
  quoted.m_allowTruncated = true;
  return packetParse(quoted, PacketBuffer{info.m_pktBuf.data, start, end}, kIfTypeIp);
}

Status icmpErrorQuotedFlowGet(const PacketInfo& info, SilAddress& quotedSource, SilAddress& quotedDestination,
                              uint16_t icmpInfo[3], uint8_t& protocol) {
  if (info.m_network.m_isFragment) return kStatusWouldBlock;
  PacketInfo quoted;
  const Status s = icmpErrorQuotedPacketParse(info, quoted);
  if (failed(s)) return s;
  if (quoted.m_network.m_ipv4 == nullptr || quoted.m_network.m_totalSize == 0 ||
      quoted.m_datalink.m_etherType != info.m_datalink.m_etherType) {
    return kStatusWouldBlock;
  }
  const uint8_t quotedProtocol = quoted.m_transport.m_protocol;
  SilAddress src = packetAddress(quoted, true);
  SilAddress dst = packetAddress(quoted, false);
  uint16_t infoWords[3] = {0, 0, 0};
  const QuotedTransport t = quotedTransport(info, quoted);
  if (quotedProtocol == kIpProtoTcp || quotedProtocol == kIpProtoUdp) {
    if (t.available >= 4) {
      src = withPort(src, load16(t.header));
      dst = withPort(dst, load16(t.header + 2));
    }
  } else if ((quotedProtocol == kIpProtoIcmp && info.isIpv4()) || (quotedProtocol == kIpProtoIcmpv6 && info.isIpv6())) {
    if (t.available < 4) return kStatusWouldBlock;
    const bool echo = isEcho(quotedProtocol, t.header[0]);
    if (echo && t.available < kIcmpEchoSize) return kStatusWouldBlock;
    infoWords[0] = load16(t.header);
    if (echo) {
      infoWords[1] = packetRead16(t.header + 4);
      infoWords[2] = packetRead16(t.header + 6);
    }
  } else {
    return kStatusWouldBlock;
  }
  quotedSource = src;
  quotedDestination = dst;
  std::copy(infoWords, infoWords + 3, icmpInfo);
  protocol = quotedProtocol;
  return kStatusSuccess;
}

Status icmpErrorRewriteAddresses(PacketInfo& info, const SilAddress& outerSource, const SilAddress& outerDestination,
                                 const SilAddress& quotedSource, const SilAddress& quotedDestination,
                                 uint16_t echoIdentifier, uint16_t echoSequence, uint8_t protocol) {
  PacketInfo quoted;
  const Status s = icmpErrorQuotedPacketParse(info, quoted);
  if (failed(s)) return s;
  if (quoted.m_network.m_ipv4 == nullptr || quoted.m_datalink.m_etherType != info.m_datalink.m_etherType ||
      quoted.m_transport.m_protocol != protocol) {
    return kStatusWouldBlock;
  }
  const uint16_t family = familyOf(info);
  for (const SilAddress* a : {&outerSource, &outerDestination, &quotedSource, &quotedDestination}) {
    if (silFamily(*a) != family) return kStatusCheckFailed;
  }
  const bool v4 = family == kSilFamilyIpv4;
  const uint32_t size = addressSize(info);
  const QuotedTransport t = quotedTransport(info, quoted);

  // Plan every change before the first write.
  Edit quotedPorts;  // ports, or echo identifier and sequence
  uint8_t* quotedChecksum = nullptr;
  bool quotedPseudoHeader = false;
  bool quotedUdp = false;
  if (protocol == kIpProtoTcp || protocol == kIpProtoUdp) {
    if (t.available >= 4) {
      uint8_t ports[4];
      std::memcpy(ports, &quotedSource.m_address.ipv4.pad, 2);
      std::memcpy(ports + 2, &quotedDestination.m_address.ipv4.pad, 2);
      quotedPorts.plan(t.header, ports, 4);
    }
    const uint32_t at = protocol == kIpProtoTcp ? 16 : 6;
    if (t.available >= at + 2) {
      quotedChecksum = t.header + at;
      quotedPseudoHeader = true;
      quotedUdp = protocol == kIpProtoUdp;
      if (quotedUdp && v4 && load16(quotedChecksum) == 0) quotedChecksum = nullptr;  // no checksum
    }
  } else {
    if (t.available >= kIcmpEchoSize && isEcho(protocol, t.header[0])) {
      uint8_t words[4];
      packetWrite16(words, echoIdentifier);
      packetWrite16(words + 2, echoSequence);
      quotedPorts.plan(t.header + 4, words, 4);
    }
    if (protocol == kIpProtoIcmpv6 && t.available >= 4) {
      quotedChecksum = t.header + 2;
      quotedPseudoHeader = true;
    } else if (protocol == kIpProtoIcmp && quotedPorts.changed()) {
      quotedChecksum = t.header + 2;
    }
  }

  Edit quotedAddresses;
  {
    uint8_t both[32];
    std::memcpy(both, addressBytes(quotedSource), size);
    std::memcpy(both + size, addressBytes(quotedDestination), size);
    quotedAddresses.plan(sourceBytes(quoted), both, 2 * size);
  }
  Edit outerAddresses;
  {
    uint8_t both[32];
    std::memcpy(both, addressBytes(outerSource), size);
    std::memcpy(both + size, addressBytes(outerDestination), size);
    outerAddresses.plan(sourceBytes(info), both, 2 * size);
  }

  // Quoted packet: ports or identifiers, addresses, its IP and transport checksums.
  quotedPorts.apply();
  quotedAddresses.apply();
  Edit quotedIpChecksum;
  if (v4 && quotedAddresses.changed()) {
    uint8_t* field = networkHeader(quoted) + kIpv4ChecksumAt;
    const ChecksumChange change = quotedAddresses.change();
    uint8_t value[2];
    store16(value, checksumAdjust(load16(field), &change, 1));
    quotedIpChecksum.plan(field, value, 2);
    quotedIpChecksum.apply();
  }
  Edit quotedTransportChecksum;
  if (quotedChecksum != nullptr) {
    ChangeList changes;
    changes.add(quotedPorts);
    if (quotedPseudoHeader) changes.add(quotedAddresses);
    if (changes.count != 0) {
      uint8_t value[2];
      store16(value, adjusted(load16(quotedChecksum), changes.items, changes.count, quotedUdp));
      quotedTransportChecksum.plan(quotedChecksum, value, 2);
      quotedTransportChecksum.apply();
    }
  }

  // Outer packet: addresses, its IP header checksum and the error's checksum,
  // which covers everything changed inside the message (and, for ICMPv6, the
  // outer addresses through the pseudo-header).
  outerAddresses.apply();
  if (v4 && outerAddresses.changed()) {
    uint8_t* field = networkHeader(info) + kIpv4ChecksumAt;
    const ChecksumChange change = outerAddresses.change();
    store16(field, checksumAdjust(load16(field), &change, 1));
  }
  ChangeList outerChanges;
  outerChanges.add(quotedPorts);
  outerChanges.add(quotedAddresses);
  outerChanges.add(quotedIpChecksum);
  outerChanges.add(quotedTransportChecksum);
  if (!v4) outerChanges.add(outerAddresses);
  if (outerChanges.count != 0) {
    uint8_t* field = reinterpret_cast<uint8_t*>(info.m_transport.m_icmp) + 2;
    store16(field, checksumAdjust(load16(field), outerChanges.items, outerChanges.count));
  }
  return kStatusSuccess;
}

Status packetRewriteIcmpError(PacketInfo& info, const SilAddress& address, bool source) {
  SilAddress quotedSource{};
  SilAddress quotedDestination{};
  uint16_t icmpInfo[3] = {0, 0, 0};
  uint8_t protocol = 0;
  const Status s = icmpErrorQuotedFlowGet(info, quotedSource, quotedDestination, icmpInfo, protocol);
  if (failed(s)) return s;
  if (silFamily(address) != familyOf(info)) return kStatusCheckFailed;

  const SilAddress portless = withPort(address, 0);
  SilAddress outerSource = packetAddress(info, true);
  SilAddress outerDestination = packetAddress(info, false);
  if (source) {
    outerSource = sockAddressIpEqual(&outerSource, &quotedDestination) ? portless
                                                                         : icmpErrorPlaceholderAddress(info.isIpv4());
    quotedDestination = withPort(portless, quotedDestination.m_address.ipv4.pad);
  } else {
    outerDestination = portless;
    quotedSource = withPort(portless, quotedSource.m_address.ipv4.pad);
  }
  return icmpErrorRewriteAddresses(info, outerSource, outerDestination, quotedSource, quotedDestination, icmpInfo[1],
                                   icmpInfo[2], protocol);
}

Status packetRewriteAddress(PacketInfo& info, const SilAddress& address, bool source) {
  if (info.m_status != kStatusSuccess || !info.isIpv4() || silFamily(address) != kSilFamilyIpv4) {
    return kStatusCheckFailed;
  }
  if (isIcmpError(info)) return packetRewriteIcmpError(info, address, source);
  return rewritePlain(info, address, source);
}

Status packetRewriteAddressV6(PacketInfo& info, const SilAddress& address, bool source) {
  if (info.m_status != kStatusSuccess || !info.isIpv6() || silFamily(address) != kSilFamilyIpv6) {
    return kStatusCheckFailed;
  }
  if (isIcmpError(info)) return packetRewriteIcmpError(info, address, source);
  return rewritePlain(info, address, source);
}

Status packetRewriteAddressAnyFamily(PacketInfo& info, const SilAddress& address, bool source) {
  if (info.m_status != kStatusSuccess) return kStatusCheckFailed;
  if (info.isIpv6() && silFamily(address) == kSilFamilyIpv6) return packetRewriteAddressV6(info, address, source);
  if (info.isIpv4() && silFamily(address) == kSilFamilyIpv4) return packetRewriteAddress(info, address, source);
  return kStatusCheckFailed;
}
