#include "system_vpn/tun_tcp_coalescing.h"

#include <algorithm>
#include <cstring>

#include "base/packet/byte_reads.h"
#include "base/packet/checksum.h"

namespace krv::netext {

namespace {

constexpr uint8_t kTcpFlagPsh = 0x08;
constexpr uint8_t kTcpFlagAck = 0x10;
constexpr size_t kMaxJoinedPacket = 65535;

using packetbytes::loadBe16;
using packetbytes::loadBe32;
using packetbytes::storeBe16;

// One TCP segment that may join others.
struct Segment {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  size_t ipLength = 0;   // 20 (IPv4) or 40 (IPv6)
  size_t tcpLength = 0;  // TCP header with options
  size_t payload = 0;
  uint32_t sequence = 0;
};

bool parseSegment(const NetextPacket& packet, Segment* s) {
  const uint8_t* d = packet.data.data();
  const size_t n = packet.data.size();
  if (n < 20) return false;
  if (d[0] >> 4 == 4) {
    if (d[0] != 0x45 || loadBe16(d + 2) != n) return false;  // options, or a length that is not the packet's
    if (loadBe16(d + 6) & 0x3FFF) return false;              // a fragment
    if (d[9] != 6) return false;
    s->ipLength = 20;
  } else if (d[0] >> 4 == 6) {
    if (n < 40 || static_cast<size_t>(loadBe16(d + 4)) + 40 != n || d[6] != 6) return false;
    s->ipLength = 40;
  } else {
    return false;
  }
  if (n < s->ipLength + 20) return false;
  const uint8_t* t = d + s->ipLength;
  s->tcpLength = static_cast<size_t>(t[12] >> 4) * 4;
  if (s->tcpLength < 20 || s->ipLength + s->tcpLength > n) return false;
  if ((t[12] & 0x0F) != 0 || (t[13] & ~(kTcpFlagAck | kTcpFlagPsh)) != 0 || !(t[13] & kTcpFlagAck)) return false;
  s->payload = n - s->ipLength - s->tcpLength;
  if (s->payload == 0) return false;
  s->bytes = d;
  s->size = n;
  s->sequence = loadBe32(t + 4);
  return true;
}

// Same connection and the same header fields but for the IP identification,
// lengths, checksums, sequence number and PSH.
bool sameHeaders(const Segment& a, const Segment& b) {
  if (a.ipLength != b.ipLength || a.tcpLength != b.tcpLength) return false;
  const uint8_t* x = a.bytes;
  const uint8_t* y = b.bytes;
  if (a.ipLength == 20) {
    if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8] || std::memcmp(x + 12, y + 12, 8) != 0) return false;
  } else {
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32) != 0) return false;
  }
  const uint8_t* s = x + a.ipLength;
  const uint8_t* t = y + b.ipLength;
  return std::memcmp(s, t, 4) == 0 &&                 // ports
         std::memcmp(s + 8, t + 8, 4) == 0 &&         // acknowledgement
         std::memcmp(s + 14, t + 14, 2) == 0 &&       // window
         std::memcmp(s + 18, t + 18, 2) == 0 &&       // urgent pointer
         std::memcmp(s + 20, t + 20, a.tcpLength - 20) == 0;  // options
}

// A bare acknowledgement: IPv4 without options and not fragmented, or IPv6
// without extension headers; a TCP header without options, ACK the only
// flag, no data.
struct BareAck {
  const uint8_t* bytes = nullptr;
  size_t ipLength = 0;
  uint32_t sequence = 0;
  uint32_t ack = 0;
};

bool parseBareAck(const NetextPacket& packet, BareAck* a) {
  const uint8_t* d = packet.data.data();
  const size_t n = packet.data.size();
  if (n == 40 && d[0] == 0x45) {
    if (loadBe16(d + 2) != n || (loadBe16(d + 6) & 0x3FFF) || d[9] != 6) return false;
    a->ipLength = 20;
  } else if (n == 60 && d[0] >> 4 == 6) {
    if (loadBe16(d + 4) != 20 || d[6] != 6) return false;
    a->ipLength = 40;
  } else {
    return false;
  }
  const uint8_t* t = d + a->ipLength;
  if (t[12] != 0x50 || t[13] != kTcpFlagAck) return false;
  a->bytes = d;
  a->sequence = loadBe32(t + 4);
  a->ack = loadBe32(t + 8);
  return true;
}

// Same addresses, ports and sequence number.
bool sameConnectionAndSequence(const BareAck& a, const BareAck& b) {
  if (a.ipLength != b.ipLength) return false;
  const size_t addresses = a.ipLength == 20 ? 12 : 8;
  const size_t addressLength = a.ipLength == 20 ? 8 : 32;
  if (std::memcmp(a.bytes + addresses, b.bytes + addresses, addressLength) != 0) return false;
  return std::memcmp(a.bytes + a.ipLength, b.bytes + b.ipLength, 8) == 0;  // ports and sequence
}

}  // namespace

size_t tcpSegmentRun(const std::vector<NetextPacket>& packets, size_t first, size_t limit) {
  Segment head;
  if (first >= packets.size() || limit < 2 || !parseSegment(packets[first], &head)) return 1;
  Segment previous = head;
  size_t total = head.size;
  size_t count = 1;
  for (size_t i = first + 1; i < packets.size() && count < limit; ++i) {
    Segment next;
    if (!parseSegment(packets[i], &next) || previous.payload != head.payload || next.payload > head.payload ||
        next.sequence != previous.sequence + static_cast<uint32_t>(previous.payload) ||
        total + next.payload > kMaxJoinedPacket) {
      break;
    }
    if (!sameHeaders(head, next)) break;
    total += next.payload;
    previous = next;
    ++count;
  }
  return count;
}

bool tcpAckSuperseded(const std::vector<NetextPacket>& packets, size_t index, size_t limit) {
  BareAck first;
  if (index >= packets.size() || !parseBareAck(packets[index], &first)) return false;
  const size_t end = std::min(packets.size(), limit);
  for (size_t i = index + 1; i < end && i <= index + kAckLookahead; ++i) {
    BareAck later;
    if (parseBareAck(packets[i], &later) && sameConnectionAndSequence(first, later) &&
        static_cast<int32_t>(later.ack - first.ack) > 0) {
      return true;
    }
  }
  return false;
}

void joinTcpSegments(const std::vector<NetextPacket>& packets, size_t first, size_t count, std::vector<uint8_t>* out,
                     TunOffloadHeader* header) {
  Segment head;
  (void)parseSegment(packets[first], &head);
  const size_t headers = head.ipLength + head.tcpLength;
  size_t total = headers;
  for (size_t i = 0; i < count; ++i) total += packets[first + i].data.size() - headers;
  out->resize(total);
  uint8_t* d = out->data();
  std::memcpy(d, head.bytes, headers);
  uint8_t push = 0;
  size_t at = headers;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t>& p = packets[first + i].data;
    push |= p[head.ipLength + 13] & kTcpFlagPsh;
    std::memcpy(d + at, p.data() + headers, p.size() - headers);
    at += p.size() - headers;
  }
  uint8_t* tcp = d + head.ipLength;
  tcp[13] |= push;
  const size_t tcpTotal = total - head.ipLength;
  uint16_t pseudo = 0;
  if (head.ipLength == 20) {
    storeBe16(d + 2, static_cast<uint16_t>(total));
    storeBe16(d + 10, 0);
    const uint16_t ipSum = ipv4HeaderChecksum(d);
    std::memcpy(d + 10, &ipSum, 2);
    pseudo = ipv4PseudoHeaderSum(d);
  } else {
    storeBe16(d + 4, static_cast<uint16_t>(tcpTotal));
    pseudo = ipv6PseudoHeaderSum(d, 6, static_cast<uint32_t>(tcpTotal));
  }
  // The system completes the sum over the TCP header and data from here.
  std::memcpy(tcp + 16, &pseudo, 2);
  *header = TunOffloadHeader{};
  header->flags = 1;
  header->gsoType = head.ipLength == 20 ? 1 : 4;
  header->headerLength = static_cast<uint16_t>(headers);
  header->gsoSize = static_cast<uint16_t>(head.payload);
  header->csumStart = static_cast<uint16_t>(head.ipLength);
  header->csumOffset = 16;
}

}  // namespace krv::netext
