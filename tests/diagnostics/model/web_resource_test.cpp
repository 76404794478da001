// The web-resource result: how the steps' statuses combine into one status
// and summary code, and the order of its details.
#include "diagnostics/model/web_resource_test_result.h"

#include <gtest/gtest.h>

#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using Code = PingErrorResponseCode;
using Status = DiagnosticTestResultStatus;

enum class PingRun { Answered, Silent, Lossy, Slow, WarnOtherwise };

std::shared_ptr<PingTestResult> pingOf(PingRun run, const char* target) {
  auto ping = std::make_shared<PingTestResult>(modeltest::parametersOf(DiagnosticTestType::webResource));
  ping->pingTarget = target;
  if (run != PingRun::Silent) {
    for (int i = 0; i < 4; ++i) {
      ping->addPingPacketWithRttInMillis(i < 2 && run == PingRun::Lossy ? -1 : 30, Code::Success);
    }
    ping->setSummaryStatsWithMinRttInMillis(30, run == PingRun::Slow ? 1200 : 30, 30, run == PingRun::Lossy ? 2 : 0);
  }
  ping->evaluateStatus();
  if (run == PingRun::WarnOtherwise) ping->status = Status::Warn;
  return ping;
}

std::shared_ptr<HttpTestResult> httpOf(std::optional<int> code) {
  auto http = std::make_shared<HttpTestResult>(modeltest::parametersOf(DiagnosticTestType::webResource));
  if (code) {
    http->httpResponse = modeltest::responseOf("HTTP/1.1 " + std::to_string(*code) + " X");
    http->pageLoadTimeMS = 40;
  }
  http->evaluateStatus();
  return http;
}

std::shared_ptr<NameResolutionTestResult> nameOf(std::vector<std::string> addresses) {
  DiagnosticTestParameters parameters = modeltest::parametersOf(DiagnosticTestType::webResource);
  parameters.host = "www.example.test";
  auto name = std::make_shared<NameResolutionTestResult>(parameters);
  name->addresses = std::move(addresses);
  name->evaluateStatus();
  return name;
}

TEST(WebResourceTestResultTest, StatusAndSummaryCode) {
  modeltest::FixtureBundle bundle;
  const auto ok = std::vector<std::string>{"192.0.2.7"};
  const struct {
    const char* what;
    std::shared_ptr<NameResolutionTestResult> name;
    std::shared_ptr<HttpTestResult> http;
    std::shared_ptr<PingTestResult> ipv4;
    std::shared_ptr<PingTestResult> ipv6;
    Status status;
    std::optional<std::string> code;
  } cases[] = {
      {"everything passed", nameOf(ok), httpOf(200), pingOf(PingRun::Answered, "192.0.2.7"), nullptr, Status::Pass,
       "WEBR_RESPONDED"},
      {"silent IPv4, answering IPv6", nameOf(ok), httpOf(200), pingOf(PingRun::Silent, "192.0.2.7"),
       pingOf(PingRun::Answered, "2001:db8::7"), Status::Pass, "WEBR_RESPONDED"},
      {"silent IPv4, no IPv6", nameOf(ok), httpOf(200), pingOf(PingRun::Silent, "192.0.2.7"), nullptr, Status::Warn,
       "WEBR_RESP_PING_FAIL"},
      {"slow ping", nameOf(ok), httpOf(200), pingOf(PingRun::Slow, "192.0.2.7"), nullptr, Status::Warn,
       "WEBR_RESP_PING_SLOW"},
      {"lossy ping", nameOf(ok), httpOf(200), pingOf(PingRun::Lossy, "192.0.2.7"), nullptr, Status::Warn,
       "WEBR_RESP_PING_LOSS"},
      {"warning ping, neither slow nor lossy", nameOf(ok), httpOf(200), pingOf(PingRun::WarnOtherwise, "192.0.2.7"),
       nullptr, Status::Warn, std::nullopt},
      // A lossy IPv6 ping is lossy also when no IPv4 ping ran.
      {"no IPv4 ping, a lossy IPv6 ping", nameOf(ok), httpOf(200), nullptr, pingOf(PingRun::Lossy, "2001:db8::7"),
       Status::Warn, "WEBR_RESP_PING_LOSS"},
      {"no IPv4 ping, a silent IPv6 ping", nameOf(ok), httpOf(200), nullptr, pingOf(PingRun::Silent, "2001:db8::7"),
       Status::Warn, "WEBR_RESP_PING_FAIL"},
      // No ping: the worst of the other steps, a failed one never turned
      // back into a pass by the page that loaded.
      {"no ping, the name found nothing, the page loaded", nameOf({}), httpOf(200), nullptr, nullptr, Status::Fail,
       std::nullopt},
      {"no ping, everything passed", nameOf(ok), httpOf(200), nullptr, nullptr, Status::Pass, std::nullopt},
      {"name found nothing", nameOf({}), httpOf(std::nullopt), nullptr, nullptr, Status::Fail, "WEBR_NAME_FAIL"},
      {"error response", nameOf(ok), httpOf(503), pingOf(PingRun::Answered, "192.0.2.7"), nullptr, Status::Fail,
       "WEBR_BAD_RESPONSE"},
      {"no response", nameOf(ok), httpOf(std::nullopt), nullptr, nullptr, Status::Fail, "WEBR_NO_RESPONSE"},
      {"no page load", nameOf(ok), nullptr, pingOf(PingRun::Answered, "192.0.2.7"), nullptr, Status::Fail,
       "WEBR_NO_RESPONSE"},
      {"nothing ran", nullptr, nullptr, nullptr, nullptr, Status::Fail, "WEBR_NO_RESPONSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebResourceTestResult result(modeltest::parametersOf(DiagnosticTestType::webResource));
    result.nameResolutionTestResult = c.name;
    result.httpTestResult = c.http;
    result.ipv4PingTestResult = c.ipv4;
    result.ipv6PingTestResult = c.ipv6;
    result.evaluateStatus();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.summaryCode(), c.code);
  }

  WebResourceTestResult unresolved(modeltest::parametersOf(DiagnosticTestType::webResource));
  unresolved.nameResolutionTestResult = nameOf({"192.0.2.7"});
  unresolved.nameResolutionTestResult->executionError = "SERVFAIL";
  unresolved.evaluateStatus();
  EXPECT_EQ(unresolved.summaryCode(), "WEBR_NAME_FAIL");
  WebResourceTestResult nothing(modeltest::parametersOf(DiagnosticTestType::webResource));
  nothing.evaluateStatus();
  EXPECT_EQ(nothing.details, "");
}

TEST(WebResourceTestResultTest, DetailsOrder) {
  modeltest::FixtureBundle bundle;
  WebResourceTestResult result(modeltest::parametersOf(DiagnosticTestType::webResource));
  result.nameResolutionTestResult = nameOf({"192.0.2.7"});
  result.httpTestResult = httpOf(200);
  result.ipv4PingTestResult = pingOf(PingRun::Answered, "192.0.2.7");
  result.ipv6PingTestResult = pingOf(PingRun::Lossy, "2001:db8::7");
  result.ipv4TracerouteTestResult = std::make_shared<TracerouteTestResult>(
      modeltest::parametersOf(DiagnosticTestType::webResource));
  result.ipv6TracerouteTestResult = std::make_shared<TracerouteTestResult>(
      modeltest::parametersOf(DiagnosticTestType::webResource));
  result.nameResolutionTestResult->details = "[name]";
  result.httpTestResult->details = "[http]";
  result.ipv4PingTestResult->details = "[ping4]";
  result.ipv6PingTestResult->details = "[ping6]";
  result.ipv4TracerouteTestResult->details = "[trace4]";
  result.ipv6TracerouteTestResult->details = std::nullopt;  // a step without details adds nothing
  result.evaluateStatus();
  EXPECT_EQ(result.details,
            "<p>Name resolution to host www.example.test succeeded.</p><p>Ping to host 192.0.2.7 succeeded.</p>"
            "<p>More than one ping was lost host 2001:db8::7.</p><p>Page load result: succeeded</p>"
            "[name][http][ping4][ping6][trace4]");

  result.nameResolutionTestResult->hostName.reset();
  result.ipv4PingTestResult = pingOf(PingRun::Silent, "192.0.2.7");
  result.ipv6PingTestResult = pingOf(PingRun::Slow, "2001:db8::7");
  result.ipv6PingTestResult->pingTarget.reset();
  result.httpTestResult = httpOf(404);
  result.ipv4TracerouteTestResult.reset();
  result.createDetails();
  EXPECT_EQ(result.details,
            "<p></p><p>Ping to host 192.0.2.7 failed.</p><p></p><p>Page load result: failed</p>[name]" +
                *result.httpTestResult->details + *result.ipv4PingTestResult->details +
                *result.ipv6PingTestResult->details);
}

TEST(WebResourceTestResultTest, DecodedResultHasNoSteps) {
  WebResourceTestResult result(modeltest::parametersOf(DiagnosticTestType::webResource));
  result.httpTestResult = httpOf(200);
  const auto decoded = DiagnosticTestResult::decodeAs<WebResourceTestResult>(result.encodeJson());
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->nameResolutionTestResult || decoded->httpTestResult || decoded->ipv4PingTestResult ||
               decoded->ipv6PingTestResult || decoded->ipv4TracerouteTestResult || decoded->ipv6TracerouteTestResult);
}

}  // namespace
}  // namespace krv::diagnostics
