#include "sil/icmp/echo_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <optional>
#include <vector>

#include "net/packet/packet_parser.h"
#include "tests/sil/icmp/echo_reports.h"
#include "tests/sil/icmp/icmp_fixture.h"
#include "tests/fixtures/packet_builder.h"

namespace {

using namespace krv::testing;
using sil::icmp::EchoKey;
using sil::icmp::EchoRequestPacket;

// The identifier as it lies in memory: bytes 0x45 0x23 on a little-endian host.
constexpr uint16_t kIdentifier = 0x2345;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// A built request with `data` copied in and its checksum computed.
Bytes request(const SilAddress& destination, uint8_t tos, uint8_t hopLimit, uint16_t sequence, const Bytes& data) {
  auto packet = EchoRequestPacket::create(destination, tos, hopLimit, 0, kIdentifier, sequence,
                                          static_cast<uint16_t>(data.size()));
  if (!packet) return {};
  std::copy(data.begin(), data.end(), packet->buffer() + packet->headerSize());
  packet->computeChecksum();
  return Bytes(packet->buffer(), packet->buffer() + packet->totalLength());
}

TEST(EchoRequestPacket, Ipv4RequestOf56DataBytes) {
  const Bytes bytes = request(silV4("192.0.2.7"), 0, 64, htons(1), pattern(56));
  ASSERT_EQ(bytes.size(), 84u);
  const Bytes header{0x45, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01,
                     0xb8, 0xa2,  // over the header with a zero source
                     0x00, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x02, 0x07};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 20), header);
  Bytes echo{0x08, 0x00, 0xbb, 0xc8, 0, 0, 0x00, 0x01};
  std::memcpy(echo.data() + 4, &kIdentifier, 2);
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 28), echo);
  EXPECT_EQ(Bytes(bytes.begin() + 28, bytes.end()), pattern(56));
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(bytes[24], 0x45);
    EXPECT_EQ(bytes[25], 0x23);
  }
}

TEST(EchoRequestPacket, Ipv6RequestOf56DataBytes) {
  const Bytes bytes = request(silV6("2001:db8::9"), 0xB8, 3, htons(1), pattern(56));
  ASSERT_EQ(bytes.size(), 104u);
  Bytes header{0x6B, 0x80, 0x00, 0x00, 0x00, 0x40, 58, 3};
  header.resize(24, 0);  // zero source
  const Ip6 destination = ip6("2001:db8::9");
  header.insert(header.end(), destination.begin(), destination.end());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 40), header);
  Bytes echo{128, 0x00, 0x15, 0x8c, 0, 0, 0x00, 0x01};  // checksum with the zero-source pseudo-header
  std::memcpy(echo.data() + 4, &kIdentifier, 2);
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 48), echo);
  EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.end()), pattern(56));
}

TEST(EchoRequestPacket, TheParserReadsBuiltRequests) {
  for (const SilAddress& destination : {silV4("10.1.2.3"), silV6("fe80::1")}) {
    Bytes bytes = request(destination, 0, 1, htons(7), pattern(10));
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp),
              kStatusSuccess);
    EXPECT_EQ(info.m_transport.m_headerSize + info.m_transport.m_dataSize, 18u);
    EXPECT_EQ(info.m_transport.m_icmp->s_type, silFamily(destination) == kSilFamilyIpv4 ? 8 : 128);
  }
}

TEST(EchoRequestPacket, SizeLimits) {
  const struct {
    SilAddress destination;
    uint16_t dataLength;
    bool builds;
  } cases[] = {
      {silV4("192.0.2.1"), 65507, true},  {silV4("192.0.2.1"), 65508, false},
      {silV6("2001:db8::1"), 65487, true}, {silV6("2001:db8::1"), 65488, false},
      {silV4("192.0.2.1"), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataLength);
    auto packet = EchoRequestPacket::create(c.destination, 0, 64, 0, 1, 1, c.dataLength);
    ASSERT_EQ(packet != nullptr, c.builds);
    if (c.builds) {
      EXPECT_EQ(packet->totalLength(), packet->headerSize() + c.dataLength);
    }
  }
}

TEST(EchoRequestPacket, DestinationFamilies) {
  SilAddress none{};
  SilAddress bsd = silV6("2001:db8::1");
  bsd.m_address.head.addr_family = 30;
  EXPECT_EQ(EchoRequestPacket::create(none, 0, 64, 0, 1, 1, 8), nullptr);
  EXPECT_EQ(EchoRequestPacket::create(bsd, 0, 64, 0, 1, 1, 8), nullptr);
  sil::icmp::Ipv4EchoRequestPacket v4;
  EXPECT_FALSE(v4.build(silV6("2001:db8::1"), 0, 64, 0, 1, 1, 8));
  EXPECT_EQ(v4.buffer(), nullptr);
  sil::icmp::Ipv6EchoRequestPacket v6;
  EXPECT_FALSE(v6.build(silV4("192.0.2.1"), 0, 64, 0, 1, 1, 8));
  EXPECT_EQ(v6.headerSize(), 48u);
}

TEST(EchoNumbering, IdentifierIsTheLowHalfOfTheProcessId) {
  EXPECT_EQ(sil::icmp::echoIdentifier(), static_cast<uint16_t>(getpid()));
}

TEST(EchoNumbering, SequenceNumbersCountInNetworkOrderAndWrap) {
  const uint16_t first = sil::icmp::nextEchoSequenceNumber();
  const uint16_t second = sil::icmp::nextEchoSequenceNumber();
  EXPECT_EQ(static_cast<uint16_t>(ntohs(first) + 1), ntohs(second));
  for (int i = 0; i < 65534; ++i) sil::icmp::nextEchoSequenceNumber();
  EXPECT_EQ(sil::icmp::nextEchoSequenceNumber(), first) << "the 65537th request repeats the first number";
}

TEST(EchoKey, OrdersByFamilyIdentifierAndSequence) {
  const EchoKey keys[] = {{2, 5, 0xFFFF}, {2, 6, 0}, {23, 0, 0}, {23, 0, 1}};
  for (size_t i = 0; i + 1 < std::size(keys); ++i) {
    EXPECT_LT(keys[i], keys[i + 1]);
    EXPECT_FALSE(keys[i + 1] < keys[i]);
  }
}

// --- matching answers back to requests ---------------------------------------------------

std::optional<EchoKey> keyOf(Bytes bytes, bool allowTruncated = false) {
  PacketInfo info;
  info.m_allowTruncated = allowTruncated;
  if (failed(packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp))) {
    return std::nullopt;
  }
  EchoKey key{1, 1, 1};
  const Status status = sil::icmp::echoKeyFromPacket(key, info);
  if (failed(status)) {
    EXPECT_EQ(status, kStatusInvalidArg);
    EXPECT_EQ(key, EchoKey{}) << "a refused packet leaves the key zeroed";
    return std::nullopt;
  }
  return key;
}

// The echo header rest (identifier and sequence as they lie in the header).
uint32_t rest(uint16_t identifier, uint16_t sequence) {
  uint8_t b[4];
  std::memcpy(b, &identifier, 2);
  std::memcpy(b + 2, &sequence, 2);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

TEST(EchoKeyFromPacket, MatchesRepliesAndQuotedErrors) {
  const Ip4 me = ip4("10.0.0.2"), far = ip4("192.0.2.9"), router = ip4("10.0.0.1");
  const Ip6 me6 = ip6("2001:db8::2"), far6 = ip6("2001:db8:1::9"), router6 = ip6("2001:db8::1");
  const uint16_t seq = htons(0x0102);
  const EchoKey v4{2, kIdentifier, seq}, v6{23, kIdentifier, seq};

  const Bytes sentV4 = ipv4Packet(1, me, far, icmpMessage(8, 0, rest(kIdentifier, seq), pattern(16)));
  const Bytes sentV6 = ipv6Packet(58, me6, far6, {}, 58, icmpMessage(128, 0, rest(kIdentifier, seq), pattern(16)));
  const Bytes udp = ipv4Packet(17, me, far, udpDatagram(4000, 33434, pattern(8)));
  const Bytes udp6 = ipv6Packet(17, me6, far6, {}, 17, udpDatagram(4000, 33434, pattern(8)));
  // An inner header with options: room for the size rule, but the echo header is cut to 6 bytes.
  const Bytes withOptions =
      ipv4Packet(1, me, far, icmpMessage(8, 0, rest(kIdentifier, seq)), V4Options{.options = {1, 1, 1, 0}});
  // Link padding behind a packet lies in the buffer but not in the quote.
  const auto padded = [](Bytes b) {
    b.insert(b.end(), 8, 0xEE);
    return b;
  };
  V4Options laterFragment;
  laterFragment.fragment = 0x0010;

  const struct {
    const char* name;
    Bytes packet;
    std::optional<EchoKey> key;
  } cases[] = {
      {"echo reply", ipv4Packet(1, far, me, icmpMessage(0, 0, rest(kIdentifier, seq), pattern(56))), v4},
      {"echo reply of 8 bytes", ipv4Packet(1, far, me, icmpMessage(0, 0, rest(kIdentifier, seq))), v4},
      {"echo reply of 7 bytes", ipv4Packet(1, far, me, Bytes{0, 0, 0, 0, 0x45, 0x23, 0}), std::nullopt},
      // An echo reply has code 0: one with another code answers nothing.
      {"echo reply with code 1", ipv4Packet(1, far, me, icmpMessage(0, 1, rest(kIdentifier, seq), pattern(56))),
       std::nullopt},
      {"echo request", ipv4Packet(1, me, far, icmpMessage(8, 0, rest(kIdentifier, seq))), std::nullopt},
      {"time exceeded", ipv4Packet(1, router, me, icmpMessage(11, 0, 0, sentV4)), v4},
      {"unreachable", ipv4Packet(1, far, me, icmpMessage(3, 1, 0, sentV4)), v4},
      {"smallest error (36 bytes)",
       ipv4Packet(1, router, me, icmpMessage(11, 0, 0, Bytes(sentV4.begin(), sentV4.begin() + 28))), v4},
      {"error of 35 bytes", ipv4Packet(1, router, me, icmpMessage(11, 0, 0, Bytes(sentV4.begin(), sentV4.begin() + 27))),
       std::nullopt},
      {"quote cut inside the echo header",
       ipv4Packet(1, router, me, icmpMessage(11, 0, 0, Bytes(withOptions.begin(), withOptions.begin() + 30))),
       std::nullopt},
      {"quote cut inside the echo header, padded",
       padded(ipv4Packet(1, router, me, icmpMessage(11, 0, 0, Bytes(withOptions.begin(), withOptions.begin() + 30)))),
       std::nullopt},
      {"quote of a UDP datagram", ipv4Packet(1, router, me, icmpMessage(11, 0, 0, udp)), std::nullopt},
      {"quote of an IPv6 request", ipv4Packet(1, router, me, icmpMessage(11, 0, 0, sentV6)), std::nullopt},
      {"error that is a later fragment", ipv4Packet(1, router, me, icmpMessage(11, 0, 0, sentV4), laterFragment),
       std::nullopt},
      {"echo type in an unknown message", ipv4Packet(1, router, me, icmpMessage(13, 0, 0, sentV4)), std::nullopt},
      {"UDP", udp, std::nullopt},
      {"ICMPv6 echo reply", ipv6Packet(58, far6, me6, {}, 58, icmpMessage(129, 0, rest(kIdentifier, seq))), v6},
      {"ICMPv6 echo reply with code 3", ipv6Packet(58, far6, me6, {}, 58, icmpMessage(129, 3, rest(kIdentifier, seq))),
       std::nullopt},
      {"ICMPv6 echo reply of 7 bytes, padded", padded(ipv6Packet(58, far6, me6, {}, 58, Bytes{129, 0, 0, 0, 0x45, 0x23, 0})),
       std::nullopt},
      {"ICMPv6 echo request", sentV6, std::nullopt},
      {"ICMPv6 time exceeded (56 bytes)",
       ipv6Packet(58, router6, me6, {}, 58, icmpMessage(3, 0, 0, Bytes(sentV6.begin(), sentV6.begin() + 48))), v6},
      {"ICMPv6 time exceeded cut to 52 bytes",
       ipv6Packet(58, router6, me6, {}, 58, icmpMessage(3, 0, 0, Bytes(sentV6.begin(), sentV6.begin() + 44))),
       std::nullopt},
      {"ICMPv6 time exceeded cut to 52 bytes, padded",
       padded(ipv6Packet(58, router6, me6, {}, 58, icmpMessage(3, 0, 0, Bytes(sentV6.begin(), sentV6.begin() + 44)))),
       std::nullopt},
      {"ICMPv6 error of 47 bytes",
       ipv6Packet(58, router6, me6, {}, 58, icmpMessage(1, 4, 0, Bytes(sentV6.begin(), sentV6.begin() + 39))),
       std::nullopt},
      {"ICMPv6 unreachable", ipv6Packet(58, far6, me6, {}, 58, icmpMessage(1, 4, 0, sentV6)), v6},
      {"ICMPv6 error quoting UDP", ipv6Packet(58, router6, me6, {}, 58, icmpMessage(3, 0, 0, udp6)), std::nullopt},
      {"ICMPv6 error quoting IPv4", ipv6Packet(58, router6, me6, {}, 58, icmpMessage(3, 0, 0, sentV4)), std::nullopt},
      {"ICMPv6 neighbour solicitation", ipv6Packet(58, router6, me6, {}, 58, icmpMessage(135, 0, 0, sentV6)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<EchoKey> key = keyOf(c.packet);
    EXPECT_EQ(key.has_value(), c.key.has_value());
    if (key && c.key) {
      EXPECT_EQ(*key, *c.key);
    }
  }
}

TEST(EchoKeyFromPacket, ARequestsKeyEqualsTheKeyOfItsAnswers) {
  const uint16_t seq = sil::icmp::nextEchoSequenceNumber();
  for (const SilAddress& destination : {silV4("192.0.2.9"), silV6("2001:db8::9")}) {
    const Bytes sent = request(destination, 0, 64, seq, pattern(20));
    const EchoKey expected{silFamily(destination), kIdentifier, seq};
    uint8_t router[16] = {10, 0, 0, 1};
    EXPECT_EQ(keyOf(echoReplyTo(sent)), expected);
    EXPECT_EQ(keyOf(errorQuoting(sent, silFamily(destination) == kSilFamilyIpv4 ? 11 : 3, 0, router)), expected);
  }
}

TEST(EchoKeyFromPacket, ReadsNothingBeyondAPacketParsedCutShort) {
  // A reply whose header claims more than the buffer holds, parsed with
  // truncation allowed: the echo header must lie within the bytes.
  Bytes reply = ipv4Packet(1, ip4("192.0.2.9"), ip4("10.0.0.2"), icmpMessage(0, 0, rest(kIdentifier, 1), pattern(8)));
  for (size_t cut : {24u, 26u, 27u}) {
    SCOPED_TRACE(cut);
    const Bytes shorter(reply.begin(), reply.begin() + static_cast<long>(cut));
    EXPECT_FALSE(keyOf(shorter, true).has_value());
  }
  EXPECT_TRUE(keyOf(Bytes(reply.begin(), reply.begin() + 28), true).has_value());
}

// --- the reply report -------------------------------------------------------------------------

// Each call hands over a round trip of 250 us.
std::vector<EchoReport> report(int status, Bytes* packet) {
  std::vector<EchoReport> reports;
  PacketInfo info;
  PacketInfo* given = nullptr;
  if (packet) {
    EXPECT_EQ(packetParse(info, PacketBuffer{packet->data(), 0, static_cast<uint32_t>(packet->size())}, kIfTypeIp),
              kStatusSuccess);
    given = &info;
  }
  sil::icmp::reportEchoReply(status, given, 250'000,
                             [&](int s, const SilAddress& from, uint8_t type, uint8_t code, void* data, uint16_t n,
                                 int64_t roundTripNs) {
                               reports.push_back(EchoReport::of(s, from, type, code, data, n, roundTripNs));
                               if (!data) {
                                 EXPECT_EQ(n, 0);
                               }
                             });
  return reports;
}

TEST(ReportEchoReply, FailuresAndAnswers) {
  const uint16_t seq = htons(3);
  Bytes sent = request(silV4("192.0.2.9"), 0, 1, seq, pattern(56));
  Bytes sent6 = request(silV6("2001:db8::9"), 0, 1, seq, pattern(56));
  const uint8_t router[] = {10, 0, 0, 1};
  const Ip6 router6 = ip6("2001:db8::1");

  auto failure = report(kStatusTimeout, nullptr);
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].status, kStatusTimeout);
  EXPECT_EQ(silFamily(failure[0].from), 0);
  EXPECT_TRUE(failure[0].dataNull);
  EXPECT_EQ(failure[0].roundTripNs, -1) << "an end has no round trip";
  EXPECT_TRUE(report(kStatusSuccess, nullptr).empty()) << "nothing is reported without a packet";

  Bytes reply = echoReplyTo(sent);
  auto answer = report(kStatusSuccess, &reply);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].status, 0);
  EXPECT_EQ(std::memcmp(answer[0].from.m_address.ipv4.addr_b, ip4("192.0.2.9").data(), 4), 0);
  EXPECT_EQ(silFamily(answer[0].from), kSilFamilyIpv4);
  EXPECT_EQ(answer[0].type, 0);
  EXPECT_EQ(answer[0].data, pattern(56));
  EXPECT_EQ(answer[0].roundTripNs, 250'000);

  Bytes reply6 = echoReplyTo(sent6);
  answer = report(kStatusSuccess, &reply6);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(silFamily(answer[0].from), kSilFamilyIpv6);
  EXPECT_EQ(std::memcmp(answer[0].from.m_address.ipv6.addr, ip6("2001:db8::9").data(), 16), 0);
  EXPECT_EQ(answer[0].type, 129);
  EXPECT_EQ(answer[0].data, pattern(56));

  Bytes exceeded = errorQuoting(sent, 11, 0, router);
  answer = report(kStatusSuccess, &exceeded);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].type, 11);
  EXPECT_EQ(answer[0].code, 0);
  EXPECT_TRUE(answer[0].dataNull);
  EXPECT_EQ(answer[0].roundTripNs, 250'000) << "an error answers in its own time too";
  EXPECT_EQ(std::memcmp(answer[0].from.m_address.ipv4.addr_b, router, 4), 0) << "the router, not the destination";

  Bytes exceeded6 = errorQuoting(sent6, 3, 0, router6.data());
  answer = report(kStatusSuccess, &exceeded6);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].type, 3);
  EXPECT_EQ(std::memcmp(answer[0].from.m_address.ipv6.addr, router6.data(), 16), 0);

  Bytes udp = ipv4Packet(17, ip4("192.0.2.9"), ip4("10.0.0.2"), udpDatagram(1, 2));
  EXPECT_TRUE(report(kStatusSuccess, &udp).empty());
}

TEST(ReportEchoReply, DataOfAReplyCutShortStopsAtTheBuffer) {
  Bytes reply = echoReplyTo(request(silV4("192.0.2.9"), 0, 64, 1, pattern(56)));
  Bytes shorter(reply.begin(), reply.begin() + 40);  // 12 of the 56 data bytes
  PacketInfo info;
  info.m_allowTruncated = true;
  ASSERT_EQ(packetParse(info, PacketBuffer{shorter.data(), 0, static_cast<uint32_t>(shorter.size())}, kIfTypeIp),
            kStatusSuccess);
  int calls = 0;
  sil::icmp::reportEchoReply(0, &info, 0, [&](int, const SilAddress&, uint8_t, uint8_t, void* data, uint16_t n,
                                              int64_t) {
    ++calls;
    EXPECT_EQ(data, shorter.data() + 28);
    EXPECT_EQ(n, 12);
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
