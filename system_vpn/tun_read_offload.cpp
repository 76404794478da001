#include "system_vpn/tun_read_offload.h"

#include <algorithm>
#include <cstring>

#include "base/packet/byte_reads.h"
#include "base/packet/checksum.h"

namespace krv::netext {

namespace {

using packetbytes::loadBe16;
using packetbytes::loadBe32;
using packetbytes::storeBe16;
using packetbytes::storeBe32;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;

// The headers of a segmentation packet, checked against it.
struct SuperPacket {
  bool ipv4 = false;
  size_t tcpOffset = 0;
  size_t headers = 0;  // IP and TCP headers with options
  size_t length = 0;
};

bool parseSuperPacket(const TunOffloadHeader& h, std::span<const uint8_t> head, size_t length, SuperPacket* out) {
  const uint8_t type = h.gsoType & static_cast<uint8_t>(~kTunGsoEcn);
  if (type != kTunGsoTcpV4 && type != kTunGsoTcpV6) return false;
  if (h.gsoSize == 0 || !(h.flags & kTunNeedsChecksum)) return false;
  const uint8_t* d = head.data();
  const size_t t = h.csumStart;
  if (head.size() < 20 || t + 20 > head.size() || h.csumOffset != 16) return false;
  if (type == kTunGsoTcpV4) {
    const size_t ipHeader = static_cast<size_t>(d[0] & 0x0F) * 4;
    if (d[0] >> 4 != 4 || ipHeader < 20 || ipHeader != t || d[9] != 6) return false;
    if (loadBe16(d + 2) != length) return false;
    if (loadBe16(d + 6) & 0x3FFF) return false;  // a fragment
  } else {
    if (d[0] >> 4 != 6 || t < 40 || (t == 40 && d[6] != 6)) return false;
    if (static_cast<size_t>(loadBe16(d + 4)) + 40 != length) return false;
  }
  const size_t tcpHeader = static_cast<size_t>(d[t + 12] >> 4) * 4;
  if (tcpHeader < 20 || t + tcpHeader > head.size() || t + tcpHeader > length) return false;
  out->ipv4 = type == kTunGsoTcpV4;
  out->tcpOffset = t;
  out->headers = t + tcpHeader;
  out->length = length;
  return true;
}

}  // namespace

bool completeTunChecksum(const TunOffloadHeader& header, uint8_t* packet, size_t length) {
  if (!(header.flags & kTunNeedsChecksum)) return true;
  const size_t start = header.csumStart;
  const size_t field = start + header.csumOffset;
  if (!packet || start >= length || field + 2 > length) return false;
  // The field holds the pseudo-header sum, so the sum from the transport
  // header on is the whole checksum.
  uint16_t sum = bytesChecksum(packet + start, length - start);
  if (sum == 0) sum = 0xFFFF;
  std::memcpy(packet + field, &sum, 2);
  return true;
}

size_t splitTunSegments(const TunOffloadHeader& header, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                        TunSegmentBuffer nextBuffer, void* context) {
  SuperPacket sp;
  if (!parseSuperPacket(header, head, head.size() + tail.size(), &sp)) return 0;
  const size_t payload = sp.length - sp.headers;
  const size_t mss = header.gsoSize;
  const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  const uint8_t* d = head.data();
  const size_t t = sp.tcpOffset;
  const uint32_t sequence = loadBe32(d + t + 4);
  const uint16_t identification = loadBe16(d + 4);
  const uint8_t flags = d[t + 13];
  const int family = sp.ipv4 ? 4 : 6;
  const size_t source = sp.ipv4 ? 12 : 8;
  const size_t destination = sp.ipv4 ? 16 : 24;
  size_t offset = 0;  // of the segment's payload in the packet's payload
  for (size_t i = 0; i < count; ++i) {
    const size_t size = std::min(mss, payload - offset);
    std::vector<uint8_t>& out = *nextBuffer(context);
    out.resize(sp.headers + size);
    uint8_t* s = out.data();
    std::memcpy(s, d, sp.headers);
    // The payload's bytes, from the head and then the tail.
    size_t from = sp.headers + offset;
    size_t to = sp.headers;
    size_t left = size;
    if (from < head.size()) {
      const size_t n = std::min(left, head.size() - from);
      std::memcpy(s + to, d + from, n);
      from += n;
      to += n;
      left -= n;
    }
    if (left) std::memcpy(s + to, tail.data() + (from - head.size()), left);

    const size_t total = sp.headers + size;
    if (sp.ipv4) {
      storeBe16(s + 2, static_cast<uint16_t>(total));
      storeBe16(s + 4, static_cast<uint16_t>(identification + i));
      s[10] = 0;
      s[11] = 0;
      const uint16_t ipSum = ipv4HeaderChecksum(s);  // over the t bytes of the header
      std::memcpy(s + 10, &ipSum, 2);
    } else {
      storeBe16(s + 4, static_cast<uint16_t>(total - 40));
    }
    uint8_t* tcp = s + t;
    storeBe32(tcp + 4, sequence + static_cast<uint32_t>(offset));
    uint8_t f = flags;
    if (i + 1 < count) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
    tcp[13] = f;
    tcp[16] = 0;
    tcp[17] = 0;
    const uint16_t tcpSum =
        tcpChecksum(family, s + source, s + destination, tcp, s + sp.headers, static_cast<uint32_t>(size));
    std::memcpy(tcp + 16, &tcpSum, 2);
    offset += size;
  }
  return count;
}

}  // namespace krv::netext
