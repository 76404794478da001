// Building TCP segments with their IP header in front.
//
// Every segment the user-space TCP endpoint writes towards the device, and
// the reset the classifier answers a refused SYN with, is built here into a
// send buffer: the TCP header (and options) right in front of the payload,
// the TCP checksum over the pseudo-header, then the IPv4 header (TTL 112, a
// process-wide identification counter, header checksum) or the IPv6 header
// (hop limit 112), and finally the buffer's parsed view of the packet.
// Stateless apart from the identification counter; any thread.
#pragma once

#include <cstdint>

#include "proxy/tcp/tcp_buffers.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace vpn::proxy {

constexpr uint8_t kTcpSegmentTtl = 112;

// One option for tcpWriteOptions: its bytes (kind, length, value).
struct TcpOptionBytes {
  uint32_t length;
  const uint8_t* bytes;
};

// Writes the options one after another, each preceded by the NOP bytes that
// bring its length up to a multiple of 4; stops at the first that no longer
// fits `room`. Returns the bytes written.
uint32_t tcpWriteOptions(uint8_t* area, uint32_t room, const TcpOptionBytes* options, uint32_t count);

// The IP + TCP header size of a family without options: 40 for IPv4, 60 for
// IPv6, 0 for any other family.
uint32_t tcpHeaderSpace(uint16_t family);

// Writes the TCP header (with the options, padded with zero bytes to a
// multiple of 4) in front of the buffer's payload [offset, offset + length),
// then the IP header in front of that, and parses the packet into the
// buffer's PacketInfo. Segments go from `local` to `remote`. Sets the
// sequence range. 0x80000006 when the header space in front is too small or
// the family is neither IPv4 nor IPv6.
Status tcpWriteSegmentHeaders(TcpSendBufferImpl& buffer, const SilSockAddress& local, const SilSockAddress& remote,
                              uint8_t flags, uint32_t sequence, uint32_t acknowledgement, uint32_t window,
                              const uint8_t* options, uint32_t optionsLength);

// A new segment; with `reuse` the segment is built into that buffer when it
// is large enough (else null). Null without memory or for a family that is
// neither IPv4 nor IPv6.
TcpSendBufferImpl* tcpBuildSegment(const SilSockAddress& local, const SilSockAddress& remote, uint8_t flags,
                                   uint32_t sequence, uint32_t acknowledgement, uint32_t window,
                                   const uint8_t* payload, uint32_t payloadLength, const uint8_t* options,
                                   uint32_t optionsLength, TcpSendBufferImpl* reuse = nullptr);

// Rewrites the acknowledgement and window of a built segment and corrects
// its TCP checksum incrementally; false when neither changed.
bool tcpRefreshAckAndWindow(TcpSendBufferImpl& buffer, uint32_t acknowledgement, uint16_t window);

}  // namespace vpn::proxy
