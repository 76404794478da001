// Test parameters: the JSON of server test lists, the texts of the test
// kinds and sources, and the localized name.
#include "diagnostics/model/diagnostic_test_parameters.h"

#include <gtest/gtest.h>

#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using modeltest::jsonOf;
using nlohmann::json;

TEST(DiagnosticTestParametersTest, EncodesOnlyPresentKeys) {
  EXPECT_EQ(DiagnosticTestParameters().encodeJson(), jsonOf(R"({"test":"unknown"})"));

  DiagnosticTestParameters full;
  full.name = "Corporate portal";
  full.descriptionCode = "DESC_PORTAL";
  full.category = "custom";
  full.type = DiagnosticTestType::captivePortal;
  full.host = "portal.example.test";
  full.url = "http://portal.example.test/";
  full.url2 = "http://portal2.example.test/";
  full.port = 8080;
  full.ipv4Address = "192.0.2.7";
  full.ipv6Address = "2001:db8::7";
  full.captivePortalContent = "Welcome";
  full.enabled = false;
  full.forceBypass = true;
  const json written = full.encodeJson();
  EXPECT_EQ(written, jsonOf(R"({"description":"Corporate portal","description-code":"DESC_PORTAL",
      "category":"custom","test":"captive-portal","host":"portal.example.test","url":"http://portal.example.test/",
      "url2":"http://portal2.example.test/","port":8080,"http-content-contains":"Welcome","enabled":false,
      "force-bypass":true})"));

  const auto back = DiagnosticTestParameters::decodeJson(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->encodeJson(), written);
  EXPECT_FALSE(back->ipv4Address);  // in memory only
  EXPECT_FALSE(back->ipv6Address);
}

TEST(DiagnosticTestParametersTest, DecodingTable) {
  const struct {
    const char* json;
    bool decodes;
    DiagnosticTestType type;
  } cases[] = {
      {R"({"test":"ping"})", true, DiagnosticTestType::ping},
      {R"({"test":"Ping"})", true, DiagnosticTestType::unknown},  // case-sensitive
      {R"({"test":"unknown"})", true, DiagnosticTestType::unknown},
      {R"({"test":""})", true, DiagnosticTestType::unknown},
      {R"({"test":"bandwidth","future-key":[1,{"x":null}]})", true, DiagnosticTestType::unknown},
      {R"({"test":"http","port":443})", true, DiagnosticTestType::http},
      {R"({"test":"http","port":443.0})", true, DiagnosticTestType::http},
      {R"({"test":"http","port":null,"enabled":null})", true, DiagnosticTestType::http},
      {R"({"description":"no kind"})", false, {}},
      {R"({"test":null})", false, {}},
      {R"({"test":4})", false, {}},
      {R"({"test":"http","port":"443"})", false, {}},
      {R"({"test":"http","port":443.5})", false, {}},
      {R"({"test":"http","port":9223372036854775808})", false, {}},
      {R"({"test":"http","enabled":1})", false, {}},
      {R"({"test":"http","force-bypass":"true"})", false, {}},
      {R"({"test":"http","host":["a"]})", false, {}},
      {R"(["test"])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto parameters = DiagnosticTestParameters::decodeJson(jsonOf(c.json));
    ASSERT_EQ(parameters.has_value(), c.decodes);
    if (parameters) {
      EXPECT_EQ(parameters->type, c.type);
    }
  }

  const auto ping = DiagnosticTestParameters::decodeJson(jsonOf(R"({"test":"ping"})"));
  ASSERT_TRUE(ping);
  EXPECT_FALSE(ping->name || ping->descriptionCode || ping->category || ping->host || ping->url || ping->url2 ||
               ping->port || ping->captivePortalContent);
  EXPECT_FALSE(ping->enabled);  // absent, not false
  EXPECT_FALSE(ping->forceBypass);
  EXPECT_EQ(DiagnosticTestParameters::decodeJson(jsonOf(R"({"test":"http","port":443})"))->port, 443);
}

TEST(DiagnosticTestParametersTest, KindAndSourceTexts) {
  const std::pair<DiagnosticTestType, const char*> kinds[] = {
      {DiagnosticTestType::unknown, "unknown"},
      {DiagnosticTestType::localNetworkingStatus, "local-networking-status"},
      {DiagnosticTestType::ping, "ping"},
      {DiagnosticTestType::traceroute, "traceroute"},
      {DiagnosticTestType::http, "http"},
      {DiagnosticTestType::tcpConnect, "tcp-connect"},
      {DiagnosticTestType::resolveName, "resolve-name"},
      {DiagnosticTestType::captivePortal, "captive-portal"},
      {DiagnosticTestType::webResource, "web-resource"},
      {DiagnosticTestType::tessaruVpn, "tessaru-vpn"},
  };
  for (const auto& [type, text] : kinds) {
    EXPECT_EQ(rawValue(type), text);
    EXPECT_EQ(diagnosticTestTypeFromRawValue(text), type);
  }
  EXPECT_EQ(rawValue(static_cast<DiagnosticTestType>(10)), "unknown");
  EXPECT_EQ(rawValue(static_cast<DiagnosticTestType>(-1)), "unknown");

  const std::pair<TestExecutorSource, const char*> sources[] = {
      {TestExecutorSource::unknown, "unknown"},
      {TestExecutorSource::button, "button"},
      {TestExecutorSource::policy, "policy"},
      {TestExecutorSource::scheduled, "scheduled"},
  };
  for (const auto& [source, text] : sources) {
    EXPECT_EQ(rawValue(source), text);
    EXPECT_EQ(testExecutorSourceFromRawValue(text), source);
  }
  for (const char* other : {"Button", "BUTTON", "", "manual"}) {
    EXPECT_EQ(testExecutorSourceFromRawValue(other), TestExecutorSource::unknown) << other;
  }
  EXPECT_EQ(std::hash<DiagnosticTestType>()(DiagnosticTestType::ping), std::hash<std::string_view>()("ping"));
}

TEST(DiagnosticTestParametersTest, LocalizedName) {
  modeltest::FixtureBundle bundle(modeltest::SummaryTable{{"DESC_PORTAL", "Corporate portal reachable"}});
  DiagnosticTestParameters parameters;
  EXPECT_EQ(parameters.localizedName(), std::nullopt);
  parameters.name = "Portal";
  EXPECT_EQ(parameters.localizedName(), "Portal");
  parameters.descriptionCode = "DESC_PORTAL";
  EXPECT_EQ(parameters.localizedName(), "Corporate portal reachable");
  parameters.descriptionCode = "DESC_MISSING";
  EXPECT_EQ(parameters.localizedName(), "DESC_MISSING");
}

}  // namespace
}  // namespace krv::diagnostics
