// The ping result: its decision rows (plain and web-resource), the echo
// records and statistics the probe hands it, and its details.
#include "diagnostics/model/ping_test_result.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using Code = PingErrorResponseCode;
using Status = DiagnosticTestResultStatus;

// A run of `sent` echoes of which `lost` got no answer, with the average.
void fillRun(PingTestResult& result, int sent, int lost, int average) {
  for (int i = 0; i < sent; ++i) {
    if (i < lost) {
      result.addPingPacketWithRttInMillis(-1, Code::TimedOut);
    } else {
      result.addPingPacketWithRttInMillis(average, Code::Success);
    }
  }
  result.setSummaryStatsWithMinRttInMillis(average, average, average, lost);
}

TEST(PingTestResultTest, DecisionRows) {
  modeltest::FixtureBundle bundle;
  const struct {
    const char* what;
    int sent, lost, average;
    std::optional<std::string> error;
    bool nameResolutionFailed;
    Status status, webStatus;
    const char* code;
    const char* webCode;
  } cases[] = {
      {"no echo at all", 0, 0, 0, {}, false, Status::Fail, Status::Warn, "PING_FAILED_TO_COMPLETE",
       "WEBR_NO_RESPONSE"},
      {"every echo lost", 4, 4, 0, {}, false, Status::Fail, Status::Warn, "PING_FAILED_TO_COMPLETE",
       "WEBR_NO_RESPONSE"},
      {"average 1000 ms", 4, 0, 1000, {}, false, Status::Pass, Status::Pass, "PING_PASS", "WEBR_RESPONDED"},
      {"average 1001 ms", 4, 0, 1001, {}, false, Status::Warn, Status::Warn, "PING_SLOW", "WEBR_RESP_PING_SLOW"},
      {"one lost", 4, 1, 10, {}, false, Status::Pass, Status::Pass, "PING_PASS", "WEBR_RESPONDED"},
      {"two lost", 4, 2, 10, {}, false, Status::Warn, Status::Warn, "PING_LOSS", "WEBR_RESP_PING_LOSS"},
      {"two lost and slow", 4, 2, 1500, {}, false, Status::Warn, Status::Warn, "PING_LOSS", "WEBR_RESP_PING_LOSS"},
      {"error", 4, 0, 10, "socket failed", false, Status::Fail, Status::Fail, "PING_FAIL", "PING_FAIL"},
      {"unresolved name with answers", 4, 0, 10, "no such host", true, Status::Fail, Status::Fail,
       "PING_FAILED_NAME_RESOLUTION", "PING_FAILED_NAME_RESOLUTION"},
  };
  for (const auto& c : cases) {
    for (const bool web : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (web ? " (web resource)" : ""));
      PingTestResult result(
          modeltest::parametersOf(web ? DiagnosticTestType::webResource : DiagnosticTestType::ping));
      fillRun(result, c.sent, c.lost, c.average);
      result.executionError = c.error;
      result.nameResolutionFailed = c.nameResolutionFailed;
      result.evaluateStatus();
      EXPECT_EQ(result.status, web ? c.webStatus : c.status);
      EXPECT_EQ(result.summaryCode(), web ? c.webCode : c.code);
    }
  }
  // A result without a type is no web-resource result.
  auto untyped = DiagnosticTestResult::decodeAs<PingTestResult>(
      nlohmann::json::parse(R"({"status":"Unknown","probableRootCause":false})"));
  untyped->evaluateStatus();
  EXPECT_EQ(untyped->summaryCode(), "PING_FAILED_TO_COMPLETE");
}

TEST(PingTestResultTest, GoldenDetailsWithATimedOutPacket) {
  modeltest::FixtureBundle bundle;
  PingTestResult result(modeltest::parametersOf(DiagnosticTestType::ping));
  result.pingTestType = PingTestType::IPV4;
  result.pingTarget = "192.0.2.7";
  result.numAttempts = 3;
  result.timeout = 1.5;
  result.totalTimeout = 10;
  result.addPingPacketWithRttInMillis(12, Code::Success);
  result.addPingPacketWithRttInMillis(-1, Code::TimedOut);
  result.addPingPacketWithRttInMillis(20, Code::Success);
  result.setSummaryStatsWithMinRttInMillis(12, 16, 20, 1);
  result.evaluateStatus();
  EXPECT_EQ(result.status, Status::Pass);
  EXPECT_EQ(result.details,
            "<h3>Ping configuration:</h3><table><tr><td>Host</td><td>192.0.2.7</td></tr>"
            "<tr><td>Ping count</td><td>3</td></tr><tr><td>Ping timeout (ms)</td><td>1500</td></tr>"
            "<tr><td>Timeout (ms)</td><td>10000</td></tr></table>"
            "<h3>Ping statistics:</h3><table><tr><td>Sent</td><td>3</td></tr><tr><td>Received</td><td>2</td></tr>"
            "<tr><td>Minimum RTT (ms)</td><td>12</td></tr><tr><td>Maximum RTT (ms)</td><td>20</td></tr>"
            "<tr><td>Average RTT (ms)</td><td>16</td></tr></table>"
            "<p>Packet 1:  12 ms<br/>Packet 2:  Ping packet timed out<br/>Packet 3:  20 ms<br/></p>");
}

TEST(PingTestResultTest, RecordsStatisticsAndEdgeDetails) {
  modeltest::FixtureBundle bundle;
  PingTestResult result(modeltest::parametersOf(DiagnosticTestType::ping));
  result.addPingPacketWithRttInMillis(-1, Code::TimedOut);
  result.addPingPacketWithRttInMillis(0, Code::Success);
  ASSERT_EQ(result.packets.size(), 2u);
  EXPECT_EQ(result.packets[0], (EchoResponsePacket{std::nullopt, Code::TimedOut, std::nullopt}));
  EXPECT_EQ(result.packets[1], (EchoResponsePacket{0, Code::Success, std::nullopt}));

  result.setSummaryStatsWithMinRttInMillis(-1, -1, -1, 1);
  EXPECT_FALSE(result.minRttInMillis || result.averageRttInMillis || result.maxRttInMillis);
  EXPECT_EQ(result.packetsLost, 1);
  result.timeout = std::numeric_limits<double>::quiet_NaN();  // cannot be shown: its row is left out
  result.totalTimeout = 1e300;
  result.executionError = "Interface <down>";
  result.nameResolutionFailed = true;
  result.evaluateStatus();
  EXPECT_EQ(result.summaryCode(), "PING_FAILED_NAME_RESOLUTION");
  EXPECT_EQ(result.details,
            "<h3>Ping configuration:</h3><table></table><p>Interface &lt;down&gt;</p>"
            "<h3>Ping statistics:</h3><table><tr><td>Sent</td><td>2</td></tr><tr><td>Received</td><td>1</td></tr>"
            "</table><p>Packet 1:  Ping packet timed out<br/>Packet 2:  0 ms<br/></p>");

  PingTestResult silent(modeltest::parametersOf(DiagnosticTestType::ping));
  silent.evaluateStatus();
  EXPECT_EQ(silent.details, "<h3>Ping configuration:</h3><table></table>");
}

TEST(PingTestResultTest, ResponseCodeTexts) {
  modeltest::FixtureBundle bundle;
  EXPECT_EQ(PingTestResult::responseCodetoString(Code::Success), "");
  EXPECT_EQ(PingTestResult::responseCodetoString(Code::TimedOut), "Ping packet timed out");
  EXPECT_EQ(PingTestResult::responseCodetoString(Code::TtlExpiredTransit), "The time-to-live (TTL) expired in transit");
  EXPECT_EQ(PingTestResult::responseCodetoString(Code::BadOptionLength), "A bad IP option was specified");
  EXPECT_EQ(PingTestResult::responseCodetoString(Code::BadOption), "A bad IP option was specified");
  EXPECT_EQ(PingTestResult::responseCodetoString(Code::FailedToComplete),
            "Ping test failed to complete; possible network problem.");
  EXPECT_EQ(PingTestResult::responseCodetoString(static_cast<Code>(13)), "13");
  EXPECT_EQ(PingTestResult::responseCodetoString(static_cast<Code>(-1)), "-1");
  for (int64_t code = 2; code <= 9; ++code) {
    EXPECT_FALSE(PingTestResult::responseCodetoString(static_cast<Code>(code)).empty()) << code;
  }
  EXPECT_EQ(pingTestTypeFromRawValue(2), PingTestType::IPV6);
  EXPECT_FALSE(pingTestTypeFromRawValue(3));
  EXPECT_FALSE(pingTestTypeFromRawValue(-1));
}

TEST(PingTestResultTest, DecodedResultCarriesNoPingData) {
  PingTestResult result(modeltest::parametersOf(DiagnosticTestType::ping));
  fillRun(result, 3, 1, 10);
  result.nameResolutionFailed = true;
  const auto decoded = DiagnosticTestResult::decodeAs<PingTestResult>(result.encodeJson());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->packets.empty());
  EXPECT_FALSE(decoded->packetsLost || decoded->averageRttInMillis || decoded->pingTarget);
  EXPECT_FALSE(decoded->nameResolutionFailed);
}

}  // namespace
}  // namespace krv::diagnostics
