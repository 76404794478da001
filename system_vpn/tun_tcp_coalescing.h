// Joining consecutive TCP segments of one connection, as the provider hands
// them to the TUN device in one write batch, into one packet the system
// takes with a segmentation header (a TUN device opened with IFF_VNET_HDR).
// The system delivers such a packet to its own stack whole, the way it
// delivers what its receive offload joined, or cuts it back into the
// original segments when it forwards it: either way one write and one pass
// through the stack instead of one per segment, and one acknowledgement from
// the receiving stack instead of one for every second segment.
//
// Segments join when they are IPv4 without options and not fragmented, or
// IPv6 without extension headers; carry data and no flags but ACK and PSH;
// belong to one connection with the same IP header fields, acknowledgement,
// window and TCP options; follow each other in sequence; and all but the
// last have the first one's length. The joined packet keeps the first
// segment's headers with the lengths made whole, PSH when any segment had it,
// and the TCP checksum left for the system (partial checksum: the
// pseudo-header sum only). At most 64 KB of IP packet.
//
// A bare acknowledgement (no data, no options, ACK the only flag) that a
// later bare acknowledgement of the same connection in the same batch
// overtakes (same sequence number, a higher acknowledgement number) is not
// written at all: the later one says all it says, and the receiving stack
// takes one acknowledgement instead of several. Duplicate acknowledgements
// (the same number) and window updates are all written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "system_vpn/packet_flow.h"

namespace krv::netext {

// The segmentation header written before every packet (struct
// virtio_net_hdr, host byte order).
struct TunOffloadHeader {
  uint8_t flags = 0;     // 1: the checksum at csumStart + csumOffset is to be completed
  uint8_t gsoType = 0;   // 0 none, 1 TCP over IPv4, 4 TCP over IPv6
  uint16_t headerLength = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
static_assert(sizeof(TunOffloadHeader) == 10);

// How many packets from `first` on join into one (1 when the packet at
// `first` joins none of those after it; at most `limit`).
size_t tcpSegmentRun(const std::vector<NetextPacket>& packets, size_t first, size_t limit);

// Packets a bare acknowledgement is compared with, after it.
constexpr size_t kAckLookahead = 16;

// Whether packets[index] is a bare acknowledgement that one of the packets
// after it (below `limit`, at most kAckLookahead on) overtakes.
bool tcpAckSuperseded(const std::vector<NetextPacket>& packets, size_t index, size_t limit);

// The joined packet of packets[first, first + count) (count >= 2, a run
// tcpSegmentRun gave) and its header.
void joinTcpSegments(const std::vector<NetextPacket>& packets, size_t first, size_t count,
                     std::vector<uint8_t>* out, TunOffloadHeader* header);

}  // namespace krv::netext
