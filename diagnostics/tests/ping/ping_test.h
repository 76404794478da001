// PingTest: the diagnostics test of the type "ping" (and the web-resource
// test's IPv4 and IPv6 ping steps). It runs the ping probe (KRVPingTest)
// with 20 echo requests against its target, waits for the probe's end
// within its limit, and has the probe copy the echoes and statistics into
// its PingTestResult; a name that did not resolve, a time-out or another
// error goes into the result's error. It is skipped while the tunnel is
// connecting or its server unreachable when the policy would tunnel or
// block the target.
//
// The echo timeout is the diagnostics ping timeout setting in milliseconds,
// kept as it is (999 ms stays 999 ms; the result's `timeout` is it / 1000).
//
// Exactly one of the probe's end, cancel(), the forced end after the limit
// and a failed probe creation writes the outcome: they decide under the
// test's lock, and nothing is called out of the test while it is held.
// The probe and the policy check come from Parts (the ping probe class and
// KRVPolicyCheck by default; tests hand in scripted ones).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/model/ping_test_result.h"
#include "diagnostics/probes/test_classes/krv_ping_test.h"
#include "diagnostics/tests/executor/network_test.h"

namespace krv::diagnostics {

// One run of a ping probe as the ping test drives it.
class PingProbe {
 public:
  // The probe's end, called once: `fill` (when the probe has results)
  // copies them into a result during the call only; `error` is none on
  // success.
  using Completion =
      std::function<void(const std::function<void(PingTestResult&)>* fill, const netext::OptionalError& error)>;
  virtual ~PingProbe() = default;
  virtual void start(Completion completion) = 0;
  // `timedOut`: the test's own limit ran out (the probe ends with ETIMEDOUT).
  virtual void cancelWithTimeout(bool timedOut) = 0;
};

class PingTest final : public DiagnosticTest {
 public:
  static constexpr int64_t DEFAULT_TIMEOUT_SEC = 20;
  static constexpr uint32_t kNumAttempts = 20;
  static constexpr uint8_t kProtocolIcmp = 1;
  static constexpr uint8_t kProtocolIcmpV6 = 58;

  struct Parts {
    // A probe for the parameters; null when none can be made.
    std::function<std::shared_ptr<PingProbe>(const KRVPingTestParameters&)> makeProbe;
    std::function<bool(const std::optional<std::string>&, uint8_t)> isTunneledOrBlocked;
    // The diagnostics ping timeout in milliseconds.
    std::function<uint32_t()> pingTimeoutMs;
  };
  // KRVPingTest, KRVPolicyCheck and the diagnostics ping timeout setting.
  static Parts probeParts();

  PingTest(const DiagnosticTestParameters& parameters, PingTestType type, Parts parts = probeParts(),
           int64_t timeoutSec = DEFAULT_TIMEOUT_SEC);

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override;
  std::shared_ptr<DiagnosticTestResult> getResult() override;
  int64_t timeoutSec() const override { return timeoutSec_; }

 private:
  struct Run;

  const Parts parts_;
  const int64_t timeoutSec_;
  std::optional<std::string> pingTarget_;
  std::optional<std::string> host_;
  uint32_t pingTimeoutMs_ = 0;
  const std::shared_ptr<Run> run_;
};

}  // namespace krv::diagnostics
