// KRVPingTest: one ICMP echo test against a host for the diagnostics' ping
// test. It takes its settings from KRVPingTestParameters, resolves a host
// name through the tunnel DNS resolver when the host is not a numeric
// address (never through the device's own resolver), drives the ping engine
// (diags::icmp::PingTest) inside the tunnel and tells its delegate once that
// it completed. During that call the delegate may have the test copy every
// echo's outcome and the statistics into its PingTestResult
// (getTestResults); the engine's ICMP type and code become the result's
// response codes through two fixed tables.
//
// start, cancelWithTimeout and the resolver's answer run on the dispatch main
// queue; the engine's completion on the engine's thread. The test completes
// exactly once, on one of those.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/model/ping_test_result.h"
#include "diagnostics/probes/dns/krv_tunnel_dns.h"
#include "diagnostics/probes/icmp/ping_engine.h"
#include "system_vpn/provider_error.h"

namespace krv::diagnostics {

struct KRVPingTestParameters {
  std::optional<std::string> hostName;
  uint32_t numAttempts = 20;
  uint32_t echoTimeoutInMillis = 2000;
};

class KRVPingTest;

// The engine's results into the result record: one packet per echo (its
// time in microseconds, or the response code of its failure), then the
// figures and the lost count. What getTestResults does.
void transferPingResults(const diags::icmp::PingTest::TestResults& results, PingTestResult& result);

class KRVPingTestDelegate {
 public:
  virtual ~KRVPingTestDelegate() = default;
  // `results`: the test, whose getTestResults may be called during this call
  // only, or null when there are no engine results; `error`: none on success.
  virtual void pingTestComplete(KRVPingTest& test, KRVPingTest* results, const netext::OptionalError& error) = 0;
};

// The response code of one ICMP answer of a family (2 or 23): the tables'
// code, or 12 for a type and code they do not hold.
PingErrorResponseCode pingResponseCode(uint16_t family, uint8_t type, uint8_t code);

class KRVPingTest : public std::enable_shared_from_this<KRVPingTest> {
 public:
  // Null without parameters.
  static std::shared_ptr<KRVPingTest> initWithTestParameters(const KRVPingTestParameters* parameters);

  void setDelegate(std::weak_ptr<KRVPingTestDelegate> delegate) { delegate_ = std::move(delegate); }
  // Posts the start to the main queue; returns at once. Only a test in state
  // 0 starts.
  void start();
  // Posts the cancellation to the main queue: `timedOut` when the caller's
  // own time-out expired.
  void cancelWithTimeout(bool timedOut);
  // Valid only during the delegate's call.
  void getTestResults(PingTestResult& result) const;

  // 0 idle, 1 resolving, 2 address known, 3 engine running, 4 complete.
  int32_t state() const { return state_.load(); }
  const diags::icmp::PingTest::TestParameters& engineParameters() const { return testParameters_; }

 private:
  KRVPingTest() = default;

  void resolveHostName();
  void startPingTest();
  void complete(const netext::OptionalError& error, const diags::icmp::PingTest::TestResults* results);
  void cancelOnMainQueue(bool timedOut);

  std::atomic<int32_t> state_{0};
  diags::icmp::PingTest::TestParameters testParameters_;
  std::shared_ptr<diags::icmp::PingTest> pingTest_;
  const diags::icmp::PingTest::TestResults* testResults_ = nullptr;  // only during the delegate's call
  std::weak_ptr<KRVPingTestDelegate> delegate_;
  std::optional<std::string> hostName_;
  std::shared_ptr<KRVTunnelDns> tunnelDns_;  // touched on the main queue only
};

}  // namespace krv::diagnostics
