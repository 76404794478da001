// The Internet checksum family over IPv4 and IPv6 packets in memory.
//
// Results are 16-bit values already in packet byte order: storing a returned
// value unchanged into the checksum field gives the right bytes. Every
// checksum covers the current content of its checksum field, so a caller
// computing a new one clears the field first, and a correct, unchanged packet
// checks to 0. The functions trust the length fields of the headers they are
// given: callers check that those lengths lie inside the packet (a UDP length
// below 8 in particular) before asking for a checksum. Pieces of a packet
// summed one after another are combined as one contiguous byte string, also
// when a piece has an odd length.
//
// The proxies, the packet bridge and address rewriting use these to build and
// fix packets. Owned by the core utilities; stateless.
#pragma once

#include <cstddef>
#include <cstdint>

// One change of 16-bit words for checksumAdjust: the words after and before
// the change, as they lie in the packet.
struct ChecksumChange {
  const void* newWords;
  const void* oldWords;
  uint32_t wordCount;
};

// The checksum after the listed changes (incremental update, RFC 1624); equal
// to a full recomputation over the changed data.
uint16_t checksumAdjust(uint16_t oldChecksum, const ChecksumChange* changes, uint32_t count);

// Over `length` bytes as they are, nothing else: the checksum field they
// hold keeps what was left there, so a field holding a pseudo-header sum
// (a checksum left to be completed) is completed by storing the result.
uint16_t bytesChecksum(const void* data, size_t length);
// Over header length x 4 bytes; 0xFFFF when the header length field is 0.
uint16_t ipv4HeaderChecksum(const void* ipHeader);
// Over total length - header length bytes of the message; no pseudo-header.
uint16_t icmpv4Checksum(const void* ipHeader, const void* icmpMessage);
// IPv4 pseudo-header and the whole payload behind the header.
uint16_t ipv4TransportChecksum(const void* ipPacket);
// IPv4 pseudo-header (UDP length), the 8-byte UDP header and UDP length - 8
// payload bytes (none when payload is null). 0 stays 0.
uint16_t udpv4Checksum(const void* ipHeader, const void* udpHeader, const void* payload);
// family 4 or 6; the pseudo-header of that family with upper-layer length =
// TCP header length + payloadLength, over the TCP header and the payload.
uint16_t tcpChecksum(int family, const void* sourceAddress, const void* destinationAddress, const void* tcpHeader,
                     const void* payload, uint32_t payloadLength);
// payload length = total length - IP header length - TCP header length.
uint16_t tcpv4Checksum(const void* ipHeader, const void* tcpHeader, const void* payload);
// IPv6 pseudo-header (upper-layer length = headerLength + payloadLength) over
// the transport header (may be null) and the payload.
uint16_t ipv6TransportChecksum(const void* ipv6Header, uint8_t nextHeader, const void* transportHeader,
                               uint32_t headerLength, const void* payload, uint32_t payloadLength);
uint16_t icmpv6Checksum(const void* ipv6Header, const void* icmpMessage, uint32_t length);
// Over the UDP header and UDP length - 8 payload bytes; 0 becomes 0xFFFF.
uint16_t udpv6Checksum(const void* ipv6Header, const void* udpHeader, const void* payload);
uint16_t tcpv6Checksum(const void* ipv6Header, const void* tcpHeader, const void* payload, uint32_t payloadLength);

// Folded, not complemented, pseudo-header sums: start values for a checksum
// finished elsewhere (for example by a network interface).
uint16_t ipv4PseudoHeaderSum(const void* ipHeader);
uint16_t ipv4PseudoHeaderSumNoLength(const void* ipHeader);
uint16_t ipv6PseudoHeaderSum(const void* ipv6Header, uint8_t nextHeader, uint32_t upperLayerLength);

// Header-field setters that keep the packet consistent.
void ipv4SetTos(void* ipHeader, uint8_t tos);            // adjusts the header checksum
void ipv6SetTrafficClass(void* ipv6Header, uint8_t value);  // version and flow label stay
