// The verdict's checks that need the caches and the session's finer state:
// the web gateway's browsers and ports, zero-trust spoofing and name-flow
// consistency, destination reputation (pre-check, reputation lists, pending
// results), the verdict events, and the DNS verdict's server classes and
// reputation hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "net/packet/packet_parser.h"
#include "net/roam/roam_table.h"
#include "policy/dns/policy_caches.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/dns_verdict.h"
#include "policy/eval/flow_evaluation.h"
#include "policy/eval/flow_verdict.h"
#include "policy/eval/service_params.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/eval/verdict_events.h"
#include "policy/image/builtin_policies.h"
#include "policy/image/policy_parser.h"
#include "platform/bundle/bundle.h"
#include "policy/store/policy_store.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_proxy_services.h"
#include "core/heap.h"
#include "eventlog/event_catalogue.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_web_gateway_sets.h"
#include "tests/fixtures/packet_builder.h"

namespace verdict_checks_test {

using krv::testing::EventCapture;
using krv::testing::FakeSessionCore;
using namespace krv::policy;

constexpr uint32_t kVnic = 7;

SilSockAddress at(const std::string& text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text.data(), text.size(), &a, 0), kStatusSuccess) << text;
  return a;
}

std::string narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// One physical adapter whose DNS server is 192.168.1.1 and the virtual adapter.
Status adaptersWithDns(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(2), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(2));
  block->count = 2;
  const SilSockAddress dns = at("192.168.1.1:0");
  block->records[0].adapter.dnsServerCount = 1;
  std::memcpy(&block->records[0].adapter.dnsServers[0], &dns, sizeof(SilAddress));
  const SilSockAddress vnicDns = at("10.9.9.9:0");
  block->records[1].isVnic = 1;
  block->records[1].adapter.dnsServerCount = 1;
  std::memcpy(&block->records[1].adapter.dnsServers[0], &vnicDns, sizeof(SilAddress));
  *out = block;
  return kStatusSuccess;
}

// Message 80: the 92-byte record, then field 1 (the name with its NUL).
std::vector<uint8_t> answer80(const std::string& name, uint32_t risk, uint32_t category = 0) {
  std::vector<uint8_t> b(92, 0);
  b[0] = 92;
  std::memcpy(b.data() + 6, &risk, 4);
  std::memcpy(b.data() + 12, &category, 4);
  const uint16_t length = static_cast<uint16_t>(name.size() + 1);
  b.insert(b.end(), {1, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

class VerdictChecksTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    useVirtualClock();
    policySetTriggerInterfaceSource(adaptersWithDns);
    addService("caches", [] { return policyCachesStart(); }, [] { policyCachesStop(); });
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
               });
    session_.virtualAdapterIndex = kVnic;
    session_.connectionState = kVpnConnected;
    sets_.addBrowser(u"Browser");
    sets_.addPort(443);
    sets_.addPort(8443);
    setWebGatewaySets(&sets_);
  }
  void TearDown() override {
    setWebGatewaySets(nullptr);
    policySetTriggerInterfaceSource(nullptr);
    EngineTest::TearDown();
  }
  void load(const std::string& rules) {
    policyRemoveById(kPolicyTypeServerDocument);
    const std::string xml = "<policy name=\"P\">" + rules + "</policy>";
    auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
    ASSERT_EQ(parser->errorText(), "") << xml;
    ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), 0), 1u);
    policyEvaluateNow();
  }
  static std::string rule(const std::string& name, const std::string& action, const std::string& body) {
    const std::string tag = action.substr(0, action.find(' '));
    return "<rule name=\"" + name + "\" priority=\"1\"><states><any/></states><actions><" + action + ">" + body +
           "</" + tag + "></actions></rule>";
  }
  static std::string addrs(const std::string& ip, int prefix) {
    return "<addrs><addr><remaddr><ip>" + ip + "</ip><prefix>" + std::to_string(prefix) +
           "</prefix></remaddr></addr></addrs>";
  }
  // The name a DNS answer gave the address, as the DNS proxy records it.
  static void snoop(const std::string& name, const std::string& address, uint16_t connectorIndex,
                    uint8_t passthrough) {
    DnsSnoopContext c;
    SilAddress a{};
    const SilSockAddress s = at(address);
    std::memcpy(&a, &s, sizeof a);
    dnsSnoopBegin(&c, name.c_str(), 1, connectorIndex, passthrough);
    dnsSnoopAddAddress(&c, 60, &a, &a);
    dnsSnoopEnd(&c);
  }
  static void answer(const std::string& name, uint32_t risk, uint32_t category = 0) {
    const std::vector<uint8_t> b = answer80(name, risk, category);
    ASSERT_EQ(rpcHandleReputationAnswer(b.data(), static_cast<uint32_t>(b.size())), kStatusSuccess);
  }
  struct Outcome {
    uint32_t result;
    std::string ruleName;
    uint32_t reason;
    uint32_t matchKind;
  };
  Outcome evaluate(const std::string& remote, uint8_t protocol = 6, const char16_t* app = u"Mail",
                   uint8_t final = 1) {
    const SilSockAddress r = at(remote);
    PolicyDecision d;
    uint8_t adjusted = 0;
    const uint32_t result =
        policyEvaluateFlow(kPolicyQueryOutboundFlow, app, 1, nullptr, &r, kVnic, 0, &adjusted, protocol, final, &d);
    return Outcome{result, narrow(d.ruleName), d.reason, d.matchKind};
  }
  uint32_t verdict(uint32_t kind, const std::string& remote, PolicyVerdict* snapshot, uint32_t ifIndex,
                   uint8_t logDecision = 1, const std::string& local = "0.0.0.0:0") {
    const SilSockAddress l = at(local);
    const SilSockAddress r = at(remote);
    return policyComputeFlowVerdict(kind, u"Mail", 1, &l, &r, 6, ifIndex, kind == kPolicyQueryInboundFlow,
                                    logDecision, snapshot, nullptr, 0);
  }

  FakeSessionCore session_{FakeSessionCore::Rpc::Inline};
  krv::testing::FakeWebGatewaySets sets_;
};

TEST_F(VerdictChecksTest, WebGatewayActionsByBrowserPortAndFallback) {
  struct Case {
    const char* fallback;  // attribute value, "" for none
    const char16_t* app;
    uint8_t protocol;
    const char* remote;
    uint32_t result;
    const char* ruleName;
  } cases[] = {
      {"", u"browser", 6, "198.51.100.1:80", POLICY_RESULT_ALLOW, "web (mod: SWG profile: Corp)"},
      {"", u"Browser", 17, "198.51.100.1:443", POLICY_RESULT_BLOCKED, "web (mod: block QUIC)"},
      {"", u"Browser", 17, "198.51.100.1:5000", POLICY_RESULT_ALLOW, "implicit"},
      {"", u"Browser", 1, "198.51.100.1:0", POLICY_RESULT_ALLOW, "implicit"},
      {"", u"Mail", 6, "198.51.100.1:443", POLICY_RESULT_ALLOW, "implicit"},
      {"passthru", u"Mail", 6, "198.51.100.1:25", POLICY_RESULT_PASSTHRU, "web (mod: SWG fallback)"},
      {"block", u"Mail", 17, "198.51.100.1:25", POLICY_RESULT_BLOCKED, "web (mod: SWG fallback)"},
      {"swg", u"Mail", 6, "198.51.100.1:8443", POLICY_RESULT_ALLOW, "web (mod: SWG profile: Corp)"},
      {"swg", u"Mail", 17, "198.51.100.1:443", POLICY_RESULT_BLOCKED, "web (mod: block QUIC)"},
      {"swg", u"Mail", 6, "198.51.100.1:80", POLICY_RESULT_ALLOW, "implicit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fallback) + " " + narrow(c.app) + " " + c.remote + " " + std::to_string(c.protocol));
    const std::string profile = std::string("<swgprofile") +
                                (c.fallback[0] ? std::string(" fallback=\"") + c.fallback + "\"" : "") +
                                ">Corp</swgprofile>";
    load(rule("web", "swg", profile));
    const Outcome o = evaluate(c.remote, c.protocol, c.app);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.ruleName, c.ruleName);
  }
  // The profile travels as an id of the profile-name table.
  PolicyDecision d;
  const SilSockAddress r = at("198.51.100.1:80");
  policyEvaluateFlow(kPolicyQueryOutboundFlow, u"BROWSER", 1, nullptr, &r, kVnic, 0, nullptr, 6, 1, &d);
  ASSERT_NE(d.swgProfileId, 0);
  EXPECT_EQ(narrow(policyProfileNameForId(d.swgProfileId)), "Corp");
}

TEST_F(VerdictChecksTest, ZeroTrustSpoofAndNameFlowConsistency) {
  session_.ztnaMode = true;
  session_.ztnaMappedPrefix = 0x64400000;  // 100.64.0.0/10
  session_.ztnaMappedPrefixLength = 10;
  const std::string byName = "<addrs><addr><remaddr><dn>*.corp</dn></remaddr></addr></addrs>";
  const std::string publicNames = "<addrs><addr><remaddr><dn>*.public</dn></remaddr></addr></addrs>";
  load(rule("apps", "allow", byName) + rule("outside", "passthru", publicNames) +
       "<rule name=\"by address\" priority=\"2\"><states><any/></states><actions><allow>" +
       addrs("100.64.0.0", 10) + "</allow></actions></rule>");
  // An address of the mapping that no answer gave out is a spoof.
  Outcome o = evaluate("100.64.1.1:443");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "block ztna spoof dns");
  // Matched by name but resolved outside the tunnel, or under another
  // connector group: blocked.
  snoop("outside.corp", "100.64.1.2", 0, 1);
  o = evaluate("100.64.1.2:443");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "apps (mod: name-flow mismatch - passthru)");
  snoop("other.corp", "100.64.1.3", 5, 0);
  EXPECT_EQ(evaluate("100.64.1.3:443").ruleName, "apps (mod: name-flow mismatch - connector)");
  // Resolved through the tunnel under the same group: allowed.
  snoop("app.corp", "100.64.1.4", 0, 0);
  o = evaluate("100.64.1.4:443");
  EXPECT_EQ(o.result, POLICY_RESULT_ALLOW);
  EXPECT_EQ(o.ruleName, "apps");
  // Matched by address, the flow is exempt from the check.
  snoop("elsewhere.org", "100.64.1.5", 0, 1);
  EXPECT_EQ(evaluate("100.64.1.5:443").ruleName, "by address");
  // A passthru destination resolved through the tunnel is blocked; one resolved outside passes.
  snoop("tunnelled.public", "198.51.100.7", 0, 0);
  o = evaluate("198.51.100.7:443");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "outside (mod: name-flow mismatch - passthru)");
  snoop("www.public", "198.51.100.8", 0, 1);
  EXPECT_EQ(evaluate("198.51.100.8:443").result, POLICY_RESULT_PASSTHRU);
  // Outside zero-trust mode none of this applies.
  session_.ztnaMode = false;
  EXPECT_EQ(evaluate("100.64.1.1:443").result, POLICY_RESULT_ALLOW);
}

TEST_F(VerdictChecksTest, DestinationReputationPreCheckAndPendingResults) {
  ReputationSettings settings;
  settings.blockLevel = 3;
  session_.setReputationSettings(settings);
  reputationCacheFlush(1);
  snoop("bad.example", "192.0.2.80", 0, 0);
  snoop("fine.example", "192.0.2.81", 0, 0);
  snoop("slow.example", "192.0.2.82", 0, 0);
  answer("bad.example", 2);
  answer("fine.example", 40);
  ASSERT_EQ(reputationStartQuery("slow.example", nullptr), kStatusSuccess);

  Outcome o = evaluate("192.0.2.80:443");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "implicit (mod: reputation block)");
  EXPECT_EQ(o.reason, kPolicyReasonReputationBlock);
  EXPECT_EQ(o.matchKind, kPolicyMatchReputation);
  EXPECT_EQ(evaluate("192.0.2.81:443").result, POLICY_RESULT_ALLOW);
  // Pending: PENDING unless final, which lets the rules decide.
  EXPECT_EQ(evaluate("192.0.2.82:443", 6, u"Mail", 0).result, POLICY_RESULT_PENDING);
  EXPECT_EQ(evaluate("192.0.2.82:443", 6, u"Mail", 1).result, POLICY_RESULT_ALLOW);
  // DNS destinations and inbound TCP are not checked.
  EXPECT_EQ(evaluate("192.0.2.80:53", 17).result, POLICY_RESULT_ALLOW);
  // The decision carries the destination's reputation while it is collected.
  const auto riskOf = [](const std::string& remote) {
    const SilSockAddress r = at(remote);
    PolicyDecision d;
    policyEvaluateFlow(kPolicyQueryOutboundFlow, u"Mail", 1, nullptr, &r, kVnic, 0, nullptr, 6, 1, &d);
    return d.reputation.risk;
  };
  EXPECT_EQ(riskOf("192.0.2.81:443"), 0u);
  settings.collectReputation = 1;
  session_.setReputationSettings(settings);
  EXPECT_EQ(riskOf("192.0.2.81:443"), 40u);

  // The verdict settles a pending result: a second, final evaluation ...
  EventCapture events;
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "192.0.2.82:443", nullptr, kVnic, 0), POLICY_RESULT_ALLOW);
  // ... passthrough under bypass ...
  session_.bypassActive = true;
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "192.0.2.82:443", nullptr, kVnic, 0), POLICY_RESULT_PASSTHRU);
  session_.bypassActive = false;
  // ... or a block when the time-out action says so, with 32064 even without logging.
  session_.reputationTimeoutAction = 1;
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "192.0.2.82:443", nullptr, kVnic, 0), POLICY_RESULT_BLOCKED);
  EXPECT_EQ(events.count(EV_QZ_BLOCK_PENDING_REPUTATION_POLICY), 1u) << events.dump();
  EXPECT_EQ(events.count(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2), 0u);
}

TEST_F(VerdictChecksTest, ReputationListsOfAnAction) {
  load(rule("risky", "block", "<reputation><categories><category>6</category></categories></reputation>"));
  snoop("cat.example", "192.0.2.90", 0, 0);
  snoop("other.example", "192.0.2.91", 0, 0);
  snoop("wait.example", "192.0.2.92", 0, 0);
  answer("cat.example", 50, 6);
  answer("other.example", 50, 7);
  ASSERT_EQ(reputationStartQuery("wait.example", nullptr), kStatusSuccess);
  Outcome o = evaluate("192.0.2.90:443");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "risky");
  EXPECT_EQ(o.matchKind, kPolicyMatchReputation);
  EXPECT_EQ(evaluate("192.0.2.91:443").result, POLICY_RESULT_ALLOW);
  // An address without a name never matches; a pending name is provisional.
  EXPECT_EQ(evaluate("192.0.2.99:443").result, POLICY_RESULT_ALLOW);
  EXPECT_EQ(evaluate("192.0.2.92:443", 6, u"Mail", 0).result, POLICY_RESULT_PENDING);
  EXPECT_EQ(evaluate("192.0.2.92:443", 6, u"Mail", 1).result, POLICY_RESULT_ALLOW);
}

TEST_F(VerdictChecksTest, DecisionAndVetoEvents) {
  load(rule("outside", "passthru", addrs("198.51.100.0", 24)));
  EventCapture events;
  PolicyVerdict snapshot{};
  // The decision event once per snapshot change, none on reuse.
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "198.51.100.1:443", &snapshot, 0), POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "198.51.100.1:443", &snapshot, 0), POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(events.count(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2), 1u) << events.dump();
  EXPECT_TRUE(events.reported(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2, kPolicyQueryTextBase + kPolicyQueryOutboundFlow,
                              std::u16string(u"Mail"), uint64_t{0}, uint64_t{0}, 1u, 0u, 0u, 0u, "Tcp",
                              at("0.0.0.0:0"), at("198.51.100.1:443"), kPolicyResultTextBase + POLICY_RESULT_PASSTHRU,
                              std::u16string(u"outside")))
      << events.dump();
  // Allowed off the virtual adapter: 32046 outbound, 32047 inbound.
  SilAddress vip{};
  const SilSockAddress vipEndpoint = at("10.200.0.2:5000");
  std::memcpy(&vip, &vipEndpoint, sizeof vip);
  session_.addVirtualAddress(vip, 3);
  EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "203.0.113.1:443", nullptr, 0, 1, "10.200.0.2:5000"),
            POLICY_RESULT_BLOCKED);
  EXPECT_EQ(events.count(EV_QZ_WFP_VETO_ALLOW_POLICY_OUTGOING_2), 1u);
  EXPECT_EQ(verdict(kPolicyQueryInboundFlow, "203.0.113.1:443", nullptr, 0, 1, "10.200.0.2:5000"),
            POLICY_RESULT_BLOCKED);
  EXPECT_EQ(events.count(EV_QZ_WFP_VETO_ALLOW_POLICY_INCOMING_2), 1u);
  // Passed outside but arriving on the virtual adapter: 32049.
  EXPECT_EQ(verdict(kPolicyQueryInboundFlow, "198.51.100.1:443", nullptr, kVnic), POLICY_RESULT_BLOCKED);
  EXPECT_EQ(events.count(EV_QZ_WFP_VETO_PASSTHROUGH_POLICY_INCOMING_2), 1u);
  // A pseudo-application snapshot logs its cached verdict once.
  PolicyVerdict pseudo{};
  EXPECT_EQ(verdict(kPolicyQueryPseudoApp, "198.51.100.2:443", &pseudo, 0), POLICY_RESULT_PASSTHRU);
  EXPECT_EQ(pseudo.logged, 1);
  pseudo.logged = 0;
  verdict(kPolicyQueryPseudoApp, "198.51.100.2:443", &pseudo, 0);
  verdict(kPolicyQueryPseudoApp, "198.51.100.2:443", &pseudo, 0);
  EXPECT_EQ(events.count(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_CACHED), 1u);
  // Without log decision, no decision or veto events; kind 0 never touches a snapshot.
  const size_t decisions = events.count(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2);
  verdict(kPolicyQueryOutboundFlow, "203.0.113.9:443", nullptr, 0, 0, "10.200.0.2:5000");
  EXPECT_EQ(events.count(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2), decisions);
  EXPECT_EQ(events.count(EV_QZ_WFP_VETO_ALLOW_POLICY_OUTGOING_2), 1u);
  PolicyVerdict untouched{};
  verdict(kPolicyQueryProbe, "198.51.100.3:443", &untouched, 0);
  EXPECT_EQ(untouched.result, POLICY_RESULT_UNDEFINED);
  EXPECT_EQ(untouched.changed, 0);
}

TEST_F(VerdictChecksTest, DnsOutsideTheTunnelWithoutLocalDnsServersGoesToTheTunnel) {
  load(rule("dns outside", "passthru", addrs("192.168.50.0", 24)));
  const SilSockAddress l = at("0.0.0.0:0");
  const SilSockAddress r = at("192.168.50.53:53");
  EXPECT_EQ(policyComputeFlowVerdict(kPolicyQueryOutboundFlow, u"App", 1, &l, &r, 17, 0, 0, 0, nullptr, nullptr, 0),
            POLICY_RESULT_PASSTHRU);
  policySetTriggerInterfaceSource([](RoamTableBlock** out) {
    auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
    std::memset(block, 0, roamTableSize(0));
    *out = block;
    return kStatusSuccess;
  });
  EXPECT_EQ(policyComputeFlowVerdict(kPolicyQueryOutboundFlow, u"App", 1, &l, &r, 17, 0, 0, 0, nullptr, nullptr, 0),
            POLICY_RESULT_ALLOW);
}

// --- the DNS verdict ------------------------------------------------------------------------

class DnsVerdictChecksTest : public VerdictChecksTest {
 protected:
  struct Query {
    uint32_t answer;
    uint32_t flags;
    uint32_t result;
    std::string ruleName;
  };
  Query query(const std::string& name, const std::string& server, uint32_t ifIndex) {
    using namespace krv::testing;
    const Bytes dns = concat({dnsHeader(0x4242, 0x0100, 1, 0), dnsQuestion(dnsWireName(name), 1)});
    bytes_ = ipv4Packet(17, ip4("10.200.0.2"), ip4(server.c_str()), udpDatagram(40000, 53, dns));
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{bytes_.data(), 0, static_cast<uint32_t>(bytes_.size())}, kIfTypeIp),
              kStatusSuccess);
    const SilSockAddress client = at("10.200.0.2:40000");
    const SilSockAddress srv = at(server + ":53");
    Query q{};
    uint8_t adjusted = 0;
    PolicyVerdict v{};
    q.answer = policyCheckDnsQuery(&client, &srv, 17, ifIndex, info, &q.flags, &q.result, &adjusted, &v);
    q.ruleName = narrow(policyRuleNameForId(v.ruleNameId));
    return q;
  }
  krv::testing::Bytes bytes_;
};

TEST_F(DnsVerdictChecksTest, ServerClassesAndTheirModifiers) {
  load(rule("no dns", "block", addrs("0.0.0.0", 0)));
  // Blocked off the tunnel: the physical adapter's server is "bind pop".
  Query q = query("www.example.com", "192.168.1.1", 0);
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.ruleName, "no dns (mod: bind pop)");
  q = query("www.example.com", "203.0.113.53", 0);
  EXPECT_EQ(q.ruleName, "no dns (mod: not pop dns)");
  // On the tunnel: a blocked query to another server is "not vip dns".
  q = query("www.example.com", "203.0.113.53", kVnic);
  EXPECT_EQ(q.ruleName, "no dns (mod: not vip dns)");
  EXPECT_EQ(q.flags & kDnsVerdictSharedServer, 0u);
  // A server that is both a tunnel and a physical adapter's DNS server: flag 8.
  session_.addTunnelDnsServer(at("192.168.1.1:0"));
  q = query("www.example.com", "192.168.1.1", kVnic);
  EXPECT_EQ(q.flags & kDnsVerdictSharedServer, kDnsVerdictSharedServer);
}

TEST_F(DnsVerdictChecksTest, AnUnknownCategoryHoldsTheQueryAndAsksOnce) {
  ReputationSettings settings;
  settings.blockLevel = 1;
  session_.setReputationSettings(settings);
  reputationCacheFlush(1);
  load(rule("categories", "block",
            "<apps><app>:DNSCLIENT:</app></apps><reputation><categories><category>6</category></categories>"
            "</reputation>"));
  EventCapture events;
  Query q = query("unknown.example", "10.9.9.9", kVnic);
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.flags & kDnsVerdictHold, kDnsVerdictHold);
  EXPECT_NE(q.ruleName.find(" (mod: reputation query pending)"), std::string::npos) << q.ruleName;
  q = query("unknown.example", "10.9.9.9", kVnic);
  EXPECT_EQ(q.flags & kDnsVerdictHold, kDnsVerdictHold);
  const std::vector<std::string> sent = session_.textMessages();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "unknown.example"), 1);
  // One verdict event per query, with the flags and the name.
  EXPECT_EQ(events.count(EV_ZAN_POLICY_DNS_VERDICT), 2u);
  // Once known and in the category: blocked by name.
  answer("unknown.example", 50, 6);
  q = query("unknown.example", "10.9.9.9", kVnic);
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.flags & kDnsVerdictBlockedByName, kDnsVerdictBlockedByName);
  EXPECT_EQ(q.result, POLICY_RESULT_KILL);
}

}  // namespace verdict_checks_test

namespace verdict_checks_test {

TEST_F(DnsVerdictChecksTest, TheVerdictEventCarriesTheQuery) {
  EventCapture events;
  const Query q = query("www.example.com", "10.9.9.9", kVnic);
  EXPECT_EQ(q.answer, 1u);
  EXPECT_TRUE(events.reported(EV_ZAN_POLICY_DNS_VERDICT, kPolicyQueryTextBase + kPolicyQueryDns,
                              std::u16string(u"Unknown"), 0u, 0x80000000u, 0u, kVnic, 0x4242u, "www.example.com",
                              at("10.200.0.2:40000"), at("10.9.9.9:53"), kPolicyResultTextBase + POLICY_RESULT_ALLOW,
                              std::u16string(u"implicit"), "00000000-0000-0000-0000-000000000000"))
      << events.dump();
}

TEST_F(DnsVerdictChecksTest, ATcpFlowAfterATruncatedAnswerIsDecidedAsItsDnsQuery) {
  using namespace krv::testing;
  load(rule("bad names", "block",
            "<addrs><addr><remaddr><dn>*.bad.example</dn></remaddr></addr></addrs><apps><app>:DNSCLIENT:</app>"
            "</apps>"));
  const auto answerFrom = [&](const std::string& name, uint16_t flags) {
    const Bytes dns = concat({dnsHeader(9, flags, 1, 0), dnsQuestion(dnsWireName(name), 1)});
    bytes_ = ipv4Packet(17, ip4("10.9.9.9"), ip4("10.200.0.2"), udpDatagram(53, 40000, dns));
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{bytes_.data(), 0, static_cast<uint32_t>(bytes_.size())}, kIfTypeIp),
              kStatusSuccess);
    ASSERT_EQ(dnsSnoopRecordQuery(info), kStatusSuccess);
  };
  EventCapture events;
  answerFrom("www.bad.example", 0x8380);  // response, truncated
  Outcome o = evaluate("10.9.9.9:53", 6);
  EXPECT_EQ(o.result, POLICY_RESULT_KILL);
  EXPECT_EQ(o.ruleName, "implicit (mod: TCP DNS)");
  EXPECT_EQ(o.reason, kPolicyReasonTcpDns);
  ASSERT_EQ(events.count(EV_ZAN_POLICY_DNS_VERDICT), 1u);
  EXPECT_EQ(events.events().back().level, kEvtLevelTrace);
  // Not truncated: an ordinary flow.
  answerFrom("www.bad.example", 0x8180);
  o = evaluate("10.9.9.9:53", 6);
  EXPECT_EQ(o.result, POLICY_RESULT_ALLOW);
  EXPECT_EQ(o.ruleName, "implicit");
}

}  // namespace verdict_checks_test

namespace verdict_checks_test {

// The flow proxy as the DNS verdict and the trigger pass see it: one known
// flow, the recorded DNS verdicts and the refresh requests.
class FlowProxyDouble : public vpn::proxy::FlowProxyServices {
 public:
  void refreshAllFlowPolicies() override { ++refreshes; }
  std::shared_ptr<vpn::proxy::FlowEntry> flowByKey(const vpn::proxy::FlowKey& key) override {
    if (!flow || std::memcmp(&key.remote, &flow->key.remote, sizeof key.remote) != 0) return nullptr;
    return flow;
  }
  void recordDnsVerdict(vpn::proxy::FlowEntry&, uint32_t ifIndex, const PolicyVerdict& verdict, const char* caller,
                        const char* name) override {
    records.push_back(Record{ifIndex, verdict.result, caller, name ? name : "(null)"});
  }
  struct Record {
    uint32_t ifIndex;
    uint32_t result;
    std::string caller;
    std::string name;
  };
  std::shared_ptr<vpn::proxy::FlowEntry> flow;
  std::vector<Record> records;
  int refreshes = 0;
};

TEST_F(DnsVerdictChecksTest, TheQueryFlowTakesTheVerdictAndLendsItsApplication) {
  FlowProxyDouble proxy;
  vpn::proxy::FlowKey key{};
  key.local = at("10.200.0.2:40000");
  key.remote = at("10.9.9.9:53");
  key.protocol = 17;
  proxy.flow = std::make_shared<vpn::proxy::FlowEntry>(key, 4321, 0, 0, 1);
  proxy.flow->appName = u"Resolver";
  vpn::proxy::setFlowProxyServices(&proxy);
  EventCapture events;
  const Query q = query("www.example.com", "10.9.9.9", kVnic);
  EXPECT_EQ(q.answer, 1u);
  ASSERT_EQ(proxy.records.size(), 1u);
  EXPECT_EQ(proxy.records[0].caller, "DnsPolicy");
  EXPECT_EQ(proxy.records[0].name, "www.example.com");
  EXPECT_EQ(proxy.records[0].ifIndex, kVnic);
  EXPECT_EQ(proxy.records[0].result, POLICY_RESULT_ALLOW);
  ASSERT_EQ(events.count(EV_ZAN_POLICY_DNS_VERDICT), 1u);
  EXPECT_EQ(events.events().back().arguments[1].text(), "Resolver");
  EXPECT_EQ(events.events().back().arguments[4].u32(), 4321u);
  // A query of another flow records nothing.
  query("www.example.com", "10.8.8.8", kVnic);
  EXPECT_EQ(proxy.records.size(), 1u);
  // A pass that changes which rules are active asks every flow again.
  const int before = proxy.refreshes;
  load(rule("new", "block", addrs("203.0.113.0", 24)));
  EXPECT_GT(proxy.refreshes, before);
  vpn::proxy::setFlowProxyServices(nullptr);
}

}  // namespace verdict_checks_test

namespace verdict_checks_test {

TEST_F(VerdictChecksTest, ServiceParameterChangesAreLoggedOncePerFlow) {
  load("<rule name=\"voice\" priority=\"1\"><states><any/></states><actions><serviceparams>" +
       addrs("10.1.0.0", 16) + "<typeofservice>46</typeofservice></serviceparams></actions></rule>");
  EventCapture events;
  const SilSockAddress local = at("10.200.0.2:5000");
  const SilSockAddress remote = at("10.1.2.3:5060");
  PolicyServiceParams p;
  policyInitServiceParams(&p);
  policyGetServiceParams(77, u"Phone", 3, &local, &remote, 17, 0, 1, &p);
  policyGetServiceParams(77, u"Phone", 3, &local, &remote, 17, 0, 1, &p);
  ASSERT_EQ(events.count(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2), 1u) << events.dump();
  EXPECT_TRUE(events.reported(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2, kPolicyQueryTextBase + 5,
                              std::u16string(u"Phone"), uint64_t{77}, uint64_t{0}, 3u, 0u, 0u, 0u, "Udp", local,
                              remote, kPolicyResultTextBase + POLICY_RESULT_ALLOW, std::u16string(u"voice")))
      << events.dump();
  // The type of service differs from the session's defaults: Debug.
  for (const krv::testing::CapturedEvent& e : events.events()) {
    if (e.eventId == EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2.id) {
      EXPECT_EQ(e.level, kEvtLevelDebug);
    }
  }
  // Without log changes nothing is written.
  policyInitServiceParams(&p);
  policyGetServiceParams(77, u"Phone", 3, &local, &remote, 17, 0, 0, &p);
  EXPECT_EQ(events.count(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2), 1u);
}

}  // namespace verdict_checks_test

namespace verdict_checks_test {

TEST_F(DnsVerdictChecksTest, TheWebGatewayPseudoHostsWhileItsPolicyIsLoaded) {
  const std::vector<uint8_t> library = buildBuiltinPolicyImagesWith("", "");
  policyLibraryInstall(library.data(), library.size());
  Query q = query("swg-blank.krv.invalid", "10.9.9.9", kVnic);
  EXPECT_EQ(q.flags & kDnsVerdictPseudoHost, 0u);
  EXPECT_EQ(q.answer, 1u);
  load(rule("web", "swg", "<swgprofile>Corp</swgprofile>"));
  ASSERT_NE(policyWebGatewayPolicy(), nullptr);
  for (const char* name : {"swg-blank.krv.invalid", "SWG-Preview.krv.invalid", "dlp-block.krv.invalid.eu"}) {
    q = query(name, "10.9.9.9", kVnic);
    EXPECT_EQ(q.flags, kDnsVerdictPseudoHost) << name;
    EXPECT_EQ(q.answer, 0u) << name;
    EXPECT_EQ(q.result, POLICY_RESULT_PASSTHRU) << name;
  }
  EXPECT_EQ(query("www.example.com", "10.9.9.9", kVnic).flags & kDnsVerdictPseudoHost, 0u);
  policyLibraryClear();
}

}  // namespace verdict_checks_test

namespace verdict_checks_test {

TEST_F(DnsVerdictChecksTest, AnUnsettledAllowKeepsItsOutcomeThroughTheChain) {
  // The allow rule's category is not known (d = 3): it fills the record, and
  // the walk goes on until an action that differs, which ends it without
  // deciding.
  const std::string corp = "<addrs><addr><remaddr><dn>*.corp</dn></remaddr></addr></addrs>";
  load("<rule name=\"unsettled allow\" priority=\"1\"><states><any/></states><actions><allow>" + corp +
       "<reputation><categories><category>6</category></categories></reputation></allow></actions></rule>"
       "<rule name=\"client block\" priority=\"2\"><states><any/></states><actions><block>" +
       corp + "<apps><app>:DNSCLIENT:</app></apps></block></actions></rule>");
  // The name is not blocked; the provisional verdict waits for the reputation.
  Query q = query("app.corp", "10.9.9.9", kVnic);
  EXPECT_EQ(q.flags & kDnsVerdictBlockedByName, 0u);
  EXPECT_EQ(q.flags & kDnsVerdictHold, kDnsVerdictHold);
  EXPECT_EQ(q.ruleName, "unsettled allow (mod: reputation query pending)");
  const std::vector<std::string> sent = session_.textMessages();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "app.corp"), 1);
  // Without the unsettled rule the block decides.
  load("<rule name=\"client block\" priority=\"2\"><states><any/></states><actions><block>" + corp +
       "<apps><app>:DNSCLIENT:</app></apps></block></actions></rule>");
  q = query("app.corp", "10.9.9.9", kVnic);
  EXPECT_EQ(q.answer, 0u);
  EXPECT_EQ(q.flags & kDnsVerdictBlockedByName, kDnsVerdictBlockedByName);
}

}  // namespace verdict_checks_test

namespace verdict_checks_test {

TEST_F(VerdictChecksTest, AnAllowWhoseConnectorGroupIsUnknownIsBlocked) {
  load(rule("apps", "allow", "<applicationgroup>11111111-2222-3333-4444-555555555555</applicationgroup>") +
       "<applicationgroups><applicationgroup id=\"11111111-2222-3333-4444-555555555555\" default=\"true\" "
       "connectorgroup=\"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\"><name>mail</name></applicationgroup>"
       "</applicationgroups>");
  const Outcome o = evaluate("198.51.100.1:443");
  EXPECT_EQ(o.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(o.ruleName, "apps (mod: connector table entry unavailable)");
  // Under an overridden policy bypass the group is not looked up.
  session_.policyBypassOverridden = true;
  EXPECT_EQ(evaluate("198.51.100.1:443").result, POLICY_RESULT_PASSTHRU);
}

}  // namespace verdict_checks_test

namespace verdict_checks_test {

// The decision events carry the result and the query kind as catalogue text
// ids: the shipped catalogue names each of them, so the event log can render
// a decision (a missing text makes the whole line unreadable).
TEST_F(VerdictChecksTest, TheShippedCatalogueRendersDecisionEvents) {
  krv::platform::Bundle::setMain(std::make_shared<krv::platform::Bundle>(krv::testing::buildResourceDirectory(),
                                                                         std::vector<std::string>{"en"}));
  KRReportEventMac::destroyInstance();
  char text[1024];
  for (uint32_t result = POLICY_RESULT_UNDEFINED; result <= POLICY_RESULT_PENDING; ++result) {
    EXPECT_EQ(evtGetStringText(kPolicyResultTextBase + result, text, sizeof text), kStatusSuccess) << result;
  }
  for (uint32_t kind : {kPolicyQueryProbe, kPolicyQueryPseudoApp, 5u, kPolicyQueryDns, kPolicyQueryOutboundFlow,
                        kPolicyQueryInboundFlow}) {
    EXPECT_EQ(evtGetStringText(kPolicyQueryTextBase + kind, text, sizeof text), kStatusSuccess) << kind;
  }

  load(rule("closed", "block", addrs("198.51.100.0", 24)));
  {
    EventCapture events;
    PolicyVerdict snapshot{};
    EXPECT_EQ(verdict(kPolicyQueryOutboundFlow, "198.51.100.1:443", &snapshot, 0), POLICY_RESULT_BLOCKED);
    const std::vector<krv::testing::CapturedEvent> decisions = events.withId(EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2.id);
    ASSERT_EQ(decisions.size(), 1u) << events.dump();
    EXPECT_GT(evtFormatRecord(decisions[0].record.data(), text, sizeof text, 0), 0) << decisions[0].describe();
  }
  KRReportEventMac::destroyInstance();
  krv::platform::Bundle::setMain(nullptr);
}

}  // namespace verdict_checks_test
