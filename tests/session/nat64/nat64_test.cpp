#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "session/nat64/nat64_address.h"
#include "session/nat64/nat64_discovery.h"
#include "session/nat64/nat64_events.h"
#include "core/timer.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/timer_service_test.h"

namespace nat64_test {

namespace ev = krv::nat64ev;

SilSockAddress sa(const char* text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text, std::strlen(text), &a, 0), kStatusSuccess) << text;
  return a;
}

std::string text(const SilSockAddress& a) {
  SecureString s;
  silSockAddressFormat(&a, &s, 0);
  return s.c_str();
}

TEST(Nat64Address, WellKnownAddressesAtEachLength) {
  struct Case {
    const char* address;
    bool matches;
    uint32_t length;
  } cases[] = {
      {"64:ff9b::c000:aa", true, 96},
      {"2001:db8:c000:aa::", true, 32},
      {"2001:db8:100:0:c0:0:aa00:0", true, 64},
      {"2001:db8:1c0:0:aa::", true, 40},
      {"2001:db8:100:c0:0:aa::", true, 56},
      {"2001:db8:100:c000:0:aa00::", true, 48},
      {"2001:db8:100:c0:0:aa::1", false, 0},          // a byte after the IPv4 bytes is set
      {"2001:db8:c000:aa:100::c000:aa", true, 96},    // byte 8 nonzero: only 96
      {"2001:db8:c000:aa:100::", false, 0},           // byte 8 nonzero and no IPv4 at 12-15
      {"2001:db8::1", false, 0},
  };
  const SilSockAddress wk = sa("192.0.0.170");
  for (const Case& c : cases) {
    uint32_t length = 0;
    EXPECT_EQ(nat64MatchWellKnown(sa(c.address), wk, &length), c.matches) << c.address;
    EXPECT_EQ(length, c.length) << c.address;
  }
  uint32_t length = 0;
  EXPECT_FALSE(nat64MatchWellKnown(sa("192.0.0.170"), wk, &length)) << "not IPv6";
}

TEST(Nat64Address, EmbedAndExtractRoundTrip) {
  SilSockAddress out{};
  ASSERT_EQ(nat64EmbedIpv4(sa("192.0.2.33"), sa("2001:db8:100::"), 40, &out), kStatusSuccess);
  EXPECT_EQ(text(out), "2001:db8:1c0:2:21::");
  SilSockAddress back{};
  ASSERT_EQ(nat64ExtractIpv4(out, 40, &back), kStatusSuccess);
  EXPECT_EQ(text(back), "192.0.2.33");
  for (uint32_t len : {32u, 40u, 48u, 56u, 64u, 96u}) {
    SilSockAddress v4 = sa("203.0.113.7:4433");
    ASSERT_EQ(nat64EmbedIpv4(v4, sa("2001:db8:aaaa:bbbb:cccc:dddd::"), len, &out), kStatusSuccess) << len;
    EXPECT_EQ(out.m_address.ipv6.addr[8], len == 96 ? 0xcc : 0) << len;
    ASSERT_EQ(nat64ExtractIpv4(out, len, &back), kStatusSuccess) << len;
    EXPECT_EQ(text(back), "203.0.113.7:4433") << len;
  }
  EXPECT_EQ(nat64EmbedIpv4(sa("192.0.2.1"), sa("2001:db8::"), 33, &out), kStatusInvalidArg);
  EXPECT_EQ(nat64EmbedIpv4(sa("192.0.2.1"), sa("10.0.0.0"), 96, &out), kStatusInvalidArg);
  EXPECT_EQ(nat64ExtractIpv4(sa("10.0.0.1"), 96, &out), kStatusInvalidArg);
  EXPECT_EQ(nat64ExtractIpv4(sa("2001:db8:c000:aa:100::"), 32, &out), kStatusInvalidArg);
}

// --- discovery ---------------------------------------------------------------------------

class FakeNat64Transport : public Nat64Transport {
 public:
  struct Sent {
    uint64_t key;
    SilSockAddress to;
    std::vector<uint8_t> bytes;
    uint32_t atMs;
  };
  Status open(const SilSockAddress& local, uint64_t key, SilSockAddress* bound) override {
    std::lock_guard<std::mutex> g(mu);
    *bound = local;
    bound->m_address.ipv6.port = static_cast<uint16_t>(40000 + key);
    opened.push_back(local);
    return kStatusSuccess;
  }
  Status send(uint64_t key, const SilSockAddress& to, const uint8_t* bytes, size_t length) override {
    std::lock_guard<std::mutex> g(mu);
    uint32_t now = 0;
    tmrGetTickMs(&now);
    sent.push_back({key, to, std::vector<uint8_t>(bytes, bytes + length), now});
    return failSends ? kStatusFail : kStatusSuccess;
  }
  void close(uint64_t key) override {
    std::lock_guard<std::mutex> g(mu);
    closed.push_back(key);
  }
  std::mutex mu;
  std::vector<SilSockAddress> opened;
  std::vector<Sent> sent;
  std::vector<uint64_t> closed;
  bool failSends = false;
};

// An answer to the query bytes with the given answer records (AAAA).
std::vector<uint8_t> answerTo(const std::vector<uint8_t>& query, std::vector<const char*> aaaa, uint8_t rcode = 0) {
  std::vector<uint8_t> m = query;
  m[2] = 0x81;
  m[3] = static_cast<uint8_t>(0x80 | rcode);
  m[7] = static_cast<uint8_t>(aaaa.size());
  for (const char* a : aaaa) {
    SilSockAddress v6 = sa(a);
    m.insert(m.end(), {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16});
    m.insert(m.end(), v6.m_address.ipv6.addr, v6.m_address.ipv6.addr + 16);
  }
  return m;
}

class Nat64DiscoveryTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    Nat64Hooks h;
    h.adapters = [this](std::vector<Nat64Adapter>* out) {
      *out = adapters;
      return kStatusSuccess;
    };
    h.transport = &transport;
    h.nowMs = [] {
      uint32_t t = 0;
      tmrGetTickMs(&t);
      return t;
    };
    h.announce = [this](const SilSockAddress* local, const SilSockAddress* prefix, uint8_t length) {
      announced.push_back(text(*local) + " " + text(*prefix) + "/" + std::to_string(length));
      return kStatusSuccess;
    };
    h.clearState = [this] { ++clears; };
    setNat64Hooks(std::move(h));
    ASSERT_EQ(nat64Start(), kStatusSuccess);
  }
  void TearDown() override {
    nat64Stop();
    setNat64Hooks({});
    TimerServiceTest::TearDown();
  }
  Nat64Adapter adapter(std::vector<const char*> addresses, std::vector<const char*> dns, uint32_t flags = 0) {
    Nat64Adapter a;
    a.flags = flags;
    for (const char* x : addresses) a.addresses.push_back(sa(x));
    for (const char* x : dns) a.dnsServers.push_back(sa(x));
    return a;
  }
  void deliver(size_t sentIndex, const std::vector<uint8_t>& bytes, const SilSockAddress* from = nullptr) {
    const auto s = transport.sent.at(sentIndex);
    nat64Received(s.key, from ? *from : s.to, bytes.data(), bytes.size());
  }

  FakeNat64Transport transport;
  std::vector<Nat64Adapter> adapters;
  std::vector<std::string> announced;
  int clears = 0;
};

TEST_F(Nat64DiscoveryTest, OnlyUsableIpv6AddressesWithIpv6DnsServersAreAsked) {
  adapters = {adapter({"fe80::1", "ff02::1", "::1", "10.0.0.2", "2001:db8::5"}, {"2001:db8::53", "10.0.0.53"}),
              adapter({"2001:db8:1::5"}, {"2001:db8::53"}, kNat64AdapterLoopback),
              adapter({"2001:db8:2::5"}, {"2001:db8::53"}, kNat64AdapterTunnel)};
  ASSERT_EQ(nat64Restart(), kStatusSuccess);
  EXPECT_EQ(clears, 1);
  ASSERT_EQ(transport.opened.size(), 1u);
  EXPECT_EQ(text(transport.opened[0]), "2001:db8::5");
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(text(transport.sent[0].to), "[2001:db8::53]:53");
  EXPECT_EQ(transport.sent[0].bytes.size(), 31u);
}

TEST_F(Nat64DiscoveryTest, SixSendsAtLeast2001MsApartThenTheQueryIsDropped) {
  adapters = {adapter({"2001:db8::5"}, {"2001:db8::53"})};
  krv::testing::EventCapture capture;
  nat64Restart();
  advanceMs(20'000);
  ASSERT_EQ(transport.sent.size(), 6u);
  for (size_t i = 1; i < transport.sent.size(); ++i)
    EXPECT_GE(transport.sent[i].atMs - transport.sent[i - 1].atMs, 2001u) << i;
  EXPECT_EQ(capture.count(ev::EV_ZAN_NAT64_DNS_QUERY_RETRY_LIMIT), 1u);
  EXPECT_EQ(nat64QueryCount(), 0u);
  EXPECT_FALSE(nat64TickTimerArmed());
  EXPECT_EQ(transport.closed.size(), 1u);
}

TEST_F(Nat64DiscoveryTest, AFailedSendIsRetriedTwoSecondsAfterTheLastGoodOne) {
  adapters = {adapter({"2001:db8::5"}, {"2001:db8::53"})};
  transport.failSends = true;
  nat64Restart();
  advanceMs(1000);
  EXPECT_EQ(transport.sent.size(), 2u) << "no successful send yet: the next tick retries";
}

TEST_F(Nat64DiscoveryTest, AnAnswerAnnouncesThePrefixForTheAdaptersAddresses) {
  adapters = {adapter({"2001:db8::5", "2001:db8::6"}, {"2001:db8::53"}), adapter({"2001:db9::7"}, {})};
  nat64Restart();
  deliver(0, answerTo(transport.sent[0].bytes, {"2001:db8::1", "64:ff9b::c000:ab"}));
  EXPECT_EQ(announced, (std::vector<std::string>{"2001:db8::5 64:ff9b::c000:ab/96", "2001:db8::6 64:ff9b::c000:ab/96"}));
  ASSERT_EQ(transport.sent.size(), 2u) << "one query per local address";
  advanceMs(1000);
  EXPECT_EQ(nat64QueryCount(), 1u) << "the answered query goes at the next tick, the other waits";
}

TEST_F(Nat64DiscoveryTest, NameErrorEndsTheQueryWithoutAnAnnouncement) {
  adapters = {adapter({"2001:db8::5"}, {"2001:db8::53"})};
  nat64Restart();
  deliver(0, answerTo(transport.sent[0].bytes, {"64:ff9b::c000:aa"}, 3));
  EXPECT_TRUE(announced.empty());
  advanceMs(1000);
  EXPECT_EQ(nat64QueryCount(), 0u);
  EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(Nat64DiscoveryTest, AnswersFromTheWrongSourceIdOrQuestionAreIgnored) {
  adapters = {adapter({"2001:db8::5"}, {"2001:db8::53"})};
  nat64Restart();
  const std::vector<uint8_t> good = answerTo(transport.sent[0].bytes, {"64:ff9b::c000:aa"});
  const SilSockAddress otherHost = sa("[2001:db8::66]:53");
  const SilSockAddress otherPort = sa("[2001:db8::53]:5353");
  deliver(0, good, &otherHost);
  deliver(0, good, &otherPort);
  std::vector<uint8_t> wrongId = good;
  wrongId[1] ^= 1;
  deliver(0, wrongId);
  std::vector<uint8_t> wrongQuestion = good;
  wrongQuestion[13] = 'X';  // "Xpv4only"
  deliver(0, wrongQuestion);
  std::vector<uint8_t> notResponse = good;
  notResponse[2] &= 0x7F;
  deliver(0, notResponse);
  deliver(0, std::vector<uint8_t>(good.begin(), good.begin() + 20));
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(nat64QueryCount(), 1u) << "the query still waits for its answer";
  deliver(0, good);
  EXPECT_EQ(announced.size(), 1u);
}

TEST_F(Nat64DiscoveryTest, NoIpv6DnsServerMeansNoNetworksAndTheTimerStops) {
  adapters = {adapter({"2001:db8::5"}, {"10.0.0.53"})};
  krv::testing::EventCapture capture;
  nat64Restart();
  EXPECT_EQ(capture.count(ev::EV_ZAN_NAT64_NO_NETWORKS), 1u);
  advanceMs(1000);
  EXPECT_FALSE(nat64TickTimerArmed());
  nat64Stop();
  EXPECT_EQ(nat64Restart(), kStatusNoMemory) << "restart without a started unit";
  nat64Start();
}

}  // namespace nat64_test
