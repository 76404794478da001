// Address rewrite of parsed IP packets, in place.
//
// Changes the source or the destination address of a parsed IPv4 or IPv6
// packet and keeps every checksum valid by incremental update (RFC 1624):
// the IPv4 header checksum, and the TCP, UDP and ICMPv6 checksums whose
// pseudo-header holds the address. An ICMP or ICMPv6 error also has the
// packet it quotes rewritten in the mirrored position (the quoted destination
// for a source rewrite, the quoted source for a destination rewrite), so the
// receiver can still match the error to its flow. Only the changed words and
// the checksum fields are touched, which also works on quoted packets cut
// short; nothing is allocated. Every check happens before the first byte
// changes: a packet is either rewritten whole or left as it was.
//
// Addresses are SilAddress values (family 2 or 23; for the quoted packet the
// port field carries the port, in network order). The ZTNA address
// translation uses these: the DNS proxy, the policy engine's datagram path and
// the RPC TCP flows. Owned by the packet code of the network subsystem.
#pragma once

#include <cstdint>

#include "net/packet/packet_parser.h"
#include "core/status.h"
#include "base/ip/address.h"

// The source (source true) or destination address of a parsed IPv4 packet.
// kStatusCheckFailed when the packet did not parse, is not IPv4 with its
// header, or `address` is not IPv4; an ICMP error goes to
// packetRewriteIcmpError. A UDP checksum of 0 (none) stays 0; an adjusted UDP
// checksum is never 0 (0xFFFF instead).
Status packetRewriteAddress(PacketInfo& info, const SilAddress& address, bool source);
// The same for an IPv6 packet and address.
Status packetRewriteAddressV6(PacketInfo& info, const SilAddress& address, bool source);
// Dispatches by the packet's family, which must match the address's.
Status packetRewriteAddressAnyFamily(PacketInfo& info, const SilAddress& address, bool source);

// An ICMP or ICMPv6 error: a source rewrite sets the quoted destination to
// `address`, and the outer source to `address` when the error came from the
// quoted packet's destination, else to the placeholder of the family; a
// destination rewrite sets the outer destination and the quoted source.
// kStatusWouldBlock when the error is itself a fragment or its quoted packet
// does not match (network type, protocol, a protocol without ports or
// identifiers); kStatusCheckFailed when no quoted packet can be located; the
// parser's status when it cannot be parsed.
Status packetRewriteIcmpError(PacketInfo& info, const SilAddress& address, bool source);

// The packet quoted in an ICMP (types 3, 4, 5, 11, 12) or ICMPv6 (1 to 4)
// error, parsed with truncation allowed into `quoted`, over the same bytes but
// no further than the end of the error message.
Status icmpErrorQuotedPacketParse(const PacketInfo& info, PacketInfo& quoted);

// The quoted packet's addresses and ports (TCP, UDP) or, for ICMP and ICMPv6,
// addresses with port 0, the raw type-and-code word in icmpInfo[0] and, for
// echoes, the identifier and sequence (host order) in icmpInfo[1] and [2].
Status icmpErrorQuotedFlowGet(const PacketInfo& info, SilAddress& quotedSource, SilAddress& quotedDestination,
                              uint16_t icmpInfo[3], uint8_t& protocol);

// Writes the four addresses (and the quoted ports, or the echo identifier and
// sequence) that differ, adjusting the quoted IP, quoted transport, outer IP
// and outer ICMP checksums. `protocol` must be the quoted packet's.
Status icmpErrorRewriteAddresses(PacketInfo& info, const SilAddress& outerSource, const SilAddress& outerDestination,
                                 const SilAddress& quotedSource, const SilAddress& quotedDestination,
                                 uint16_t echoIdentifier, uint16_t echoSequence, uint8_t protocol);

// Stand-in for the reporter of an ICMP error that the quoted packet's
// destination did not send: 203.0.113.253 or fdb3:7b2d:582:2::1, port 0.
SilAddress icmpErrorPlaceholderAddress(bool ipv4);
