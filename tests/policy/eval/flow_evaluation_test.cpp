#include "policy/eval/flow_evaluation.h"
#include "policy/eval/flow_verdict.h"
#include "policy/eval/dns_verdict.h"
#include "policy/eval/service_params.h"
#include "net/packet/packet_parser.h"
#include "tests/fixtures/packet_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/policy_parser.h"
#include "net/roam/roam_table.h"
#include "policy/store/policy_store.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace flow_evaluation_test {

using krv::testing::FakeSessionCore;

constexpr uint32_t kVnicIndex = 7;

Status noInterfaceTable(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(0));
  *out = block;
  return kStatusSuccess;
}

SilSockAddress endpoint(const std::string& text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text.data(), text.size(), &a, 0), kStatusSuccess) << text;
  return a;
}

std::string narrow(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

class FlowEvaluationTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    policySetTriggerInterfaceSource(noInterfaceTable);
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
               });
    session_.virtualAdapterIndex = kVnicIndex;
  }
  void TearDown() override {
    policySetTriggerInterfaceSource(nullptr);
    EngineTest::TearDown();
  }
  // Loads a policy of rules and activates them with a forced trigger pass.
  void load(const std::string& rules, const std::string& name = "P") {
    const std::string xml = "<policy name=\"" + name + "\">" + rules + "</policy>";
    auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
    ASSERT_EQ(parser->errorText(), "") << xml;
    ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), 0), 1u);
    policyEvaluateNow();
  }
  static std::string rule(const std::string& name, uint32_t priority, const std::string& action,
                          const std::string& remote, const std::string& states = "<any/>") {
    const std::string addrs =
        remote.empty() ? "" : "<addrs><addr><remaddr>" + remote + "</remaddr></addr></addrs>";
    return "<rule name=\"" + name + "\" priority=\"" + std::to_string(priority) + "\"><states>" + states +
           "</states><actions><" + action + ">" + addrs + "</" + action + "></actions></rule>";
  }
  struct Outcome {
    uint32_t result;
    std::string ruleName;
    uint32_t reason;
    uint8_t adjusted;
  };
  Outcome evaluate(const std::string& remote, uint8_t protocol = 6, uint8_t inboundTcp = 0,
                   const SilSockAddress* local = nullptr, const char16_t* app = u"Mail") {
    SilSockAddress r = endpoint(remote);
    PolicyDecision d;
    uint8_t adjusted = 0;
    const uint32_t result = policyEvaluateFlow(kPolicyQueryOutboundFlow, app, 1, local, &r, kVnicIndex, inboundTcp,
                                               &adjusted, protocol, 1, &d);
    return Outcome{result, narrow(d.ruleName), d.reason, adjusted};
  }

  FakeSessionCore session_{FakeSessionCore::Rpc::Inline};
};

TEST_F(FlowEvaluationTest, DefaultDecisions) {
  // Tunnel down, no rule: a public destination is blocked.
  Outcome o = evaluate("8.8.8.8:443");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "implicit (mod: client not connected)");
  EXPECT_EQ(o.reason, kPolicyReasonNotConnected);
  EXPECT_EQ(o.adjusted, 1);
  // Loopback is exempt and ends as loopback.
  EXPECT_EQ(evaluate("127.0.0.1:80").result, POLICY_RESULT_LOOPBACK);
  // Connected: allowed.
  session_.connectionState = kVpnConnected;
  o = evaluate("8.8.8.8:443");
  EXPECT_EQ(o.result, POLICY_RESULT_ALLOW);
  EXPECT_EQ(o.ruleName, "implicit");
  // Never connected: exempt flows pass through.
  session_.neverConnected = true;
  o = evaluate("8.8.8.8:443");
  EXPECT_EQ(o.result, POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(o.ruleName, "implicit (mod: client never connected)");
  EXPECT_EQ(o.reason, kPolicyReasonNeverConnected);
}

TEST_F(FlowEvaluationTest, WalkOrderAndActiveRules) {
  session_.connectionState = kVpnConnected;
  const std::string corp = "<ip>10.0.0.0</ip><mask>8</mask>";
  load(rule("late allow", 1, "allow", corp) + rule("inactive block", 0, "block", corp, "<registrykey><key>k</key></registrykey>"),
       "A");
  load(rule("early block", 0, "block", "<ip>10.1.0.0</ip><mask>16</mask>") + rule("same priority", 1, "block", corp),
       "B");
  Outcome o = evaluate("10.1.2.3:80");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "early block");
  // Priority 1 in both images: the earlier image decides; the inactive
  // priority-0 rule never does.
  o = evaluate("10.2.0.1:80");
  EXPECT_EQ(o.result, POLICY_RESULT_ALLOW);
  EXPECT_EQ(o.ruleName, "late allow");
  // An IPv4-mapped destination is evaluated as IPv4.
  EXPECT_EQ(evaluate("[::ffff:10.1.0.9]:80").ruleName, "early block");
}

// A block rule of the largest priority decides when nothing comes before it.
TEST_F(FlowEvaluationTest, ABlockRuleOfTheLargestPriorityApplies) {
  session_.connectionState = kVpnConnected;
  load(rule("last", 4294967295u, "block", "<ip>10.0.0.0</ip><mask>8</mask>") +
       rule("first", 7, "allow", "<ip>10.1.0.0</ip><mask>16</mask>"));
  Outcome o = evaluate("10.2.0.1:80");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "last");
  EXPECT_EQ(evaluate("10.1.0.1:80").ruleName, "first");
}

TEST_F(FlowEvaluationTest, Safeguards) {
  session_.connectionState = kVpnConnected;
  load(rule("all", 5, "allow", "<ip>0.0.0.0</ip><mask>0</mask>") + rule("dns", 1, "block", "<ip>10.9.9.9</ip>"));
  const struct {
    const char* remote;
    uint8_t protocol;
    uint8_t inbound;
    uint32_t result;
    const char* ruleName;
  } cases[] = {
      {"8.8.8.8:853", 6, 0, POLICY_RESULT_BLOCKED, "implicit (mod: encrypted DNS block)"},
      {"8.8.8.8:853", 17, 0, POLICY_RESULT_BLOCKED, "implicit (mod: encrypted DNS block)"},
      {"8.8.8.8:853", 6, 1, POLICY_RESULT_ALLOW, "all"},
      {"[2001:db8::1]:443", 6, 0, POLICY_RESULT_BLOCKED, "implicit (mod: block ipv6)"},
      {"[2001:db8::1]:53", 17, 0, POLICY_RESULT_ALLOW, "implicit"},
      {"239.255.255.250:1900", 17, 0, POLICY_RESULT_BLOCKED, "all (mod: block link-local multicast)"},
      {"239.1.1.1:5000", 17, 0, POLICY_RESULT_BLOCKED, "all (mod: block multicast)"},
      {"255.255.255.255:67", 17, 0, POLICY_RESULT_BLOCKED, "all (mod: block broadcast)"},
      {"10.9.9.9:53", 17, 0, POLICY_RESULT_BLOCKED, "dns"},
  };
  for (const auto& c : cases) {
    const Outcome o = evaluate(c.remote, c.protocol, c.inbound);
    EXPECT_EQ(o.result, c.result) << c.remote;
    EXPECT_EQ(o.ruleName, c.ruleName) << c.remote;
  }
  // The encrypted-DNS block counts as an adjustment even though a rule matched.
  EXPECT_EQ(evaluate("8.8.8.8:853").adjusted, 1);
  // Multicast allowed by the settings.
  ProxyMulticastSettings multicast;
  multicast.multicastEnabled = true;
  session_.setMulticastSettings(multicast);
  EXPECT_EQ(evaluate("239.1.1.1:5000", 17).result, POLICY_RESULT_ALLOW);
  // An IPv6 virtual address lets IPv6 through.
  SilAddress v6{};
  const SilSockAddress s6 = endpoint("[2001:db8::5]:0");
  std::memcpy(&v6, &s6, sizeof v6);
  session_.addVirtualAddress(v6, 3);
  EXPECT_EQ(evaluate("[2001:db8::1]:443").result, POLICY_RESULT_ALLOW);
  // A tunnel DNS server is unblocked.
  session_.addTunnelDnsServer(endpoint("10.9.9.9:0"));
  const Outcome o = evaluate("10.9.9.9:53", 17);
  EXPECT_EQ(o.result, POLICY_RESULT_ALLOW);
  EXPECT_EQ(o.ruleName, "dns (mod: unblock vip dns)");
  EXPECT_EQ(o.reason, kPolicyReasonUnblockVipDns);
}

TEST_F(FlowEvaluationTest, BypassAndBoundAdapters) {
  session_.connectionState = kVpnConnected;
  load(rule("block", 1, "block", "<ip>10.0.0.0</ip><mask>8</mask>"));
  session_.bypassActive = true;
  Outcome o = evaluate("10.1.1.1:80");
  EXPECT_EQ(o.result, POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(o.ruleName, "implicit");
  session_.bypassActive = false;
  // Bound to a physical address: an allowed flow is killed.
  const SilSockAddress physical = endpoint("192.168.1.5:5000");
  o = evaluate("8.8.8.8:443", 6, 0, &physical);
  EXPECT_EQ(o.result, POLICY_RESULT_KILL);
  EXPECT_EQ(o.ruleName, "implicit (mod: bind adapter)");
  // Bound to the virtual address: allowed.
  SilAddress vip{};
  const SilSockAddress vipEndpoint = endpoint("10.200.0.2:5000");
  std::memcpy(&vip, &vipEndpoint, sizeof vip);
  session_.addVirtualAddress(vip, 3);
  EXPECT_EQ(evaluate("8.8.8.8:443", 6, 0, &vipEndpoint).result, POLICY_RESULT_ALLOW);
  // The overridden policy bypass turns an allow into passthrough.
  session_.policyBypassOverridden = true;
  EXPECT_EQ(evaluate("8.8.8.8:443").result, POLICY_RESULT_PASSTHRU);
}

TEST_F(FlowEvaluationTest, ModifiersAreCutAtTheRuleNameCapacity) {
  PolicyDecision d;
  policyInitDecision(&d);
  for (int i = 0; i < 40; ++i) policyAppendModifier(&d, u" (mod: long)");
  EXPECT_EQ(std::u16string(d.ruleName).size(), std::size(d.ruleName) - 1);
  EXPECT_EQ(policyActionResult(kPolicyActionPending), POLICY_RESULT_PENDING);
  EXPECT_EQ(policyActionResult(0), POLICY_RESULT_ALLOW);
  EXPECT_EQ(policyActionResult(kPolicyActionPassthruByRoute), POLICY_RESULT_PASSTHRU_BY_ROUTE);
  EXPECT_EQ(policyActionResult(99), POLICY_RESULT_ALLOW);
}

// --- the per-flow verdict ------------------------------------------------------------------

class FlowVerdictTest : public FlowEvaluationTest {
 protected:
  uint32_t verdict(uint32_t kind, const std::string& remote, PolicyVerdict* snapshot, uint32_t ifIndex = kVnicIndex,
                   const SilSockAddress* local = nullptr, uint8_t protocol = 6) {
    const SilSockAddress r = endpoint(remote);
    const SilSockAddress l = local ? *local : endpoint("0.0.0.0:0");
    return policyComputeFlowVerdict(kind, u"Mail", 1, &l, &r, protocol, ifIndex, kind == kPolicyQueryInboundFlow, 1,
                                    snapshot, nullptr, 0);
  }
};

TEST_F(FlowVerdictTest, SnapshotsAreReusedUntilTheGenerationMoves) {
  session_.connectionState = kVpnConnected;
  load(rule("corp block", 1, "block", "<ip>10.0.0.0</ip><mask>8</mask>"));
  PolicyVerdict snapshot{};
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.1.1.1:443", &snapshot), POLICY_RESULT_BLOCKED);
  EXPECT_EQ(snapshot.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(snapshot.changed, 1);
  EXPECT_EQ(std::u16string(policyRuleNameForId(snapshot.ruleNameId)), u"corp block");
  // The same snapshot is reused: even a changed rule set is not seen ...
  snapshot.changed = 0;
  snapshot.result = POLICY_RESULT_PASSTHRU;  // marks the reuse
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.1.1.1:443", &snapshot), POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(snapshot.changed, 0);
  // ... until a new generation, which evaluates again.
  policyEvaluateNow();
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.1.1.1:443", &snapshot), POLICY_RESULT_BLOCKED);
  EXPECT_EQ(snapshot.changed, 1);
  // An empty snapshot (result 0) and port 53 are never reused.
  PolicyVerdict empty{};
  empty.policyGeneration = policyGeneration();
  empty.localEndpoint = endpoint("0.0.0.0:0");
  empty.remoteEndpoint = endpoint("10.1.1.1:443");
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.1.1.1:443", &empty), POLICY_RESULT_BLOCKED);
  PolicyVerdict dns{};
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.1.1.1:53", &dns, kVnicIndex, nullptr, 17), POLICY_RESULT_BLOCKED);
  dns.result = POLICY_RESULT_PASSTHRU;
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.1.1.1:53", &dns, kVnicIndex, nullptr, 17), POLICY_RESULT_BLOCKED);
  // Kind 0 never touches a snapshot.
  PolicyVerdict untouched{};
  verdict(kPolicyQueryProbe, "10.1.1.1:443", &untouched);
  EXPECT_EQ(untouched.result, POLICY_RESULT_UNDEFINED);
}

TEST_F(FlowVerdictTest, FlowSafeguards) {
  session_.connectionState = kVpnConnected;
  load(rule("block dhcp", 1, "block", "<ip>10.50.0.0</ip><mask>16</mask>") +
       rule("outside", 2, "passthru", "<ip>10.60.0.0</ip><mask>16</mask>"));
  // A tunnelled outbound flow (bound to the virtual address) that is not on
  // the virtual adapter is blocked ...
  SilAddress vip{};
  const SilSockAddress vipEndpoint = endpoint("10.200.0.2:5000");
  std::memcpy(&vip, &vipEndpoint, sizeof vip);
  session_.addVirtualAddress(vip, 3);
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "8.8.8.8:443", nullptr, 0, &vipEndpoint), POLICY_RESULT_BLOCKED);
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "8.8.8.8:443", nullptr, kVnicIndex, &vipEndpoint), POLICY_RESULT_ALLOW);
  // ... unless its destination is a tunnel DNS server.
  session_.addTunnelDnsServer(endpoint("8.8.4.4:0"));
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "8.8.4.4:443", nullptr, 0, &vipEndpoint), POLICY_RESULT_ALLOW);
  // An inbound flow on the virtual adapter that the rules pass outside is blocked.
  EXPECT_EQ(verdict(kPolicyQueryInboundFlow, "10.60.0.1:443", nullptr), POLICY_RESULT_BLOCKED);
  EXPECT_EQ(verdict(kPolicyQueryInboundFlow, "10.60.0.1:443", nullptr, 0), POLICY_RESULT_PASSTHRU);
  // A DHCP client flow a rule blocks: allowed on the tunnel, passed outside otherwise.
  const SilSockAddress dhcp = endpoint("0.0.0.0:68");
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.50.0.1:67", nullptr, kVnicIndex, &dhcp, 17), POLICY_RESULT_ALLOW);
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "10.50.0.1:67", nullptr, 0, &dhcp, 17), POLICY_RESULT_PASSTHRU);
}

TEST_F(FlowVerdictTest, NameTablesAndFlowServices) {
  const uint16_t a = policyInternRuleName(u"rule a");
  const uint16_t b = policyInternRuleName(u"rule b");
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(policyInternRuleName(u"rule a"), a);
  EXPECT_EQ(std::u16string(policyGetRuleName(b)), u"rule b");
  EXPECT_EQ(policyRuleNameForId(999), nullptr);
  EXPECT_EQ(std::u16string(policyGetRuleName(999)), u"");
  EXPECT_EQ(std::u16string(policyRuleNameForId(0)), u"");
  EXPECT_EQ(policyInternProfileName(u"p"), 1);
  // The flow services answer with the real engine: a verdict and the
  // connector-group index of the policy store.
  session_.connectionState = kVpnConnected;
  load(rule("corp block", 1, "block", "<ip>10.0.0.0</ip><mask>8</mask>"));
  FlowVerdict v{};
  const SilSockAddress l = endpoint("0.0.0.0:0");
  const SilSockAddress r = endpoint("10.1.1.1:443");
  EXPECT_EQ(policyGetFlowVerdict(kPolicyQueryOutboundFlow, u"Mail", 1, 1, 0, &l, &r, 6, 1, 0, 0, 0, &v, nullptr, 0),
            POLICY_RESULT_BLOCKED);
  EXPECT_EQ(std::u16string(policyGetRuleName(v.ruleId)), u"corp block");
  uint8_t zero[16] = {};
  uint16_t index = 9;
  EXPECT_EQ(getConnectorGroupIndex(zero, &index, false), kStatusSuccess);
  EXPECT_EQ(index, 0);
  uint8_t unknown[16] = {1};
  EXPECT_EQ(getConnectorGroupIndex(unknown, &index, false), kStatusNotFound);
}

// --- the DNS verdict --------------------------------------------------------------------------

class DnsVerdictTest : public FlowEvaluationTest {
 protected:
  struct Query {
    uint32_t answer;
    uint32_t flags;
    uint32_t result;
    std::string ruleName;
  };
  Query query(const std::string& name, uint16_t port = 53, uint32_t ifIndex = kVnicIndex) {
    using namespace krv::testing;
    const Bytes dns = concat({dnsHeader(0x4242, 0x0100, 1, 0), dnsQuestion(dnsWireName(name), 1)});
    bytes_ = ipv4Packet(17, ip4("10.200.0.2"), ip4("10.9.9.9"), udpDatagram(40000, port, dns));
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{bytes_.data(), 0, static_cast<uint32_t>(bytes_.size())}, kIfTypeIp),
              kStatusSuccess);
    const SilSockAddress client = endpoint("10.200.0.2:40000");
    const SilSockAddress server = endpoint("10.9.9.9:" + std::to_string(port));
    Query q{};
    uint8_t adjusted = 0;
    PolicyVerdict v{};
    q.answer = policyCheckDnsQuery(&client, &server, 17, ifIndex, info, &q.flags, &q.result, &adjusted, &v);
    const char16_t* ruleName = policyRuleNameForId(v.ruleNameId);
    q.ruleName = ruleName ? narrow(ruleName) : "";
    return q;
  }
  krv::testing::Bytes bytes_;
};

TEST_F(DnsVerdictTest, NameRulesAndTheDnsClient) {
  session_.connectionState = kVpnConnected;
  const std::string blockBad =
      "<rule name=\"bad names\" priority=\"1\"><states><any/></states><actions><block><addrs><addr><remaddr>"
      "<dn>*.bad.example</dn></remaddr></addr></addrs>%APPS%</block></actions></rule>";
  std::string withoutClient = blockBad;
  withoutClient.replace(withoutClient.find("%APPS%"), 6, "");
  load(withoutClient);
  // A block rule that does not name the DNS client does not block the query.
  Query q = query("www.bad.example");
  EXPECT_EQ(q.answer, 1u);
  EXPECT_EQ(q.flags & kDnsVerdictBlockedByName, 0u);
  policyRemoveById(kPolicyTypeServerDocument);
  std::string withClient = blockBad;
  withClient.replace(withClient.find("%APPS%"), 6, "<apps><app>:DNSCLIENT:</app></apps>");
  load(withClient);
  q = query("www.bad.example");
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.flags & kDnsVerdictBlockedByName, kDnsVerdictBlockedByName);
  EXPECT_EQ(q.result, POLICY_RESULT_KILL);
  EXPECT_EQ(q.ruleName, "bad names");
  // Other names go on through the tunnel.
  q = query("www.good.example");
  EXPECT_EQ(q.answer, 1u);
  EXPECT_EQ(q.result, POLICY_RESULT_ALLOW);
  // A rule naming only the DNS client applies to every query.
  policyRemoveById(kPolicyTypeServerDocument);
  load("<rule name=\"dns client\" priority=\"1\"><states><any/></states><actions><block><apps><app>:DNSCLIENT:"
       "</app></apps></block></actions></rule>");
  q = query("www.good.example");
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.result, POLICY_RESULT_KILL);
  EXPECT_EQ(q.ruleName, "dns client");
}

TEST_F(DnsVerdictTest, CanaryBypassAndOtherMessages) {
  session_.connectionState = kVpnConnected;
  Query q = query("USE-Application-DNS.net");
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.flags, kDnsVerdictCanary);
  EXPECT_EQ(q.result, POLICY_RESULT_PASSTHRU);
  session_.disableEncryptedDns = 0;
  q = query("use-application-dns.net");
  EXPECT_EQ(q.answer, 1u);
  EXPECT_EQ(q.flags, 0u);
  // Not a DNS port: proceeds as it is.
  q = query("www.example.com", 80);
  EXPECT_EQ(q.answer, 1u);
  EXPECT_EQ(q.result, POLICY_RESULT_ALLOW);
  session_.bypassActive = true;
  q = query("www.example.com");
  EXPECT_EQ(q.answer, 1u);
  EXPECT_EQ(q.result, POLICY_RESULT_PASSTHRU);
}

TEST_F(DnsVerdictTest, TheQueryFlowDecidesWithoutNameRules) {
  session_.connectionState = kVpnConnected;
  load(rule("dns outside", 1, "passthru", "<ip>10.9.9.9</ip>") + rule("blocked server", 1, "block", "<ip>10.8.8.8</ip>"));
  Query q = query("www.example.com");
  EXPECT_EQ(q.answer, 1u);
  EXPECT_EQ(q.result, POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(q.ruleName, "dns outside");
  // Off the tunnel, an allowed query does not proceed: the proxy acts on it.
  policyRemoveById(kPolicyTypeServerDocument);
  q = query("www.example.com", 53, 0);
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.ruleName, "implicit (mod: bind adapter) (mod: not pop dns)");
}

// --- service parameters --------------------------------------------------------------------

TEST_F(FlowEvaluationTest, ServiceParameters) {
  session_.datagramExpireTimeMs = 30000;
  session_.defaultDatagramRtqor = 1;
  PolicyServiceParams defaults;
  policyInitServiceParams(&defaults);
  EXPECT_EQ(defaults.isDefault, 1);
  EXPECT_EQ(defaults.udpForceFlush, 1u);
  EXPECT_EQ(defaults.expiryTime, 30000u);
  EXPECT_EQ(defaults.qosPriority, 255u);
  EXPECT_EQ(defaults.fecEnableRtqor, 1u);
  load("<rule name=\"plain allow\" priority=\"1\"><states><any/></states><actions><allow><addrs><addr><remaddr>"
       "<ip>10.0.0.0</ip><mask>8</mask></remaddr></addr></addrs></allow></actions></rule>"
       "<rule name=\"voice\" priority=\"2\"><states><any/></states><actions><serviceparams><addrs><addr><remaddr>"
       "<ip>10.1.0.0</ip><mask>16</mask></remaddr></addr></addrs><typeofservice>46</typeofservice>"
       "<qospriority>2</qospriority><enableRTQOR>1</enableRTQOR></serviceparams></actions></rule>");
  const SilSockAddress local = endpoint("10.200.0.2:5000");
  const SilSockAddress voice = endpoint("10.1.2.3:5060");
  const SilSockAddress other = endpoint("10.2.0.1:80");
  // The allow action without parameters is passed over; the serviceparams action decides.
  PolicyServiceParams p = defaults;
  policyGetServiceParams(1, u"Phone", 1, &local, &voice, 17, 1, 0, &p);
  EXPECT_EQ(p.isDefault, 0);
  EXPECT_EQ(p.dscpEcn, 46u);
  EXPECT_EQ(p.qosPriority, 2u);
  EXPECT_EQ(p.fecEnableRtqor, 1u);
  // No matching action: the block stays exactly as initialised.
  p = defaults;
  policyGetServiceParams(1, u"Phone", 1, &local, &other, 17, 0, 0, &p);
  EXPECT_EQ(std::memcmp(&p, &defaults, sizeof p), 0);
  // The real-time override turns the real-time mode off.
  session_.realtimeOverride = true;
  p = defaults;
  policyGetServiceParams(1, u"Phone", 1, &local, &voice, 17, 0, 0, &p);
  EXPECT_EQ(p.dscpEcn, 46u);
  EXPECT_EQ(p.fecEnableRtqor, 0u);
}

}  // namespace flow_evaluation_test
