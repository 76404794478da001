#include "diagnostics/probes/dns/krv_tunnel_dns.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/packet/dns_name.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/vpn_addresses.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_udp_session.h"
#include "tests/fixtures/manual_dispatch.h"
#include "testing/dns/fake_dns_server.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"

namespace tunnel_dns_test {

using krv::diagnostics::DnsAddressData;
using krv::diagnostics::KRVTunnelDns;
using krv::netext::UdpSessionState;
using krv::testing::FakeSessionCore;
using krv::testing::FakeTunnelUdpNetwork;
using krv::testing::FakeTunnelUdpSession;

using krv::testing::fakeA;
using krv::testing::fakeAaaa;
using krv::testing::fakeCname;
using krv::testing::FakeDnsQuestion;
using krv::testing::FakeDnsRecord;
using krv::testing::readFakeDnsQuery;

// The server's reply to `query` (the test DNS server's own codec).
std::vector<uint8_t> dnsReply(const std::vector<uint8_t>& query, uint8_t rcode, const std::vector<FakeDnsRecord>& records) {
  return krv::testing::writeFakeDnsResponse(query, readFakeDnsQuery(query), rcode, records);
}
// A query with the identifier of `query` and another question: replies to
// it answer none of the resolver's queries.
std::vector<uint8_t> otherQuestion(const std::vector<uint8_t>& query, const char* name, uint16_t type) {
  DnsQueryMessage message;
  dnsBuildQuery(message, name, type);
  std::vector<uint8_t> out(message.message, message.message + message.length);
  out[0] = query[0];
  out[1] = query[1];
  return out;
}
FakeDnsRecord ptrRecord(const std::string& owner, const std::string& target) {
  FakeDnsRecord r = fakeCname(owner, target);
  r.type = 12;
  return r;
}

class TunnelDnsTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    dispatch_ = std::make_unique<krv::testing::ManualDispatch>();
    core_ = std::make_unique<FakeSessionCore>();
    VnicConfigInfo config;
    config.dns[config.dnsCount++] = silAddressFromText("10.201.3.2");
    config.dns[config.dnsCount++] = silAddressFromText("10.201.3.3");
    core_->vnicConfig = config;
    provider_ = std::make_shared<krv::testing::RecordingPacketTunnelProvider>();
    network_ = std::make_unique<FakeTunnelUdpNetwork>(*provider_);
    VpnExtensionInfo::setProvider(provider_);
    KRVTunnelDns::setQueryIdentifierSource([this] { return nextId_++; });
  }
  void TearDown() override {
    KRVTunnelDns::setQueryIdentifierSource(nullptr);
    resolver_.reset();
    dispatch_->pump();
    VpnExtensionInfo::setProvider(nullptr);
    network_.reset();
    provider_.reset();
    core_.reset();
    dispatch_.reset();
    EngineTest::TearDown();
  }

  void makeResolver() {
    resolver_ = KRVTunnelDns::create();
    ASSERT_TRUE(resolver_);
    dispatch_->pump();
  }
  std::shared_ptr<FakeTunnelUdpSession> lastSessionTo(const std::string& host) {
    auto all = network_->sessionsTo(host);
    return all.empty() ? nullptr : all.back();
  }
  // The questions written on a session so far.
  std::vector<FakeDnsQuestion> questions(const std::shared_ptr<FakeTunnelUdpSession>& s) {
    std::vector<FakeDnsQuestion> out;
    for (const auto& d : s->written()) out.push_back(readFakeDnsQuery(d));
    return out;
  }
  void advance(uint64_t ms) { dispatch_->advanceAndPump(*clock_, ms, 100); }

  krv::testing::VirtualClock* clock_ = nullptr;
  std::unique_ptr<krv::testing::ManualDispatch> dispatch_;
  std::unique_ptr<FakeSessionCore> core_;
  std::shared_ptr<krv::testing::RecordingPacketTunnelProvider> provider_;
  std::unique_ptr<FakeTunnelUdpNetwork> network_;
  std::shared_ptr<KRVTunnelDns> resolver_;
  uint16_t nextId_ = 0x1234;
};

TEST_F(TunnelDnsTest, TheTunnelsServersWithTheFallbackWhenNone) {
  std::vector<std::string> texts;
  for (const SilAddress& a : vpnGetDnsServerAddresses()) texts.push_back(silAddressText(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.201.3.2", "10.201.3.3"}));
  core_.reset();  // a stopped engine: the default server alone
  texts.clear();
  for (const SilAddress& a : vpnGetDnsServerAddresses()) texts.push_back(silAddressText(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"8.8.8.8"}));
  core_ = std::make_unique<FakeSessionCore>();
}

TEST_F(TunnelDnsTest, GoldenQueryAndTheReverseSessionToTheFirstServer) {
  makeResolver();
  auto reverse = lastSessionTo("10.201.3.2");
  ASSERT_TRUE(reverse);
  EXPECT_EQ(reverse->port, 53);
  resolver_->queryWithHostname("www.corp.test", [](const std::vector<DnsAddressData>&) {});
  dispatch_->pump();
  auto forward = lastSessionTo("10.201.3.2");
  ASSERT_NE(forward, reverse);
  EXPECT_EQ(forward->maxDatagrams(), 1u);
  ASSERT_EQ(forward->written().size(), 1u);
  const std::vector<uint8_t> golden = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                       3, 'w', 'w', 'w', 4, 'c', 'o', 'r', 'p', 4, 't', 'e', 's', 't', 0,
                                       0, 1, 0, 1};
  EXPECT_EQ(forward->written()[0], golden);
}

TEST_F(TunnelDnsTest, AThenAaaaInOneCallbackAndAaaaOnly) {
  makeResolver();
  std::vector<std::vector<std::string>> results;
  auto record = [&](const std::vector<DnsAddressData>& a) { results.push_back(KRVTunnelDns::addressDataToStrings(a)); };
  resolver_->queryWithHostname("far.corp.test", record);
  dispatch_->pump();
  auto forward = lastSessionTo("10.201.3.2");
  forward->deliver(dnsReply(forward->written()[0], 0, {fakeA("far.corp.test", "10.201.5.2"), fakeA("far.corp.test", "10.201.5.3")}));
  dispatch_->pump();
  ASSERT_EQ(questions(forward).size(), 2u);  // the same session asks for AAAA
  EXPECT_EQ(questions(forward)[1].type, 28);
  forward->deliver(dnsReply(forward->written()[1], 0, {fakeAaaa("far.corp.test", "fd71:5::2")}));
  dispatch_->pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (std::vector<std::string>{"10.201.5.2", "10.201.5.3", "fd71:5::2"}));

  // An IPv6-only name: the A question is answered without an address.
  resolver_->queryWithHostname("v6.corp.test", record);
  dispatch_->pump();
  forward->deliver(dnsReply(forward->written()[2], 0, {}));
  dispatch_->pump();
  forward->deliver(dnsReply(forward->written()[3], 0, {fakeAaaa("v6.corp.test", "fd71:5::9")}));
  dispatch_->pump();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], (std::vector<std::string>{"fd71:5::9"}));
}

TEST_F(TunnelDnsTest, NxdomainFailsOverAndTwoSilentServersEndEmptyAfterTenSeconds) {
  makeResolver();
  std::vector<std::vector<DnsAddressData>> results;
  resolver_->queryWithHostname("none.corp.test", [&](const std::vector<DnsAddressData>& a) { results.push_back(a); });
  dispatch_->pump();
  auto first = lastSessionTo("10.201.3.2");
  first->deliver(dnsReply(first->written()[0], 3, {}));  // NXDOMAIN: the next server
  dispatch_->pump();
  auto second = lastSessionTo("10.201.3.3");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->written().size(), 1u);
  second->deliver(dnsReply(second->written()[0], 3, {}));
  dispatch_->pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].empty());

  resolver_->queryWithHostname("silent.corp.test", [&](const std::vector<DnsAddressData>& a) { results.push_back(a); });
  dispatch_->pump();
  advance(9900);
  EXPECT_EQ(results.size(), 1u);
  advance(200);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1].empty());
}

TEST_F(TunnelDnsTest, UnknownLateAndMismatchedRepliesChangeNothing) {
  makeResolver();
  std::vector<std::vector<std::string>> results;
  resolver_->queryWithHostname("far.corp.test", [&](const std::vector<DnsAddressData>& a) {
    results.push_back(KRVTunnelDns::addressDataToStrings(a));
  });
  dispatch_->pump();
  auto forward = lastSessionTo("10.201.3.2");
  const std::vector<uint8_t> q = forward->written()[0];
  std::vector<uint8_t> unknown = q;
  unknown[0] = 0x44;
  unknown[1] = 0x44;
  forward->deliver(dnsReply(unknown, 0, {fakeA("far.corp.test", "6.6.6.6")}));
  forward->deliver(dnsReply(otherQuestion(q, "evil.corp.test", 1), 0, {fakeA("evil.corp.test", "6.6.6.6")}));
  forward->deliver(dnsReply(otherQuestion(q, "far.corp.test", 28), 0, {fakeAaaa("far.corp.test", "fd71::6")}));
  std::vector<uint8_t> query = dnsReply(q, 0, {fakeA("far.corp.test", "6.6.6.6")});
  query[2] = 0x01;  // not a response
  forward->deliver(query);
  forward->deliver({0x12, 0x34, 0x81});  // cut short
  forward->deliverError(ECONNREFUSED);
  dispatch_->pump();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(questions(forward).size(), 1u);
  forward->deliver(dnsReply(q, 0, {fakeA("far.corp.test", "10.201.5.2")}));
  dispatch_->pump();
  forward->deliver(dnsReply(q, 0, {fakeA("far.corp.test", "6.6.6.6")}));  // late: its query moved on to AAAA
  forward->deliver(dnsReply(forward->written()[1], 0, {}));
  dispatch_->pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (std::vector<std::string>{"10.201.5.2"}));
}

TEST_F(TunnelDnsTest, CancelCompletesBothListsOnceAndRefusesLaterQueries) {
  network_->initialState = UdpSessionState::Preparing;
  makeResolver();
  int forwardCalls = 0, reverseCalls = 0, cancelled = 0;
  std::vector<std::string> previous;
  DnsAddressData prev = KRVTunnelDns::addressDataFromSilAddress(silAddressFromText("10.1.1.1"));
  resolver_->queryWithHostnameOptions("far.corp.test", 28, {prev}, [&](const std::vector<DnsAddressData>& a) {
    ++forwardCalls;
    previous = KRVTunnelDns::addressDataToStrings(a);
  });
  resolver_->queryWithAddress("2.5.201.10.in-addr.arpa", [&](const std::vector<std::string>&) { ++reverseCalls; });
  dispatch_->pump();
  lastSessionTo("10.201.3.2")->setState(UdpSessionState::Ready);  // the forward session: the query goes out
  dispatch_->pump();
  EXPECT_EQ(lastSessionTo("10.201.3.2")->written().size(), 1u);
  resolver_->cancel([&] { ++cancelled; });
  dispatch_->pump();
  EXPECT_EQ(forwardCalls, 1);
  EXPECT_EQ(reverseCalls, 1);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(previous, (std::vector<std::string>{"10.1.1.1"}));
  resolver_->queryWithHostnameOptions("far.corp.test", 1, {prev}, [&](const std::vector<DnsAddressData>& a) {
    ++forwardCalls;
    previous = KRVTunnelDns::addressDataToStrings(a);
  });
  resolver_->queryWithAddress("x.in-addr.arpa", [&](const std::vector<std::string>& n) { reverseCalls += n.empty() ? 1 : 100; });
  dispatch_->pump();
  EXPECT_EQ(forwardCalls, 2);
  EXPECT_EQ(reverseCalls, 2);
  advance(6000);
  EXPECT_EQ(forwardCalls, 2);
}

TEST_F(TunnelDnsTest, BadNamesSendNothing) {
  makeResolver();
  const std::string names[] = {"", std::string(255, 'a'), std::string(64, 'b') + ".corp.test", "a..b"};
  int calls = 0;
  for (const std::string& name : names) {
    resolver_->queryWithHostname(name, [&](const std::vector<DnsAddressData>& a) { calls += a.empty() ? 1 : 100; });
  }
  dispatch_->pump();
  EXPECT_EQ(calls, 4);
  for (const auto& s : network_->sessions()) EXPECT_TRUE(s->written().empty());
}

TEST_F(TunnelDnsTest, ReverseRepliesGiveOnlyThePtrNames) {
  makeResolver();
  std::vector<std::vector<std::string>> names;
  resolver_->queryWithAddress("2.5.201.10.in-addr.arpa", [&](const std::vector<std::string>& n) { names.push_back(n); });
  dispatch_->pump();
  auto reverse = network_->sessionsTo("10.201.3.2").front();
  ASSERT_EQ(questions(reverse).size(), 1u);
  EXPECT_EQ(questions(reverse)[0].type, 12);
  const std::string owner = "2.5.201.10.in-addr.arpa";
  reverse->deliver(dnsReply(reverse->written()[0], 0,
                            {ptrRecord(owner, "far.corp.test"), fakeCname(owner, "alias.corp.test"),
                             ptrRecord(owner, "far2.corp.test")}));
  dispatch_->pump();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], (std::vector<std::string>{"far.corp.test", "far2.corp.test"}));
  // A silent server: the reverse query completes empty after 5 s, without fail-over.
  resolver_->queryWithAddress("3.5.201.10.in-addr.arpa", [&](const std::vector<std::string>& n) { names.push_back(n); });
  dispatch_->pump();
  advance(5100);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].empty());
  EXPECT_EQ(network_->sessionsTo("10.201.3.3").size(), 0u);
}

TEST_F(TunnelDnsTest, AFailedSessionCancelsTheResolver) {
  makeResolver();
  int calls = 0;
  resolver_->queryWithAddress("2.5.201.10.in-addr.arpa", [&](const std::vector<std::string>&) { ++calls; });
  dispatch_->pump();
  network_->sessionsTo("10.201.3.2").front()->setState(UdpSessionState::Failed);
  dispatch_->pump();
  EXPECT_EQ(calls, 1);
}

TEST_F(TunnelDnsTest, AddressTexts) {
  EXPECT_TRUE(KRVTunnelDns::addressDataToStrings({}).empty());
  const auto texts = KRVTunnelDns::addressDataToStrings(
      {KRVTunnelDns::addressDataFromSilAddress(silAddressFromText("10.201.5.2")),
       KRVTunnelDns::addressDataFromSilAddress(silAddressFromText("fd71:5::2")), DnsAddressData{}});
  EXPECT_EQ(texts, (std::vector<std::string>{"10.201.5.2", "fd71:5::2", ""}));
}

}  // namespace tunnel_dns_test
