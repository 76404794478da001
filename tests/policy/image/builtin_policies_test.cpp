#include "policy/image/builtin_policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/policy/policy_blob.h"
#include "policy/policy_deployment.h"
#include "policy/store/policy_validate.h"
#include "tests/fixtures/config_test_env.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"

namespace {

std::vector<const PolicyBlob*> imagesOf(const std::vector<uint8_t>& buffer) {
  std::vector<const PolicyBlob*> out;
  for (uint64_t offset = 0; offset < buffer.size(); offset += policyLoadU64(buffer.data() + offset)) {
    out.push_back(reinterpret_cast<const PolicyBlob*>(buffer.data() + offset));
  }
  return out;
}

const PolicyRule& onlyRule(const PolicyBlob* b) {
  const auto rules = policyArray<PolicyRule>(b, b->rules);
  EXPECT_EQ(rules.size(), 1u);
  return rules[0];
}

const PolicyTrafficParams& paramsOf(const PolicyBlob* b, const PolicyAction& a) {
  return *policyRecordAt<PolicyTrafficParams>(b, policyActionU64(a));
}

std::vector<std::string> hostNames(const PolicyBlob* b, const BlobRef& list) {
  std::vector<std::string> names;
  for (const PolicyAddressPair& p : policyArray<PolicyAddressPair>(b, list)) {
    names.emplace_back(p.remote.kind == kPolicyAddressKindName ? policyText8(b, p.remote.text) : "<address>");
  }
  return names;
}

TEST(BuiltinPoliciesTest, TheFourDocuments) {
  const std::vector<uint8_t> buffer = buildBuiltinPolicyImagesWith("", "");
  const auto images = imagesOf(buffer);
  ASSERT_EQ(images.size(), 4u);
  const struct {
    uint32_t id;
    const char16_t* name;
    const char16_t* rule;
    uint32_t priority;
    size_t actions;
  } expected[] = {
      {0x80000005, u"Tessaru Meta-DNS", u"Tessaru Meta-DNS", 90, 2},
      {0x80000001, u"Pin Reset Passthru Policy", u"Pin Reset Passthru Rule", 90, 3},
      {0x80000002, u"Passthru Logon Traffic Meta-Policy", u"Passthru Logon Traffic Meta-Policy", 90, 3},
      {0x80000003, u"Secure Web Gateway Internal Policy", u"Secure Web Gateway Internal Policy", 55, 1},
  };
  for (size_t i = 0; i < 4; ++i) {
    const PolicyBlob* b = images[i];
    EXPECT_TRUE(policyValidateBlob(b, b->totalLength));
    EXPECT_EQ(b->policyType, kPolicyTypeBuiltin);
    EXPECT_EQ(b->policyId, expected[i].id);
    EXPECT_EQ(policyText16(b, b->name), expected[i].name);
    const PolicyRule& rule = onlyRule(b);
    EXPECT_EQ(policyText16(b, rule.name), expected[i].rule);
    EXPECT_EQ(rule.priority, expected[i].priority);
    const auto conditions = policyArray<PolicyCondition>(b, rule.conditions);
    ASSERT_EQ(conditions.size(), 1u);
    EXPECT_EQ(conditions[0].code, kPolicyCondAny);
    EXPECT_EQ(policyArray<PolicyAction>(b, rule.actions).size(), expected[i].actions);
  }

  // Meta-DNS: remote port 53, any address; then the DNS client application.
  const auto metaDns = policyArray<PolicyAction>(images[0], onlyRule(images[0]).actions);
  const auto dnsPair = policyArray<PolicyAddressPair>(images[0], paramsOf(images[0], metaDns[0]).include);
  ASSERT_EQ(dnsPair.size(), 1u);
  EXPECT_EQ(silFamily(dnsPair[0].remote.address), kSilFamilyNone);
  const auto dnsPorts = policyArray<PolicyPortRange>(images[0], dnsPair[0].remote.ports);
  ASSERT_EQ(dnsPorts.size(), 1u);
  EXPECT_EQ(dnsPorts[0].low, 53);
  EXPECT_EQ(dnsPorts[0].high, 53);
  const PolicyTrafficParams& client = paramsOf(images[0], metaDns[1]);
  EXPECT_EQ(uint64_t{client.include.count}, 0u);
  EXPECT_EQ(policyText16(images[0], policyArray<BlobRef>(images[0], client.applications)[0]), u":DNSCLIENT:");

  // PIN reset: port element "any" gives the range 0 to 0; three logon hosts.
  const auto pin = policyArray<PolicyAction>(images[1], onlyRule(images[1]).actions);
  const auto anyPort = policyArray<PolicyAddressPair>(images[1], paramsOf(images[1], pin[0]).include);
  EXPECT_EQ(policyArray<PolicyPortRange>(images[1], anyPort[0].remote.ports)[0].high, 0);
  EXPECT_EQ(hostNames(images[1], paramsOf(images[1], pin[2]).include),
            (std::vector<std::string>(std::begin(kPolicyPinResetHosts), std::end(kPolicyPinResetHosts))));

  // Logon traffic: the local security authority's application.
  const auto logon = policyArray<PolicyAction>(images[2], onlyRule(images[2]).actions);
  EXPECT_EQ(policyText16(images[2], policyArray<BlobRef>(images[2], paramsOf(images[2], logon[2]).applications)[0]),
            u"LSASS.EXE");

  // Web gateway: profile, fallback swg, the four page hosts, nothing excluded.
  const auto swg = policyArray<PolicyAction>(images[3], onlyRule(images[3]).actions);
  EXPECT_EQ(swg[0].code, kPolicyActionSwg);
  const PolicyTrafficParams& gateway = paramsOf(images[3], swg[0]);
  EXPECT_EQ(policyText16(images[3], gateway.swgProfile), u"SWIsolateResources");
  EXPECT_EQ(gateway.swgFallback, kPolicyActionSwg);
  EXPECT_EQ(hostNames(images[3], gateway.include),
            (std::vector<std::string>(std::begin(kWebGatewayPseudoHosts), std::end(kWebGatewayPseudoHosts))));
  EXPECT_EQ(uint64_t{gateway.exclude.count}, 0u);
  EXPECT_EQ(images[3]->featureFlags, kPolicyFeatureWebGateway);
}

TEST(BuiltinPoliciesTest, SettingHostsJoinTheWebGatewayPolicy) {
  const struct {
    std::string hosts, adminHosts;
    std::vector<std::string> added, excluded;
  } cases[] = {
      {"a;;B", "", {"a", "b"}, {}},  // names keep their case in the document and are lower-cased when parsed
      // Markup in a setting is character data: it survives as a name.
      {";x.example;", "Admin.Example;<script>&amp", {"x.example"}, {"admin.example", "<script>&amp"}},
      {" spaced ", "", {"spaced"}, {}},  // added as written, trimmed as element text when parsed
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> buffer = buildBuiltinPolicyImagesWith(c.hosts, c.adminHosts);
    const auto images = imagesOf(buffer);
    ASSERT_EQ(images.size(), 4u) << c.hosts;
    const PolicyBlob* b = images[3];
    const PolicyTrafficParams& p = paramsOf(b, policyArray<PolicyAction>(b, onlyRule(b).actions)[0]);
    std::vector<std::string> include(std::begin(kWebGatewayPseudoHosts), std::end(kWebGatewayPseudoHosts));
    include.insert(include.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(hostNames(b, p.include), include);
    EXPECT_EQ(hostNames(b, p.exclude), c.excluded);
  }
}

TEST(BuiltinPoliciesTest, HostsAreReadFromTheServerSettings) {
  {
    // Without a configuration store the settings read as absent.
    const std::vector<uint8_t> buffer = buildBuiltinPolicyImages();
    const auto images = imagesOf(buffer);
    ASSERT_EQ(images.size(), 4u);
    const PolicyBlob* b = images[3];
    EXPECT_EQ(paramsOf(b, policyArray<PolicyAction>(b, onlyRule(b).actions)[0]).include.count, 4u);
  }
  krv::testing::ConfigTestEnv env;
  env.profile->set("Work");
  krv::configSetCurrentSubkey("GWS vpn.example.org");
  const std::u16string version = u"14.56";  // the settings are stored in the current form
  ASSERT_EQ(krv::configSetWideString(version.data(), static_cast<uint32_t>(version.size()), "LastVersion", "Settings",
                                     krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  const auto setSetting = [](uint32_t id, const std::u16string& text) {
    char name[9];
    krv::settingValueName(id, name, sizeof name);
    ASSERT_EQ(krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                                       krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  };
  ASSERT_NO_FATAL_FAILURE(setSetting(1237, u"one.example;two.example"));
  ASSERT_NO_FATAL_FAILURE(setSetting(1238, u"admin.example"));
  const std::vector<uint8_t> buffer = buildBuiltinPolicyImages();
  const auto images = imagesOf(buffer);
  ASSERT_EQ(images.size(), 4u);
  const PolicyBlob* b = images[3];
  const PolicyTrafficParams& p = paramsOf(b, policyArray<PolicyAction>(b, onlyRule(b).actions)[0]);
  EXPECT_EQ(uint64_t{p.include.count}, 6u);
  EXPECT_EQ(hostNames(b, p.exclude), (std::vector<std::string>{"admin.example"}));
}

}  // namespace
