// The layered packet parser: a PacketInfo of views into a packet in memory.
//
// Every packet the engine reads from the tunnel interface, builds or
// re-injects, and the packet quoted inside an ICMP error, is described by a
// PacketInfo: one group of fields per layer (datalink, network, transport),
// each holding pointers into the caller's bytes. The parser recognises
// Ethernet II, IPv4 with options, IPv6 with extension headers, ARP, TCP, UDP,
// ICMP, ICMPv6 and IGMP; it verifies no checksum, copies nothing, allocates
// nothing and never reads outside [data, data + totalSize). A record is valid
// only while the caller's buffer is. Beside it live the accessors that read a
// parsed record: the transport checksum field, the payload views for TLS,
// DTLS and QUIC hello recognition, DHCP and DHCPv6, and a bounded byte copy.
//
// Used by the packet bridge, the flow table and TCP endpoint, the local and
// DNS proxies, the policy engine, the probe tests, the ICMP sockets and the
// address rewrite. Owned by the packet code of the network subsystem;
// stateless, callable on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

// Interface types (IANA numbers) the parser takes.
constexpr int kIfTypeOther = 1;      // the buffer is bare payload (no headers)
constexpr int kIfTypeEthernet = 6;   // Ethernet II frame
constexpr int kIfTypeIp = 126;       // starts with an IPv4 or IPv6 header

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeArp = 0x0806;

constexpr uint8_t kIpProtoIcmp = 1;
constexpr uint8_t kIpProtoIgmp = 2;
constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;
constexpr uint8_t kIpProtoIcmpv6 = 58;

// ---------------------------------------------------------------------------
// Header views. Multi-byte fields are in network order as they lie in the
// packet; the views are byte-aligned, so they may sit at any offset.
struct __attribute__((packed)) EthernetHeader {
  uint8_t s_destMac[6];
  uint8_t s_sourceMac[6];
  uint16_t s_etherType;
};

struct __attribute__((packed)) ArpHeader {
  uint16_t s_hardwareType;
  uint16_t s_protocolType;
  uint8_t s_hardwareAddressLength;
  uint8_t s_protocolAddressLength;
  uint16_t s_opcode;
  uint8_t s_senderHardwareAddress[6];
  uint8_t s_senderIpAddress[4];
  uint8_t s_targetHardwareAddress[6];
  uint8_t s_targetIpAddress[4];
};

struct __attribute__((packed)) Ipv4Header {
  uint8_t s_versionIhl;
  uint8_t s_tos;
  uint16_t s_totalLength;
  uint16_t s_identification;
  uint16_t s_fragment;  // flags (0x4000 DF, 0x2000 MF) and the offset in 8-byte units
  uint8_t s_ttl;
  uint8_t s_protocol;
  uint16_t s_checksum;
  uint8_t s_sourceIp[4];
  uint8_t s_destIp[4];
};

struct __attribute__((packed)) Ipv6Header {
  uint32_t s_versionClassFlow;
  uint16_t s_payloadLength;
  uint8_t s_nextHeader;
  uint8_t s_hopLimit;
  uint8_t s_sourceIp[16];
  uint8_t s_destIp[16];
};

struct __attribute__((packed)) TcpHeader {
  uint16_t s_sourcePort;
  uint16_t s_destPort;
  uint32_t s_sequence;
  uint32_t s_acknowledgement;
  uint8_t s_dataOffset;  // high nibble: header length in 32-bit words
  uint8_t s_flags;
  uint16_t s_window;
  uint16_t s_checksum;
  uint16_t s_urgent;
};

struct __attribute__((packed)) UdpHeader {
  uint16_t s_sourcePort;
  uint16_t s_destPort;
  uint16_t s_length;
  uint16_t s_checksum;
};

// ICMP and ICMPv6: the 4 bytes the parser counts as the header.
struct __attribute__((packed)) IcmpHeader {
  uint8_t s_type;
  uint8_t s_code;
  uint16_t s_checksum;
};

struct __attribute__((packed)) IgmpHeader {
  uint8_t s_type;
  uint8_t s_code;
  uint16_t s_checksum;
  uint8_t s_group[4];
};

static_assert(sizeof(EthernetHeader) == 14);
static_assert(sizeof(ArpHeader) == 28);
static_assert(sizeof(Ipv4Header) == 20);
static_assert(sizeof(Ipv6Header) == 40);
static_assert(sizeof(TcpHeader) == 20);
static_assert(sizeof(UdpHeader) == 8);
static_assert(sizeof(IcmpHeader) == 4);
static_assert(sizeof(IgmpHeader) == 8);

// ---------------------------------------------------------------------------
// The bytes being parsed: `offset` is the parse position and `totalSize` the
// number of valid bytes, both counted from `data`.
struct PacketBuffer {
  uint8_t* data;
  uint32_t offset;
  uint32_t totalSize;
};
static_assert(sizeof(PacketBuffer) == 16);

struct DatalinkLayer {
  int m_ifType = 0;
  uint32_t m_headerSize = 0;   // 14 for Ethernet, else 0
  uint32_t m_trailerSize = 0;  // bytes behind the network datagram (link padding)
  EthernetHeader* m_ethernet = nullptr;
  uint16_t m_etherType = 0;    // host order
};

struct NetworkLayer {
  uint32_t m_headerSize = 0;  // IPv4 header with options; 40 + IPv6 extension headers; 28 for ARP
  uint32_t m_totalSize = 0;   // IPv4 total length; IPv6 payload length + 40; 28 for ARP
  bool m_isFragment = false;
  bool m_moreFragments = false;
  bool m_dontFragment = false;  // always true for IPv6
  uint32_t m_fragmentOffset = 0;  // in bytes
  uint32_t m_identification = 0;
  // Read as the member that matches m_datalink.m_etherType.
  union {
    Ipv4Header* m_ipv4 = nullptr;
    Ipv6Header* m_ipv6;
    ArpHeader* m_arp;
  };
};

struct TransportLayer {
  uint8_t m_protocol = 0;      // IP protocol; for IPv6 the last next-header value reached
  uint32_t m_headerSize = 0;   // bytes of the transport header present and counted
  uint8_t* m_data = nullptr;   // payload behind the transport header, or null
  uint32_t m_dataSize = 0;     // payload length by the headers; may exceed the bytes present
  bool m_dataComplete = true;  // all m_dataSize bytes are present
  // Read as the member that matches m_protocol.
  union {
    TcpHeader* m_tcp = nullptr;
    UdpHeader* m_udp;
    IcmpHeader* m_icmp;
    IcmpHeader* m_icmpv6;
    IgmpHeader* m_igmp;
  };
};

struct PacketInfo {
  PacketBuffer m_pktBuf{};
  bool m_allowTruncated = false;  // set by the caller: accept a packet cut short
  bool m_truncated = false;       // a header was cut short (only with m_allowTruncated)
  uint32_t m_startOffset = 0;     // where the packet starts in the buffer
  DatalinkLayer m_datalink;
  NetworkLayer m_network;
  TransportLayer m_transport;
  Status m_status = kStatusSuccess;  // result of the last parse

  // The parsed network layer is IPv4 (or IPv6) with its header present.
  bool isIpv4() const { return m_datalink.m_etherType == kEtherTypeIpv4 && m_network.m_ipv4 != nullptr; }
  bool isIpv6() const { return m_datalink.m_etherType == kEtherTypeIpv6 && m_network.m_ipv6 != nullptr; }

  // The ICMP echo header of `packet`: ICMP (protocol 1) with a transport
  // header of type 0 (reply) or 8 (request) and at least 8 bytes of message;
  // null otherwise.
  static IcmpHeader* getIcmpEchoHeader(const PacketInfo& packet);
};

// ---------------------------------------------------------------------------
// Parses the packet that starts at buffer.offset. Resets `info` (keeping
// m_allowTruncated) and returns 0 or:
//   kStatusCheckFailed             bytes missing, an inconsistent length or
//                                  version, a bad IPv4 option or IPv6 extension header
//   kStatusUnsupportedInput        an interface type, Ethernet type, IP
//                                  protocol or version not handled, or a buffer
//                                  too short for the smallest header of its kind
//   kStatusUnexpectedNextHeader    IPv6 header 135, 138 or 140 not followed by 59
//   kStatusNotConfigured           an IPv6 Routing header with segments left
// With m_allowTruncated, kStatusCheckFailed becomes success with m_truncated
// set and the fields filled so far kept. Any other failure leaves `info` in
// its reset state (m_allowTruncated cleared) with the code in m_status.
Status packetParse(PacketInfo& info, const PacketBuffer& buffer, int ifType);

// Parses again the packet `other` describes (its buffer from its start offset,
// its interface type). `info` may be `other`.
Status packetParseFrom(PacketInfo& info, const PacketInfo& other);

// Copies min(count, totalSize - position) bytes from data + position (not
// from the buffer's offset); returns the count copied, 0 for a null `out`, a
// zero count or a position at or beyond totalSize.
uint32_t packetBufferCopy(const PacketBuffer& buffer, void* out, uint32_t count, uint32_t position);

// The two bytes of the transport checksum field (ICMP, IGMP, ICMPv6 at +2,
// UDP +6, TCP +16), or null for other protocols or when the header present is
// too short to hold the field.
uint8_t* packetChecksumField(const PacketInfo& info);

// The payload bytes present: (m_data, m_dataSize) when complete, else the
// bytes between the end of the headers and the end of the buffer, at most
// m_dataSize.
void packetPayloadView(const PacketInfo& info, const uint8_t** data, uint32_t* size);

// Handshake recognition on the payload view. TLS needs TCP, DTLS and QUIC
// need UDP (or interface type 1 for all); all need a payload.
bool packetIsTlsClientHello(const PacketInfo& info);
bool packetIsDtlsClientHello(const PacketInfo& info);
bool packetIsQuicInitial(const PacketInfo& info);

// Size of the packet quoted in an ICMPv6 error (types 1 to 4, not a later
// fragment): header + payload - 8 when that is above 47, else 0.
uint32_t icmp6ErrorInnerSize(const PacketInfo& info);

// DHCP (IPv4 UDP 67 -> 68/67 or 68 -> 67) and DHCPv6 (IPv6 UDP 547 -> 546/547
// or 546 -> 547) messages of a parsed packet; none allocates.
const uint8_t* dhcpGetMessage(const PacketInfo& info);          // with at least 236 bytes
const uint8_t* dhcpGetOptions(const PacketInfo& info);          // cookie and options; at least 240 bytes
uint32_t dhcpGetOptionsLength(const PacketInfo& info);
const uint8_t* dhcpGetOption(const PacketInfo& info, uint8_t code);
uint8_t dhcpGetMessageType(const PacketInfo& info);             // option 53 of length 1, else 0
bool dhcpIsValid(const PacketInfo& info);
const uint8_t* dhcp6GetMessage(const PacketInfo& info);         // with at least 4 bytes
const uint8_t* dhcp6GetOptions(const PacketInfo& info);
uint32_t dhcp6GetOptionsLength(const PacketInfo& info);
const uint8_t* dhcp6GetOption(const PacketInfo& info, uint16_t code);
bool dhcp6IsValid(const PacketInfo& info);

// Big-endian reads and writes of packet bytes at any alignment.
inline uint16_t packetRead16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t packetRead32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline void packetWrite16(void* p, uint16_t value) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(value >> 8);
  b[1] = static_cast<uint8_t>(value);
}
