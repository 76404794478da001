// Local-port bindings (the edge cases as one table, the probes, the release
// and the block drop, nothing posted under the binding lock) and the
// web-gateway browser and port sets.
#include <gtest/gtest.h>

#include "policy/datagram/port_bindings.h"
#include "services/policy/policy_services.h"
#include "tests/policy/datagram/datagram_test_support.h"

namespace port_bindings_test {

using namespace datagram_test;
using krv::testing::FakeSessionCore;

const SilSockAddress kLocal = v4(10, 8, 0, 2, 5000);
const SilSockAddress kRemote = v4(192, 0, 2, 7, 9000);

FlowVerdict verdict(uint32_t result) {
  FlowVerdict v{};
  v.result = result;
  return v;
}

class PortBindingsTest : public DatagramEngineTest {
 protected:
  PortBindingsTest() : DatagramEngineTest(FakeSessionCore::Rpc::Queue) {}
  void SetUp() override {
    DatagramEngineTest::SetUp();
    addService("port bindings", [] { return succeeded(portBindingsStart()); }, [] { portBindingsStop(); });
    core_->locksHeld = [] { return portBindingLockHeldByThisThread() ? 1u : 0u; };
    engine_->setFlowVerdict(verdict(POLICY_RESULT_ALLOW));
  }
  void TearDown() override {
    EXPECT_EQ(core_->lockViolations.load(), 0);
    DatagramEngineTest::TearDown();
  }
  // A flow's refresh, then the engine thread runs what was posted.
  void bind(uint32_t result, const SilSockAddress& remote = kRemote) {
    krv::policy::portPolicyBindUdpFlow(40, u"app", 7, &kLocal, &kLocal, &remote, result, 0);
    core_->pump();
    confirmCancels();
  }
  // The server confirms every cancel sent so far (73), so the key is free again.
  void confirmCancels() {
    const auto cancels = sent(kRpcMsgCancelDatagramPolicy);
    for (size_t i = confirmed_; i < cancels.size(); ++i) answer73(le32(cancels[i].payload, 0));
    confirmed_ = cancels.size();
  }
  void release() {
    krv::policy::portPolicyReleasePort(&kLocal);
    core_->pump();
    confirmCancels();
  }
  void clearSent() {
    core_->clearSentMessages();
    confirmed_ = 0;
  }
  size_t confirmed_ = 0;
  PortBinding binding() {
    PortBinding b{};
    EXPECT_TRUE(portPolicyTableFindCopy(&kLocal, &b));
    return b;
  }
  static uint16_t portOf(const SilSockAddress& a) { return ntohs(a.m_address.ipv4.port); }
};

// What a flow's verdict does to its port, from each starting binding.
TEST_F(PortBindingsTest, BindingDecisions) {
  enum Start { kNone, kAllowing, kBlocking };
  struct Case {
    const char* name;
    Start start;
    uint32_t result;
    uint32_t firstProbe, secondProbe;
    bool newPolicy;       // a new policy is requested
    bool oldCancelled;    // the old one is cancelled
    uint32_t allowed;     // of the binding afterwards
    uint16_t remotePort;  // of the binding afterwards (0: the whole family)
  };
  const Case cases[] = {
      {"allowed on a free port", kNone, POLICY_RESULT_ALLOW, 0, 0, true, false, 1, 0},
      {"allowed on an allowing port", kAllowing, POLICY_RESULT_ALLOW_N_PASSTHRU, 0, 0, false, false, 1, 0},
      {"allowed on a blocking port", kBlocking, POLICY_RESULT_ALLOW, 0, 0, true, true, 1, 0},
      {"blocked, port blocked for all", kNone, POLICY_RESULT_BLOCKED, POLICY_RESULT_BLOCKED, 0, true, false, 0, 0},
      {"blocked, only the remote port", kNone, POLICY_RESULT_KILL, POLICY_RESULT_ALLOW, POLICY_RESULT_KILL, true,
       false, 0, 9000},
      {"blocked for one host only", kNone, POLICY_RESULT_BLOCKED, POLICY_RESULT_ALLOW, POLICY_RESULT_ALLOW, false,
       false, 0, 0},
      {"blocked for one host, port allowing", kAllowing, POLICY_RESULT_BLOCKED, POLICY_RESULT_ALLOW,
       POLICY_RESULT_ALLOW, false, false, 1, 0},
      {"blocked on a blocking port", kBlocking, POLICY_RESULT_BLOCKED, POLICY_RESULT_ALLOW, POLICY_RESULT_ALLOW, false,
       false, 0, 0},
      {"blocked on an allowing port", kAllowing, POLICY_RESULT_BLOCKED, POLICY_RESULT_BLOCKED, 0, true, true, 0, 0},
      {"passthrough", kNone, POLICY_RESULT_PASSTHRU, 0, 0, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release();
    if (c.start != kNone) {
      engine_->setFlowVerdictForPort(0, verdict(POLICY_RESULT_BLOCKED));
      bind(c.start == kAllowing ? POLICY_RESULT_ALLOW : POLICY_RESULT_BLOCKED);
    }
    PortBinding start{};
    portPolicyTableFindCopy(&kLocal, &start);
    const uint32_t before = start.datagramPolicyId;
    clearSent();
    engine_->setFlowVerdictForPort(0, verdict(c.firstProbe));
    engine_->setFlowVerdictForPort(9000, verdict(c.secondProbe));
    bind(c.result);
    const PortBinding b = binding();
    // A new policy behind a cancelled one waits for its 73 and then goes
    // with the flow's next datagram.
    EXPECT_EQ(sent(kRpcMsgAddDatagramPolicy).size(), c.newPolicy && !c.oldCancelled ? 1u : 0u);
    EXPECT_EQ(b.datagramPolicyId != before, c.newPolicy);
    EXPECT_EQ(sent(kRpcMsgCancelDatagramPolicy).size(), c.oldCancelled ? 1u : 0u);
    if (c.newPolicy || c.start != kNone) {
      EXPECT_EQ(b.allowed, c.allowed);
      EXPECT_EQ(portOf(b.remote), c.remotePort);
    } else {
      EXPECT_EQ(b.datagramPolicyId, 0u);
    }
    if (c.newPolicy) {
      DatagramPolicy p{};
      ASSERT_TRUE(datagramPolicyCopy(b.datagramPolicyId, &p));
      EXPECT_EQ(p.type, c.allowed ? RPC_QZ_DATAGRAM_POLICY_TYPE_ALLOW : RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_ALL);
      EXPECT_EQ(p.state, c.oldCancelled ? kDatagramPolicyUnsent : kDatagramPolicyRequested);
      EXPECT_EQ(portOf(p.local), 5000);
      EXPECT_EQ(p.local.m_address.ipv4.addr, 0u);
    }
  }
}

TEST_F(PortBindingsTest, ProbesAskForThePortOnlyThenThePortAndRemotePort) {
  engine_->setFlowVerdictForPort(0, verdict(POLICY_RESULT_ALLOW));
  engine_->setFlowVerdictForPort(9000, verdict(POLICY_RESULT_ALLOW));
  core_->virtualAdapterIndex = 12;
  bind(POLICY_RESULT_BLOCKED);
  const auto q = engine_->verdictQueries();
  ASSERT_EQ(q.size(), 2u);
  for (const auto& query : q) {
    EXPECT_EQ(query.kind, 0u);
    EXPECT_EQ(query.protocol, 0);
    EXPECT_EQ(query.adapterGeneration, 12u);
    EXPECT_EQ(portOf(query.local), 5000);
    EXPECT_EQ(query.local.m_address.ipv4.addr, 0u);
    EXPECT_EQ(query.remote.m_address.ipv4.addr, 0u);
  }
  EXPECT_EQ(portOf(q[0].remote), 0);
  EXPECT_EQ(portOf(q[1].remote), 9000);
}

TEST_F(PortBindingsTest, AllowingAnswersReportTheProcessWhileTheAdapterIsUp) {
  engine_->setFlowVerdictForPort(0, verdict(POLICY_RESULT_ALLOW));
  engine_->setFlowVerdictForPort(9000, verdict(POLICY_RESULT_ALLOW));
  bind(POLICY_RESULT_BLOCKED);
  EXPECT_TRUE(engine_->processesReported().empty());
  core_->adapterUp = true;
  bind(POLICY_RESULT_BLOCKED);
  bind(POLICY_RESULT_ALLOW);
  EXPECT_EQ(engine_->processesReported(), (std::vector<uint64_t>{7, 7}));
}

TEST_F(PortBindingsTest, DnsFlowsWithDefaultParametersGoWithoutRealtime) {
  core_->defaultDatagramRtqor = 1;
  const SilSockAddress dns = v4(192, 0, 2, 53, 53);
  bind(POLICY_RESULT_ALLOW, dns);
  DatagramPolicy p{};
  ASSERT_TRUE(datagramPolicyCopy(binding().datagramPolicyId, &p));
  EXPECT_EQ(p.params.fecEnableRtqor, 0u);
  release();
  bind(POLICY_RESULT_ALLOW);
  ASSERT_TRUE(datagramPolicyCopy(binding().datagramPolicyId, &p));
  EXPECT_EQ(p.params.fecEnableRtqor, 1u);
}

TEST_F(PortBindingsTest, DropBlockClearsOnlyABlockingBinding) {
  engine_->setFlowVerdictForPort(0, verdict(POLICY_RESULT_BLOCKED));
  bind(POLICY_RESULT_BLOCKED);
  ASSERT_NE(binding().datagramPolicyId, 0u);
  krv::policy::portPolicyDropBlock(&kLocal);
  core_->pump();
  EXPECT_EQ(binding().datagramPolicyId, 0u);
  EXPECT_EQ(sent(kRpcMsgCancelDatagramPolicy).size(), 1u);
  // The next blocked flow probes again.
  const size_t probes = engine_->verdictQueries().size();
  bind(POLICY_RESULT_BLOCKED);
  EXPECT_EQ(engine_->verdictQueries().size(), probes + 1);
  EXPECT_NE(binding().datagramPolicyId, 0u);

  release();
  bind(POLICY_RESULT_ALLOW);
  const uint32_t allowing = binding().datagramPolicyId;
  krv::policy::portPolicyDropBlock(&kLocal);
  EXPECT_EQ(binding().datagramPolicyId, allowing);
}

TEST_F(PortBindingsTest, ReleaseCancelsAndRemovesAndKnowsAFreePort) {
  EXPECT_FALSE(krv::policy::portPolicyReleasePort(&kLocal));
  bind(POLICY_RESULT_ALLOW);
  EXPECT_TRUE(krv::policy::portPolicyReleasePort(&kLocal));
  core_->pump();
  EXPECT_EQ(portPolicyTableCount(), 0u);
  EXPECT_EQ(sent(kRpcMsgCancelDatagramPolicy).size(), 1u);
  EXPECT_FALSE(krv::policy::portPolicyReleasePort(&kLocal));
}

TEST_F(PortBindingsTest, ARefusedRequestLeavesThePortWithoutPolicy) {
  core_.reset();
  core_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Refuse);
  core_->currentDevice = &device_;
  bind(POLICY_RESULT_ALLOW);
  const PortBinding b = binding();
  EXPECT_EQ(b.datagramPolicyId, 0u);
  EXPECT_EQ(b.allowed, 1u);
}

// --- web-gateway sets --------------------------------------------------------------------------

TEST_F(PortBindingsTest, BrowserListPiecesAndCase) {
  const std::u16string list = u"Safari;;firefox;";
  const uint32_t before = webGatewayBrowserCount();
  webGatewaySetBrowsers(list.data(), static_cast<uint32_t>(list.size()));
  EXPECT_EQ(webGatewayBrowserCount(), before + 2);
  EXPECT_TRUE(webGatewayIsBrowser(u"FIREFOX"));
  EXPECT_TRUE(webGatewayIsBrowser(u"safari"));
  EXPECT_FALSE(webGatewayIsBrowser(u"Safar"));
  EXPECT_FALSE(webGatewayIsBrowser(u""));
  const std::u16string spaced = u" Edge";
  webGatewaySetBrowsers(spaced.data(), static_cast<uint32_t>(spaced.size()));
  EXPECT_FALSE(webGatewayIsBrowser(u"EDGE"));  // spaces are not trimmed
  EXPECT_TRUE(webGatewayIsBrowser(u" edge"));

  const std::u16string tooLong(260, u'a');
  const std::u16string longest(259, u'b');
  const std::u16string both = tooLong + u";" + longest;
  webGatewaySetBrowsers(both.data(), static_cast<uint32_t>(both.size()));
  EXPECT_FALSE(webGatewayIsBrowser(tooLong.c_str()));
  EXPECT_TRUE(webGatewayIsBrowser(longest.c_str()));

  webGatewayClearBrowsers();
  EXPECT_FALSE(webGatewayIsBrowser(u"FIREFOX"));
}

TEST_F(PortBindingsTest, PortListFromTheAddressText) {
  webGatewaySetPorts(u":80;:443;:8008;:8080;:8443");
  for (uint16_t port : {80, 443, 8008, 8080, 8443}) EXPECT_TRUE(webGatewayIsPort(htons(port))) << port;
  EXPECT_FALSE(webGatewayIsPort(htons(81)));
  webGatewaySetPorts(u"10.0.0.1;10.0.0.2:8443,10.8.0.2");
  EXPECT_TRUE(webGatewayIsPort(htons(8443)));
  EXPECT_FALSE(webGatewayIsPort(0));
  EXPECT_FALSE(webGatewayIsPort(htons(80)));
  webGatewaySetPorts(u"not an address list");
  EXPECT_FALSE(webGatewayIsPort(htons(8443)));
  webGatewaySetPorts(u":443");
  webGatewaySetPorts(nullptr);
  EXPECT_FALSE(webGatewayIsPort(htons(443)));
}

}  // namespace port_bindings_test
