// Local networking end to end inside the engine: a pushed lclprint rule
// makes the trigger pass set the local-subnet pass-through flag, the roam
// table evaluates the rule per interface (with the real policy engine), and
// a flow to a subnet of an interface with local networking passes outside
// the tunnel with the local-net modifier, while other destinations keep the
// tunnel's verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/flow_evaluation.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/policy_parser.h"
#include "policy/store/policy_store.h"
#include "base/ip/address_text.h"
#include "base/ip/subnet_list.h"
#include "tests/net/routes/adapter_table_fixture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/fake_wifi_facade.h"

namespace local_network_test {

using krv::testing::FakeSessionCore;

SilSockAddress localNetEndpoint(const std::string& text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text.data(), text.size(), &a, 0), kStatusSuccess) << text;
  return a;
}

std::string localNetText(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

class LocalNetworkTest : public krv::testing::AdapterTableTest {
 protected:
  static constexpr uint32_t kUpRunning = krv::platform::kInterfaceUp | krv::platform::kInterfaceRunning;

  void SetUp() override {
    AdapterTableTest::SetUp();
    if (HasFatalFailure()) return;
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
               });
    session_.connectionState = kVpnConnected;
    session_.virtualAdapterIndex = 9;
    // Two wired interfaces: en0 on 192.168.1.0/24, wl0 on 172.16.5.0/24.
    facts_.addLink("en0", 4, kUpRunning, 1500, 1'000'000'000);
    facts_.addIpv4("en0", {192, 168, 1, 5}, 24);
    facts_.addLink("wl0", 5, kUpRunning, 1500, 1'000'000'000);
    facts_.addIpv4("wl0", {172, 16, 5, 5}, 24);
    ASSERT_EQ(roamStart(), kStatusSuccess);
  }
  void TearDown() override {
    roamStop();
    policySetLocalSubnetPassthrough(false);
    AdapterTableTest::TearDown();
  }

  // Replaces the pushed policy with one rule and runs the pass the session
  // core runs after a pushed policy (which refreshes the roam table).
  void push(const std::string& ruleXml) {
    policyRemoveById(kPolicyTypeServerDocument);
    const std::string xml = "<policy name=\"P\">" + ruleXml + "</policy>";
    auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
    ASSERT_EQ(parser->errorText(), "") << xml;
    ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), 0), 1u);
    policyEvaluateNow();
  }

  struct Outcome {
    uint32_t result;
    std::string ruleName;
    uint32_t reason;
    uint8_t localNet;
  };
  Outcome evaluate(const std::optional<std::string>& local, const std::optional<std::string>& remote,
                   uint8_t protocol = 6) {
    const SilSockAddress l = local ? localNetEndpoint(*local) : SilSockAddress{};
    const SilSockAddress r = remote ? localNetEndpoint(*remote) : SilSockAddress{};
    PolicyDecision d;
    uint8_t adjusted = 0;
    const uint32_t result = policyEvaluateFlow(kPolicyQueryOutboundFlow, u"Printer", 1, local ? &l : nullptr,
                                               remote ? &r : nullptr, 0, 0, &adjusted, protocol, 1, &d);
    return Outcome{result, localNetText(d.ruleName), d.reason, d.localNet};
  }

  FakeSessionCore session_{FakeSessionCore::Rpc::Inline};
  krv::testing::FakeTunnelProtocol hvx_;
  krv::testing::FakeDiagsNotifications diags_;
  krv::testing::FakeWifiFacade wifi_;
};

TEST_F(LocalNetworkTest, AnLclprintRuleSendsFlowsToItsInterfacesSubnetsOutsideTheTunnel) {
  // Local networking on the interfaces whose name holds "en" only. The
  // trigger pass tests the rule on the interface the tunnel leaves from
  // (en0, holding the tunnel's local address), so the flag is set.
  session_.setPeerAddresses(localNetEndpoint("203.0.113.1"), localNetEndpoint("192.168.1.5"));
  push("<rule name=\"print\" priority=\"10\"><states><iface><keyword>en</keyword></iface></states>"
       "<actions><lclprint>true</lclprint></actions></rule>");
  EXPECT_TRUE(policyLocalSubnetPassthrough());
  // From wl0 the same rule is inactive: no pass-through flag, but en0 keeps
  // its local networking (the roam table tests each interface).
  session_.setPeerAddresses(localNetEndpoint("203.0.113.1"), localNetEndpoint("172.16.5.5"));
  policyEvaluateNow();
  EXPECT_FALSE(policyLocalSubnetPassthrough());

  struct Case {
    const char* what;
    std::optional<std::string> local;
    std::optional<std::string> remote;
    uint32_t result;
    std::string ruleName;
    uint8_t localNet;
  };
  const Case cases[] = {
      {"on en0's subnet from its address", "192.168.1.5", "192.168.1.77:631", POLICY_RESULT_PASSTHRU,
       "implicit (mod: local net)", 1},
      {"on en0's subnet from any address", "0.0.0.0", "192.168.1.77:631", POLICY_RESULT_PASSTHRU,
       "implicit (mod: local net)", 1},
      {"no destination and no local address", std::nullopt, std::nullopt, POLICY_RESULT_ALLOW_N_PASSTHRU,
       "implicit (mod: local net)", 1},
      {"on wl0's subnet, which has no local networking", "172.16.5.5", "172.16.5.77:631", POLICY_RESULT_KILL,
       "implicit (mod: bind adapter)", 0},
      {"outside every subnet", "192.168.1.5", "198.51.100.7:443", POLICY_RESULT_KILL, "implicit (mod: bind adapter)",
       0},
  };
  for (const Case& c : cases) {
    const Outcome o = evaluate(c.local, c.remote);
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.ruleName, c.ruleName) << c.what;
    EXPECT_EQ(o.localNet, c.localNet) << c.what;
    if (c.localNet) EXPECT_EQ(o.reason, kPolicyReasonLocalNet) << c.what;
  }

  // A rule with criteria that decides a DNS destination on the local subnet
  // keeps it in the tunnel; a destination it does not name still passes.
  push("<rule name=\"print\" priority=\"10\"><states><any/></states><actions><lclprint>true</lclprint></actions></rule>"
       "<rule name=\"dns\" priority=\"20\"><states><any/></states><actions><allow><addrs><addr><remaddr>"
       "<ip>192.168.1.0</ip><prefix>24</prefix><port>53</port></remaddr></addr></addrs></allow></actions></rule>");
  Outcome o = evaluate("0.0.0.0", "192.168.1.53:53", 17);
  EXPECT_EQ(o.localNet, 0);
  EXPECT_EQ(o.ruleName.rfind("dns", 0), 0u) << o.ruleName;
  EXPECT_EQ(o.ruleName.find("local net"), std::string::npos) << o.ruleName;
  o = evaluate("0.0.0.0", "192.168.1.77:631");
  EXPECT_EQ(o.result, POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(o.ruleName, "implicit (mod: local net)");

  // The rule turned off: the flag and the interfaces' local networking go.
  push("<rule name=\"print\" priority=\"10\"><states><any/></states><actions><lclprint>false</lclprint></actions></rule>");
  EXPECT_FALSE(policyLocalSubnetPassthrough());
  o = evaluate("0.0.0.0", "192.168.1.77:631");
  EXPECT_EQ(o.localNet, 0);
  EXPECT_EQ(o.ruleName.find("local net"), std::string::npos) << o.ruleName;
}

}  // namespace local_network_test
