// What a TUN device with checksum and TCP segmentation offloads hands out,
// turned back into plain packets. With those offloads the system leaves two
// jobs to the reader, told by the segmentation header before each packet:
// - a transport checksum to complete (flag 1): the field at csumStart +
//   csumOffset holds the pseudo-header sum, and the checksum covers
//   everything from csumStart to the end of the packet;
// - a TCP packet of up to 64 KB (gsoType 1 for IPv4, 4 for IPv6, either with
//   the ECN bit 0x80) that stands for the run of segments of gsoSize payload
//   bytes each (the last one shorter) that the system would have sent.
//
// splitTunSegments makes those segments as the system's own segmentation
// does: each keeps the headers, with the IP lengths made its own, the IPv4
// identification counted up from the first, the IPv4 header checksum and
// the TCP checksum made whole, the sequence number moved on by the bytes
// before it, FIN and PSH only on the last and CWR only on the first. So
// one read brings a whole run of segments instead of one each, and the
// reader's consumers see exactly the packets a device without offloads
// would have given them.
//
// The packet is checked against the header first: a header that does not fit
// the packet (another segmentation type, a transport offset or lengths
// outside the packet, no TCP at the offset) gives nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "system_vpn/tun_tcp_coalescing.h"

namespace krv::netext {

// Segmentation types of the header.
constexpr uint8_t kTunGsoNone = 0;
constexpr uint8_t kTunGsoTcpV4 = 1;
constexpr uint8_t kTunGsoTcpV6 = 4;
constexpr uint8_t kTunGsoEcn = 0x80;
constexpr uint8_t kTunNeedsChecksum = 1;

// Completes the checksum the header leaves to the reader, in place (a
// checksum that comes out 0 is written as 0xFFFF, as the system does); true
// as well when the header leaves none. False when the checksum's position
// lies outside the packet.
bool completeTunChecksum(const TunOffloadHeader& header, uint8_t* packet, size_t length);

// Cuts a segmentation packet into its segments. The packet lies in two pieces
// as it was read: `head` and, continuing it, `tail` (may be empty); the
// headers must lie within `head`. Each segment is written into
// *nextBuffer(context), which is resized to it. The number of segments; 0
// when the header and the packet do not agree (nextBuffer is not called).
using TunSegmentBuffer = std::vector<uint8_t>* (*)(void* context);
size_t splitTunSegments(const TunOffloadHeader& header, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                        TunSegmentBuffer nextBuffer, void* context);

}  // namespace krv::netext
