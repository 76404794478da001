// The gateway's IP fragment handling: fragments built by the test's own
// packet builder (checksums computed apart from the code under test) are put
// together within the bounds, and the datagram server takes a fragmented
// datagram of the client's whole and sends large replies back in fragments.
#include "testing/gateway/gateway_reassembly.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/gateway/gateway_datagram.h"
#include "tests/fixtures/packet_builder.h"

namespace gateway_reassembly_test {

using krv::gateway::GatewayDatagramOptions;
using krv::gateway::GatewayDatagramServer;
using krv::gateway::GatewayUdpOrigin;
using krv::gateway::GwReassembler;
using krv::gateway::GwReassemblyLimits;
using krv::gateway::GwUdpEndpoint;
using krv::testing::Bytes;
using Result = GwReassembler::Result;

// 10.77.0.5:40000 -> 10.201.5.2:7 with 2992 bytes of data: 3020 bytes.
Bytes bigPacket(uint16_t id = 0x77) {
  Bytes data(2992);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  krv::testing::V4Options o;
  o.id = id;
  return krv::testing::ipv4Packet(17, krv::testing::ip4("10.77.0.5"), krv::testing::ip4("10.201.5.2"),
                                  krv::testing::udpDatagram(40000, 7, data), o);
}

// The fragment of `whole` (20-byte header) holding payload bytes [from, to).
Bytes piece(const Bytes& whole, size_t from, size_t to, bool more) {
  krv::testing::V4Options o;
  o.id = static_cast<uint16_t>((whole[4] << 8) | whole[5]);
  o.fragment = static_cast<uint16_t>((from / 8) | (more ? 0x2000 : 0));
  o.transportChecksum = false;
  const Bytes slice(whole.begin() + 20 + static_cast<long>(from), whole.begin() + 20 + static_cast<long>(to));
  return krv::testing::ipv4Packet(17, krv::testing::ip4("10.77.0.5"), krv::testing::ip4("10.201.5.2"), slice, o);
}

// A fragment of datagram 0x77 with `length` zero bytes at `offset`.
Bytes rawPiece(uint32_t offset, size_t length, bool more) {
  krv::testing::V4Options o;
  o.id = 0x77;
  o.fragment = static_cast<uint16_t>((offset / 8) | (more ? 0x2000 : 0));
  o.transportChecksum = false;
  return krv::testing::ipv4Packet(17, krv::testing::ip4("10.77.0.5"), krv::testing::ip4("10.201.5.2"),
                                  Bytes(length, 0), o);
}

TEST(GatewayReassembly, FragmentsArePutTogetherAndBadOnesDropTheirDatagram) {
  const Bytes whole = bigPacket();
  const size_t end = whole.size() - 20;  // 3000
  const Bytes a = piece(whole, 0, 1480, true), b = piece(whole, 1480, 2960, true), c = piece(whole, 2960, end, false);
  struct Case {
    const char* name;
    std::vector<Bytes> fragments;
    std::vector<Result> results;
  };
  const std::vector<Case> cases = {
      {"in order", {a, b, c}, {Result::kHeld, Result::kHeld, Result::kReassembled}},
      {"last first", {c, b, a}, {Result::kHeld, Result::kHeld, Result::kReassembled}},
      {"an exact repeat changes nothing", {a, a, c, b}, {Result::kHeld, Result::kHeld, Result::kHeld, Result::kReassembled}},
      {"an overlap drops the datagram",
       {a, piece(whole, 1472, 2960, true), b, c},
       {Result::kHeld, Result::kDropped, Result::kHeld, Result::kHeld}},
      {"a different piece at the same offset drops it",
       {a, piece(whole, 0, 1472, true), b, c},
       {Result::kHeld, Result::kDropped, Result::kHeld, Result::kHeld}},
      {"a middle piece not a multiple of 8 bytes", {piece(whole, 0, 1479, true)}, {Result::kDropped}},
      {"two different ends", {c, piece(whole, 2960, 2992, false)}, {Result::kHeld, Result::kDropped}},
      {"a piece beyond the end", {c, rawPiece(3000, 8, true)}, {Result::kHeld, Result::kDropped}},
      {"not a fragment", {whole}, {Result::kWhole}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GwReassembler r;
    const auto now = GwReassembler::Clock::now();
    std::vector<uint8_t> out;
    for (size_t i = 0; i < k.fragments.size(); ++i) {
      EXPECT_EQ(r.offer(k.fragments[i].data(), k.fragments[i].size(), now, &out), k.results[i]) << "fragment " << i;
    }
    if (k.results.back() == Result::kReassembled) {
      EXPECT_EQ(out, whole);
      EXPECT_EQ(r.pending(), 0u);
      EXPECT_EQ(r.heldBytes(), 0u);
    }
  }
}

TEST(GatewayReassembly, ADatagramBeyond65535BytesIsDropped) {
  GwReassembler r;
  const Bytes last = rawPiece(65528, 16, false);
  std::vector<uint8_t> out;
  EXPECT_EQ(r.offer(last.data(), last.size(), GwReassembler::Clock::now(), &out), Result::kDropped);
  EXPECT_EQ(r.pending(), 0u);
}

// The bounds: a datagram not complete in time goes, and so do fragments
// beyond the datagrams or bytes held at once.
TEST(GatewayReassembly, HeldFragmentsAreBoundedInTimeCountAndBytes) {
  const Bytes whole = bigPacket();
  const Bytes a = piece(whole, 0, 1480, true), b = piece(whole, 1480, 2960, true), c = piece(whole, 2960, 3000, false);
  std::vector<uint8_t> out;
  {
    GwReassemblyLimits limits;
    limits.timeout = std::chrono::seconds(30);
    GwReassembler r(limits);
    const auto start = GwReassembler::Clock::now();
    EXPECT_EQ(r.offer(a.data(), a.size(), start, &out), Result::kHeld);
    const auto late = start + std::chrono::seconds(30);
    EXPECT_EQ(r.offer(b.data(), b.size(), late, &out), Result::kHeld);
    EXPECT_EQ(r.expired(), 1u);
    EXPECT_EQ(r.offer(c.data(), c.size(), late, &out), Result::kHeld) << "the first piece is gone";
    EXPECT_EQ(r.heldBytes(), 1480u + 40u);
  }
  {
    GwReassemblyLimits limits;
    limits.maxDatagrams = 2;
    GwReassembler r(limits);
    const auto now = GwReassembler::Clock::now();
    for (uint16_t id : {1, 2}) {
      const Bytes first = piece(bigPacket(id), 0, 1480, true);
      EXPECT_EQ(r.offer(first.data(), first.size(), now, &out), Result::kHeld) << id;
    }
    const Bytes third = piece(bigPacket(3), 0, 1480, true);
    EXPECT_EQ(r.offer(third.data(), third.size(), now, &out), Result::kDropped);
    EXPECT_EQ(r.pending(), 2u);
  }
  {
    GwReassemblyLimits limits;
    limits.maxHeldBytes = 2000;
    GwReassembler r(limits);
    const auto now = GwReassembler::Clock::now();
    EXPECT_EQ(r.offer(a.data(), a.size(), now, &out), Result::kHeld);
    EXPECT_EQ(r.offer(b.data(), b.size(), now, &out), Result::kDropped);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.heldBytes(), 0u);
  }
}

TEST(GatewayReassembly, Ipv6FragmentsArePutTogether) {
  const auto src = krv::testing::ip6("fd77::5");
  const auto dst = krv::testing::ip6("fd71:5::2");
  Bytes data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const Bytes echo = krv::testing::icmpMessage(128, 0, 0x12340001, data);
  const Bytes whole = krv::testing::ipv6Packet(58, src, dst, {}, 58, echo);
  const Bytes upper(whole.begin() + 40, whole.end());
  const Bytes first(upper.begin(), upper.begin() + 1232), second(upper.begin() + 1232, upper.end());
  const Bytes f1 = krv::testing::ipv6Packet(44, src, dst, krv::testing::fragmentHeader(58, 0, true, 9), 58, first, false);
  const Bytes f2 =
      krv::testing::ipv6Packet(44, src, dst, krv::testing::fragmentHeader(58, 1232, false, 9), 58, second, false);
  GwReassembler r;
  std::vector<uint8_t> out;
  const auto now = GwReassembler::Clock::now();
  EXPECT_EQ(r.offer(f2.data(), f2.size(), now, &out), Result::kHeld);
  ASSERT_EQ(r.offer(f1.data(), f1.size(), now, &out), Result::kReassembled);
  EXPECT_EQ(out, whole);
}

// The fragments of a packet above the MTU: each within it, at offsets of 8
// bytes, "more" on all but the last, valid header checksums; put together
// again they are the packet. A packet that fits, or says not to fragment,
// stays whole.
TEST(GatewayFragmentation, LargePacketsLeaveInFragmentsThatFitTheMtu) {
  const Bytes whole = bigPacket();
  const auto pieces = krv::gateway::gwFragmentIpv4(whole, 1400);
  ASSERT_EQ(pieces.size(), 3u);
  GwReassembler r;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Bytes& p = pieces[i];
    EXPECT_LE(p.size(), 1400u);
    const uint16_t field = static_cast<uint16_t>((p[6] << 8) | p[7]);
    EXPECT_EQ((field & 0x2000) != 0, i + 1 < pieces.size()) << i;
    uint32_t sum = krv::testing::sumBytes(p.data(), 20);
    EXPECT_EQ(sum, 0xFFFFu) << "header checksum of piece " << i;
    const Result got = r.offer(p.data(), p.size(), GwReassembler::Clock::now(), &out);
    EXPECT_EQ(got, i + 1 < pieces.size() ? Result::kHeld : Result::kReassembled);
  }
  EXPECT_EQ(out, whole);
  EXPECT_EQ(krv::gateway::gwFragmentIpv4(whole, 3020), std::vector<std::vector<uint8_t>>{whole});
  Bytes dontFragment = whole;
  dontFragment[6] |= 0x40;
  EXPECT_EQ(krv::gateway::gwFragmentIpv4(dontFragment, 1400).size(), 1u);
}

class MemoryOrigin : public GatewayUdpOrigin {
 public:
  void send(uint64_t mapping, const GwUdpEndpoint&, const uint8_t* p, size_t n) override {
    sent.emplace_back(mapping, Bytes(p, p + n));
  }
  void close(uint64_t) override {}
  std::vector<std::pair<uint64_t, Bytes>> sent;
};

// The client's fragmented datagram leaves the gateway whole, and a large
// reply comes back in fragments within the tunnel's MTU that make the reply.
TEST(GatewayDatagramFragments, AFragmentedDatagramGoesOutWholeAndALargeReplyComesBackInFragments) {
  MemoryOrigin origin;
  std::vector<std::pair<uint16_t, Bytes>> toClient;
  GatewayDatagramOptions options;
  options.tunnelMtu = 1400;
  GatewayDatagramServer server(
      origin, nullptr, [&](uint16_t type, std::vector<uint8_t> p) { toClient.emplace_back(type, std::move(p)); },
      options);
  const Bytes whole = bigPacket();
  for (const Bytes& f : {piece(whole, 0, 1480, true), piece(whole, 2960, 3000, false), piece(whole, 1480, 2960, true)}) {
    server.onClientMessage(krv::gateway::kGwDatagram, f.data(), f.size());
  }
  ASSERT_EQ(origin.sent.size(), 1u);
  EXPECT_EQ(origin.sent[0].second, Bytes(whole.begin() + 28, whole.end()));
  EXPECT_EQ(server.reassembled(), 1u);
  EXPECT_EQ(server.malformed(), 0u);

  const Bytes& reply = origin.sent[0].second;  // echoed back
  server.originReply(origin.sent[0].first, reply.data(), reply.size());
  ASSERT_EQ(toClient.size(), 3u);
  GwReassembler r;
  std::vector<uint8_t> out;
  for (const auto& [type, p] : toClient) {
    EXPECT_EQ(type, krv::gateway::kGwDatagram);
    EXPECT_LE(p.size(), 1400u);
    (void)r.offer(p.data(), p.size(), GwReassembler::Clock::now(), &out);
  }
  krv::gateway::GwUdpPacket udp;
  ASSERT_EQ(krv::gateway::gwDecodeUdpPacket(out.data(), out.size(), &udp), kStatusSuccess);
  EXPECT_EQ(udp.payload, reply);
  EXPECT_EQ(udp.destination.port, 40000);

  // An overlapping piece is refused and counted; the datagram never leaves.
  const Bytes other = bigPacket(0x78);
  for (const Bytes& f : {piece(other, 0, 1480, true), piece(other, 8, 1488, true)}) {
    server.onClientMessage(krv::gateway::kGwDatagram, f.data(), f.size());
  }
  EXPECT_EQ(server.fragmentsDropped(), 1u);
  EXPECT_EQ(origin.sent.size(), 1u);
}

}  // namespace gateway_reassembly_test
