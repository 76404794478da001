// NameResolutionTest: the diagnostics test of the type "resolve-name". It
// resolves one host name through the tunnel's own DNS servers (KRVTunnelDns)
// and records the addresses that came back in its NameResolutionTestResult:
// at least one passes, none fails. The host is the parameters' "host", else
// the host part of their "url". The web-resource test runs one for its name
// step.
//
// Exactly one of the answer, the time-out and cancel() ends a run: they all
// decide under the test's lock, and nothing is called out of the test while
// it is held. execute() waits at most timeoutSec on the process clock;
// cancel() never waits. The resolver comes from Resolver (a KRVTunnelDns of
// the test's own by default; tests hand in a scripted one).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/model/vpn_and_name_resolution_results.h"
#include "diagnostics/probes/dns/krv_tunnel_dns.h"
#include "diagnostics/checks/executor/network_test.h"

namespace krv::diagnostics {

class NameResolutionTest final : public DiagnosticTest {
 public:
  static constexpr int64_t DEFAULT_TIMEOUT_SEC = 30;

  struct Resolver {
    // Starts a look-up of the name; the callback gets the addresses found.
    std::function<void(const std::string&, DnsCallback)> query;
    // Ends the look-ups under way.
    std::function<void()> cancel;
  };
  // A KRVTunnelDns of its own.
  static Resolver tunnelResolver();

  explicit NameResolutionTest(const DiagnosticTestParameters& parameters, Resolver resolver = tunnelResolver(),
                              int64_t timeoutSec = DEFAULT_TIMEOUT_SEC);

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override;
  std::shared_ptr<DiagnosticTestResult> getResult() override;
  int64_t timeoutSec() const override { return timeoutSec_; }

  const std::optional<std::string>& host() const { return host_; }

 private:
  struct Run;

  const std::optional<std::string> host_;
  const Resolver resolver_;
  const int64_t timeoutSec_;
  const std::shared_ptr<Run> run_;
};

}  // namespace krv::diagnostics
