#include "diagnostics/probes/dns/krv_tunnel_dns.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider/extension_state/vpn_extension_info.h"
#include "provider/session/vpn_addresses.h"
#include "tests/support/engine_test.h"
#include "tests/support/fake_session_core.h"
#include "tests/support/fake_tunnel_udp_session.h"
#include "tests/support/manual_dispatch.h"
#include "tests/support/recording_packet_tunnel_provider.h"

namespace tunnel_dns_test {

using krv::diagnostics::DnsAddressData;
using krv::diagnostics::KRVTunnelDns;
using krv::netext::UdpSessionState;
using krv::testing::FakeSessionCore;
using krv::testing::FakeTunnelUdpNetwork;
using krv::testing::FakeTunnelUdpSession;

// The question of a query as written on the wire.
struct WireQuestion {
  uint16_t id = 0;
  std::string name;  // without the final dot
  uint16_t type = 0;
};

WireQuestion readQuestion(const std::vector<uint8_t>& q) {
  WireQuestion out;
  if (q.size() < 17) return out;
  out.id = static_cast<uint16_t>(q[0] << 8 | q[1]);
  size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    if (!out.name.empty()) out.name += '.';
    out.name.append(reinterpret_cast<const char*>(&q[at + 1]), q[at]);
    at += q[at] + 1;
  }
  out.type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
  return out;
}

std::vector<uint8_t> wireName(const std::string& name) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

struct WireAnswer {
  uint16_t type;
  std::vector<uint8_t> data;
};

// A reply to `q`: its identifier and question (or the ones given), the
// response code and the answers, each owned by the question's name.
std::vector<uint8_t> dnsReply(const WireQuestion& q, uint8_t rcode, const std::vector<WireAnswer>& answers,
                              std::optional<std::string> name = std::nullopt, std::optional<uint16_t> type = std::nullopt) {
  std::vector<uint8_t> r = {static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id), 0x81, static_cast<uint8_t>(0x80 | rcode),
                            0, 1, 0, static_cast<uint8_t>(answers.size()), 0, 0, 0, 0};
  const std::vector<uint8_t> qname = wireName(name.value_or(q.name));
  r.insert(r.end(), qname.begin(), qname.end());
  const uint16_t qtype = type.value_or(q.type);
  r.insert(r.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
  for (const WireAnswer& a : answers) {
    r.insert(r.end(), {0xC0, 0x0C, static_cast<uint8_t>(a.type >> 8), static_cast<uint8_t>(a.type), 0, 1, 0, 0, 0, 60,
                       static_cast<uint8_t>(a.data.size() >> 8), static_cast<uint8_t>(a.data.size())});
    r.insert(r.end(), a.data.begin(), a.data.end());
  }
  return r;
}

WireAnswer aRecord(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {1, {a, b, c, d}}; }
WireAnswer aaaaRecord(uint8_t last) {
  std::vector<uint8_t> bytes = {0xfd, 0x71, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return {28, bytes};
}
WireAnswer ptrRecord(const std::string& name) { return {12, wireName(name)}; }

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
  std::vector<WireQuestion> questions(const std::shared_ptr<FakeTunnelUdpSession>& s) {
    std::vector<WireQuestion> out;
    for (const auto& d : s->written()) out.push_back(readQuestion(d));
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
  forward->deliver(dnsReply(questions(forward)[0], 0, {aRecord(10, 201, 5, 2), aRecord(10, 201, 5, 3)}));
  dispatch_->pump();
  ASSERT_EQ(questions(forward).size(), 2u);  // the same session asks for AAAA
  EXPECT_EQ(questions(forward)[1].type, 28);
  forward->deliver(dnsReply(questions(forward)[1], 0, {aaaaRecord(2)}));
  dispatch_->pump();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (std::vector<std::string>{"10.201.5.2", "10.201.5.3", "fd71:5::2"}));

  // An IPv6-only name: the A question is answered without an address.
  resolver_->queryWithHostname("v6.corp.test", record);
  dispatch_->pump();
  forward->deliver(dnsReply(questions(forward)[2], 0, {}));
  dispatch_->pump();
  forward->deliver(dnsReply(questions(forward)[3], 0, {aaaaRecord(9)}));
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
  first->deliver(dnsReply(questions(first)[0], 3, {}));  // NXDOMAIN: the next server
  dispatch_->pump();
  auto second = lastSessionTo("10.201.3.3");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->written().size(), 1u);
  second->deliver(dnsReply(questions(second)[0], 3, {}));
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
  const WireQuestion q = questions(forward)[0];
  WireQuestion unknown = q;
  unknown.id = 0x4444;
  forward->deliver(dnsReply(unknown, 0, {aRecord(6, 6, 6, 6)}));
  forward->deliver(dnsReply(q, 0, {aRecord(6, 6, 6, 6)}, std::string("evil.corp.test")));
  forward->deliver(dnsReply(q, 0, {aRecord(6, 6, 6, 6)}, std::nullopt, uint16_t{28}));
  std::vector<uint8_t> query = dnsReply(q, 0, {aRecord(6, 6, 6, 6)});
  query[2] = 0x01;  // not a response
  forward->deliver(query);
  forward->deliver({0x12, 0x34, 0x81});  // cut short
  forward->deliverError(ECONNREFUSED);
  dispatch_->pump();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(questions(forward).size(), 1u);
  forward->deliver(dnsReply(q, 0, {aRecord(10, 201, 5, 2)}));
  dispatch_->pump();
  forward->deliver(dnsReply(q, 0, {aRecord(6, 6, 6, 6)}));  // late: its query moved on to AAAA
  forward->deliver(dnsReply(questions(forward)[1], 0, {}));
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
  reverse->deliver(dnsReply(questions(reverse)[0], 0,
                            {ptrRecord("far.corp.test"), {5, wireName("alias.corp.test")}, ptrRecord("far2.corp.test")}));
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
