#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/probes/test_classes/krv_ping_test.h"
#include "diagnostics/probes/test_classes/krv_traceroute_test.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/vpn_addresses.h"
#include "base/ip/address_text.h"
#include "testing/dns/fake_dns_server.h"
#include "tests/fixtures/fake_icmp_session.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_udp_session.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"
#include "tests/fixtures/timer_service_test.h"

namespace probe_test_classes_test {

using namespace krv::diagnostics;
using krv::netext::OptionalError;
using krv::testing::FakeIcmpSessions;
using krv::testing::FakeSessionCore;
using krv::testing::FakeTunnelUdpNetwork;
using krv::testing::FakeTunnelUdpSession;

// The server's reply to `query` (the test DNS server's own codec).
std::vector<uint8_t> classDnsReply(const std::vector<uint8_t>& query, const std::vector<krv::testing::FakeDnsRecord>& records) {
  return krv::testing::writeFakeDnsResponse(query, krv::testing::readFakeDnsQuery(query), 0, records);
}
krv::testing::FakeDnsRecord classPtr(const std::string& owner, const std::string& target) {
  krv::testing::FakeDnsRecord r = krv::testing::fakeCname(owner, target);
  r.type = 12;
  return r;
}

struct Completion {
  OptionalError error;
  bool hadResults = false;
  std::optional<PingTestResult> ping;
  std::optional<TracerouteTestResult> trace;
};

class RecordingDelegate final : public KRVPingTestDelegate, public KRVTracerouteTestDelegate {
 public:
  void pingTestComplete(KRVPingTest&, KRVPingTest* results, const OptionalError& error) override {
    Completion c{error, results != nullptr, std::nullopt, std::nullopt};
    if (results) {
      c.ping.emplace(parameters());
      results->getTestResults(*c.ping);
    }
    completions.push_back(std::move(c));
  }
  void tracerouteTestComplete(KRVTracerouteTest&, KRVTracerouteTest* results, const OptionalError& error) override {
    Completion c{error, results != nullptr, std::nullopt, std::nullopt};
    if (results) {
      c.trace.emplace(parameters());
      results->getTestResults(*c.trace);
    }
    completions.push_back(std::move(c));
  }
  static DiagnosticTestParameters parameters() {
    DiagnosticTestParameters p;
    p.type = DiagnosticTestType::ping;
    return p;
  }
  std::vector<Completion> completions;
};

class ProbeTestClassesTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    dispatch_ = std::make_unique<krv::testing::ManualDispatch>();
    core_ = std::make_unique<FakeSessionCore>();
    VnicConfigInfo config;
    config.dns[config.dnsCount++] = silAddressFromText("10.201.3.2");
    core_->vnicConfig = config;
    provider_ = std::make_shared<krv::testing::RecordingPacketTunnelProvider>();
    network_ = std::make_unique<FakeTunnelUdpNetwork>(*provider_);
    VpnExtensionInfo::setProvider(provider_);
    delegate_ = std::make_shared<RecordingDelegate>();
  }
  void TearDown() override {
    dispatch_->pump();
    VpnExtensionInfo::setProvider(nullptr);
    network_.reset();
    provider_.reset();
    core_.reset();
    dispatch_.reset();
    TimerServiceTest::TearDown();
  }
  void pump() { dispatch_->pump(); }
  std::shared_ptr<FakeTunnelUdpSession> forwardSession() {
    auto all = network_->sessionsTo("10.201.3.2");
    return all.size() < 2 ? nullptr : all.back();
  }

  FakeIcmpSessions icmp_;
  std::unique_ptr<krv::testing::ManualDispatch> dispatch_;
  std::unique_ptr<FakeSessionCore> core_;
  std::shared_ptr<krv::testing::RecordingPacketTunnelProvider> provider_;
  std::unique_ptr<FakeTunnelUdpNetwork> network_;
  std::shared_ptr<RecordingDelegate> delegate_;
  const SilAddress far_ = krv::testing::silV4("10.201.5.2");
};

TEST(PingResponseCodes, BothTables) {
  struct Case {
    uint16_t family;
    uint8_t type, code;
    PingErrorResponseCode expected;
  };
  const Case cases[] = {
      {kSilFamilyIpv4, 3, 0, PingErrorResponseCode::DestinationNetUnreachable},
      {kSilFamilyIpv4, 3, 1, PingErrorResponseCode::DestinationHostUnreachable},
      {kSilFamilyIpv4, 3, 2, PingErrorResponseCode::DestinationProtocolUnreachable},
      {kSilFamilyIpv4, 3, 3, PingErrorResponseCode::DestinationPortUnreachable},
      {kSilFamilyIpv4, 3, 4, PingErrorResponseCode::FailedToComplete},  // fragmentation needed: not listed
      {kSilFamilyIpv4, 3, 5, PingErrorResponseCode::BadRoute},
      {kSilFamilyIpv4, 3, 7, PingErrorResponseCode::BadDestination},
      {kSilFamilyIpv4, 11, 0, PingErrorResponseCode::TtlExpiredTransit},
      {kSilFamilyIpv4, 11, 1, PingErrorResponseCode::TtlExpiredReassembly},
      {kSilFamilyIpv4, 12, 0, PingErrorResponseCode::BadOption},
      {kSilFamilyIpv4, 12, 1, PingErrorResponseCode::BadOptionLength},
      {kSilFamilyIpv4, 5, 0, PingErrorResponseCode::FailedToComplete},
      {kSilFamilyIpv6, 1, 0, PingErrorResponseCode::BadRoute},
      {kSilFamilyIpv6, 1, 1, PingErrorResponseCode::FailedToComplete},  // administratively prohibited
      {kSilFamilyIpv6, 1, 2, PingErrorResponseCode::DestinationNetUnreachable},
      {kSilFamilyIpv6, 1, 3, PingErrorResponseCode::DestinationHostUnreachable},
      {kSilFamilyIpv6, 1, 4, PingErrorResponseCode::DestinationPortUnreachable},
      {kSilFamilyIpv6, 1, 6, PingErrorResponseCode::BadDestination},
      {kSilFamilyIpv6, 3, 0, PingErrorResponseCode::TtlExpiredTransit},
      {kSilFamilyIpv6, 3, 1, PingErrorResponseCode::TtlExpiredReassembly},
      {kSilFamilyIpv6, 4, 0, PingErrorResponseCode::BadOption},
      {kSilFamilyIpv6, 4, 1, PingErrorResponseCode::BadOptionLength},
      {kSilFamilyIpv6, 4, 2, PingErrorResponseCode::BadOptionLength},
      {kSilFamilyIpv6, 3, 3, PingErrorResponseCode::FailedToComplete},  // an IPv4 key is not an IPv6 one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pingResponseCode(c.family, c.type, c.code), c.expected)
        << c.family << " " << int(c.type) << "/" << int(c.code);
  }
}

TEST_F(ProbeTestClassesTest, PingByNameThroughTheTunnelIntoTheResult) {
  KRVPingTestParameters parameters;
  parameters.hostName = "far.corp.test";
  parameters.numAttempts = 3;
  auto test = KRVPingTest::initWithTestParameters(&parameters);
  test->setDelegate(delegate_);
  test->start();
  pump();
  EXPECT_EQ(test->state(), 1);
  auto forward = forwardSession();
  ASSERT_TRUE(forward);
  forward->deliver(classDnsReply(forward->written()[0], {krv::testing::fakeA("far.corp.test", "10.201.5.2")}));
  pump();
  forward->deliver(classDnsReply(forward->written()[1], {}));  // no AAAA
  pump();
  EXPECT_EQ(test->state(), 3);
  EXPECT_EQ(test->engineParameters().m_remoteHostName, "far.corp.test");
  EXPECT_EQ(test->engineParameters().m_intraEchoDelay, 500);
  auto session = icmp_.last();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->tunnelMode, 0);
  advanceMs(20);
  session->request(0)->echo(far_);
  advanceMs(480);
  session->request(1)->answer(krv::testing::silV4("10.201.4.2"), 3, 1);
  advanceMs(500);
  advanceMs(2000);  // the third times out
  ASSERT_EQ(delegate_->completions.size(), 1u);
  const Completion& c = delegate_->completions[0];
  EXPECT_FALSE(c.error);
  ASSERT_TRUE(c.ping);
  EXPECT_EQ(c.ping->packets, (std::vector<EchoResponsePacket>{{20, PingErrorResponseCode::Success, 20000},
                                                              {std::nullopt, PingErrorResponseCode::DestinationHostUnreachable, std::nullopt},
                                                              {std::nullopt, PingErrorResponseCode::TimedOut, std::nullopt}}));
  EXPECT_EQ(c.ping->packetsLost, 2);
  EXPECT_EQ(c.ping->minRttInMillis, 20);
  test->cancelWithTimeout(true);  // complete: nothing
  pump();
  EXPECT_EQ(delegate_->completions.size(), 1u);
}

TEST_F(ProbeTestClassesTest, PingErrorsAndCancelInEveryState) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    int cancelAtState;  // -1: no cancel
    bool timedOut;
    std::string domain;
    int64_t code;
    bool results;
  };
  const Case cases[] = {
      {"no host", std::nullopt, -1, false, "com.korvalis.Tessaru.ErrorDomain", 0, false},
      {"cancel before start", "10.201.5.2", 0, true, "NSPOSIXErrorDomain", ETIMEDOUT, false},
      {"cancel while resolving", "far.corp.test", 1, false, "NSPOSIXErrorDomain", ECANCELED, false},
      {"cancel while running", "10.201.5.2", 3, true, "NSPOSIXErrorDomain", ETIMEDOUT, true},
      {"name not resolved", "none.corp.test", -2, false, "kCFErrorDomainCFNetwork", -1006, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_->completions.clear();
    KRVPingTestParameters parameters;
    parameters.hostName = c.host;
    auto test = KRVPingTest::initWithTestParameters(&parameters);
    test->setDelegate(delegate_);
    if (c.cancelAtState == 0) test->cancelWithTimeout(c.timedOut);
    test->start();
    pump();
    if (c.cancelAtState >= 1) {
      EXPECT_EQ(test->state(), c.cancelAtState);
      test->cancelWithTimeout(c.timedOut);
      pump();
    }
    if (c.cancelAtState == -2) {  // the server knows no such name: both questions unanswered by an address
      auto forward = forwardSession();
      for (size_t i = 0; i < 2 && forward; ++i) {
        forward->deliver(classDnsReply(forward->written()[i], {}));
        pump();
      }
    }
    test->cancelWithTimeout(false);  // a second cancel: nothing more
    pump();
    ASSERT_EQ(delegate_->completions.size(), 1u);
    ASSERT_TRUE(delegate_->completions[0].error);
    EXPECT_EQ(delegate_->completions[0].error->domain, c.domain);
    EXPECT_EQ(delegate_->completions[0].error->code, c.code);
    EXPECT_EQ(delegate_->completions[0].hadResults, c.results);
    EXPECT_EQ(test->state(), 4);
  }
  // The description of a missing host is the catalogue's.
  KRVPingTestParameters none;
  delegate_->completions.clear();
  auto test = KRVPingTest::initWithTestParameters(&none);
  test->setDelegate(delegate_);
  test->start();
  test->start();  // twice: once
  pump();
  ASSERT_EQ(delegate_->completions.size(), 1u);
  EXPECT_EQ(delegate_->completions[0].error->description, "The host address is not specified.");
  EXPECT_FALSE(KRVPingTest::initWithTestParameters(nullptr));
}

TEST_F(ProbeTestClassesTest, ScopedIpv6LiteralSendsNoQuery) {
  KRVPingTestParameters parameters;
  parameters.hostName = "fe80::1%1";  // the loopback interface's index
  auto test = KRVPingTest::initWithTestParameters(&parameters);
  test->setDelegate(delegate_);
  test->start();
  pump();
  EXPECT_EQ(test->state(), 3);
  EXPECT_EQ(test->engineParameters().m_remoteHostAddress.m_address.ipv6.scope_id, 1u);
  EXPECT_TRUE(test->engineParameters().m_remoteHostName.empty());
  for (const auto& s : network_->sessions()) EXPECT_TRUE(s->written().empty());
  test->cancelWithTimeout(false);
  pump();
}

class TracerouteClassTest : public ProbeTestClassesTest {
 protected:
  std::shared_ptr<KRVTracerouteTest> startTrace(uint8_t maxHops, uint32_t attempts) {
    KRVTracerouteTestParameters parameters;
    parameters.remoteHostName = "10.201.5.2";
    parameters.maxHopLimit = maxHops;
    parameters.numAttempts = attempts;
    auto test = KRVTracerouteTest::initWithTestParameters(&parameters);
    test->setDelegate(delegate_);
    test->start();
    pump();
    return test;
  }
  std::shared_ptr<FakeTunnelUdpSession> reverseSession() { return network_->sessionsTo("10.201.3.2").front(); }
  // Answers the reverse query for `reverseName` (with `name`, or none).
  void answerPtr(const std::string& reverseName, const std::optional<std::string>& name) {
    for (const auto& q : reverseSession()->written()) {
      if (krv::testing::readFakeDnsQuery(q).name != reverseName) continue;
      std::vector<krv::testing::FakeDnsRecord> answers;
      if (name) answers.push_back(classPtr(reverseName, *name));
      reverseSession()->deliver(classDnsReply(q, answers));
      pump();
      return;
    }
    ADD_FAILURE() << "no reverse query for " << reverseName;
  }
};

TEST_F(TracerouteClassTest, HopTransferNamesAndTheDelegateAfterTheLastLookUp) {
  auto test = startTrace(3, 2);
  auto session = icmp_.last();
  const SilAddress r1 = krv::testing::silV4("10.201.4.2"), r1b = krv::testing::silV4("10.201.4.3"), gw = krv::testing::silV4("10.201.1.1");
  // Hop 1: gw twice. Hop 2: r1, then r1b (two records). Hop 3: timed out,
  // then the destination answers (address, no name looked up).
  auto engineDone = [&] {
    size_t ended = 0;
    for (const auto& r : session->requests()) ended += r->ended() ? 1 : 0;
    return ended == 6;
  };
  for (int step = 0; step < 40 && !engineDone(); ++step) {
    for (const auto& r : session->requests()) {
      if (r->ended() || !r->started()) continue;
      const size_t index = session->requestsAt(r->hopLimit).size() > 1 && r == session->requestsAt(r->hopLimit)[1] ? 1 : 0;
      if (r->hopLimit == 1) r->answer(gw, 11, 0);
      if (r->hopLimit == 2) r->answer(index == 0 ? r1 : r1b, 11, 0);
      if (r->hopLimit == 3 && index == 1) r->echo(far_);
    }
    advanceMs(100);
    pump();
  }
  EXPECT_TRUE(delegate_->completions.empty());  // look-ups outstanding
  // Each responder is looked up once.
  EXPECT_EQ(reverseSession()->written().size(), 4u);
  answerPtr("1.1.201.10.in-addr.arpa", "gw.test");
  answerPtr("2.4.201.10.in-addr.arpa", "r1.corp.test");
  answerPtr("3.4.201.10.in-addr.arpa", std::nullopt);
  EXPECT_TRUE(delegate_->completions.empty());
  answerPtr("2.5.201.10.in-addr.arpa", "far.corp.test");
  ASSERT_EQ(delegate_->completions.size(), 1u);
  const auto& trace = *delegate_->completions[0].trace;
  ASSERT_EQ(trace.hops.size(), 4u);
  EXPECT_EQ(trace.hops[0].hopLimit, 1);
  EXPECT_EQ(trace.hops[0].remoteHostName, "gw.test");
  EXPECT_EQ(trace.hops[1].remoteHostAddress, "10.201.4.2");
  EXPECT_EQ(trace.hops[1].remoteHostName, "r1.corp.test");
  EXPECT_EQ(trace.hops[2].hopLimit, 2);
  EXPECT_EQ(trace.hops[2].remoteHostAddress, "10.201.4.3");
  EXPECT_FALSE(trace.hops[2].remoteHostName);
  EXPECT_EQ(trace.hops[3].hopLimit, 3);
  EXPECT_EQ(trace.hops[3].remoteHostAddress, "10.201.5.2");
  EXPECT_FALSE(trace.hops[3].remoteHostName);  // its first echo timed out
}

TEST_F(TracerouteClassTest, CancelWhileLookUpsAreOutstandingReportsOnce) {
  auto test = startTrace(5, 1);
  auto session = icmp_.last();
  session->request(0)->answer(krv::testing::silV4("10.201.1.1"), 11, 0);
  pump();
  EXPECT_EQ(reverseSession()->written().size(), 1u);
  test->cancelWithTimeout(false);
  pump();
  ASSERT_EQ(delegate_->completions.size(), 1u);
  ASSERT_TRUE(delegate_->completions[0].error);
  EXPECT_EQ(delegate_->completions[0].error->code, ECANCELED);
  ASSERT_TRUE(delegate_->completions[0].trace);
  ASSERT_FALSE(delegate_->completions[0].trace->hops.empty());
  EXPECT_FALSE(delegate_->completions[0].trace->hops[0].remoteHostName);
  test->cancelWithTimeout(true);
  pump();
  EXPECT_EQ(delegate_->completions.size(), 1u);
}

TEST(TracerouteDnsCache, CollectingThenCompletion) {
  KRVTracerouteDnsCache cache;
  EXPECT_TRUE(cache.addAddressEntry("10.0.0.1"));
  EXPECT_FALSE(cache.addAddressEntry("10.0.0.1"));
  EXPECT_TRUE(cache.addAddressEntry("10.0.0.2"));
  int runs = 0;
  cache.signalForCompletion([&] { ++runs; });
  EXPECT_FALSE(cache.addAddressEntry("10.0.0.3"));  // no longer collecting
  const std::vector<std::string> names = {"a.test", "b.test"};
  cache.completeAddressEntry("10.0.0.1", &names);
  EXPECT_EQ(runs, 0);
  cache.completeAddressEntry("10.0.0.2", nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cache.getAddressEntry("10.0.0.1"), "a.test");
  EXPECT_FALSE(cache.getAddressEntry("10.0.0.2"));
  KRVTracerouteDnsCache idle;
  idle.signalForCompletion([&] { ++runs; });
  EXPECT_EQ(runs, 2);  // nothing outstanding: at once
}

}  // namespace probe_test_classes_test
