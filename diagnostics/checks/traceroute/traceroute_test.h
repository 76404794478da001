// TracerouteTest: the diagnostics test of the type "traceroute" (and the
// web-resource test's traceroute steps). It runs the traceroute probe
// (KRVTracerouteTest, 30 hops, 3 echoes a hop) against its target through
// IcmpProbeRun and has the probe copy its hops into its
// TracerouteTestResult. Its limit is 120 s (60 s inside a web-resource
// test); the echo timeout is the diagnostics ping timeout setting in
// milliseconds.
//
// The probe, the policy check and the setting come from Parts (the
// traceroute probe class, KRVPolicyCheck and KRVDatapipeSettings by
// default; tests hand in scripted ones).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/model/tcp_and_traceroute_results.h"
#include "diagnostics/probes/test_classes/krv_traceroute_test.h"
#include "diagnostics/checks/ping/icmp_probe_run.h"

namespace krv::diagnostics {

class TracerouteTest final : public DiagnosticTest {
 public:
  static constexpr int64_t DEFAULT_TIMEOUT_SEC = 120;
  static constexpr int64_t WEB_RESOURCE_TIMEOUT_SEC = 60;

  struct Parts {
    std::function<std::shared_ptr<IcmpProbe>(const KRVTracerouteTestParameters&)> makeProbe;
    IcmpProbeRun::IsTunneledOrBlocked isTunneledOrBlocked;
    std::function<uint32_t()> pingTimeoutMs;
  };
  static Parts probeParts();

  // `timeoutSec` absent: 120 s, or 60 s for parameters of the type
  // "web-resource".
  TracerouteTest(const DiagnosticTestParameters& parameters, PingTestType type, Parts parts = probeParts(),
                 std::optional<int64_t> timeoutSec = std::nullopt);

  void execute(TestConnectionState tessaruState) override;
  void cancel() override { run_.cancel(); }
  std::string summary() override;
  std::shared_ptr<DiagnosticTestResult> getResult() override { return run_.evaluatedResult(); }
  int64_t timeoutSec() const override { return timeoutSec_; }

 private:
  const Parts parts_;
  const int64_t timeoutSec_;
  const PingTestType type_;
  std::optional<std::string> tracerouteTarget_;
  uint32_t echoTimeoutMs_ = 0;
  const std::shared_ptr<TracerouteTestResult> result_;
  IcmpProbeRun run_;
};

}  // namespace krv::diagnostics
