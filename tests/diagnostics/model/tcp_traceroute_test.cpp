// The TCP-connect and traceroute results.
#include <gtest/gtest.h>

#include <limits>

#include "diagnostics/model/tcp_and_traceroute_results.h"
#include "diagnostics/probes/test_classes/krv_traceroute_test.h"
#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using Status = DiagnosticTestResultStatus;

// The traceroute probe's record of one responder at one hop limit.
// Its times are microseconds, -1 for no answer.
KRVTracerouteHop probeHopOf(uint8_t hopLimit, std::optional<std::string> address, std::optional<std::string> name,
                            std::vector<int64_t> rttsUs) {
  KRVTracerouteHop hop(hopLimit);
  hop.remoteHostAddress = std::move(address);
  hop.remoteHostName = std::move(name);
  for (const int64_t rtt : rttsUs) hop.addPacket(rtt);
  return hop;
}

TEST(TCPTestResultTest, StatusAndParagraphs) {
  modeltest::FixtureBundle bundle;
  const struct {
    const char* what;
    std::optional<std::string> targetHost;
    std::optional<std::string> ipAddress;
    std::optional<int64_t> port;
    std::optional<double> connectTime;
    std::optional<std::string> error;
    Status status;
    const char* details;
    bool outcomeUnknown = false;
  } cases[] = {
      {"connected", "www.example.test", "192.0.2.7", 443, 0.0123, {}, Status::Pass,
       "<p>Performing TCP/IP connection to www.example.test:443</p><p>Connecting to remote address 192.0.2.7:443</p>"
       "<p>Connection to the remote host succeeded</p><p>Connection took 12 ms to establish</p>"},
      {"refused", "www.example.test", "192.0.2.7", 443, {}, "Connection <refused>", Status::Fail,
       "<p>Performing TCP/IP connection to www.example.test:443</p><p>Connecting to remote address 192.0.2.7:443</p>"
       "<p>Connection to the remote host failed</p><p>Connection &lt;refused&gt;</p>"},
      {"IPv6 literal", "2001:db8::7", "2001:db8::7", 22, 0.001, {}, Status::Pass,
       "<p>Performing TCP/IP connection to [2001:db8::7]:22</p><p>Connecting to remote address 2001:db8::7:22</p>"
       "<p>Connection to the remote host succeeded</p><p>Connection took 1 ms to establish</p>"},
      {"unresolved", "nowhere.example.test", {}, 80, {}, {}, Status::Fail,
       "<p>Performing TCP/IP connection to nowhere.example.test:80</p>"
       "<p>Could not resolve host name for nowhere.example.test.</p><p>Connection to the remote host failed</p>"},
      {"address without a port", "www.example.test", "192.0.2.7", {}, {}, {}, Status::Fail,
       "<p>Could not resolve host name for www.example.test.</p><p>Connection to the remote host failed</p>"},
      {"no target at all", {}, {}, {}, {}, {}, Status::Fail, "<p>Connection to the remote host failed</p>"},
      {"time that cannot be shown", {}, {}, {}, std::numeric_limits<double>::infinity(), {}, Status::Pass,
       "<p>Connection to the remote host succeeded</p>"},
      {"completed by the tunnel alone", "192.0.2.7", "192.0.2.7", 80, {}, {}, Status::Unknown,
       "<p>Performing TCP/IP connection to 192.0.2.7:80</p><p>Connecting to remote address 192.0.2.7:80</p>"
       "<p>The tunnel completed the connection before the gateway reported whether the remote host answered: "
       "whether it did is unknown.</p>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TCPTestResult result(modeltest::parametersOf(DiagnosticTestType::tcpConnect));
    result.targetHost = c.targetHost;
    result.ipAddress = c.ipAddress;
    result.port = c.port;
    result.connectTime = c.connectTime;
    result.executionError = c.error;
    result.connectOutcomeUnknown = c.outcomeUnknown;
    result.evaluateStatus();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.summaryCode(),
              c.status == Status::Pass ? "TCP_PASS" : (c.status == Status::Unknown ? "TCP_UNKNOWN" : "TCP_FAIL"));
    EXPECT_EQ(result.details, c.details);
  }
}

TEST(TracerouteTestResultTest, GoldenRowsWithAsterisksAndPadding) {
  modeltest::FixtureBundle bundle;
  TracerouteTestResult result(modeltest::parametersOf(DiagnosticTestType::traceroute));
  result.pingTestType = PingTestType::IPV4;
  result.tracerouteTarget = "192.0.2.7";
  result.echoRequestsPerHop = 3;
  result.maxHops = 30;
  result.echoRequestTimeoutInMillis = 1000;
  result.testTimeoutInMillis = 60000;
  // A sub-millisecond answer (0 and 312 us) is an answer, shown rounded: 0 ms.
  result.addTracerouteHop(probeHopOf(1, "10.0.0.1", "gw.local", {12000, -1, 0}));
  result.addTracerouteHop(2, std::nullopt, std::nullopt, {12.5, 3});
  result.addTracerouteHop(probeHopOf(3, "192.0.2.7", std::nullopt, {30499, 30500, 312}));
  ASSERT_EQ(result.hops.size(), 3u);
  EXPECT_EQ(result.hops[0].echoResponses,
            (std::vector<EchoResponsePacket>{
                {12, std::nullopt, 12000}, {std::nullopt, std::nullopt, std::nullopt}, {0, std::nullopt, 0}}));
  EXPECT_TRUE(result.hops[1].echoResponses.empty());  // 12.5 is not a whole number
  EXPECT_EQ(result.hops[1].hopLimit, 2);
  result.evaluateStatus();
  EXPECT_EQ(result.status, Status::Info);
  EXPECT_EQ(result.summaryCode(), "TRACE_INFO");
  EXPECT_EQ(result.details,
            "<h3>Trace route configuration:</h3><table><tr><td>Host</td><td>192.0.2.7</td></tr>"
            "<tr><td>Pings per hop</td><td>3</td></tr><tr><td>Maximum hops</td><td>30</td></tr>"
            "<tr><td>Hop timeout (ms)</td><td>1000</td></tr><tr><td>Timeout (ms)</td><td>60000</td></tr></table>"
            "<h3>Trace route statistics:</h3><table>"
            "<tr><td>1</td><td>12 ms </td><td>*</td><td>0 ms </td><td>gw.local [10.0.0.1]</td></tr>"
            "<tr><td>2</td><td></td><td></td><td></td><td>Request timed out.</td></tr>"
            "<tr><td>3</td><td>30 ms </td><td>31 ms </td><td>0 ms </td><td>192.0.2.7</td></tr></table>");
}

TEST(TracerouteTestResultTest, StatusAndSparseDetails) {
  modeltest::FixtureBundle bundle;
  for (const std::optional<bool> failed : {std::optional<bool>(), std::optional<bool>(false)}) {
    TracerouteTestResult result(modeltest::parametersOf(DiagnosticTestType::traceroute));
    result.nameResolutionFailed = failed;
    result.evaluateStatus();
    EXPECT_EQ(result.status, Status::Info);
    EXPECT_EQ(result.summaryCode(), "TRACE_INFO");
    EXPECT_EQ(result.details, "<h3>Trace route configuration:</h3><table></table>");
  }
  TracerouteTestResult unresolved(modeltest::parametersOf(DiagnosticTestType::traceroute));
  unresolved.nameResolutionFailed = true;
  unresolved.executionError = "No address for <host>";
  unresolved.addTracerouteHop(probeHopOf(1, "10.0.0.1", std::nullopt, {}));
  unresolved.hops.push_back(TracerouteHop{});  // a hop without a limit shows 0
  unresolved.evaluateStatus();
  EXPECT_EQ(unresolved.status, Status::Fail);
  EXPECT_EQ(unresolved.summaryCode(), "TRACEROUTE_FAILED_NAME_RESOLUTION");
  EXPECT_EQ(unresolved.details,
            "<h3>Trace route configuration:</h3><table></table><p>No address for &lt;host&gt;</p>"
            "<h3>Trace route statistics:</h3><table><tr><td>1</td><td>10.0.0.1</td></tr>"
            "<tr><td>0</td><td>Request timed out.</td></tr></table>");
}

}  // namespace
}  // namespace krv::diagnostics
