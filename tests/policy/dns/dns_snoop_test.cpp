// DNS snooping: the TTL clamp with its checksums (checked by the test's own
// sum), answer recording (A, AAAA, HTTPS hints, mDNS), the ring of 32 names,
// owners, answer entries, limits and prunes on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/dns/dns_events.h"
#include "policy/dns/dns_snoop.h"
#include "core/heap.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_snoop_test {

using krv::policy::DnsSnoopCache;
using namespace krv::testing;

Bytes aRecordData(const char* ip) {
  const Ip4 a = ip4(ip);
  return Bytes(a.begin(), a.end());
}

// A DNS response message: the question name, then answers (name, type, TTL, data).
struct Answer {
  std::string name;
  uint16_t type;
  uint32_t ttl;
  Bytes data;
};

Bytes dnsResponse(const std::string& question, const std::vector<Answer>& answers, uint16_t flags = 0x8180,
                  uint16_t id = 0x1234) {
  Bytes b = concat({dnsHeader(id, flags, 1, static_cast<uint16_t>(answers.size())),
                    dnsQuestion(dnsWireName(question), 1)});
  for (const Answer& a : answers) b = concat({b, dnsRecord(dnsWireName(a.name), a.type, a.ttl, a.data)});
  return b;
}

Bytes udp4(const Bytes& dns, uint16_t sport = 53, uint16_t dport = 40000) {
  return ipv4Packet(17, ip4("10.0.0.53"), ip4("10.0.0.2"), udpDatagram(sport, dport, dns));
}

struct Parsed {
  Bytes bytes;
  PacketInfo info;
};

void parse(Parsed& p) {
  ASSERT_EQ(packetParse(p.info, PacketBuffer{p.bytes.data(), 0, static_cast<uint32_t>(p.bytes.size())}, kIfTypeIp),
            kStatusSuccess);
}

SilSockAddress sock(const SilAddress& a, uint16_t port = 0) {
  SilSockAddress s{};
  std::memcpy(&s, &a, sizeof a);
  s.m_address.ipv4.port = htons(port);
  return s;
}

class DnsSnoopTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    addService("dns snoop", [] { return DnsSnoopCache::start(); },
               [this] {
                 DnsSnoopCache::stop();
                 session_.pump();
               });
  }
  DnsSnoopCache& cache() { return *DnsSnoopCache::instance(); }
  std::string nameOf(const SilAddress& a) {
    char buffer[256];
    const SilSockAddress s = sock(a, 443);
    return cache().getName(&s, buffer, sizeof buffer) == kStatusSuccess ? buffer : "";
  }
  void record(const char* name, const SilAddress& a, uint16_t group = 0) {
    DnsSnoopContext c;
    cache().begin(&c, name, 1, group, 0);
    cache().addAddress(&c, 60, &a, &a);
    cache().end(&c);
  }
  FakeSessionCore session_{FakeSessionCore::Rpc::Queue};
  VirtualClock* clock_ = nullptr;
};

TEST_F(DnsSnoopTest, EventTableIsWellFormed) {
  EXPECT_TRUE(eventTableWellFormed(krv::policy::kDnsCacheEvents));
  EXPECT_TRUE(eventTableInCatalogue(krv::policy::kDnsCacheEvents));
}

// --- TTL clamp --------------------------------------------------------------------------

uint32_t ttlAt(const Bytes& b, size_t at) { return (uint32_t{get16(b, at)} << 16) | get16(b, at + 2); }

// The TTL offsets of the answers of a message that starts at `dns`.
std::vector<size_t> ttlOffsets(const Bytes&, size_t dns, const std::string& question,
                               const std::vector<Answer>& answers) {
  std::vector<size_t> out;
  size_t at = dns + 12 + dnsWireName(question).size() + 4;
  for (const Answer& a : answers) {
    at += dnsWireName(a.name).size() + 4;
    out.push_back(at);
    at += 6 + a.data.size();
  }
  return out;
}

TEST_F(DnsSnoopTest, ClampTakesTheSmallestTtlCappedAt270AndDropsTheIpv4UdpChecksum) {
  const std::vector<Answer> mixed = {{"a.example", 1, 86400, aRecordData("1.1.1.1")},
                                     {"a.example", 1, 30, aRecordData("1.1.1.2")}};
  Parsed p{udp4(dnsResponse("a.example", mixed)), {}};
  parse(p);
  ASSERT_NE(get16(p.bytes, 26), 0);
  cache().clampTtl(p.info);
  for (size_t at : ttlOffsets(p.bytes, 28, "a.example", mixed)) EXPECT_EQ(ttlAt(p.bytes, at), 30u);
  EXPECT_EQ(get16(p.bytes, 26), 0);  // IPv4 UDP: no checksum

  const std::vector<Answer> long300 = {{"b.example", 1, 300, aRecordData("1.1.1.1")},
                                       {"b.example", 1, 300, aRecordData("1.1.1.2")}};
  Parsed q{udp4(dnsResponse("b.example", long300)), {}};
  parse(q);
  cache().clampTtl(q.info);
  for (size_t at : ttlOffsets(q.bytes, 28, "b.example", long300)) EXPECT_EQ(ttlAt(q.bytes, at), 270u);
}

TEST_F(DnsSnoopTest, ClampKeepsIpv6UdpAndTcpChecksumsValidAtEitherByteParity) {
  // Names of even and odd length put the TTL fields at both word parities.
  for (const char* name : {"ab.example", "abc.example"}) {
    const std::vector<Answer> answers = {{name, 1, 600, aRecordData("1.1.1.1")},
                                         {name, 28, 900, Bytes(16, 0x20)}};
    const Bytes dns = dnsResponse(name, answers);
    const Ip6 src = ip6("2001:db8::53"), dst = ip6("2001:db8::2");
    Parsed p{ipv6Packet(17, src, dst, {}, 17, udpDatagram(53, 40000, dns)), {}};
    parse(p);
    cache().clampTtl(p.info);
    for (size_t at : ttlOffsets(p.bytes, 48, name, answers)) EXPECT_EQ(ttlAt(p.bytes, at), 270u) << name;
    const size_t n = p.bytes.size() - 40;
    EXPECT_EQ(finish(sumBytes(p.bytes.data() + 40, n, pseudo6(src.data(), dst.data(), 17, static_cast<uint32_t>(n)))),
              0)
        << name;

    Bytes framed;
    append16(framed, static_cast<uint16_t>(dns.size()));
    framed = concat({framed, dns});
    const Ip4 s4 = ip4("10.0.0.53"), d4 = ip4("10.0.0.2");
    Parsed t{ipv4Packet(6, s4, d4, tcpSegment(53, 40000, 0x18, framed)), {}};
    parse(t);
    cache().clampTtl(t.info);
    for (size_t at : ttlOffsets(t.bytes, 20 + 20 + 2, name, answers)) EXPECT_EQ(ttlAt(t.bytes, at), 270u) << name;
    const size_t m = t.bytes.size() - 20;
    EXPECT_EQ(finish(sumBytes(t.bytes.data() + 20, m, pseudo4(s4.data(), d4.data(), 6, static_cast<uint32_t>(m)))), 0)
        << name;
  }
}

TEST_F(DnsSnoopTest, ClampLeavesErrorsAndCutAnswersAlone) {
  const std::vector<Answer> one = {{"a.example", 1, 86400, aRecordData("1.1.1.1")}};
  Parsed nx{udp4(dnsResponse("a.example", one, 0x8183)), {}};
  parse(nx);
  const Bytes before = nx.bytes;
  cache().clampTtl(nx.info);
  cache().parseResponse(nx.info);
  EXPECT_EQ(nx.bytes, before);
  EXPECT_EQ(cache().addressCount(), 0u);

  // The first answer claims more data than the message holds.
  Bytes dns = dnsResponse("a.example", one);
  dns[dns.size() - 5] = 40;  // rdlength 4 -> 40
  Parsed cut{udp4(dns), {}};
  parse(cut);
  const Bytes cutBefore = cut.bytes;
  cache().clampTtl(cut.info);
  cache().parseResponse(cut.info);
  EXPECT_EQ(cut.bytes, cutBefore);
  EXPECT_EQ(cache().addressCount(), 0u);
}

// --- answers --------------------------------------------------------------------------------

TEST_F(DnsSnoopTest, AnswersAreRecordedUnderTheQuestionName) {
  const std::vector<Answer> answers = {{"cdn.example", 1, 60, aRecordData("192.0.2.7")},
                                       {"cdn.example", 5, 60, dnsWireName("other.example")}};
  Parsed p{udp4(dnsResponse("www.example", answers)), {}};
  parse(p);
  cache().parseResponse(p.info);
  EXPECT_EQ(nameOf(silV4("192.0.2.7")), "www.example");
  DnsSnoopResult r;
  const SilSockAddress s = sock(silV4("192.0.2.7"), 8080);
  cache().lookupAddress(&r, &s);
  ASSERT_NE(r.name, nullptr);
  EXPECT_STREQ(r.name, "www.example");
  EXPECT_EQ(r.passthrough, 1);
  heapFree(r.name);
}

Bytes svcParam(uint16_t key, const Bytes& value) {
  Bytes b;
  append16(b, key);
  append16(b, static_cast<uint16_t>(value.size()));
  return concat({b, value});
}

Bytes httpsData(const Bytes& params) {
  Bytes b;
  append16(b, 1);  // priority
  b.push_back(0);  // target "."
  return concat({b, params});
}

TEST_F(DnsSnoopTest, HttpsHintsRecordEveryWholeAddress) {
  const Bytes hints = concat({svcParam(1, Bytes{2, 'h', '2'}),
                              svcParam(4, concat({aRecordData("192.0.2.1"), aRecordData("192.0.2.2")})),
                              svcParam(6, Bytes(16, 0x33))});
  Parsed p{udp4(dnsResponse("svc.example", {{"svc.example", 65, 60, httpsData(hints)}})), {}};
  parse(p);
  cache().parseResponse(p.info);
  EXPECT_EQ(cache().addressCount(), 3u);
  EXPECT_EQ(nameOf(silV4("192.0.2.2")), "svc.example");
  SilAddress v6{};
  v6.m_address.ipv6.addr_family = kSilFamilyIpv6;
  std::memset(v6.m_address.ipv6.addr, 0x33, 16);
  EXPECT_EQ(nameOf(v6), "svc.example");

  const Bytes six = svcParam(4, concat({aRecordData("192.0.2.9"), Bytes{1, 2}}));
  Parsed q{udp4(dnsResponse("six.example", {{"six.example", 64, 60, httpsData(six)}})), {}};
  parse(q);
  cache().parseResponse(q.info);
  EXPECT_EQ(cache().addressCount(), 4u);
  EXPECT_EQ(nameOf(silV4("192.0.2.9")), "six.example");
}

TEST_F(DnsSnoopTest, MulticastDnsAnswersForLocalNamesBetweenMdnsPorts) {
  const auto mdns = [](const char* name, uint16_t dport) {
    const Bytes dns = concat({dnsHeader(0, 0x8400, 0, 1), dnsRecord(dnsWireName(name), 1, 120, aRecordData("192.168.1.9"))});
    return ipv4Packet(17, ip4("192.168.1.9"), ip4("224.0.0.251"), udpDatagram(5353, dport, dns));
  };
  Parsed other{mdns("printer.local", 5354), {}};
  parse(other);
  cache().parseResponse(other.info);
  EXPECT_EQ(cache().addressCount(), 0u);
  Parsed lan{mdns("printer.lan", 5353), {}};
  parse(lan);
  cache().parseResponse(lan.info);
  EXPECT_EQ(cache().addressCount(), 0u);
  Parsed local{mdns("x.LOCAL", 5353), {}};
  parse(local);
  cache().parseResponse(local.info);
  EXPECT_EQ(nameOf(silV4("192.168.1.9")), "x.LOCAL");
}

TEST_F(DnsSnoopTest, ThirtyThirdNameReplacesTheOldestAndOverflowIsLoggedOnce) {
  EventCapture events;
  const SilAddress a = silV4("198.51.100.1");
  for (int i = 0; i < 34; ++i) record(("n" + std::to_string(i) + ".example").c_str(), a);
  const auto view = cache().recordOf(sock(a));
  EXPECT_EQ(view.nameCount, 32u);
  EXPECT_EQ(events.count(krv::policy::EV_QZ_CLIENT_DNCACHE_NAME_OVERFLOW), 1u);
  EXPECT_EQ(nameOf(a), "n33.example");
  EXPECT_EQ(cache().nameCount(), 32u);  // the two oldest went with their last holder
  record("n10.example", a);             // a known name only becomes current
  EXPECT_EQ(nameOf(a), "n10.example");
  EXPECT_EQ(cache().recordOf(sock(a)).nameCount, 32u);
}

TEST_F(DnsSnoopTest, OwnersDefaultToTheUnknownProcessAndResetWithNewAnswers) {
  const SilAddress a = silV4("203.0.113.5");
  const SilSockAddress s = sock(a, 443);
  EXPECT_EQ(cache().getAddressOwner(&s), 2u);
  EXPECT_EQ(cache().setAddressOwner(&a, 77), kStatusNotFound);
  record("owned.example", a);
  EXPECT_EQ(cache().setAddressOwner(&a, 70000), kStatusSuccess);
  EXPECT_EQ(cache().getAddressOwner(&s), 70000u);
  record("owned.example", a);
  EXPECT_EQ(cache().getAddressOwner(&s), 2u);
}

TEST_F(DnsSnoopTest, NameBufferTooSmallAndUnknownAddressAreTold) {
  const SilAddress a = silV4("203.0.113.6");
  record("long-name.example", a);
  char small[4];
  const SilSockAddress s = sock(a);
  EXPECT_EQ(cache().getName(&s, small, sizeof small), kStatusMoreData);
  const SilSockAddress unknown = sock(silV4("203.0.113.99"));
  char buffer[64];
  EXPECT_EQ(cache().getName(&unknown, buffer, sizeof buffer), kStatusNotFound);
}

TEST_F(DnsSnoopTest, AnswerEntryIsReadForOneSecond) {
  Parsed p{udp4(dnsResponse("q.example", {{"q.example", 1, 60, aRecordData("192.0.2.50")}}, 0x8380)), {}};
  parse(p);
  ASSERT_EQ(cache().recordQuery(p.info), kStatusSuccess);
  const SilSockAddress endpoint = sock(silV4("10.0.0.53"), 53);
  char name[64] = {};
  uint8_t tc = 0;
  clock_->advanceMs(1000);
  ASSERT_EQ(cache().getQueryName(&endpoint, name, sizeof name, &tc), kStatusSuccess);
  EXPECT_STREQ(name, "q.example");
  EXPECT_EQ(tc, 1);  // the TC bit of the answer
  clock_->advanceMs(1);
  EXPECT_EQ(cache().getQueryName(&endpoint, name, sizeof name, &tc), kStatusNotFound);
  cache().forgetQuery(&endpoint);
  EXPECT_EQ(cache().answerCount(), 0u);
}

TEST_F(DnsSnoopTest, NamesAreRefusedAbove4096AddressesOr4097Names) {
  EventCapture events;
  SilAddress a = silV4("10.0.0.0");
  for (uint32_t i = 0; i < 4097; ++i) {
    a.m_address.ipv4.addr = htonl(0x0A000000u + i + 1);
    record(("h" + std::to_string(i)).c_str(), a);
  }
  EXPECT_EQ(cache().addressCount(), 4097u);
  EXPECT_EQ(events.count(krv::policy::EV_QZ_CLIENT_DNCACHE_NAME_ERROR), 0u);
  DnsSnoopContext c;
  cache().begin(&c, "one-more", 1, 0, 0);
  EXPECT_EQ(c.nameEntry, nullptr);
  EXPECT_EQ(events.count(krv::policy::EV_QZ_CLIENT_DNCACHE_NAME_ERROR), 1u);
  cache().end(&c);
}

TEST_F(DnsSnoopTest, PruneRunsAtTheThresholdAtMostEvery15SecondsAndRemovesTheOldestFirst) {
  SilAddress a = silV4("10.0.0.0");
  for (uint32_t i = 0; i < 3000; ++i) {
    a.m_address.ipv4.addr = htonl(0x0A000000u + i + 1);
    record(("old" + std::to_string(i)).c_str(), a);
  }
  clock_->advanceMs(400000);  // the old records expired 100 s ago
  for (uint32_t i = 0; i < 277; ++i) {
    a.m_address.ipv4.addr = htonl(0x0B000000u + i + 1);
    record(("new" + std::to_string(i)).c_str(), a);
  }
  EXPECT_EQ(session_.queued(), 0u);  // below the threshold while these were added
  record("trigger", silV4("12.0.0.1"));
  ASSERT_EQ(session_.queued(), 1u);
  record("again", silV4("12.0.0.2"));
  EXPECT_EQ(session_.queued(), 1u);  // not within 15 s
  session_.pump();
  EXPECT_EQ(cache().addressCount(), 279u);
  EXPECT_EQ(nameOf(silV4("10.0.0.1")), "");
  EXPECT_EQ(nameOf(silV4("11.0.0.1")), "new0");
}

TEST_F(DnsSnoopTest, PurgeEmptiesRecordsAnswersAndNames) {
  record("a.example", silV4("192.0.2.1"));
  Parsed p{udp4(dnsResponse("q.example", {{"q.example", 1, 60, aRecordData("192.0.2.50")}})), {}};
  parse(p);
  cache().recordQuery(p.info);
  cache().purge();
  EXPECT_EQ(cache().addressCount(), 0u);
  EXPECT_EQ(cache().answerCount(), 0u);
  EXPECT_EQ(cache().nameCount(), 0u);
}

}  // namespace dns_snoop_test
