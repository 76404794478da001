// Which TCP segments of a write batch join, and the joined packet the
// system is given: whole lengths, a valid IPv4 header, and a TCP checksum
// that, completed the way the system completes it, checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "system_vpn/tun_tcp_coalescing.h"

namespace tun_tcp_coalescing_test {

using namespace krv::netext;

struct SegmentSpec {
  bool v6 = false;
  uint32_t sequence = 1000;
  uint32_t ack = 5000;
  uint16_t window = 512;
  uint8_t flags = 0x10;  // ACK
  size_t payload = 1000;
  uint16_t sourcePort = 40000;
  uint8_t ttl = 64;
  uint8_t timestampByte = 0;  // nonzero: a 12-byte timestamp option holding it
  bool ipOptions = false;
  bool fragment = false;
};

uint32_t sumWords(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t pseudoSum(const std::vector<uint8_t>& p, size_t ipLength, size_t tcpLength) {
  return ipLength == 20 ? sumWords(&p[12], 8) + 6 + static_cast<uint32_t>(tcpLength)
                        : sumWords(&p[8], 32) + 6 + static_cast<uint32_t>(tcpLength);
}

// A TCP segment with a correct checksum; the payload bytes count on from
// the sequence number, so joined data shows its order.
NetextPacket segment(const SegmentSpec& s) {
  const size_t ipLength = s.v6 ? 40 : (s.ipOptions ? 24 : 20);
  const size_t tcpLength = s.timestampByte ? 32 : 20;
  std::vector<uint8_t> p(ipLength + tcpLength + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((tcpLength + s.payload) >> 8);
    p[5] = static_cast<uint8_t>(tcpLength + s.payload);
    p[6] = 6;
    p[7] = s.ttl;
    inet_pton(AF_INET6, "fd00:20::5", &p[8]);
    inet_pton(AF_INET6, "fd00:9::2", &p[24]);
  } else {
    p[0] = static_cast<uint8_t>(0x40 | ipLength / 4);
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[6] = s.fragment ? 0x20 : 0x40;  // more fragments, or don't fragment
    p[8] = s.ttl;
    p[9] = 6;
    inet_pton(AF_INET, "10.20.0.5", &p[12]);
    inet_pton(AF_INET, "10.9.0.2", &p[16]);
    const uint16_t check = static_cast<uint16_t>(~fold(sumWords(p.data(), ipLength)));
    p[10] = static_cast<uint8_t>(check >> 8);
    p[11] = static_cast<uint8_t>(check);
  }
  uint8_t* t = &p[ipLength];
  t[0] = static_cast<uint8_t>(s.sourcePort >> 8);
  t[1] = static_cast<uint8_t>(s.sourcePort);
  t[2] = 0x1F;
  t[3] = 0x90;
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(s.sequence >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(s.ack >> (24 - 8 * i));
  }
  t[12] = static_cast<uint8_t>(tcpLength / 4 << 4);
  t[13] = s.flags;
  t[14] = static_cast<uint8_t>(s.window >> 8);
  t[15] = static_cast<uint8_t>(s.window);
  if (s.timestampByte) {
    t[20] = 1;
    t[21] = 1;
    t[22] = 8;
    t[23] = 10;
    std::memset(t + 24, s.timestampByte, 8);
  }
  for (size_t i = 0; i < s.payload; ++i) p[ipLength + tcpLength + i] = static_cast<uint8_t>(s.sequence + i);
  const uint16_t check =
      static_cast<uint16_t>(~fold(pseudoSum(p, ipLength, tcpLength + s.payload) + sumWords(t, tcpLength + s.payload)));
  t[16] = static_cast<uint8_t>(check >> 8);
  t[17] = static_cast<uint8_t>(check);
  return NetextPacket{std::move(p), s.v6 ? kPacketFamilyIpv6 : kPacketFamilyIpv4, ""};
}

// Segments that follow each other in sequence from 1000, each built from a
// SegmentSpec that `change` (given the index) may alter first.
std::vector<NetextPacket> stream(const std::vector<size_t>& payloads, const std::function<void(size_t, SegmentSpec&)>& change = {}) {
  std::vector<NetextPacket> out;
  uint32_t sequence = 1000;
  for (size_t i = 0; i < payloads.size(); ++i) {
    SegmentSpec s;
    s.sequence = sequence;
    s.payload = payloads[i];
    if (change) change(i, s);
    out.push_back(segment(s));
    sequence += static_cast<uint32_t>(payloads[i]);
  }
  return out;
}

TEST(TunTcpCoalescing, RunsStopWhereSegmentsCannotJoin) {
  struct Case {
    const char* what;
    std::vector<NetextPacket> packets;
    size_t run;
  };
  const Case cases[] = {
      {"a stream, the last one shorter", stream({1000, 1000, 1000, 400}), 4},
      {"one segment", stream({1000}), 1},
      {"PSH on every segment joins", stream({1000, 1000}, [](size_t, SegmentSpec& s) { s.flags = 0x18; }), 2},
      {"a shorter one ends the run", stream({1000, 600, 600}), 2},
      {"a longer one after the first", stream({600, 1000}), 1},
      {"a gap in sequence", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.sequence += i == 1 ? 1 : 0; }), 1},
      {"another acknowledgement", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.ack += static_cast<uint32_t>(i); }), 1},
      {"another window", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.window += static_cast<uint16_t>(i); }), 1},
      {"another connection", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.sourcePort += static_cast<uint16_t>(i); }), 1},
      {"another hop count", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.ttl += static_cast<uint8_t>(i); }), 1},
      {"other TCP options", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.timestampByte = static_cast<uint8_t>(1 + i); }), 1},
      {"the same TCP options", stream({1000, 1000}, [](size_t, SegmentSpec& s) { s.timestampByte = 7; }), 2},
      {"FIN", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.flags = i == 1 ? 0x11 : 0x10; }), 1},
      {"SYN first", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.flags = i == 0 ? 0x12 : 0x10; }), 1},
      {"no ACK", stream({1000, 1000}, [](size_t, SegmentSpec& s) { s.flags = 0x08; }), 1},
      {"no data", stream({0, 0}), 1},
      {"IPv4 options", stream({1000, 1000}, [](size_t, SegmentSpec& s) { s.ipOptions = true; }), 1},
      {"a fragment", stream({1000, 1000}, [](size_t, SegmentSpec& s) { s.fragment = true; }), 1},
      {"IPv6", stream({1000, 1000, 10}, [](size_t, SegmentSpec& s) { s.v6 = true; }), 3},
      {"IPv6 after IPv4", stream({1000, 1000}, [](size_t i, SegmentSpec& s) { s.v6 = i == 1; }), 1},
      {"64 KB at most", stream(std::vector<size_t>(50, 1400)), 46},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcpSegmentRun(c.packets, 0, c.packets.size()), c.run) << c.what;
  }
  const auto four = stream({1000, 1000, 1000, 1000});
  EXPECT_EQ(tcpSegmentRun(four, 0, 2), 2u) << "the limit";
  EXPECT_EQ(tcpSegmentRun(four, 1, 10), 3u) << "from a later one";
  EXPECT_EQ(tcpSegmentRun(four, 4, 10), 1u) << "past the end";
  std::vector<NetextPacket> odd = {NetextPacket{{0x45, 0, 0}, kPacketFamilyIpv4, ""}, four[0]};
  EXPECT_EQ(tcpSegmentRun(odd, 0, 2), 1u) << "a packet too short to be IPv4";
}

// Which bare acknowledgements of a write batch are left out: only one that
// a later bare acknowledgement of the same connection and sequence number
// overtakes, so duplicate acknowledgements, window updates and anything
// carrying data or another flag all reach the system.
TEST(TunTcpCoalescing, OnlyOvertakenBareAcknowledgementsAreLeftOut) {
  const auto ack = [](uint32_t number, const std::function<void(SegmentSpec&)>& change = {}) {
    SegmentSpec s;
    s.payload = 0;
    s.ack = number;
    if (change) change(s);
    return segment(s);
  };
  struct Case {
    const char* what;
    std::vector<NetextPacket> packets;
    std::vector<bool> superseded;
  };
  const Case cases[] = {
      {"rising acknowledgements: all but the last", {ack(100), ack(200), ack(300)}, {true, true, false}},
      {"duplicate acknowledgements all go", {ack(100), ack(100), ack(100)}, {false, false, false}},
      {"a duplicate after a rise", {ack(100), ack(200), ack(200)}, {true, false, false}},
      {"a window update with the same number", {ack(100), ack(100, [](SegmentSpec& s) { s.window = 900; })},
       {false, false}},
      {"a lower number later (wrapped order)", {ack(0x10), ack(0xFFFFFFF0u)}, {false, false}},
      {"across the wrap", {ack(0xFFFFFFF0u), ack(0x10)}, {true, false}},
      {"another connection", {ack(100), ack(200, [](SegmentSpec& s) { s.sourcePort = 40001; })}, {false, false}},
      {"another sequence number", {ack(100), ack(200, [](SegmentSpec& s) { s.sequence = 1001; })}, {false, false}},
      {"data in between does not overtake", {ack(100), segment(SegmentSpec{}), ack(200)}, {true, false, false}},
      {"data is never left out", {segment(SegmentSpec{}), ack(9000)}, {false, false}},
      {"PSH, FIN or options keep the earlier one",
       {ack(100, [](SegmentSpec& s) { s.flags = 0x18; }), ack(101, [](SegmentSpec& s) { s.flags = 0x11; }),
        ack(102, [](SegmentSpec& s) { s.timestampByte = 3; }), ack(103)},
       {false, false, false, false}},
      {"IPv6", {ack(100, [](SegmentSpec& s) { s.v6 = true; }), ack(200, [](SegmentSpec& s) { s.v6 = true; })},
       {true, false}},
      {"IPv6 does not overtake IPv4", {ack(100), ack(200, [](SegmentSpec& s) { s.v6 = true; })}, {false, false}},
      {"a fragment", {ack(100, [](SegmentSpec& s) { s.fragment = true; }), ack(200)}, {false, false}},
  };
  for (const Case& c : cases) {
    std::vector<bool> got;
    for (size_t i = 0; i < c.packets.size(); ++i) got.push_back(tcpAckSuperseded(c.packets, i, c.packets.size()));
    EXPECT_EQ(got, c.superseded) << c.what;
  }
  const std::vector<NetextPacket> two = {ack(100), ack(200)};
  EXPECT_FALSE(tcpAckSuperseded(two, 0, 1)) << "the later one beyond the limit";
  EXPECT_FALSE(tcpAckSuperseded(two, 2, 2)) << "past the end";
  std::vector<NetextPacket> far(kAckLookahead + 2, segment(SegmentSpec{}));
  far.front() = ack(100);
  far.back() = ack(200);
  EXPECT_FALSE(tcpAckSuperseded(far, 0, far.size())) << "beyond the lookahead";
}

// The joined packet's headers, data and checksums, for both families.
TEST(TunTcpCoalescing, TheJoinedPacketChecksOnceTheSystemCompletesItsSum) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const auto packets = stream({1200, 1200, 1200, 500}, [&](size_t i, SegmentSpec& s) {
      s.v6 = v6;
      s.flags = i == 2 ? 0x18 : 0x10;  // PSH on one of them
      s.timestampByte = 9;
    });
    ASSERT_EQ(tcpSegmentRun(packets, 0, packets.size()), 4u);
    std::vector<uint8_t> joined;
    TunOffloadHeader header;
    joinTcpSegments(packets, 0, 4, &joined, &header);
    const size_t ipLength = v6 ? 40 : 20;
    const size_t tcpLength = 32;
    ASSERT_EQ(joined.size(), ipLength + tcpLength + 4100);
    EXPECT_EQ(header.flags, 1);
    EXPECT_EQ(header.gsoType, v6 ? 4 : 1);
    EXPECT_EQ(header.headerLength, ipLength + tcpLength);
    EXPECT_EQ(header.gsoSize, 1200);
    EXPECT_EQ(header.csumStart, ipLength);
    EXPECT_EQ(header.csumOffset, 16);
    if (v6) {
      EXPECT_EQ(static_cast<size_t>(joined[4] << 8 | joined[5]), joined.size() - 40);
    } else {
      EXPECT_EQ(static_cast<size_t>(joined[2] << 8 | joined[3]), joined.size());
      EXPECT_EQ(fold(sumWords(joined.data(), 20)), 0xFFFF) << "IPv4 header checksum";
    }
    const uint8_t* tcp = &joined[ipLength];
    EXPECT_EQ(tcp[13], 0x18) << "ACK with the PSH one segment had";
    EXPECT_EQ(tcp[4] << 24 | tcp[5] << 16 | tcp[6] << 8 | tcp[7], 1000) << "the first segment's sequence";
    for (size_t i = 0; i < 4100; ++i) {
      ASSERT_EQ(joined[ipLength + tcpLength + i], static_cast<uint8_t>(1000 + i)) << "data byte " << i;
    }
    // The field holds the pseudo-header sum; the system adds the sum over
    // the TCP header and data and stores its complement.
    const size_t tcpTotal = joined.size() - ipLength;
    EXPECT_EQ(tcp[16] << 8 | tcp[17], fold(pseudoSum(joined, ipLength, tcpTotal)));
    std::vector<uint8_t> completed = joined;
    const uint16_t final = static_cast<uint16_t>(~fold(sumWords(&completed[ipLength], tcpTotal)));
    completed[ipLength + 16] = static_cast<uint8_t>(final >> 8);
    completed[ipLength + 17] = static_cast<uint8_t>(final);
    EXPECT_EQ(fold(pseudoSum(completed, ipLength, tcpTotal) + sumWords(&completed[ipLength], tcpTotal)), 0xFFFF)
        << "the completed segment checks";
  }
}

}  // namespace tun_tcp_coalescing_test
