// Packets read from a TUN device with offloads, turned back into the plain
// packets they stand for: segmentation packets cut into segments that match,
// byte for byte, the segments built one by one, and checksums left to the
// reader completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "system_vpn/tun_read_offload.h"

namespace tun_read_offload_test {

using krv::netext::completeTunChecksum;
using krv::netext::splitTunSegments;
using krv::netext::TunOffloadHeader;
using Bytes = std::vector<uint8_t>;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The ones' complement sum of big-endian 16-bit words, folded.
uint32_t referenceSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// The TCP or UDP pseudo-header sum of an IP packet whose transport header
// starts at `offset`.
uint32_t pseudoSum(const Bytes& p, size_t offset, uint8_t protocol) {
  const bool v4 = p[0] >> 4 == 4;
  uint32_t sum = v4 ? referenceSum(&p[12], 8) : referenceSum(&p[8], 32);
  return referenceSum(nullptr, 0, sum + protocol + static_cast<uint32_t>(p.size() - offset));
}

struct Tcp {
  bool v4 = true;
  uint16_t identification = 0x1234;
  uint32_t sequence = 0x10000000;
  uint8_t flags = 0x10;
  size_t optionBytes = 12;
};

// An IP packet carrying a TCP segment. With `partial` the TCP checksum field
// holds the pseudo-header sum only, as the system leaves it for the reader;
// otherwise both checksums are made.
Bytes tcpPacket(const Tcp& t, const Bytes& payload, bool partial) {
  const size_t ip = t.v4 ? 20 : 40;
  const size_t tcp = 20 + t.optionBytes;
  Bytes p(ip + tcp + payload.size(), 0);
  if (t.v4) {
    p[0] = 0x45;
    put16(&p[2], static_cast<uint32_t>(p.size()));
    put16(&p[4], t.identification);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    put32(&p[12], 0x0A080002);
    put32(&p[16], 0xC0000201);
    put16(&p[10], ~referenceSum(p.data(), 20) & 0xFFFF);
  } else {
    p[0] = 0x60;
    put16(&p[4], static_cast<uint32_t>(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<uint8_t>(0x20 + i);
      p[24 + i] = static_cast<uint8_t>(0xF0 - i);
    }
  }
  uint8_t* h = &p[ip];
  put16(h, 40000);
  put16(h + 2, 443);
  put32(h + 4, t.sequence);
  put32(h + 8, 0xABCDEF01);
  h[12] = static_cast<uint8_t>(tcp / 4 << 4);
  h[13] = t.flags;
  put16(h + 14, 0x2000);
  for (size_t i = 20; i < tcp; ++i) h[i] = static_cast<uint8_t>(i == 20 ? 1 : 0x40 + i);  // a NOP, then filler
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ip + tcp));
  const uint32_t pseudo = pseudoSum(p, ip, 6);
  put16(h + 16, partial ? pseudo : ~referenceSum(h, p.size() - ip, pseudo) & 0xFFFF);
  return p;
}

Bytes payloadOf(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

std::vector<uint8_t>* collect(void* context) {
  auto* out = static_cast<std::vector<Bytes>*>(context);
  out->emplace_back();
  return &out->back();
}

TEST(TunReadOffload, SegmentationPacketsBecomeTheSegmentsTheyStandFor) {
  struct Case {
    const char* name;
    Tcp tcp;
    uint8_t gsoType;
    uint16_t mss;
    size_t payload;
    size_t headBytes;  // where the read's first piece ends (0: all of it)
  };
  const Case cases[] = {
      {"IPv4, short last segment, FIN and PSH only on it", {true, 0x1234, 0x10000000, 0x19, 12}, 1, 1000, 3500, 2048},
      {"IPv4, the identification wraps, whole segments", {true, 0xFFFE, 0xFFFFF000, 0x10, 12}, 1, 1448, 4 * 1448, 2048},
      {"IPv4 with ECN: CWR only on the first", {true, 7, 1, 0x90, 0}, 1 | 0x80, 536, 2000, 0},
      {"IPv6, odd segment size and length", {false, 0, 0x7FFFFFFF, 0x18, 12}, 4, 1221, 5001, 2048},
      {"IPv6, one segment", {false, 0, 42, 0x18, 0}, 4, 1400, 900, 0},
      {"IPv4, 64 KB in small segments", {true, 1, 5, 0x18, 12}, 1, 536, 65535 - 52, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = payloadOf(c.payload, static_cast<uint8_t>(c.mss));
    const Bytes super = tcpPacket(c.tcp, payload, true);
    const size_t transport = c.tcp.v4 ? 20 : 40;
    TunOffloadHeader header;
    header.flags = 1;
    header.gsoType = c.gsoType;
    header.gsoSize = c.mss;
    header.csumStart = static_cast<uint16_t>(transport);
    header.csumOffset = 16;
    header.headerLength = static_cast<uint16_t>(transport + 20 + c.tcp.optionBytes);
    const size_t cut = c.headBytes == 0 ? super.size() : std::min(c.headBytes, super.size());
    std::vector<Bytes> segments;
    const size_t count = splitTunSegments(header, std::span(super.data(), cut),
                                          std::span(super.data() + cut, super.size() - cut), collect, &segments);
    const size_t expectedCount = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(count, expectedCount);
    ASSERT_EQ(segments.size(), expectedCount);
    for (size_t i = 0; i < count; ++i) {
      const size_t from = i * c.mss;
      const size_t size = std::min<size_t>(c.mss, c.payload - from);
      Tcp one = c.tcp;
      one.identification = static_cast<uint16_t>(c.tcp.identification + i);
      one.sequence = c.tcp.sequence + static_cast<uint32_t>(from);
      if (i + 1 < count) one.flags &= static_cast<uint8_t>(~0x09);
      if (i > 0) one.flags &= static_cast<uint8_t>(~0x80);
      const Bytes expected =
          tcpPacket(one, Bytes(payload.begin() + static_cast<long>(from), payload.begin() + static_cast<long>(from + size)),
                    false);
      EXPECT_TRUE(segments[i] == expected) << "segment " << i << " of " << count;
      // And the checksums verify on their own.
      if (c.tcp.v4) EXPECT_EQ(referenceSum(segments[i].data(), 20), 0xFFFFu) << "segment " << i;
      EXPECT_EQ(referenceSum(&segments[i][transport], segments[i].size() - transport,
                             pseudoSum(segments[i], transport, 6)),
                0xFFFFu)
          << "segment " << i;
    }
  }
}

TEST(TunReadOffload, AHeaderThatDoesNotFitThePacketGivesNothing) {
  const Bytes good4 = tcpPacket(Tcp{}, payloadOf(3000, 1), true);
  Tcp tcp6;
  tcp6.v4 = false;
  const Bytes good6 = tcpPacket(tcp6, payloadOf(3000, 2), true);
  TunOffloadHeader base;
  base.flags = 1;
  base.gsoType = 1;
  base.gsoSize = 1000;
  base.csumStart = 20;
  base.csumOffset = 16;
  struct Case {
    const char* name;
    bool v6;
    void (*change)(TunOffloadHeader&, Bytes&);
  };
  const Case cases[] = {
      {"UDP segmentation", false, [](TunOffloadHeader& h, Bytes&) { h.gsoType = 3; }},
      {"no segment size", false, [](TunOffloadHeader& h, Bytes&) { h.gsoSize = 0; }},
      {"no checksum left to complete", false, [](TunOffloadHeader& h, Bytes&) { h.flags = 0; }},
      {"a checksum offset that is not TCP's", false, [](TunOffloadHeader& h, Bytes&) { h.csumOffset = 6; }},
      {"transport offset beyond the packet", false, [](TunOffloadHeader& h, Bytes&) { h.csumStart = 60000; }},
      {"transport offset not the IPv4 header's end", false, [](TunOffloadHeader& h, Bytes&) { h.csumStart = 24; }},
      {"IPv4 length not the packet's", false, [](TunOffloadHeader&, Bytes& p) { p[3] ^= 1; }},
      {"an IPv4 fragment", false, [](TunOffloadHeader&, Bytes& p) { p[6] |= 0x20; }},
      {"not TCP", false, [](TunOffloadHeader&, Bytes& p) { p[9] = 17; }},
      {"IPv6 under the IPv4 type", true, [](TunOffloadHeader& h, Bytes&) { h.csumStart = 40; }},
      {"IPv4 under the IPv6 type", false, [](TunOffloadHeader& h, Bytes&) { h.gsoType = 4; }},
      {"IPv6 length not the packet's", true,
       [](TunOffloadHeader& h, Bytes& p) {
         h.gsoType = 4;
         h.csumStart = 40;
         p[5] ^= 4;
       }},
      {"TCP header longer than the packet", false, [](TunOffloadHeader&, Bytes& p) { p.resize(50), p[2] = 0, p[3] = 50, p[32] = 0xF0; }},
      {"shorter than an IP header", false, [](TunOffloadHeader&, Bytes& p) { p.resize(12); }},
      {"empty", false, [](TunOffloadHeader&, Bytes& p) { p.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunOffloadHeader h = base;
    Bytes p = c.v6 ? good6 : good4;
    c.change(h, p);
    std::vector<Bytes> segments;
    EXPECT_EQ(splitTunSegments(h, std::span(p.data(), std::min<size_t>(p.size(), 2048)),
                               std::span(p.data() + std::min<size_t>(p.size(), 2048), p.size() - std::min<size_t>(p.size(), 2048)),
                               collect, &segments),
              0u);
    EXPECT_TRUE(segments.empty());
  }
  std::vector<Bytes> segments;
  EXPECT_EQ(splitTunSegments(base, std::span(good4.data(), 2048), std::span(good4.data() + 2048, good4.size() - 2048),
                             collect, &segments),
            3u)
      << "the unchanged packet is cut";
}

// A UDP datagram over IPv4 whose checksum the system left to the reader.
Bytes partialUdp(const Bytes& payload) {
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint32_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  put32(&p[12], 0x0A080002);
  put32(&p[16], 0x08080808);
  put16(&p[10], ~referenceSum(p.data(), 20) & 0xFFFF);
  put16(&p[20], 5353);
  put16(&p[22], 53);
  put16(&p[24], static_cast<uint32_t>(p.size() - 20));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  put16(&p[26], pseudoSum(p, 20, 17));
  return p;
}

TEST(TunReadOffload, ChecksumsLeftToTheReaderAreCompleted) {
  TunOffloadHeader h;
  h.flags = 1;
  h.csumStart = 20;
  h.csumOffset = 6;

  Bytes odd = partialUdp(payloadOf(333, 9));
  ASSERT_TRUE(completeTunChecksum(h, odd.data(), odd.size()));
  EXPECT_EQ(referenceSum(&odd[20], odd.size() - 20, pseudoSum(odd, 20, 17)), 0xFFFFu);

  // A datagram whose checksum comes out 0 carries 0xFFFF: 0 would say "no
  // checksum".
  Bytes zero = partialUdp(Bytes(64, 0));
  Bytes probe = zero;
  ASSERT_TRUE(completeTunChecksum(h, probe.data(), probe.size()));
  const uint32_t sum = static_cast<uint32_t>(probe[26] << 8 | probe[27]);
  put16(&zero[28], sum);  // the payload word that brings the checksum to 0
  ASSERT_TRUE(completeTunChecksum(h, zero.data(), zero.size()));
  EXPECT_EQ(zero[26], 0xFF);
  EXPECT_EQ(zero[27], 0xFF);

  // Nothing to complete: the packet stays as it is.
  Bytes whole = partialUdp(payloadOf(10, 3));
  const Bytes before = whole;
  TunOffloadHeader none;
  EXPECT_TRUE(completeTunChecksum(none, whole.data(), whole.size()));
  EXPECT_EQ(whole, before);

  // A position outside the packet is refused and nothing is written.
  for (uint16_t start : {uint16_t{38}, uint16_t{60}}) {
    TunOffloadHeader far = h;
    far.csumStart = start;
    EXPECT_FALSE(completeTunChecksum(far, whole.data(), whole.size())) << start;
    EXPECT_EQ(whole, before);
  }
}

}  // namespace tun_read_offload_test
