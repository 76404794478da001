// Flow keys and fragment keys of the flow proxy, and the helpers they are
// built from: locating the packet that an ICMP or ICMPv6 error quotes, and
// the order of socket addresses that flow and fragment keys sort by.
//
// A FlowKey names one flow: the device-side endpoint, the far endpoint and
// the IP protocol, the same for both directions of a conversation. It keys
// the flow table and is the flow identity the policy engine and the proxies
// receive. A FragmentKey names one fragmented IP datagram; it keys the IP
// fragment table and the fragment-key map. The ICMP echo sessions of the
// socket layer and the flow table both match ICMP errors back to the packet
// that caused them through these helpers. Callable on any thread.
#pragma once

#include <cstdint>

#include "base/ip/address.h"

struct PacketInfo;

// The start of the IP packet quoted in an ICMP error, 8 bytes into the ICMP
// message: the packet is ICMP (protocol 1), not a later fragment, of type 3,
// 4, 5, 11 or 12, and its message (transport header + data) is at least 36
// bytes and wholly present in the buffer. Null otherwise.
const uint8_t* icmpErrorInnerPacket(const PacketInfo& packet);

// The same for ICMPv6 (protocol 58) errors of types 1 to 4 whose message is
// at least 48 bytes and wholly present.
const uint8_t* icmp6ErrorInnerPacket(const PacketInfo& packet);

// Orders two socket addresses: by family; then IPv4 by the address as a
// big-endian number; IPv6 by the address bytes and then the scope id; other
// families are equal once their families are. Ports are not compared. A
// missing address sorts before every present one.
int compareSilSockAddress(const SilSockAddress* a, const SilSockAddress* b);

namespace vpn::proxy {

// 64 bytes: the local (device-side) and the remote endpoint as 28-byte
// socket addresses (port in network order, scope id, reserved word 0), then
// the IP protocol.
struct FlowKey {
  SilSockAddress local;
  SilSockAddress remote;
  uint64_t protocol;
};
static_assert(sizeof(FlowKey) == 64);

// 56 bytes: source and destination address (family and address, port and
// scope 0), the IP protocol (for IPv6 the one behind the fragment header)
// and the identification (IPv4 16-bit, IPv6 32-bit).
struct FragmentKey {
  SilAddress source;
  SilAddress destination;
  uint32_t protocol;
  uint32_t identification;
};
static_assert(sizeof(FragmentKey) == 56);

// A zeroed 28-byte endpoint holding the address: all 28 bytes for IPv6;
// family, port and the four address bytes for IPv4; nothing otherwise.
SilSockAddress toSockAddrRecord(const SilSockAddress& address);

// Endpoint order: family; IPv4 address as a big-endian number, then the port
// number; IPv6 address bytes, scope id, port number, reserved word; other
// families are equal once their families are.
int compareFlowKeyEndpoint(const SilSockAddress& a, const SilSockAddress& b);
// Key order: protocol (low 32 bits), local endpoint, remote endpoint.
int compareFlowKey(const FlowKey& a, const FlowKey& b);
bool flowKeysEqual(const FlowKey& a, const FlowKey& b);
// The key with the scope ids of its IPv6 endpoints cleared: the form the
// flow table hashes, compares and stores.
FlowKey normalisedFlowKey(const FlowKey& key);
// The port of an endpoint in host order.
uint16_t endpointPort(const SilSockAddress& endpoint);

// Fragment-key order: protocol, source, destination (compareSilSockAddress's
// rule), identification.
int compareFragmentKey(const FragmentKey& a, const FragmentKey& b);
bool fragmentKeysEqual(const FragmentKey& a, const FragmentKey& b);
// The key of a parsed IPv4 or IPv6 packet; all zero for any other packet.
FragmentKey fragmentKeyForPacket(const PacketInfo& packet);

// The key from the packet's own headers: with sourceIsLocal the source is the
// local endpoint, else the destination; TCP and UDP ports when their header
// is present; all zero without an IPv4 or IPv6 header. No fragment or ICMP
// error handling.
FlowKey flowKeyFromHeaders(const PacketInfo& packet, bool sourceIsLocal);

// The packet has an IPv4 or IPv6 header.
bool hasIpHeader(const PacketInfo& packet);

// The start and length of the packet an ICMP or ICMPv6 error quotes; null
// when the packet is no such error (see icmpErrorInnerPacket).
const uint8_t* quotedErrorPacket(const PacketInfo& packet, uint32_t* length);

// The endpoint is an IPv4 (224.0.0.0/4) or IPv6 (ff00::/8) multicast address.
bool isMulticastEndpoint(const SilSockAddress& a);

}  // namespace vpn::proxy
