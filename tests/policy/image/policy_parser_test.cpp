#include "policy/image/policy_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "policy/image/policy_image_events.h"
#include "services/policy/policy_blob.h"
#include "policy/store/policy_validate.h"
#include "base/ip/address_text.h"
#include "tests/policy/golden_images.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::testing::EventCapture;
using namespace krv::policy;

std::unique_ptr<PolicyParser> parse(const std::string& xml, uint32_t type = kPolicyTypeServerDocument,
                                    uint32_t id = 0) {
  return PolicyParser::create(xml.data(), xml.size(), type, id);
}

const PolicyBlob* blobOf(const PolicyParser& p) { return reinterpret_cast<const PolicyBlob*>(p.image().data()); }

// A parsed one-rule document whose rule holds `states` and `actions`.
class RuleDocument {
 public:
  RuleDocument(const std::string& states, const std::string& actions = "")
      : parser_(parse("<rule name=\"r\"><states>" + states + "</states><actions>" + actions + "</actions></rule>")) {}

  bool ok() const { return parser_ && parser_->errorText().empty(); }
  const std::string& error() const { return parser_->errorText(); }
  const PolicyBlob* blob() const { return blobOf(*parser_); }
  const PolicyRule& rule() const { return policyArray<PolicyRule>(blob(), blob()->rules)[0]; }
  PolicyArray<PolicyCondition> conditions() const { return policyArray<PolicyCondition>(blob(), rule().conditions); }
  PolicyArray<PolicyAction> actions() const { return policyArray<PolicyAction>(blob(), rule().actions); }
  const PolicyTrafficParams& params(size_t action = 0) const {
    return *policyRecordAt<PolicyTrafficParams>(blob(), policyActionU64(actions()[action]));
  }
  std::u16string_view text16(const BlobRef& r) const { return policyText16(blob(), r); }
  std::string_view text8(const BlobRef& r) const { return policyText8(blob(), r); }

 private:
  std::unique_ptr<PolicyParser> parser_;
};

// --- document level ------------------------------------------------------------------------------

TEST(PolicyParserTest, GoldenImages) {
  for (const krv::testing::GoldenImage& g : krv::testing::goldenImages()) {
    SCOPED_TRACE(g.name);
    const auto p = parse(g.document, g.policyType);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->errorText(), "");
    EXPECT_EQ(p->image(), g.image);
    EXPECT_TRUE(policyValidateBlob(g.image.data(), g.image.size()));
  }
}

TEST(PolicyParserTest, HeaderFields) {
  const auto p = parse(R"(<policy name="N" class="nac" adIncluded="12" adRemoved="0x10"><rule name="x"/></policy>)",
                       kPolicyTypeBuiltin, kPolicyIdMetaDns);
  ASSERT_EQ(p->errorText(), "");
  const PolicyBlob* b = blobOf(*p);
  EXPECT_EQ(uint64_t{b->totalLength}, p->image().size());
  EXPECT_EQ(b->policyType, kPolicyTypeBuiltin);
  EXPECT_EQ(b->policyId, kPolicyIdMetaDns);
  EXPECT_EQ(b->classFlag, 1u);
  EXPECT_EQ(b->adIncluded, 12u);
  EXPECT_EQ(b->adRemoved, 16u);
  EXPECT_EQ(policyText16(b, b->name), u"N");
  // The store's and the trigger evaluation's words start at zero.
  EXPECT_EQ(uint64_t{b->listLink}, 0u);
  EXPECT_EQ(b->referenceCount, 0u);
  EXPECT_EQ(b->changed, 0u);
  EXPECT_EQ(b->removed, 0u);
  EXPECT_EQ(policyArray<PolicyRule>(b, b->rules)[0].active, 0u);
  // The class must be exactly "nac".
  EXPECT_EQ(blobOf(*parse(R"(<policy name="N" class="NAC"/>)"))->classFlag, 0u);
}

struct RejectionCase {
  const char* what;
  std::string document;
  uint32_t type;
  std::string error;
  std::string policyName;                   // as far as read
  std::vector<std::string> unknownElement;  // the 19002 arguments, when one is written
};

std::string nestedGroups(const char* open, const char* close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "<any/>";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(PolicyParserTest, RejectionsGiveTheirTextAndEvents) {
  const auto inRule = [](const std::string& body) {
    return R"(<policy name="p"><rule name="r">)" + body + "</rule></policy>";
  };
  const auto inStates = [&](const std::string& states) { return inRule("<states>" + states + "</states>"); };
  const auto inActions = [&](const std::string& actions) { return inRule("<actions>" + actions + "</actions>"); };
  const std::vector<RejectionCase> cases = {
      {"policy error attribute", R"(<policy name="p" error="Yes"/>)", 6, "Policy with error", "p", {}},
      {"rule error attribute",
       R"(<policy name="p"><rule name="r" error="1"/></policy>)",
       6,
       "rule with error",
       "p",
       {}},
      {"rule document error attribute", R"(<rule name="r" error="true"/>)", 6, "rule with error", "r", {}},
      // A priority beyond 32 bits is not cut to the largest one.
      {"priority one past 32 bits",
       R"(<policy name="p"><rule name="r" priority="4294967296"/></policy>)",
       6,
       "rule priority out of range",
       "p",
       {}},
      {"priority far past 32 bits",
       R"(<policy name="p"><rule name="r" priority="99999999999"/></policy>)",
       6,
       "rule priority out of range",
       "p",
       {}},
      {"top-level element",
       "<foo/>",
       6,
       "unknown top-level element: foo",
       "",
       {"unknown top-level element", "foo", "N/A", "N/A"}},
      {"document element names are exact",
       R"(<Policy name="p"/>)",
       6,
       "unknown top-level element: Policy",
       "",
       {"unknown top-level element", "Policy", "N/A", "N/A"}},
      {"first-level element",
       R"(<policy name="p"><foo/></policy>)",
       6,
       "unknown first-level element: foo",
       "p",
       {"unknown first-level element", "foo", "N/A", "p"}},
      {"first-level text",
       R"(<policy name="p">text</policy>)",
       6,
       "unknown first-level element: ",
       "p",
       {"unknown first-level element", "", "N/A", "p"}},
      {"application group in a built-in",
       R"(<policy name="p"><applicationgroups><applicationgroup id="a"/></applicationgroups></policy>)",
       2,
       "App Group not allowed in non-pushed policy",
       "p [empty]",
       {}},
      {"host group without id",
       R"(<policy name="p"><hostgroups><group id="  "/></hostgroups></policy>)",
       6,
       "parsing hostgroup",
       "p",
       {}},
      {"host group address",
       R"(<policy name="p"><hostgroups><group id="g"><addresses>10.0.0.1;q</addresses></group></hostgroups></policy>)",
       6,
       "silParse failed on address \"q\"",
       "p",
       {}},
      {"address item",
       inActions("<block><addrs><addr><remaddr><ip>10.0.0</ip><mask>8</mask></remaddr></addr></addrs></block>"),
       6,
       "silParse failed on address \"10.0.0/8\"",
       "p",
       {}},
      {"application group without id",
       R"(<policy name="p"><applicationgroups><applicationgroup/></applicationgroups></policy>)",
       6,
       "No id on app group",
       "p",
       {}},
      {"connector group without id",
       R"(<policy name="p"><connectorgroups><connectorgroup id=""/></connectorgroups></policy>)",
       6,
       "No id on connector group",
       "p",
       {}},
      {"state element",
       inStates("<any/><nothing/>"),
       6,
       "unknown state element",
       "p",
       {"unknown state element", "states", "r", "p"}},
      {"state element in a group",
       inStates("<and><nothing/></and>"),
       6,
       "unknown state element",
       "p",
       {"unknown state element", "and", "r", "p"}},
      {"state text",
       inStates("<and>x</and>"),
       6,
       "unknown state element",
       "p",
       {"unknown state element", "and", "r", "p"}},
      {"product property",
       inStates("<antivirus><colour/></antivirus>"),
       6,
       "unknown nac state",
       "p",
       {"unknown nac state", "antivirus", "r", "p"}},
      {"action",
       inActions("<allow/><pass-thru/>"),
       6,
       "Action not found: \"pass-thru\"",
       "p",
       {"unknown action", "pass-thru", "r", "p"}},
      {"apmac", inStates("<apmac>zz</apmac>"), 6, "Invalid Input", "p", {}},
      {"binary value",
       inStates(R"(<registrykey><key>k</key><cvalue valuetype="binary">xyz</cvalue></registrykey>)"),
       6,
       "Invalid Input",
       "p",
       {}},
      {"value type",
       inStates(R"(<registrykey><key>k</key><cvalue valuetype="ulong64">1</cvalue></registrykey>)"),
       6,
       "unknown key-value type",
       "p",
       {}},
      {"value type absent",
       inStates("<extcondition><name>n</name><cvalue>1</cvalue></extcondition>"),
       6,
       "unknown key-value type",
       "p",
       {}},
      {"start time",
       inStates("<datetime><startDateTime>2024-02-30</startDateTime></datetime>"),
       6,
       "parsing start time",
       "p",
       {}},
      {"end time",
       inStates("<datetime><endDateTime>2024-02-01T10:00:00:00</endDateTime></datetime>"),
       6,
       "parsing end time",
       "p",
       {}},
      {"fixed date",
       inStates("<antivirus><lastscan><type>Absolute</type><value>yesterday</value></lastscan></antivirus>"),
       6,
       "date parse failed",
       "p",
       {}},
      {"number without digits",
       inStates("<datetime><startDateTime>2024-02-xxT10:00:00</startDateTime></datetime>"),
       6,
       "StringHelper::toInt invalid argument",
       "p",
       {}},
      {"number out of range",
       inStates("<datetime><startDateTime>2147483648-02-01T10:00:00</startDateTime></datetime>"),
       6,
       "StringHelper::toInt out of range",
       "p",
       {}},
      {"nested too deeply", inStates(nestedGroups("<and>", "</and>", 33)), 6, "states nested too deeply", "p", {}},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    EventCapture events;
    const auto p = parse(c.document, c.type);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->errorText(), c.error);
    EXPECT_TRUE(p->image().empty());
    EXPECT_EQ(p->policyName(), "");
    EXPECT_EQ(p->featureFlags(), 0u);
    EXPECT_TRUE(events.reported(EV_POLICY_EXCEPTION, c.policyName, c.error)) << events.dump();
    if (c.unknownElement.empty()) {
      EXPECT_EQ(events.count(EV_POLICY_UNKNOWN_XML_ELEMENT), 0u);
    } else {
      EXPECT_TRUE(events.reported(EV_POLICY_UNKNOWN_XML_ELEMENT, c.unknownElement[0], c.unknownElement[1],
                                  c.unknownElement[2], c.unknownElement[3]))
          << events.dump();
    }
  }
}

TEST(PolicyParserTest, XmlThatDoesNotLoad) {
  for (const std::string& text :
       {std::string("<policy name=\"p\">"), std::string(""), std::string("<a></b>"), std::string("no xml at all")}) {
    EventCapture events;
    const auto p = parse(text);
    EXPECT_NE(p->errorText(), "") << text;
    EXPECT_TRUE(p->image().empty());
    ASSERT_EQ(events.count(EV_POLICY_PARSE_ERROR), 1u) << events.dump();
    EXPECT_EQ(events.withId(19009)[0].arguments[2].text(), p->errorText());
    EXPECT_EQ(events.count(EV_POLICY_EXCEPTION), 0u);
  }
}

TEST(PolicyParserTest, RuleAttributesAndGroups) {
  const auto p =
      parse(R"(<policy name="p">)"
            R"(<connectorgroups><connectorgroup id=" {29d3f72c-d37f-4b02-8fd9-b50b7ff1c123} "><name>cg</name>)"
            R"(</connectorgroup><other/></connectorgroups>)"
            R"(<rule name="one" priority="5" limit="daily"/><rule name="two"/>)"
            R"(<hostgroups><foo/><group id="h"/></hostgroups></policy>)");
  ASSERT_EQ(p->errorText(), "");
  const PolicyBlob* b = blobOf(*p);
  const auto rules = policyArray<PolicyRule>(b, b->rules);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(policyText16(b, rules[0].name), u"one");
  EXPECT_EQ(rules[0].priority, 5u);
  EXPECT_EQ(policyText16(b, rules[0].limit), u"daily");
  EXPECT_EQ(rules[1].priority, 100u);
  EXPECT_EQ(uint64_t{rules[1].limit.count}, 0u);
  EXPECT_EQ(uint64_t{rules[1].conditions.count}, 0u);
  EXPECT_EQ(uint64_t{rules[1].actions.count}, 0u);
  const auto connectors = policyArray<PolicyConnectorGroup>(b, b->connectorGroups);
  ASSERT_EQ(connectors.size(), 1u);
  EXPECT_EQ(connectors[0].id, kFirstHopConnectorGroupId);
  EXPECT_EQ(policyText8(b, connectors[0].name), "cg");
  EXPECT_EQ(policyArray<PolicyHostGroup>(b, b->hostGroups).size(), 1u);
  // An application group id that is not a GUID gives the zero GUID.
  const auto g =
      parse(R"(<policy name="p"><applicationgroups><applicationgroup id="mail"/></applicationgroups></policy>)");
  const PolicyBlob* gb = blobOf(*g);
  EXPECT_TRUE(policyArray<PolicyAppGroup>(gb, gb->appGroups)[0].id.isNull());
}

// --- states -------------------------------------------------------------------------------------------

TEST(PolicyParserTest, GroupsLeaveNoRecord) {
  const RuleDocument d(
      "<and><any/></and><nacstates><stategroup><osx><windowsupdate><roamed/></windowsupdate></osx>"
      "</stategroup></nacstates><Connected>off</Connected>");
  ASSERT_TRUE(d.ok()) << d.error();
  const auto c = d.conditions();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].code, kPolicyCondAny);
  EXPECT_EQ(c[0].op, kPolicyOpEq);
  EXPECT_EQ(c[1].code, kPolicyCondRoamed);
  EXPECT_EQ(c[2].code, kPolicyCondConnected);
  EXPECT_EQ(policyConditionU32(c[2]), 0u);
}

TEST(PolicyParserTest, DefaultOperators) {
  const struct {
    const char* element;
    uint32_t op;
  } cases[] = {
      {"<iface/>", kPolicyOpContains},
      {"<apssid/>", kPolicyOpContains},
      {"<domain/>", kPolicyOpContains},
      {"<friendlyname/>", kPolicyOpContains},
      {"<ifacepnphwid/>", kPolicyOpContains},
      {"<speed/>", kPolicyOpLt},
      {"<unreach/>", kPolicyOpGeq},
      {"<reach/>", kPolicyOpGeq},
      {"<any/>", kPolicyOpEq},
      {"<battery/>", kPolicyOpEq},
      {"<speed><compare>EQ</compare></speed>", kPolicyOpEq},
      {"<iface><compare>wildcard</compare></iface>", kPolicyOpWildcard},
      {"<iface><compare>bogus</compare></iface>", kPolicyOpContains},
      {"<antivirus><brand/></antivirus>", kPolicyOpEq},
      {"<antivirus><brand><compare>neq</compare></brand></antivirus>", kPolicyOpNeq},
  };
  for (const auto& c : cases) {
    const RuleDocument d(c.element);
    ASSERT_TRUE(d.ok()) << c.element << ": " << d.error();
    EXPECT_EQ(d.conditions()[0].op, c.op) << c.element;
  }
}

TEST(PolicyParserTest, SimpleConditionValues) {
  const RuleDocument d(
      R"(<naccomptrig><level>3</level></naccomptrig>)"
      R"(<servicepack><value>SP2</value></servicepack>)"
      R"(<processname><value>Mail.app</value></processname>)"
      R"(<reach>  42 </reach>)"
      R"(<speed>10000000000</speed>)"
      R"(<battery><value>-5</value></battery>)"
      R"(<apssid anyinterface="true"><keyword>Office Wi-Fi</keyword></apssid>)"
      R"(<apmac>0x00:1A-2b:3c:4D:5e</apmac>)"
      R"(<isvnic>ON</isvnic>)"
      R"(<ifacetype>4294967296</ifacetype>)"
      R"(<pop><addr><lcladdr><ip>192.0.2.1</ip></lcladdr><protocol>udp</protocol></addr><addr/></pop>)"
      R"(<os><platform>osx</platform><architecture>arm64</architecture><processor>intel_436</processor>)"
      R"(<version><major>14</major><minor>2</minor></version></os>)"
      R"(<zan><version><build>7</build></version></zan>)");
  ASSERT_TRUE(d.ok()) << d.error();
  const auto c = d.conditions();
  ASSERT_EQ(c.size(), 13u);
  EXPECT_EQ(policyConditionU32(c[0]), 3u);
  EXPECT_EQ(d.text16(policyConditionRef(c[1])), u"SP2");
  EXPECT_EQ(d.text16(policyConditionRef(c[2])), u"MAIL.APP");
  EXPECT_EQ(policyConditionU32(c[3]), 42u);
  EXPECT_EQ(policyConditionU64(c[4]), 10000000000u);
  EXPECT_EQ(policyConditionU32(c[5]), 0u);  // negative numbers read as 0
  EXPECT_EQ(c[6].anyInterface, 1u);
  EXPECT_EQ(d.text16(policyConditionRef(c[6])), u"Office Wi-Fi");
  const auto mac = policyBytes(d.blob(), policyConditionRef(c[7]));
  EXPECT_EQ(std::vector<uint8_t>(mac.begin(), mac.end()), (std::vector<uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(policyConditionU32(c[8]), 1u);
  EXPECT_EQ(policyConditionU32(c[9]), 0xFFFFFFFFu);  // above the 32-bit range
  const auto pairs = policyArray<PolicyAddressPair>(d.blob(), policyConditionRef(c[10]));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].protocol, 17);
  EXPECT_EQ(silFamily(pairs[0].local.address), kSilFamilyIpv4);
  EXPECT_EQ(silFamily(pairs[1].remote.address), kSilFamilyNone);
  const auto* os = policyRecordAt<PolicyOsVersion>(d.blob(), policyConditionU64(c[11]));
  ASSERT_TRUE(os);
  EXPECT_EQ(os->platform, 259u);
  EXPECT_EQ(os->architecture, 12u);
  EXPECT_EQ(os->processor, 486u);
  EXPECT_EQ(os->major, 14u);
  EXPECT_EQ(os->minor, 2u);
  EXPECT_EQ(os->build, 0xFFFFFFFFu);
  const auto* zan = policyRecordAt<PolicyClientVersion>(d.blob(), policyConditionU64(c[12]));
  ASSERT_TRUE(zan);
  EXPECT_EQ(zan->major, 0xFFFFFFFFu);
  EXPECT_EQ(zan->build, 7u);
  EXPECT_EQ(d.blob()->featureFlags, kPolicyFeatureAccessPoint);
  // An empty apmac is an empty byte array.
  const RuleDocument empty("<apmac/>");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(uint64_t{policyConditionRef(empty.conditions()[0]).count}, 0u);
}

TEST(PolicyParserTest, KeyValues) {
  const RuleDocument d(R"(<registrykey><key>HKLM\x</key><cvalue valuetype="dword">1f</cvalue></registrykey>)"
                       R"(<registrykey><key>k</key><cvalue valuetype="DWORD">0x10zz</cvalue></registrykey>)"
                       R"(<extcondition><name>n</name><cvalue valuetype="string">hello</cvalue></extcondition>)"
                       R"(<serverexternal><name>s</name><cvalue valuetype="binary">01:02</cvalue></serverexternal>)"
                       R"(<serverexternal><name>present</name></serverexternal>)");
  ASSERT_TRUE(d.ok()) << d.error();
  const auto c = d.conditions();
  const auto kv = [&](size_t i) { return policyRecordAt<PolicyKeyValue>(d.blob(), policyConditionU64(c[i])); };
  EXPECT_EQ(d.text16(kv(0)->name), u"HKLM\\x");
  EXPECT_EQ(kv(0)->valueType, kPolicyValueDword);
  EXPECT_EQ(policyLoadU32(kv(0)->value), 31u);
  EXPECT_EQ(policyLoadU32(kv(1)->value), 16u);
  EXPECT_EQ(kv(2)->valueType, kPolicyValueString);
  EXPECT_EQ(d.text16(policyLoadRef(kv(2)->value)), u"hello");
  EXPECT_EQ(kv(3)->valueType, kPolicyValueBinary);
  const auto bytes = policyBytes(d.blob(), policyLoadRef(kv(3)->value));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(kv(4)->valueType, kPolicyValueNone);
}

TEST(PolicyParserTest, DateTimes) {
  const RuleDocument d(
      R"(<datetime><startDateTime>2024-02-30T25:00:00</startDateTime><endDateTime> 2024-12-31T23:59:59Z </endDateTime>)"
      R"(<recurrence><weekly weekFrequency="2" mo="true" fr="1" sa="no"/><monthly monthFrequency="3" day="15"/>)"
      R"(</recurrence></datetime>)"
      R"(<datetime><recurrence><monthlyByDay weekdayOfMonth="Last" fr="t"/></recurrence></datetime>)"
      R"(<datetime><startDateTime>0007-01-01T00:00:0x</startDateTime></datetime>)");
  ASSERT_TRUE(d.ok()) << d.error();
  const auto c = d.conditions();
  const auto* s = policyRecordAt<PolicySchedule>(d.blob(), policyConditionU64(c[0]));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start.year, 124);
  EXPECT_EQ(s->start.month, 1);
  EXPECT_EQ(s->start.day, 30);
  EXPECT_EQ(s->start.hour, 25);
  EXPECT_EQ(s->start.daylight, -1);
  EXPECT_EQ(s->start.weekday, 0);
  EXPECT_EQ(s->end.second, 59);  // the trailing Z is ignored
  EXPECT_EQ(s->recurrence, kPolicyRecurMonthly);
  EXPECT_EQ(s->frequency, 3u);
  EXPECT_EQ(s->weekdayMask, 2u | 32u);  // kept from weekly
  EXPECT_EQ(s->dayOfMonth, 15u);
  const auto* byDay = policyRecordAt<PolicySchedule>(d.blob(), policyConditionU64(c[1]));
  EXPECT_EQ(byDay->weekdayOfMonth, -1);
  EXPECT_EQ(byDay->weekdayMask, 32u);
  EXPECT_EQ(byDay->frequency, 0u);
  EXPECT_EQ(byDay->start.year, 0);  // absent: all zero
  EXPECT_EQ(byDay->start.daylight, 0);
  const auto* zeros = policyRecordAt<PolicySchedule>(d.blob(), policyConditionU64(c[2]));
  EXPECT_EQ(zeros->start.year, 7 - 1900);
  EXPECT_EQ(zeros->start.second, 0);  // zeros followed by other characters
}

TEST(PolicyParserTest, ProductProperties) {
  const RuleDocument d(
      R"(<antivirus><installed><value>true</value></installed>)"
      R"(<RealTimeProt><value>on</value></RealTimeProt></antivirus>)"
      R"(<antispyware><virusdefupdate><type>absolute</type><value>2024-05-01T00:00:00</value>)"
      R"(</virusdefupdate><lastscan><type>relative</type><value>86400</value></lastscan></antispyware>)"
      R"(<firewall><threatfree/><brand><value>Wall</value></brand></firewall>)");
  ASSERT_TRUE(d.ok()) << d.error();
  const auto c = d.conditions();
  ASSERT_EQ(c.size(), 6u);
  const uint32_t codes[] = {0x401, 0x402, 0x508, 0x509, 0x603, 0x604};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(c[i].code, codes[i]);
    EXPECT_EQ(c[i].anyInterface, 0u);
  }
  EXPECT_EQ(policyConditionU32(c[1]), 1u);
  const auto* fixed = policyRecordAt<PolicyDateValue>(d.blob(), policyConditionU64(c[2]));
  EXPECT_EQ(fixed->kind, 1u);
  EXPECT_EQ(fixed->date.year, 124);
  const auto* relative = policyRecordAt<PolicyDateValue>(d.blob(), policyConditionU64(c[3]));
  EXPECT_EQ(relative->kind, 0u);
  EXPECT_EQ(uint64_t{relative->relative}, 86400u);
  EXPECT_EQ(d.text16(policyConditionRef(c[5])), u"Wall");
  EXPECT_EQ(d.blob()->featureFlags, kPolicyFeatureProductRunning | kPolicyFeatureVirusDefinitions |
                                        kPolicyFeatureLastScan | kPolicyFeatureThreatFree | kPolicyFeatureFirewall);
}

TEST(PolicyParserTest, NestedGroups) {
  const auto nested = nestedGroups;
  EXPECT_TRUE(RuleDocument(nested("<and>", "</and>", 32)).ok());
  EXPECT_EQ(RuleDocument(nested("<and>", "</and>", 33)).error(), "states nested too deeply");
  EXPECT_EQ(RuleDocument(nested("<andnot>", "</andnot>", 33)).error(), "states nested too deeply");
  // andnot groups deeper than 9 still compile, balanced.
  const RuleDocument deep(nested("<andnot>", "</andnot>", 12));
  ASSERT_TRUE(deep.ok());
  const auto c = deep.conditions();
  ASSERT_EQ(c.size(), 25u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(c[i].code, kPolicyCondAndNotOpen);
    EXPECT_EQ(c[24 - i].code, kPolicyCondAndNotClose);
  }
  // Depth far beyond the limit: rejected without exhausting the stack.
  EXPECT_EQ(RuleDocument(nested("<stategroup>", "</stategroup>", 100000)).error(), "states nested too deeply");
}

// --- actions ----------------------------------------------------------------------------------------

TEST(PolicyParserTest, ActionValues) {
  const RuleDocument d("",
                       R"(<hide/><noroam/><DisableRoaming/><reauthuser/>)"
                       R"(<ifacebias>PREFER</ifacebias><ifacebias/><ifacebias>notprefer</ifacebias>)"
                       R"(<override>12345678901</override><lclprint>true</lclprint><bypass>yes</bypass>)"
                       R"(<flowdata>everything</flowdata><flowdata>Inside</flowdata>)"
                       R"(<launch once="y"><command>open -a Mail</command></launch>)"
                       R"(<naccompliance><level>2</level><desc>fix it</desc><balloon>on</balloon></naccompliance>)"
                       R"(<launchdiagnostics><commenttext>slow</commenttext></launchdiagnostics><launchbandwidthtest/>)"
                       R"(<route><ip>10.1.0.0</ip><mask>255.255.0.0</mask><port>53</port><port>80</port>)"
                       R"(<portRange><min>1000</min><max>2000</max></portRange></route>)");
  ASSERT_TRUE(d.ok()) << d.error();
  const auto a = d.actions();
  ASSERT_EQ(a.size(), 17u);
  const struct {
    uint32_t code, kind;
    uint64_t value;
  } simple[] = {{9, 0, 0},   {14, 0, 0},  {14, 0, 0},          {21, 0, 0},
                {10, 7, 10}, {10, 7, 50}, {10, 7, 90},         {11, 2, 12345678901u},
                {13, 4, 1},  {17, 4, 0},  {20, 7, 0x7FFFFFFF}, {20, 7, 2}};
  for (size_t i = 0; i < std::size(simple); ++i) {
    EXPECT_EQ(a[i].code, simple[i].code) << i;
    EXPECT_EQ(a[i].kind, simple[i].kind) << i;
    EXPECT_EQ(policyActionU64(a[i]), simple[i].value) << i;
  }
  const auto* launch = policyRecordAt<PolicyLaunchParams>(d.blob(), policyActionU64(a[12]));
  EXPECT_EQ(launch->one, 1u);
  EXPECT_EQ(launch->once, 1u);
  EXPECT_EQ(d.text16(launch->command), u"open -a Mail");
  const auto* nac = policyRecordAt<PolicyNacParams>(d.blob(), policyActionU64(a[13]));
  EXPECT_EQ(nac->level, 2u);
  EXPECT_EQ(d.text16(nac->description), u"fix it");
  EXPECT_EQ(nac->balloon, 1u);
  EXPECT_EQ(nac->status, 0u);
  EXPECT_EQ(a[14].kind, kPolicyParamComment);
  EXPECT_EQ(d.text16(policyActionRef(a[14])), u"slow");
  EXPECT_EQ(uint64_t{policyActionRef(a[15]).count}, 0u);
  const auto* route = policyRecordAt<PolicyAddressSpec>(d.blob(), policyActionU64(a[16]));
  ASSERT_TRUE(route);
  EXPECT_EQ(silNetPrefixLength(route->address), 16);
  const auto ports = policyArray<PolicyPortRange>(d.blob(), route->ports);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].low, 53);
  EXPECT_EQ(ports[1].high, 80);
  EXPECT_EQ(ports[2].low, 1000);
  EXPECT_EQ(ports[2].high, 2000);
  EXPECT_EQ(d.blob()->featureFlags, kPolicyFeatureInterfaceBias | kPolicyFeatureLocalPrint);
}

TEST(PolicyParserTest, AddressItems) {
  const struct {
    const char* remaddr;
    const char* address;  // expected text, or "" for any address
    std::vector<std::pair<uint16_t, uint16_t>> ports;
  } cases[] = {
      {"<ip>10.0.0.0</ip><mask>8</mask>", "10.0.0.0/8", {}},
      {"<ip>10.0.0.0</ip><mask>255.0.0.0</mask><prefix>16</prefix>", "10.0.0.0/8", {}},
      {"<ip>10.0.0.0</ip><prefix>16</prefix>", "10.0.0.0/16", {}},
      {"<ip>10.1.2.3</ip>", "10.1.2.3", {}},
      {"<ip>2001:db8::</ip><prefix>32</prefix>", "2001:db8::/32", {}},
      {"", "", {}},
      {"<port>1024</port><maxport>1030</maxport>", "", {{1024, 1030}}},
      {"<maxport>1030</maxport>", "", {{0, 1030}}},
      {"<port>1024</port><port>1025</port><maxport>65536</maxport>", "", {{1024, 1024}, {1025, 1025}}},
      {"<portRange><min>5</min><max>6</max></portRange><port>70000</port>",
       "",
       {{70000 & 0xFFFF, 70000 & 0xFFFF}, {5, 6}}},
      {"<port>http</port>", "", {{0, 0}}},
  };
  for (const auto& c : cases) {
    const RuleDocument d(
        "", std::string("<allow><addrs><addr><remaddr>") + c.remaddr + "</remaddr></addr></addrs></allow>");
    ASSERT_TRUE(d.ok()) << c.remaddr << ": " << d.error();
    const PolicyAddressSpec& remote = policyArray<PolicyAddressPair>(d.blob(), d.params().include)[0].remote;
    EXPECT_EQ(remote.kind, kPolicyAddressKindAddress);
    if (*c.address) {
      tagSIL_NETADDRESS_GENERIC expected{};
      ASSERT_EQ(silAddressParse(c.address, std::strlen(c.address), &expected, 0), kStatusSuccess);
      EXPECT_EQ(std::memcmp(&remote.address, &expected, sizeof expected), 0) << c.remaddr;
    } else {
      EXPECT_EQ(silFamily(remote.address), kSilFamilyNone) << c.remaddr;
    }
    std::vector<std::pair<uint16_t, uint16_t>> ports;
    for (const PolicyPortRange& r : policyArray<PolicyPortRange>(d.blob(), remote.ports))
      ports.emplace_back(r.low, r.high);
    EXPECT_EQ(ports, c.ports) << c.remaddr;
  }
}

TEST(PolicyParserTest, TrafficParameters) {
  const RuleDocument d(
      "",
      R"(<allow hasServiceParams="true"><apps><app>Mail</app><app/><app>safari</app></apps>)"
      R"(<applicationgroup>01234567-89ab-cdef-0123-456789abcdef</applicationgroup>)"
      R"(<addrs><addr><remaddr><hostgroup>corp</hostgroup></remaddr></addr>)"
      R"(<addr><remaddr><ip>192.0.2.0</ip><prefix>24</prefix></remaddr><lcladdr><port>5</port></lcladdr></addr></addrs>)"
      R"(<excludeaddrs><addr><remaddr><ip>192.0.2.9</ip></remaddr></addr></excludeaddrs>)"
      R"(<domaingroups><hosts><ipaddr><ip>198.51.100.1</ip></ipaddr><dn>A.Example</dn></hosts>)"
      R"(<hostGroups><id>g1</id><id>g2</id></hostGroups><excludehosts><dn>b.example</dn></excludehosts></domaingroups>)"
      R"(<domaingroups><hosts><dn>c.example</dn></hosts></domaingroups>)"
      R"(<reputation><risks><risk>3</risk><risk>4</risk></risks><categories><category>7</category></categories>)"
      R"(</reputation><balloon once="true"><message>Blocked</message></balloon>)"
      R"(<fecMaxN>9</fecMaxN><expirytime>0</expirytime></allow>)"
      R"(<serviceparams/><block><addrs/></block>)");
  ASSERT_TRUE(d.ok()) << d.error();
  const PolicyTrafficParams& p = d.params(0);
  const auto apps = policyArray<BlobRef>(d.blob(), p.applications);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(d.text16(apps[0]), u"MAIL");
  EXPECT_EQ(d.text16(apps[1]), u"SAFARI");
  EXPECT_EQ(p.appGroup.bytes[0], 0x01);
  EXPECT_EQ(p.appGroup.bytes[15], 0xef);
  // Address items first, then in document order: the addrs host group, the
  // hostGroups ids, each hosts list (its dn before its ipaddr).
  const auto include = policyArray<PolicyAddressPair>(d.blob(), p.include);
  ASSERT_EQ(include.size(), 7u);
  EXPECT_EQ(include[0].remote.kind, kPolicyAddressKindAddress);
  EXPECT_EQ(uint64_t{include[0].local.ports.count}, 1u);
  EXPECT_EQ(include[1].remote.kind, kPolicyAddressKindHostGroup);
  EXPECT_EQ(d.text8(include[1].remote.text), "corp");
  EXPECT_EQ(d.text8(include[2].remote.text), "g1");
  EXPECT_EQ(d.text8(include[3].remote.text), "g2");
  EXPECT_EQ(d.text8(include[4].remote.text), "a.example");
  EXPECT_EQ(include[5].remote.kind, kPolicyAddressKindAddress);
  EXPECT_EQ(d.text8(include[6].remote.text), "c.example");
  const auto exclude = policyArray<PolicyAddressPair>(d.blob(), p.exclude);
  ASSERT_EQ(exclude.size(), 2u);
  EXPECT_EQ(d.text8(exclude[1].remote.text), "b.example");
  const auto risks = policyArray<uint32_t>(d.blob(), p.risks);
  EXPECT_EQ(std::vector<uint32_t>(risks.begin(), risks.end()), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(policyArray<uint32_t>(d.blob(), p.categories).size(), 1u);
  EXPECT_EQ(uint64_t{p.categoryGroups.count}, 0u);
  EXPECT_EQ(p.balloonPresent, 1u);
  EXPECT_EQ(p.balloonOnce, 1u);
  EXPECT_EQ(d.text16(p.balloonMessage), u"Blocked");
  EXPECT_EQ(p.noServiceParams, 0);
  EXPECT_EQ(p.fecMaxN, 9u);
  EXPECT_EQ(p.expiryTime, 0u);
  EXPECT_EQ(p.fecMaxK, 3u);
  EXPECT_EQ(p.swgFallback, 0u);
  // serviceparams always carries the defaults; other actions carry none.
  const PolicyTrafficParams& defaults = d.params(1);
  EXPECT_EQ(defaults.noServiceParams, 0);
  const uint32_t expected[] = {0, 0, 10000, 0, 5, 0, 6, 3, 50, 100};
  const uint32_t actual[] = {defaults.forceFlush,    defaults.tcpForceFlush, defaults.expiryTime,
                             defaults.typeOfService, defaults.qosPriority,   defaults.enableRtqor,
                             defaults.fecMaxN,       defaults.fecMaxK,       defaults.parityCoalTime,
                             defaults.autoBdOptBytes};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(actual)));
  EXPECT_EQ(d.params(2).noServiceParams, 1);
  EXPECT_EQ(d.params(2).expiryTime, 0u);
  EXPECT_EQ(d.blob()->featureFlags, kPolicyFeatureReputation);
}

TEST(PolicyParserTest, WebGatewayFallbacks) {
  const struct {
    const char* fallback;
    uint32_t stored;
  } cases[] = {{"block", 1}, {"Allow", 3}, {"swg", 4}, {"passthru", 5}, {"disconnect", 0}, {"allowthru", 0}, {"", 0}};
  for (const auto& c : cases) {
    const RuleDocument d("", std::string("<swg><swgprofile fallback=\"") + c.fallback + "\">p</swgprofile></swg>");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.params().swgFallback, c.stored) << c.fallback;
    EXPECT_EQ(d.blob()->featureFlags, kPolicyFeatureWebGateway);
  }
}

// --- text and arrays ------------------------------------------------------------------------------

TEST(PolicyParserTest, StoredTextIsCutAt16000Bytes) {
  const struct {
    std::string name;
    size_t units;  // stored UTF-16 units without the terminator
    bool cut;
  } cases[] = {
      {std::string(16000, 'x'), 16000, false},
      {std::string(16001, 'x'), 16000, true},
      // 'a' and 8000 two-byte characters: the limit falls inside the last one.
      {[] {
         std::string s = "a";
         for (int i = 0; i < 8000; ++i) s += "\xC3\xA9";
         return s;
       }(),
       8000, true},
  };
  for (const auto& c : cases) {
    EventCapture events;
    const auto p = parse("<rule name=\"" + c.name + "\"/>");
    ASSERT_EQ(p->errorText(), "");
    const PolicyBlob* b = blobOf(*p);
    const std::u16string_view stored = policyText16(b, policyArray<PolicyRule>(b, b->rules)[0].name);
    EXPECT_EQ(stored.size(), c.units);
    EXPECT_NE(stored.back(), u'\xFFFD');                                    // never half a character
    EXPECT_EQ(events.count(EV_POLICY_TOO_MANY_ELEMENTS), c.cut ? 2u : 0u);  // the rule's and the policy's name
  }
  const auto lines = parse("<rule name=\"line&#13;&#10;break\"/>");
  const PolicyBlob* b = blobOf(*lines);
  EXPECT_EQ(policyText16(b, b->name), u"line  break");
}

TEST(PolicyParserTest, ArraysAreCutAt16000Elements) {
  for (const size_t n : {size_t{16000}, size_t{16001}}) {
    std::string apps;
    for (size_t i = 0; i < n; ++i) apps += "<app>a</app>";
    EventCapture events;
    const RuleDocument d("", "<allow><apps>" + apps + "</apps></allow>");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(uint64_t{d.params().applications.count}, 16000u);
    EXPECT_EQ(events.count(EV_POLICY_TOO_MANY_ELEMENTS), n > 16000 ? 1u : 0u);
    EXPECT_TRUE(policyValidateBlob(d.blob(), d.blob()->totalLength));
  }
}

// --- the server's policy text ---------------------------------------------------------------------

TEST(PolicyParserTest, ParseDocuments) {
  const std::string one = R"(<rule name="one"/>)";
  const std::string two = R"(<policy name="two"><rule name="x"/></policy>)";
  std::string text = one + '\0' + '\0' + two + '\0';
  const std::vector<uint8_t> images = PolicyParser::parseDocuments(text.data(), text.size());
  const auto first = parse(one);
  const auto second = parse(two);
  std::vector<uint8_t> expected = first->image();
  expected.insert(expected.end(), second->image().begin(), second->image().end());
  EXPECT_EQ(images, expected);

  // A bad second document empties the result.
  const std::string bad = one + '\0' + "<policy>" + '\0';
  EXPECT_TRUE(PolicyParser::parseDocuments(bad.data(), bad.size()).empty());
  EXPECT_TRUE(PolicyParser::parseDocuments(nullptr, 10).empty());
  const std::string nothing(3, '\0');
  EXPECT_TRUE(PolicyParser::parseDocuments(nothing.data(), nothing.size()).empty());
}

TEST(PolicyParserTest, LastDocumentWithoutTerminatorIsReadWithinLength) {
  const std::string one = R"(<rule name="one"/>)";
  const std::string two = R"(<rule name="two"/>)";
  // Exactly the bytes given, no terminator after the second document (ASan
  // reports any read past them).
  const size_t length = one.size() + 1 + two.size();
  std::unique_ptr<char[]> buffer(new char[length]);
  std::memcpy(buffer.get(), one.c_str(), one.size() + 1);
  std::memcpy(buffer.get() + one.size() + 1, two.data(), two.size());
  const std::vector<uint8_t> images = PolicyParser::parseDocuments(buffer.get(), length);
  ASSERT_EQ(images.size(), parse(one)->image().size() + parse(two)->image().size());
  const auto* second = reinterpret_cast<const PolicyBlob*>(images.data() + policyLoadU64(images.data()));
  EXPECT_EQ(policyText16(second, second->name), u"two");
  // A length that ends inside a document parses that much of it only.
  EXPECT_TRUE(PolicyParser::parseDocuments(buffer.get(), length - 3).empty());
}

TEST(PolicyParserTest, ConcatSkipsRejectedParsers) {
  std::vector<std::unique_ptr<PolicyParser>> parsers;
  parsers.push_back(parse(R"(<rule name="a"/>)"));
  parsers.push_back(parse("<bad/>"));
  parsers.push_back(parse(R"(<rule name="b"/>)"));
  EXPECT_EQ(concatPolicyBlobs(parsers).size(), parsers[0]->image().size() + parsers[2]->image().size());
}

}  // namespace

namespace {

TEST(PolicyParserTest, EventTable) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::policy::kPolicyImageEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::policy::kPolicyImageEvents));
}

}  // namespace
