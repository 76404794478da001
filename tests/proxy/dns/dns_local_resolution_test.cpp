#include "proxy/dns/dns_local_resolution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/packet/dns_parser.h"
#include "proxy/dns/dns_answer.h"
#include "tests/sil/dns/dns_loopback_fixture.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_local_resolution_test {

using krv::testing::Bytes;
using krv::testing::get16;
using krv::testing::hexBytes;
using sil::dns::DnsRecord;
using namespace vpn::proxy;

Bytes queryPacket(uint16_t id, const std::string& name, uint16_t type, uint16_t sourcePort = 40000) {
  Bytes dns = krv::testing::dnsHeader(id, 0x0100, 1, 0);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName(name), type);
  dns.insert(dns.end(), q.begin(), q.end());
  return krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.0.0.1"),
                                  krv::testing::udpDatagram(sourcePort, 53, dns));
}

struct Answer {
  uint16_t id;
  uint16_t destinationPort;
  uint8_t rcode;
  uint16_t ancount;
  Bytes bytes;
};

// Collects the answers handed to the completions.
class Answers {
 public:
  DnsAnswerCompletion completion() {
    return [this](const PacketInfo& answer) {
      DnsPacketInfo dns;
      ASSERT_EQ(packetInfoParseFrom(dns, answer), kStatusSuccess);
      ASSERT_NE(dns.m_dnsHeader, nullptr);
      Answer a{};
      a.id = packetRead16(&dns.m_dnsHeader->id);
      a.destinationPort = packetRead16(&dns.m_transport.m_udp->s_destPort);
      a.rcode = dnsRcode(packetRead16(&dns.m_dnsHeader->flags));
      a.ancount = packetRead16(&dns.m_dnsHeader->ancount);
      a.bytes.assign(answer.m_pktBuf.data, answer.m_pktBuf.data + answer.m_pktBuf.totalSize);
      std::lock_guard<std::mutex> g(mu_);
      list_.push_back(std::move(a));
    };
  }
  std::vector<Answer> get() {
    std::lock_guard<std::mutex> g(mu_);
    return list_;
  }
  bool waitFor(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (get().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Answer> list_;
};

Status resolve(const Bytes& packet, Answers& answers) {
  Bytes copy = packet;
  PacketInfo info;
  EXPECT_EQ(packetParse(info, PacketBuffer{copy.data(), 0, static_cast<uint32_t>(copy.size())}, kIfTypeIp),
            kStatusSuccess);
  return dnsProxyResolveLocally(info, answers.completion());
}

// --- with a lookup the test controls ---------------------------------------------------

std::vector<std::pair<std::string, uint16_t>> g_starts;
bool g_completeAtOnce = false;

Status recordingStarter(const char* name, uint16_t type) {
  g_starts.emplace_back(name, type);
  if (g_completeAtOnce) {
    dnsProxyLookupComplete(kStatusSuccess, name, type, {DnsRecord(name, 1, 30, {192, 0, 2, 1})});
  }
  return kStatusSuccess;
}

Status failingStarter(const char*, uint16_t) { return kStatusFail; }

class LocalResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_starts.clear();
    g_completeAtOnce = false;
    setDnsLookupStarter(&recordingStarter);
  }
  void TearDown() override {
    dnsProxyContextClear();
    setDnsLookupStarter(nullptr);
  }
  Answers answers_;
};

TEST_F(LocalResolutionTest, DuplicateJoinsAndDifferentIdStartsASecondLookup) {
  ASSERT_EQ(resolve(queryPacket(0x1111, "host.corp", 1), answers_), kStatusSuccess);
  ASSERT_EQ(resolve(queryPacket(0x1111, "host.corp", 1), answers_), kStatusSuccess);  // retransmission
  ASSERT_EQ(resolve(queryPacket(0x2222, "host.corp", 1, 40001), answers_), kStatusSuccess);
  EXPECT_EQ(g_starts.size(), 2u);
  EXPECT_EQ(dnsProxyContextCount(), 2u);

  dnsProxyLookupComplete(kStatusSuccess, "host.corp", 1, {DnsRecord("host.corp", 1, 42, {192, 0, 2, 9})});
  const auto got = answers_.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 0x1111);
  EXPECT_EQ(got[0].destinationPort, 40000);
  EXPECT_EQ(got[1].id, 0x2222);
  EXPECT_EQ(got[1].destinationPort, 40001);
  for (const auto& a : got) {
    EXPECT_EQ(a.rcode, 0);
    EXPECT_EQ(a.ancount, 1);
  }
  // The second lookup's completion finds nothing left to answer.
  dnsProxyLookupComplete(kStatusSuccess, "host.corp", 1, {DnsRecord("host.corp", 1, 42, {192, 0, 2, 9})});
  EXPECT_EQ(answers_.get().size(), 2u);
  EXPECT_EQ(dnsProxyContextCount(), 0u);
}

TEST_F(LocalResolutionTest, OtherTypeIsAnotherEntry) {
  ASSERT_EQ(resolve(queryPacket(1, "host.corp", 1), answers_), kStatusSuccess);
  ASSERT_EQ(resolve(queryPacket(1, "host.corp", 28), answers_), kStatusSuccess);
  dnsProxyLookupComplete(kStatusNotFound, "host.corp", 28, {});
  const auto got = answers_.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcode, 0);
  EXPECT_EQ(got[0].ancount, 0);
  EXPECT_EQ(dnsProxyContextCount(), 1u);
}

TEST_F(LocalResolutionTest, LookupCompletingOnTheCallingThreadDoesNotDeadlock) {
  g_completeAtOnce = true;
  ASSERT_EQ(resolve(queryPacket(7, "sync.corp", 1), answers_), kStatusSuccess);
  ASSERT_EQ(answers_.get().size(), 1u);
  EXPECT_EQ(answers_.get()[0].ancount, 1);
  EXPECT_EQ(dnsProxyContextCount(), 0u);
}

TEST_F(LocalResolutionTest, CompletionMayQueryAgainFromInsideTheAnswer) {
  g_completeAtOnce = true;
  Answers inner;
  bool asked = false;
  Bytes again = queryPacket(8, "again.corp", 1);
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{again.data(), 0, static_cast<uint32_t>(again.size())}, kIfTypeIp),
            kStatusSuccess);
  Bytes first = queryPacket(7, "first.corp", 1);
  PacketInfo firstInfo;
  ASSERT_EQ(packetParse(firstInfo, PacketBuffer{first.data(), 0, static_cast<uint32_t>(first.size())}, kIfTypeIp),
            kStatusSuccess);
  ASSERT_EQ(dnsProxyResolveLocally(firstInfo,
                                   [&](const PacketInfo&) {
                                     asked = true;
                                     EXPECT_EQ(dnsProxyResolveLocally(info, inner.completion()), kStatusSuccess);
                                   }),
            kStatusSuccess);
  EXPECT_TRUE(asked);
  EXPECT_EQ(inner.get().size(), 1u);
}

TEST_F(LocalResolutionTest, FullTableAnswersRefused) {
  for (size_t i = 0; i < kDnsMaxLocalContexts; ++i) {
    ASSERT_EQ(resolve(queryPacket(static_cast<uint16_t>(i), "busy.corp", 1), answers_), kStatusSuccess);
  }
  EXPECT_EQ(dnsProxyContextCount(), kDnsMaxLocalContexts);
  EXPECT_TRUE(answers_.get().empty());
  ASSERT_EQ(resolve(queryPacket(0xFFFF, "one-more.corp", 1), answers_), kStatusSuccess);
  ASSERT_EQ(answers_.get().size(), 1u);
  EXPECT_EQ(answers_.get()[0].rcode, 5);
  EXPECT_EQ(answers_.get()[0].id, 0xFFFF);
  EXPECT_EQ(dnsProxyContextCount(), kDnsMaxLocalContexts);
}

TEST_F(LocalResolutionTest, LookupThatCannotStartIsAnsweredRefused) {
  setDnsLookupStarter(&failingStarter);
  ASSERT_EQ(resolve(queryPacket(3, "nolookup.corp", 1), answers_), kStatusSuccess);
  ASSERT_EQ(answers_.get().size(), 1u);
  EXPECT_EQ(answers_.get()[0].rcode, 5);
  EXPECT_EQ(dnsProxyContextCount(), 0u);
}

TEST_F(LocalResolutionTest, QueriesWithoutQuestionOrThatDoNotParse) {
  Bytes noQuestion = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.0.0.1"),
                                              krv::testing::udpDatagram(40000, 53, krv::testing::dnsHeader(5, 0x0100, 0, 0)));
  EXPECT_EQ(resolve(noQuestion, answers_), kStatusSuccess);
  Bytes cut = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.0.0.1"),
                                       krv::testing::udpDatagram(40000, 53, hexBytes("0005 0100 0001 0000 0000 0000 03")));
  EXPECT_LT(resolve(cut, answers_), 0);
  EXPECT_TRUE(g_starts.empty());
  EXPECT_TRUE(answers_.get().empty());
  dnsProxyContextClear();
  EXPECT_EQ(dnsProxyContextCount(), 0u);
}

// --- against the loopback DNS server through the DNS service queries -------------------

class LocalResolutionLoopbackTest : public krv::testing::DnsLoopbackTest {
 protected:
  void TearDown() override {
    krv::testing::DnsLoopbackTest::TearDown();
    dnsProxyContextClear();
  }
  Answers answers_;
};

TEST_F(LocalResolutionLoopbackTest, AnswersFromTheServerReachEveryWaitingQuery) {
  server_.answer("app.krv.test", 1, {krv::testing::fakeA("app.krv.test", "192.0.2.44", 77)});
  ASSERT_EQ(resolve(queryPacket(0x0101, "app.krv.test", 1), answers_), kStatusSuccess);
  ASSERT_EQ(resolve(queryPacket(0x0101, "app.krv.test", 1), answers_), kStatusSuccess);
  // The copy joins the first query's context while it waits (one lookup, one
  // answer); when the server answered the first before the copy came, the
  // copy is a query of its own (a second lookup and its own answer). Either
  // way every lookup's answer reaches its query once.
  std::vector<Answer> got;
  ASSERT_TRUE(krv::testing::pollUntil([&] {
    drainQueue();
    got = answers_.get();
    const size_t lookups = server_.queryCount("app.krv.test", 1);
    return !got.empty() && got.size() == lookups;
  })) << got.size() << " answers, " << server_.queryCount("app.krv.test", 1) << " lookups";
  ASSERT_LE(got.size(), 2u);
  for (const auto& answer : got) {
    EXPECT_EQ(answer.id, 0x0101);
    EXPECT_EQ(answer.ancount, 1);
    EXPECT_EQ(answer.bytes, got[0].bytes);
  }
  // The record follows the question as a pointer, with the server's TTL.
  const Bytes tail = hexBytes("c00c 0001 0001 0000004d 0004 c000022c");
  ASSERT_GE(got[0].bytes.size(), tail.size());
  EXPECT_EQ(Bytes(got[0].bytes.end() - static_cast<long>(tail.size()), got[0].bytes.end()), tail);
}

TEST_F(LocalResolutionLoopbackTest, NameErrorGivesAnEmptySuccess) {
  server_.nameError("gone.krv.test", 1);
  ASSERT_EQ(resolve(queryPacket(9, "gone.krv.test", 1), answers_), kStatusSuccess);
  ASSERT_TRUE(answers_.waitFor(1));
  EXPECT_EQ(answers_.get()[0].rcode, 0);
  EXPECT_EQ(answers_.get()[0].ancount, 0);
}

TEST_F(LocalResolutionLoopbackTest, UnansweredLookupTimesOutAndIsRefused) {
  server_.drop("slow.krv.test", 1);
  ASSERT_EQ(resolve(queryPacket(10, "slow.krv.test", 1), answers_), kStatusSuccess);
  EXPECT_EQ(dnsProxyContextCount(), 1u);
  drainQueue();  // the lookup and its timer have started
  clock_->advanceMs(sil::dns::kDnsQueryTimeoutMs + 1);
  ASSERT_TRUE(answers_.waitFor(1));
  EXPECT_EQ(answers_.get()[0].rcode, 5);
  EXPECT_EQ(dnsProxyContextCount(), 0u);
}

}  // namespace dns_local_resolution_test
