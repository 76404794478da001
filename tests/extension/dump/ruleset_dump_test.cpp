#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "extension/dump/rulesets/ruleset_dump.h"
#include "policy/image/policy_parser.h"
#include "services/policy/policy_blob.h"

namespace ruleset_dump_test {

bool collect(const char* text, void* context) {
  static_cast<std::string*>(context)->append(text);
  return true;
}

std::vector<uint8_t> compile(const std::string& document) {
  const auto parser = PolicyParser::create(document.data(), document.size(), kPolicyTypeServerDocument, 0);
  EXPECT_TRUE(parser && parser->errorText().empty()) << (parser ? parser->errorText() : "no parser");
  return parser ? parser->image() : std::vector<uint8_t>{};
}

std::string dump(const std::vector<uint8_t>& buffer) {
  std::string out;
  dumpRulesets(collect, &out, buffer.data(), buffer.size());
  return out;
}

const char kHeading[] = "\r\n---Rulesets---\r\n";

const std::string kDocument =
    R"(<policy name="Corp">)"
    R"(<rule name="web" priority="7"><states>)"
    R"(<battery><compare>present</compare></battery>)"
    R"(<andnot><attended>true</attended></andnot>)"
    R"(</states><actions>)"
    R"(<block><addrs><addr><remaddr><ip>10.0.0.0</ip><prefix>8</prefix><port>80</port>)"
    R"(<portRange><min>8000</min><max>8080</max></portRange></remaddr></addr></addrs></block>)"
    R"(<disconnect/>)"
    R"(</actions></rule>)"
    R"(<hostgroups><group id="corp"><names>a.example;b.example;c.example</names>)"
    R"(<addresses>192.0.2.1;192.0.2.2</addresses></group></hostgroups>)"
    R"(<applicationgroups><applicationgroup id="11111111-2222-3333-4444-555555555555" default="true" )"
    R"(connectorgroup="29d3f72c-d37f-4b02-8fd9-b50b7ff1c123"><name>mail</name>)"
    R"(<segments><segment><dn>mail.example</dn><protocol>tcp</protocol></segment></segments>)"
    R"(</applicationgroup></applicationgroups>)"
    R"(<connectorgroups><connectorgroup id="aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"><name>dc</name>)"
    R"(</connectorgroup></connectorgroups>)"
    R"(</policy>)";

TEST(RulesetDumpTest, ACompiledPolicy) {
  EXPECT_EQ(dump(compile(kDocument)),
            std::string(kHeading) +
                "RULESET TYPE=\"PUSHED\" NAME=\"Corp\"\r\n"
                " RULE INACTV DESCR=\"web\" PRIORITY=7\r\n"
                "  TRIG FALSE BATTERY PRESENT \r\n"
                "  TRIG FALSE NOT_BEGIN\r\n"
                "   TRIG FALSE ATTENDED == TRUE\r\n"
                "  TRIG FALSE NOT_END\r\n"
                "  ACTION=\"BLOCK\" [NETAPP] REMOTE ADDR=10.0.0.0/8 PORT=80,8000-8080\r\n"
                "  ACTION=\"KILL\" [NETAPP] ALL\r\n"
                " HOSTGROUP ID=\"corp\"\r\n"
                "\tHOST=\"a.example\"\tHOST=\"b.example\"\tHOST=\"c.example\"\tADDR=\"192.0.2.1\"\r\n"
                "\tADDR=\"192.0.2.2\"\r\n"
                "\r\n"
                " APPGROUP ID=\"11111111-2222-3333-4444-555555555555\"\r\n"
                "  CGID=\"first-hop (29d3f72c-d37f-4b02-8fd9-b50b7ff1c123)\"\r\n"
                "  NAME=\"mail\"\r\n"
                "  DEFAULT\r\n"
                "  SEGMENT DN=mail.example PROTO=\"Tcp\"\r\n"
                "\r\n"
                " CONNECTORGROUP id=\"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\" name=\"dc\"\r\n"
                "\r\n");
}

// One rule with a trigger of every value type and several kinds of action.
TEST(RulesetDumpTest, TriggerValueTypesAndActionKinds) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const std::string out = dump(compile(
      R"(<policy name="p"><rule name="all" limit="daily"><states>)"
      R"(<speed><compare>gt</compare>10000000000</speed>)"
      R"(<apssid anyinterface="true"><keyword>Office Wi-Fi</keyword></apssid>)"
      R"(<processname><value>Mail.app</value></processname>)"
      R"(<registrykey><key>HKLM\x</key><cvalue valuetype="dword">1f</cvalue></registrykey>)"
      R"(<serverexternal><name>s</name><cvalue valuetype="binary">01:02</cvalue></serverexternal>)"
      R"(<apmac>00:1a:2b:3c:4d:5e</apmac>)"
      R"(<ifacetype>2</ifacetype>)"
      R"(<isvnic>ON</isvnic>)"
      R"(<dns><addr><lcladdr><ip>10.0.0.53</ip></lcladdr><protocol>udp</protocol></addr></dns>)"
      R"(<os><platform>osx</platform><version><major>14</major><minor>2</minor></version></os>)"
      R"(<zan><version><build>7</build></version></zan>)"
      R"(<datetime><startDateTime>2020-01-01T00:00:00</startDateTime><recurrence>)"
      R"(<minutely minuteFrequency="15"/></recurrence></datetime>)"
      R"(</states><actions>)"
      R"(<launch><command>open -a Notes</command></launch>)"
      R"(<naccompliance><level>1001</level><desc>fix it</desc><balloon>on</balloon></naccompliance>)"
      R"(<route><ip>10.1.0.0</ip></route>)"
      R"(<allow><apps><app>mail</app></apps><addrs><addr><remaddr><dn>*.corp</dn></remaddr></addr></addrs></allow>)"
      R"(</actions></rule></policy>)"));
  if (saved.empty()) ::unsetenv("TZ");
  else ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
  EXPECT_EQ(out, std::string(kHeading) +
                     "RULESET TYPE=\"PUSHED\" NAME=\"p\"\r\n"
                     " RULE INACTV DESCR=\"all\" LIMIT=\"daily\" PRIORITY=100\r\n"
                     "  TRIG FALSE MAX_SPEED > 10000000000\r\n"
                     "  TRIG FALSE SSID (any-interface) CONTAINS \"Office Wi-Fi\"\r\n"
                     "  TRIG FALSE PROCESS \"MAIL.APP\" == \r\n"
                     "  TRIG FALSE REGISTRY_KEY \"HKLM\\x\" == 31\r\n"
                     "  TRIG FALSE SERVER_EXTERNAL \"s\" == 01. 02. \r\n"
                     "  TRIG FALSE AP_MAC == 00. 1a. 2b. 3c. 4d. 5e. \r\n"
                     "  TRIG FALSE IFACE_TYPE == WiFi\r\n"
                     "  TRIG FALSE IS_VNIC == TRUE\r\n"
                     "  TRIG FALSE DNS ==  LOCAL ADDR=10.0.0.53 PROTO=\"Udp\"\r\n"
                     "  TRIG FALSE OS_INFO == Platform=259 Major=14 Minor=2 \r\n"
                     "  TRIG FALSE KR_VERSION == Build=7 \r\n"
                     "  TRIG FALSE TIME Start 2020-01-01T00:00:00+00:00 End never Recurrence 15 minutes\r\n"
                     "  ACTION=\"LAUNCH\" [APP]=\"open -a Notes\"\r\n"
                     "  ACTION=\"SET-NAC-STATE\" [NAC] UNUSED DISCONNECT BALLOON DESCR=\"fix it\"\r\n"
                     "  ACTION=\"ROUTE\" [ADDR] ADDR=10.1.0.0\r\n"
                     "  ACTION=\"INSIDE_TUNNEL\" [NETAPP] PROC=\"MAIL\" REMOTE DN=*.corp\r\n"
                     "\r\n");
}

TEST(RulesetDumpTest, EmptyAndDamagedBuffers) {
  EXPECT_EQ(dump({}), kHeading);
  EXPECT_EQ(dumpRulesetsText(nullptr, 0), kHeading);
  const std::vector<uint8_t> image = compile(R"(<policy name="p"><rule name="r"/></policy>)");
  const std::string one = dump(image);
  ASSERT_NE(one, kHeading);
  // Two images in a row, then the same with the second one cut short.
  std::vector<uint8_t> two = image;
  two.insert(two.end(), image.begin(), image.end());
  EXPECT_EQ(dump(two), one + one.substr(sizeof kHeading - 1));
  two.resize(two.size() - 8);
  EXPECT_EQ(dump(two), one);
  // A size of 0 ends the dump.
  std::vector<uint8_t> zero = image;
  zero.insert(zero.end(), 16, 0);
  EXPECT_EQ(dump(zero), one);
  // A buffer shorter than its first image's size.
  std::vector<uint8_t> shortImage(image.begin(), image.begin() + 64);
  EXPECT_EQ(dump(shortImage), kHeading);
}

TEST(RulesetDumpTest, ReferencesOutsideTheImageReadAsAbsent) {
  std::vector<uint8_t> image = compile(kDocument);
  PolicyBlobHeader header;
  std::memcpy(&header, image.data(), sizeof header);
  // The rules' array points past the image: no rules are printed.
  header.rules.offset = header.totalLength + 64;
  // The name claims more units than the image holds.
  header.name.count = 1u << 30;
  std::memcpy(image.data(), &header, sizeof header);
  const std::string out = dump(image);
  EXPECT_EQ(out.find(" RULE "), std::string::npos);
  EXPECT_EQ(out.find("NAME=\"Corp\""), std::string::npos);
  EXPECT_NE(out.find(" HOSTGROUP ID=\"corp\""), std::string::npos);
}

TEST(RulesetDumpTest, TriggerRecordsOutsideTheImagePrintNoValue) {
  std::vector<uint8_t> image = compile(
      R"(<policy name="p"><rule name="r"><states>)"
      R"(<datetime><startDateTime>2020-01-01T00:00:00</startDateTime></datetime>)"
      R"(<os><platform>osx</platform></os>)"
      R"(<registrykey><key>k</key><cvalue valuetype="dword">1</cvalue></registrykey>)"
      R"(</states></rule></policy>)");
  const PolicyBlob* blob = reinterpret_cast<const PolicyBlob*>(image.data());
  const PolicyRule rule = policyArray<PolicyRule>(blob, blob->rules)[0];
  ASSERT_EQ(uint64_t{rule.conditions.count}, 3u);
  // Every condition's record offset points past the image.
  for (uint64_t i = 0; i < 3; ++i) {
    const uint64_t outside = image.size() + 8;
    std::memcpy(image.data() + rule.conditions.offset + i * sizeof(PolicyCondition) + 16, &outside, 8);
  }
  EXPECT_EQ(dump(image), std::string(kHeading) +
                             "RULESET TYPE=\"PUSHED\" NAME=\"p\"\r\n"
                             " RULE INACTV DESCR=\"r\" PRIORITY=100\r\n"
                             "  TRIG FALSE TIME\r\n"
                             "  TRIG FALSE OS_INFO == \r\n"
                             "  TRIG FALSE REGISTRY_KEY (null) == \r\n"
                             "\r\n");
}

}  // namespace ruleset_dump_test
