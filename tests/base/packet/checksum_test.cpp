#include "base/packet/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Independent reference: RFC 1071 over big-endian 16-bit words, the odd last
// byte padded with a zero byte. Returns the checksum bytes in packet order.
Bytes rfc1071(const Bytes& data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t c = static_cast<uint16_t>(~sum);
  return Bytes{static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

Bytes asBytes(uint16_t stored) {
  Bytes out(2);
  std::memcpy(out.data(), &stored, 2);
  return out;
}

void putBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ChecksumTest : public ::testing::Test {
 protected:
  Bytes random(size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
    return out;
  }
  size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }

  // IPv4 header of `ihl` words (options random), total length, protocol; checksum 0.
  Bytes ipv4Header(size_t ihl, size_t totalLength, uint8_t protocol) {
    Bytes h = random(ihl * 4);
    h[0] = static_cast<uint8_t>(0x40 | ihl);
    putBe16(&h[2], static_cast<uint32_t>(totalLength));
    h[9] = protocol;
    h[10] = h[11] = 0;
    return h;
  }
  Bytes ipv6Header(size_t payloadLength, uint8_t nextHeader) {
    Bytes h = random(40);
    h[0] = 0x60;
    putBe16(&h[4], static_cast<uint32_t>(payloadLength));
    h[6] = nextHeader;
    return h;
  }
  Bytes v4Pseudo(const Bytes& ip, uint8_t protocol, size_t length) {
    Bytes p(ip.begin() + 12, ip.begin() + 20);
    p.insert(p.end(), {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    return p;
  }
  Bytes v6Pseudo(const Bytes& ip, uint8_t nextHeader, size_t length) {
    Bytes p(ip.begin() + 8, ip.begin() + 40);
    p.insert(p.end(), {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, nextHeader});
    return p;
  }
  Bytes tcpHeader(size_t dataOffset) {
    Bytes t = random(dataOffset * 4);
    t[12] = static_cast<uint8_t>(dataOffset << 4);
    t[16] = t[17] = 0;
    return t;
  }
  Bytes udpHeader(size_t length) {
    Bytes u = random(8);
    putBe16(&u[4], static_cast<uint32_t>(length));
    u[6] = u[7] = 0;
    return u;
  }

  std::mt19937 rng_{20240611};
};

TEST_F(ChecksumTest, Ipv4HeaderAgainstReference) {
  for (int round = 0; round < 200; ++round) {
    Bytes ip = ipv4Header(pick(5, 15), 1000, 6);
    const uint16_t c = ipv4HeaderChecksum(ip.data());
    EXPECT_EQ(asBytes(c), rfc1071(ip));
    std::memcpy(&ip[10], &c, 2);
    EXPECT_EQ(ipv4HeaderChecksum(ip.data()), 0);  // a correct header checks to 0
  }
  Bytes zero(20, 0);
  EXPECT_EQ(ipv4HeaderChecksum(zero.data()), 0xFFFF);
}

TEST_F(ChecksumTest, TransportChecksumsAgainstReferenceOddAndEven) {
  for (int round = 0; round < 300; ++round) {
    const size_t payloadLength = pick(0, 1500);  // odd and even
    const Bytes payload = random(payloadLength);

    // TCP over IPv4.
    const Bytes tcp = tcpHeader(pick(5, 15));
    const size_t ihl = pick(5, 8);
    const Bytes ip = ipv4Header(ihl, ihl * 4 + tcp.size() + payloadLength, 6);
    const Bytes tcpRef = rfc1071(concat({v4Pseudo(ip, 6, tcp.size() + payloadLength), tcp, payload}));
    EXPECT_EQ(asBytes(tcpv4Checksum(ip.data(), tcp.data(), payload.data())), tcpRef) << payloadLength;
    EXPECT_EQ(asBytes(tcpChecksum(4, &ip[12], &ip[16], tcp.data(), payload.data(), payloadLength)), tcpRef);

    // The same segment as one packet.
    const Bytes packet = concat({ip, tcp, payload});
    EXPECT_EQ(asBytes(ipv4TransportChecksum(packet.data())), tcpRef);

    // UDP over IPv4 and IPv6.
    const Bytes udp = udpHeader(8 + payloadLength);
    const Bytes udpIp = ipv4Header(5, 20 + 8 + payloadLength, 17);
    const Bytes udp4Ref = rfc1071(concat({v4Pseudo(udpIp, 17, 8 + payloadLength), udp, payload}));
    EXPECT_EQ(asBytes(udpv4Checksum(udpIp.data(), udp.data(), payload.data())), udp4Ref);

    const Bytes ip6 = ipv6Header(8 + payloadLength, 17);
    const Bytes udp6Ref = rfc1071(concat({v6Pseudo(ip6, 17, 8 + payloadLength), udp, payload}));
    EXPECT_EQ(asBytes(udpv6Checksum(ip6.data(), udp.data(), payload.data())), udp6Ref);

    // TCP and ICMPv6 over IPv6.
    const Bytes tcp6Ref = rfc1071(concat({v6Pseudo(ip6, 6, tcp.size() + payloadLength), tcp, payload}));
    EXPECT_EQ(asBytes(tcpv6Checksum(ip6.data(), tcp.data(), payload.data(), payloadLength)), tcp6Ref);
    const Bytes icmp6Ref = rfc1071(concat({v6Pseudo(ip6, 58, payloadLength), payload}));
    EXPECT_EQ(asBytes(icmpv6Checksum(ip6.data(), payload.data(), static_cast<uint32_t>(payloadLength))), icmp6Ref);

    // ICMP over IPv4: no pseudo-header.
    const Bytes icmpIp = ipv4Header(5, 20 + payloadLength, 1);
    EXPECT_EQ(asBytes(icmpv4Checksum(icmpIp.data(), payload.data())), rfc1071(payload));
    // The bytes alone.
    EXPECT_EQ(asBytes(bytesChecksum(payload.data(), payloadLength)), rfc1071(payload));
  }
}

TEST_F(ChecksumTest, OddLengthTransportHeaderJoinsThePayload) {
  for (int round = 0; round < 50; ++round) {
    const Bytes ip6 = ipv6Header(0, 99);
    const Bytes header = random(pick(1, 9) | 1);  // odd
    const Bytes payload = random(pick(0, 40));
    const Bytes ref = rfc1071(concat({v6Pseudo(ip6, 99, header.size() + payload.size()), header, payload}));
    EXPECT_EQ(asBytes(ipv6TransportChecksum(ip6.data(), 99, header.data(), static_cast<uint32_t>(header.size()),
                                            payload.data(), static_cast<uint32_t>(payload.size()))),
              ref);
  }
}

TEST_F(ChecksumTest, PseudoHeaderSumsFinishElsewhere) {
  const Bytes ip = ipv4Header(5, 20 + 8 + 3, 17);
  // Folded sum + the segment's sum, complemented, equals the full checksum.
  const Bytes pseudo = v4Pseudo(ip, 17, 11);
  Bytes noLength = pseudo;
  noLength[10] = noLength[11] = 0;
  EXPECT_EQ(asBytes(static_cast<uint16_t>(~ipv4PseudoHeaderSum(ip.data()))), rfc1071(pseudo));
  EXPECT_EQ(asBytes(static_cast<uint16_t>(~ipv4PseudoHeaderSumNoLength(ip.data()))), rfc1071(noLength));
  const Bytes ip6 = ipv6Header(0, 6);
  EXPECT_EQ(asBytes(static_cast<uint16_t>(~ipv6PseudoHeaderSum(ip6.data(), 6, 70000))),
            rfc1071(v6Pseudo(ip6, 6, 70000)));
}

// Makes the sum of the UDP datagram (with pseudo-header) come to 0xFFFF so
// that the computed checksum is 0: the last two payload bytes absorb the rest.
TEST_F(ChecksumTest, UdpZeroChecksumRules) {
  Bytes payload = random(10);
  payload[8] = payload[9] = 0;
  const Bytes udp = udpHeader(18);
  const Bytes ip6 = ipv6Header(18, 17);
  const Bytes ip4 = ipv4Header(5, 38, 17);

  auto zeroing = [&](const Bytes& pseudo) {
    Bytes fixed = payload;
    const Bytes c = rfc1071(concat({pseudo, udp, fixed}));  // ~sum
    fixed[8] = c[0];
    fixed[9] = c[1];  // adding ~sum brings the sum to 0xFFFF
    return fixed;
  };
  const Bytes p6 = zeroing(v6Pseudo(ip6, 17, 18));
  EXPECT_EQ(udpv6Checksum(ip6.data(), udp.data(), p6.data()), 0xFFFF);
  const Bytes p4 = zeroing(v4Pseudo(ip4, 17, 18));
  EXPECT_EQ(udpv4Checksum(ip4.data(), udp.data(), p4.data()), 0);
}

TEST(ChecksumAdjust, MssExample) {
  const uint8_t oldChecksum[2] = {0x12, 0x34};
  const uint8_t oldMss[2] = {0x05, 0xB4};  // 1460
  const uint8_t newMss[2] = {0x04, 0xB0};  // 1200
  uint16_t checksum;
  std::memcpy(&checksum, oldChecksum, 2);
  const ChecksumChange change{newMss, oldMss, 1};
  EXPECT_EQ(asBytes(checksumAdjust(checksum, &change, 1)), (Bytes{0x13, 0x38}));
}

TEST_F(ChecksumTest, AdjustEqualsFullRecomputation) {
  for (int round = 0; round < 500; ++round) {
    Bytes ip = ipv4Header(pick(5, 15), 0, 6);
    const uint16_t checksum = ipv4HeaderChecksum(ip.data());
    std::memcpy(&ip[10], &checksum, 2);

    // Up to three single-word changes at distinct words, and in every other
    // round the source address rewritten as one 2-word record; the checksum
    // field (word 5) and the header length (word 0) stay out.
    std::vector<size_t> candidates;
    for (size_t w = 0; w < ip.size() / 2; ++w) {
      if (w != 0 && w != 5 && (round % 2 == 0 || w < 6 || w > 7)) candidates.push_back(w);
    }
    std::shuffle(candidates.begin(), candidates.end(), rng_);
    std::vector<ChecksumChange> changes;
    std::vector<Bytes> olds;
    olds.reserve(4);
    const size_t singles = pick(1, 3);
    for (size_t i = 0; i < singles; ++i) {
      const size_t w = candidates[i];
      olds.emplace_back(ip.begin() + w * 2, ip.begin() + w * 2 + 2);
      ip[w * 2] = static_cast<uint8_t>(rng_());
      ip[w * 2 + 1] = static_cast<uint8_t>(rng_());
      changes.push_back(ChecksumChange{&ip[w * 2], olds.back().data(), 1});
    }
    if (round % 2 == 1) {
      olds.emplace_back(ip.begin() + 12, ip.begin() + 16);
      for (size_t k = 12; k < 16; ++k) ip[k] = static_cast<uint8_t>(rng_());
      changes.push_back(ChecksumChange{&ip[12], olds.back().data(), 2});
    }

    Bytes cleared = ip;
    cleared[10] = cleared[11] = 0;
    EXPECT_EQ(checksumAdjust(checksum, changes.data(), static_cast<uint32_t>(changes.size())),
              ipv4HeaderChecksum(cleared.data()))
        << "round " << round;
  }
}

TEST(HeaderSetters, Ipv4SetTosKeepsTheChecksum) {
  uint8_t ip[20] = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01,
                    0x00, 0x00, 10,   0,    0,    1,    10,   0,    0,    2};
  uint16_t c = ipv4HeaderChecksum(ip);
  std::memcpy(ip + 10, &c, 2);
  for (int tos : {0xB8, 0x00, 0xFF, 0x10}) {
    ipv4SetTos(ip, static_cast<uint8_t>(tos));
    EXPECT_EQ(ip[1], tos);
    EXPECT_EQ(ipv4HeaderChecksum(ip), 0);
  }
}

TEST(HeaderSetters, Ipv6TrafficClass) {
  uint8_t ip[40] = {0x6A, 0xBC, 0xDE, 0xF1};
  ipv6SetTrafficClass(ip, 0x5E);
  EXPECT_EQ(ip[0], 0x65);
  EXPECT_EQ(ip[1], 0xEC);
  EXPECT_EQ(ip[2], 0xDE);
}

}  // namespace
