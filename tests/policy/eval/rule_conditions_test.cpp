#include "policy/eval/rule_conditions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "policy/eval/server_conditions.h"
#include "policy/image/policy_parser.h"
#include "policy/image/policy_vocabulary.h"
#include "session/extension_state/vpn_extension_info.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace rule_conditions_test {

using krv::testing::FakeSessionCore;

// A compiled one-rule document.
class RuleDoc {
 public:
  explicit RuleDoc(const std::string& states)
      : xml_("<rule name=\"r\"><states>" + states + "</states></rule>"),
        parser_(PolicyParser::create(xml_.data(), xml_.size(), kPolicyTypeServerDocument, 0)) {
    EXPECT_EQ(parser_->errorText(), "") << states;
  }
  const PolicyBlob* blob() const { return reinterpret_cast<const PolicyBlob*>(parser_->image().data()); }
  const PolicyRule* rule() const { return &policyArray<PolicyRule>(blob(), blob()->rules)[0]; }
  PolicyArray<PolicyCondition> conditions() const { return policyArray<PolicyCondition>(blob(), rule()->conditions); }

 private:
  std::string xml_;
  std::unique_ptr<PolicyParser> parser_;
};

// An interface list of the trigger context.
class Interfaces {
 public:
  explicit Interfaces(uint32_t count) : bytes_(roamTableSize(count), 0) { block()->count = count; }
  RoamTableBlock* block() { return reinterpret_cast<RoamTableBlock*>(bytes_.data()); }
  RoamInterface& operator[](uint32_t i) { return block()->records[i]; }
  RoamInterface& up(uint32_t i, const std::u16string& name, uint64_t speed) {
    RoamInterface& r = (*this)[i];
    r.adapter.linkConnected = 1;
    r.adapter.linkSpeedRx = speed;
    std::memcpy(r.adapter.interfaceName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return r;
  }

 private:
  std::vector<uint8_t> bytes_;
};

class RuleConditionsTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    context_ = TriggerContext{};
    context_.currentInterface = kTriggerNoInterface;
    context_.attended = 1;
    policySetCurrentNacState(kNacStateUndefined);
  }
  void TearDown() override {
    devInfoReset();
    {
      std::lock_guard<std::mutex> g(serverConditionsLock());
      serverConditionsList().clear();
    }
    policySetCurrentNacState(kNacStateUndefined);
    EngineTest::TearDown();
  }
  bool eval(const RuleDoc& d, uint32_t* mask = nullptr, uint32_t* delay = nullptr, bool writeStates = false) {
    return policyEvaluateRuleConditions(d.blob(), d.rule(), &context_, writeStates, mask, delay, nullptr);
  }
  bool eval(const std::string& states) { return eval(RuleDoc(states)); }
  static void setAttribute(uint16_t id, const void* data, uint32_t length) {
    devInfoAppendAttribute(id, data, length, 1);
  }
  static void setText(uint16_t id, const std::u16string& text) {
    setAttribute(id, text.c_str(), static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t)));
  }

  FakeSessionCore session_{FakeSessionCore::Rpc::Inline};
  TriggerContext context_{};
};

TEST_F(RuleConditionsTest, GroupsAndGeneralConditions) {
  const struct {
    const char* states;
    bool expected;
  } cases[] = {
      {"", true},  // a rule without conditions is active
      {"<any/>", true},
      {"<any/><registrykey><key>HKLM\\x</key></registrykey>", false},
      {"<andnot><any/></andnot>", false},
      {"<andnot></andnot>", false},  // the closed level is true, negated
      {"<andnot><registrykey><key>k</key></registrykey></andnot>", true},
      {"<andnot><andnot><any/></andnot></andnot>", true},
      {"<attended>true</attended>", true},
      {"<attended><compare>neq</compare>true</attended>", false},
      {"<attended><compare>gt</compare>true</attended>", false},
      {"<zan><version><major>4294967295</major></version><compare>gt</compare></zan>", true},  // -1 is below 14
      {"<zan><version><major>14</major><minor>56</minor></version></zan>", true},              // build wild
      {"<zan><version><major>14</major><minor>57</minor></version><compare>lt</compare></zan>", true},
      {"<zan><version><major>15</major></version><compare>geq</compare></zan>", false},
      {"<battery><value>100</value></battery>", true},  // no battery attribute: 100
      {"<wins/>", false},
      {"<wins><compare>neq</compare></wins>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.states), c.expected) << c.states;
}

TEST_F(RuleConditionsTest, TenNestedAndNotGroupsMakeTheRuleFalse) {
  std::string nine, ten;
  for (int i = 0; i < 9; ++i) nine = "<andnot>" + nine + "</andnot>";
  ten = "<andnot>" + nine + "</andnot>";
  // Nine empty groups: an odd number of negations of true is false.
  EXPECT_FALSE(eval(nine));
  EXPECT_FALSE(eval(ten));
  // Ten groups are false whatever they contain.
  std::string tenAround = "<any/>";
  for (int i = 0; i < 10; ++i) tenAround = "<andnot>" + tenAround + "</andnot>";
  EXPECT_FALSE(eval(tenAround));
  std::string eightAround = "<any/>";
  for (int i = 0; i < 8; ++i) eightAround = "<andnot>" + eightAround + "</andnot>";
  EXPECT_TRUE(eval(eightAround));  // an even number of negations of true
}

TEST_F(RuleConditionsTest, ReachOffersTheDelayUntilItChanges) {
  const RuleDoc reach("<reach><compare>geq</compare>30</reach>");
  context_.connectionState = kClientStateConnected;
  context_.secondsInState = 10;
  uint32_t delay = 0;
  EXPECT_FALSE(eval(reach, nullptr, &delay));
  EXPECT_EQ(delay, 20u);
  // A shorter delay already offered stays.
  delay = 5;
  EXPECT_FALSE(eval(reach, nullptr, &delay));
  EXPECT_EQ(delay, 5u);
  context_.secondsInState = 30;
  delay = 0;
  EXPECT_TRUE(eval(reach, nullptr, &delay));
  EXPECT_EQ(delay, 0u);
  // Not connected, or suspended: false.
  context_.connectionState = kClientStateConnecting;
  EXPECT_FALSE(eval(reach));
  EXPECT_TRUE(eval("<unreach>5</unreach>"));
  VpnExtensionInfo::setSuspended(true);
  EXPECT_FALSE(eval("<unreach>5</unreach>"));
  VpnExtensionInfo::setSuspended(false);
}

TEST_F(RuleConditionsTest, ConnectedAndGatewayAddress) {
  context_.connectionState = kClientStateUnreachable;
  EXPECT_TRUE(eval("<connected>true</connected>"));
  context_.connectionState = kClientStateConnecting;
  EXPECT_FALSE(eval("<connected>true</connected>"));
  const std::string gateway = "<qorgwsaddr><addr><lcladdr><ip>192.0.2.7</ip></lcladdr></addr></qorgwsaddr>";
  ASSERT_EQ(silSockAddressParseText("192.0.2.7", 9, &context_.serverAddress, 0), kStatusSuccess);
  EXPECT_FALSE(eval(gateway));  // not connected
  context_.connectionState = kClientStateConnected;
  EXPECT_TRUE(eval(gateway));
  EXPECT_FALSE(eval("<qorgwsaddr><compare>neq</compare><addr><lcladdr><ip>192.0.2.7</ip></lcladdr></addr></qorgwsaddr>"));
}

TEST_F(RuleConditionsTest, InterfaceConditions) {
  Interfaces list(3);
  list.up(0, u"en0", 100);
  list.up(1, u"en1", 1000);
  list.up(2, u"lo0", 100).adapter.flags = ADAPTER_FLAG_LOOPBACK;  // not eligible
  context_.interfaces = list.block();
  // No current interface: absent.
  EXPECT_FALSE(eval("<iface><keyword>en</keyword></iface>"));
  EXPECT_TRUE(eval("<iface><compare>notcontains</compare><keyword>en</keyword></iface>"));
  context_.currentInterface = 1;
  EXPECT_TRUE(eval("<iface><keyword>EN1</keyword></iface>"));
  EXPECT_FALSE(eval("<iface><keyword>en0</keyword></iface>"));
  // Every eligible interface for a negative operator, any for the others.
  EXPECT_FALSE(eval("<speed anyinterface=\"true\"><compare>neq</compare>100</speed>"));
  EXPECT_TRUE(eval("<speed anyinterface=\"true\"><compare>neq</compare>10</speed>"));
  EXPECT_TRUE(eval("<speed anyinterface=\"true\"><compare>eq</compare>1000</speed>"));
  EXPECT_FALSE(eval("<speed anyinterface=\"true\"><compare>eq</compare>5</speed>"));
  EXPECT_TRUE(eval("<speed><compare>gt</compare>999</speed>"));
  // ifacepnphwid has no property: absent, and in the walk true only for negative operators.
  EXPECT_FALSE(eval("<ifacepnphwid><keyword>x</keyword></ifacepnphwid>"));
  EXPECT_TRUE(eval("<ifacepnphwid anyinterface=\"true\"><compare>notcontains</compare><keyword>x</keyword></ifacepnphwid>"));
  EXPECT_FALSE(eval("<ifacepnphwid anyinterface=\"true\"><keyword>x</keyword></ifacepnphwid>"));
  // The roamed flag, whatever the operator.
  EXPECT_FALSE(eval("<roamed/>"));
  context_.roamed = 1;
  EXPECT_TRUE(eval("<roamed><compare>neq</compare></roamed>"));
}

TEST_F(RuleConditionsTest, InterfaceAddresses) {
  Interfaces list(1);
  RoamInterface& r = list.up(0, u"en0", 100);
  r.adapter.addressCount = 1;
  SilSockAddress own{};
  ASSERT_EQ(silSockAddressParseText("10.0.0.5", 8, &own, 0), kStatusSuccess);
  r.adapter.addresses[0].address = silNetWithPrefixLength(silNetFromSockAddress(&own), 8);
  SilSockAddress dns{};
  ASSERT_EQ(silSockAddressParseText("10.0.0.53", 9, &dns, 0), kStatusSuccess);
  r.adapter.dnsServerCount = 1;
  std::memcpy(&r.adapter.dnsServers[0], &dns, sizeof(SilAddress));
  context_.interfaces = list.block();
  context_.currentInterface = 0;
  EXPECT_TRUE(eval("<pop><addr><lcladdr><ip>10.0.0.0/8</ip></lcladdr></addr></pop>"));
  EXPECT_FALSE(eval("<pop><addr><lcladdr><ip>192.168.0.0/16</ip></lcladdr></addr></pop>"));
  EXPECT_FALSE(eval("<pop><compare>neq</compare><addr><lcladdr><ip>10.0.0.0/8</ip></lcladdr></addr></pop>"));
  EXPECT_TRUE(eval("<dns><addr><lcladdr><ip>10.0.0.53</ip></lcladdr></addr></dns>"));
  EXPECT_FALSE(eval("<dns><addr><lcladdr><ip>10.0.0.54</ip></lcladdr></addr></dns>"));
}

TEST_F(RuleConditionsTest, OsVersion) {
  const PolicyOsVersion os{259, 14, 2, 7, 12, 486};
  setAttribute(kDevInfoOsRecord, &os, sizeof os);
  const struct {
    const char* states;
    bool expected;
  } cases[] = {
      {"<os><platform>osx</platform><version><major>4294967295</major></version><compare>geq</compare></os>", true},
      {"<os><platform>osx</platform><version><major>14</major><minor>2</minor></version></os>", true},
      {"<os><platform>osx</platform><version><major>14</major><minor>3</minor></version><compare>lt</compare></os>",
       true},
      {"<os><platform>osx</platform><version><major>13</major></version><compare>gt</compare></os>", true},
      {"<os><platform>osx</platform><version><major>13</major></version><compare>lt</compare></os>", false},
      {"<os><platform>osx</platform><architecture>arm64</architecture></os>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.states), c.expected) << c.states;
}

TEST_F(RuleConditionsTest, DeviceAttributes) {
  // No OS record: false.
  EXPECT_FALSE(eval("<os><version><major>4294967295</major></version><compare>geq</compare></os>"));
  setText(kDevInfoServicePack, u"SP2");
  EXPECT_TRUE(eval("<servicepack><value>sp2</value></servicepack>"));
  EXPECT_FALSE(eval("<subplatform><value>x</value></subplatform>"));
  setText(kDevInfoPatch, u"KB123");
  EXPECT_TRUE(eval("<patchinstalled><value>kb123</value></patchinstalled>"));
  EXPECT_FALSE(eval("<patchinstalled><compare>neq</compare><value>kb123</value></patchinstalled>"));
  EXPECT_TRUE(eval("<patchinstalled><value>kb9</value><compare>neq</compare></patchinstalled>"));
  setText(kDevInfoFileName, u"/etc/hosts");
  EXPECT_TRUE(eval("<filename><compare>present</compare><value>/ETC/HOSTS</value></filename>"));
  EXPECT_FALSE(eval("<filename><compare>present</compare><value>/etc/passwd</value></filename>"));
  // Battery: on battery at 30 %.
  const uint32_t battery[5] = {1, 0, 30, 0, 0};
  setAttribute(kDevInfoBattery, battery, sizeof battery);
  EXPECT_TRUE(eval("<battery><compare>lt</compare><value>50</value></battery>"));
  // Auto update: absent, then present with a value.
  EXPECT_FALSE(eval("<autoupdate><value>1</value></autoupdate>"));
  const uint32_t on = 1;
  setAttribute(kDevInfoAutoUpdate, &on, 4);
  EXPECT_TRUE(eval("<autoupdate><value>1</value></autoupdate>"));
  EXPECT_FALSE(eval("<autoupdate><compare>notpresent</compare></autoupdate>"));
  // extcondition: UTF-16 name, then value.
  const std::u16string ext = std::u16string(u"Tag") + u'\0' + u"blue" + u'\0';
  setAttribute(kDevInfoExtCondition, ext.data(), static_cast<uint32_t>(ext.size() * 2));
  EXPECT_TRUE(eval("<extcondition><name>tag</name><cvalue valuetype=\"string\">blue</cvalue></extcondition>"));
  EXPECT_FALSE(eval("<extcondition><name>tag</name><cvalue valuetype=\"string\">red</cvalue></extcondition>"));
  EXPECT_FALSE(eval("<extcondition><name>other</name><cvalue valuetype=\"string\">blue</cvalue></extcondition>"));
}

TEST_F(RuleConditionsTest, NacState) {
  const std::string eq3 = "<naccomptrig><level>3</level></naccomptrig>";
  EXPECT_FALSE(eval(eq3));  // undefined: absent
  EXPECT_TRUE(eval("<naccomptrig><compare>neq</compare><level>3</level></naccomptrig>"));
  policySetCurrentNacState(3);
  EXPECT_TRUE(eval(eq3));
  EXPECT_TRUE(eval("<naccomptrig><compare>present</compare></naccomptrig>"));
  policySetCurrentNacState(kNacStateQuarantine);  // counted as 0
  EXPECT_TRUE(eval("<naccomptrig><compare>eq</compare><level>0</level></naccomptrig>"));
}

TEST_F(RuleConditionsTest, ServerExternal) {
  const std::string blue =
      "<serverexternal><name>colour</name><cvalue valuetype=\"string\">blue</cvalue></serverexternal>";
  const std::string notBlue =
      "<serverexternal><compare>neq</compare><name>size</name><cvalue valuetype=\"string\">x</cvalue>"
      "</serverexternal>";
  EXPECT_FALSE(eval(notBlue));  // no values at all: false
  {
    std::lock_guard<std::mutex> g(serverConditionsLock());
    serverConditionsList() = serverConditionsBuild(std::string(R"({"colour":"blue"})"), std::nullopt);
  }
  EXPECT_TRUE(eval(blue));
  EXPECT_TRUE(eval(notBlue));  // name not found: absent
}

// Security products: every product record starts with attribute 257 (its
// index), then its properties.
class Products {
 public:
  Products& product(uint32_t index, uint32_t kind) {
    add(kDevInfoProductRecord, &index, 4);
    return add(kDevInfoProductKind, &kind, 4);
  }
  Products& property(uint32_t code, const void* data, uint32_t length) {
    return add(static_cast<uint16_t>(policyProductAttributeId(code)), data, length);
  }
  Products& text(uint32_t code, const std::u16string& t) {
    return property(code, t.c_str(), static_cast<uint32_t>((t.size() + 1) * 2));
  }

 private:
  Products& add(uint16_t id, const void* data, uint32_t length) {
    devInfoAppendAttribute(id, data, length, 1);
    return *this;
  }
};

TEST_F(RuleConditionsTest, OneProductMustSatisfyEveryConditionOfALevel) {
  const uint32_t yes = 1;
  const RuleDoc both(
      "<antivirus><installed><value>true</value></installed>"
      "<version><compare>geq</compare><value>5</value></version></antivirus>");
  // Product 0 installed at version 4, product 1 not installed at version 6.
  const uint32_t no = 0;
  Products()
      .product(0, 1)
      .property(0x401, &yes, 4)
      .text(0x406, u"4")
      .product(1, 1)
      .property(0x401, &no, 4)
      .text(0x406, u"6");
  uint32_t mask = 0;
  EXPECT_FALSE(eval(both, &mask, nullptr, true));
  EXPECT_EQ(mask, 1u << 4);
  // State words: the mask of the matching products.
  EXPECT_EQ(both.conditions()[0].state, 1u);
  EXPECT_EQ(both.conditions()[1].state, 2u);
  // Product 2 satisfies both.
  Products().product(2, 1).property(0x401, &yes, 4).text(0x406, u"7");
  EXPECT_TRUE(eval(both, nullptr, nullptr, true));
  EXPECT_EQ(both.conditions()[1].state, 2u | 4u);
  // An antispyware product does not count as an antivirus one.
  devInfoReset();
  Products().product(0, 2).property(0x401, &yes, 4).text(0x406, u"9");
  EXPECT_FALSE(eval(both));
}

TEST_F(RuleConditionsTest, StateWordsAndTriggerMask) {
  const RuleDoc d("<any/><registrykey><key>k</key></registrykey><battery><value>100</value></battery>");
  uint32_t mask = 0;
  EXPECT_FALSE(eval(d, &mask, nullptr, true));
  EXPECT_EQ(mask, (1u << 1) | (1u << 10) | (1u << 14));
  EXPECT_EQ(d.conditions()[0].state, 0xFFFFFFFFu);
  EXPECT_EQ(d.conditions()[1].state, 0u);
  EXPECT_EQ(d.conditions()[2].state, 0xFFFFFFFFu);
  // Category 16 (serverexternal) folds onto bit 16.
  EXPECT_EQ(policyTriggerBit(kPolicyCondServerExternal), 1u << 16);
  EXPECT_EQ(policyTriggerBit(0x2101), 1u << 1);
}

TEST_F(RuleConditionsTest, TriggerContextFromTheSession) {
  session_.setClientConnectionState(kClientStateConnected);
  session_.msSinceStateChange = 12'500;
  SilSockAddress server{}, local{};
  ASSERT_EQ(silSockAddressParseText("192.0.2.1", 9, &server, 0), kStatusSuccess);
  ASSERT_EQ(silSockAddressParseText("10.1.0.2", 8, &local, 0), kStatusSuccess);
  session_.setPeerAddresses(server, local);
  session_.roamed = true;
  TriggerContext c;
  EXPECT_EQ(policyFillTriggerContext(&c, true), 1u);
  EXPECT_EQ(c.connectionState, kClientStateConnected);
  EXPECT_EQ(c.secondsInState, 12u);
  EXPECT_EQ(c.attended, 1);
  EXPECT_EQ(c.currentInterface, kTriggerNoInterface);
  EXPECT_EQ(std::memcmp(&c.serverAddress, &server, sizeof server), 0);
  EXPECT_EQ(std::memcmp(&c.tunnelLocalAddress, &local, sizeof local), 0);
  EXPECT_NE(c.utcTime, 0u);
  // Only one evaluation sees a roam.
  EXPECT_EQ(policyFillTriggerContext(&c, true), 0u);
  EXPECT_EQ(c.roamed, 0);
}

class RuleEvaluationThreadTest : public RuleConditionsTest {};

TEST_F(RuleEvaluationThreadTest, OffTheEngineThreadTheCallWaitsForIt) {
  // The inline session of the fixture is replaced by one with an engine thread.
  auto rpc = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Thread);
  const RuleDoc d("<battery><compare>lt</compare><value>50</value></battery>");
  const uint32_t battery[5] = {1, 0, 30, 0, 0};
  setAttribute(kDevInfoBattery, battery, sizeof battery);
  uint32_t mask = 0;
  EXPECT_TRUE(policyRunRuleEvaluation(d.blob(), d.rule(), &context_, true, &mask, nullptr, nullptr));
  EXPECT_EQ(mask, 1u << 14);
  EXPECT_TRUE(rpc->settle());
  EXPECT_EQ(rpc->ran.load(), 1);  // it ran on the engine thread
  rpc.reset();
}

TEST_F(RuleEvaluationThreadTest, AnUnansweredCallGivesUpAndNeverEvaluatesLater) {
  auto rpc = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Queue);
  rpc->setRegistered(true);
  const RuleDoc d("<any/>");
  const uint64_t saved = ruleEvaluationTimeouts().waitMs;
  ruleEvaluationTimeouts().waitMs = 1;
  uint32_t mask = 0;
  EXPECT_FALSE(policyRunRuleEvaluation(d.blob(), d.rule(), &context_, true, &mask, nullptr, nullptr));
  ruleEvaluationTimeouts().waitMs = saved;
  EXPECT_EQ(mask, 0u);
  // The engine thread runs the block later: it frees it without evaluating.
  EXPECT_EQ(rpc->pump(), 1u);
  EXPECT_EQ(d.conditions()[0].state, 0u);
  // Refused: false at once.
  auto refusing = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Refuse);
  refusing->setRegistered(true);
  EXPECT_FALSE(policyRunRuleEvaluation(d.blob(), d.rule(), &context_, false, nullptr, nullptr, nullptr));
  refusing.reset();
  rpc.reset();
}

}  // namespace rule_conditions_test
