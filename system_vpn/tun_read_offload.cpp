#include "system_vpn/tun_read_offload.h"

#include <algorithm>
#include <cstring>

namespace krv::netext {

namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;

uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t readBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void writeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void writeBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The ones' complement sum of the bytes as 16-bit words in memory order,
// added to `sum`; pieces summed one after another must have even lengths but
// for the last.
uint64_t onesSum(const uint8_t* p, size_t n, uint64_t sum) {
  while (n >= 8) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    sum += a;
    sum += b;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    sum += w;
  }
  return sum;
}

// The folded, complemented sum, in memory order (stored with memcpy).
uint16_t finishSum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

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
    if (readBe16(d + 2) != length) return false;
    if (readBe16(d + 6) & 0x3FFF) return false;  // a fragment
  } else {
    if (d[0] >> 4 != 6 || t < 40 || (t == 40 && d[6] != 6)) return false;
    if (static_cast<size_t>(readBe16(d + 4)) + 40 != length) return false;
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
  uint16_t sum = finishSum(onesSum(packet + start, length - start, 0));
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
  const uint32_t sequence = readBe32(d + t + 4);
  const uint16_t identification = readBe16(d + 4);
  const uint8_t flags = d[t + 13];
  // The pseudo-header's addresses and protocol, summed once.
  uint8_t protocol[2] = {0, 6};
  uint64_t pseudo = sp.ipv4 ? onesSum(d + 12, 8, 0) : onesSum(d + 8, 32, 0);
  pseudo = onesSum(protocol, 2, pseudo);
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
      writeBe16(s + 2, static_cast<uint16_t>(total));
      writeBe16(s + 4, static_cast<uint16_t>(identification + i));
      s[10] = 0;
      s[11] = 0;
      const uint16_t ipSum = finishSum(onesSum(s, t, 0));
      std::memcpy(s + 10, &ipSum, 2);
    } else {
      writeBe16(s + 4, static_cast<uint16_t>(total - 40));
    }
    uint8_t* tcp = s + t;
    writeBe32(tcp + 4, sequence + static_cast<uint32_t>(offset));
    uint8_t f = flags;
    if (i + 1 < count) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
    tcp[13] = f;
    tcp[16] = 0;
    tcp[17] = 0;
    uint8_t upper[2];
    writeBe16(upper, static_cast<uint16_t>(total - t));
    const uint16_t tcpSum = finishSum(onesSum(tcp, total - t, onesSum(upper, 2, pseudo)));
    std::memcpy(tcp + 16, &tcpSum, 2);
    offset += size;
  }
  return count;
}

}  // namespace krv::netext
