// PingTest: the diagnostics test of the type "ping" (and the web-resource
// test's IPv4 and IPv6 ping steps). It runs the ping probe (KRVPingTest)
// with 20 echo requests against its target through IcmpProbeRun, which
// waits for the probe's end within the test's limit, and has the probe copy
// the echoes and statistics into its PingTestResult; a name that did not
// resolve, a time-out or another error goes into the result's error.
//
// The echo timeout is the diagnostics ping timeout setting in milliseconds,
// kept as it is (999 ms stays 999 ms; the result's `timeout` is it / 1000).
//
// The probe, the policy check and the setting come from Parts (the ping
// probe class, KRVPolicyCheck and KRVDatapipeSettings by default; tests hand
// in scripted ones).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/model/ping_test_result.h"
#include "diagnostics/probes/test_classes/krv_ping_test.h"
#include "diagnostics/checks/ping/icmp_probe_run.h"

namespace krv::diagnostics {

class PingTest final : public DiagnosticTest {
 public:
  static constexpr int64_t DEFAULT_TIMEOUT_SEC = 20;
  static constexpr uint32_t kNumAttempts = 20;

  struct Parts {
    // A run of the probe for the parameters; null when none can be made.
    std::function<std::shared_ptr<IcmpProbe>(const KRVPingTestParameters&)> makeProbe;
    IcmpProbeRun::IsTunneledOrBlocked isTunneledOrBlocked;
    // The diagnostics ping timeout in milliseconds.
    std::function<uint32_t()> pingTimeoutMs;
  };
  // KRVPingTest, KRVPolicyCheck and the diagnostics ping timeout setting.
  static Parts probeParts();

  PingTest(const DiagnosticTestParameters& parameters, PingTestType type, Parts parts = probeParts(),
           int64_t timeoutSec = DEFAULT_TIMEOUT_SEC);

  void execute(TestConnectionState tessaruState) override;
  void cancel() override { run_.cancel(); }
  std::string summary() override;
  std::shared_ptr<DiagnosticTestResult> getResult() override { return run_.evaluatedResult(); }
  int64_t timeoutSec() const override { return timeoutSec_; }

 private:
  const Parts parts_;
  const int64_t timeoutSec_;
  const PingTestType type_;
  std::optional<std::string> pingTarget_;
  uint32_t pingTimeoutMs_ = 0;
  const std::shared_ptr<PingTestResult> result_;
  IcmpProbeRun run_;
};

}  // namespace krv::diagnostics
