// Flow-key helpers of the flow proxy: locating the packet that an ICMP or
// ICMPv6 error quotes, and the order of socket addresses that flow and
// fragment keys sort by.
//
// The ICMP echo sessions of the socket layer and the flow table both match
// ICMP errors back to the packet that caused them through these helpers.
// Stateless; callable on any thread.
#pragma once

#include <cstdint>

struct PacketInfo;
struct SilSockAddress;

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
