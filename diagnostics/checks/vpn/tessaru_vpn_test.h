// TessaruVPNTest: the diagnostics test of the type "tessaru-vpn". It sends
// nothing: it records the tunnel's state as the extension knows it (the
// connection state handed to the run, the session's addresses and
// connecting status, the configured server, the last disconnect reason with
// its text) in its TessaruVPNTestResult, whose evaluation gives the verdict.
//
// execute() and cancel() exclude each other under the test's own lock, so a
// cancel either comes before the whole snapshot (nothing is recorded) or
// after it; neither waits for anything else.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "diagnostics/model/vpn_and_name_resolution_results.h"
#include "diagnostics/checks/executor/network_test.h"

namespace krv::diagnostics {

class TessaruVPNTest final : public DiagnosticTest {
 public:
  explicit TessaruVPNTest(const DiagnosticTestParameters& parameters);

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override { return "TessaruVPN"; }
  std::shared_ptr<DiagnosticTestResult> getResult() override;
  int64_t timeoutSec() const override { return 0; }

 private:
  std::mutex lock_;
  bool canceled_ = false;
  const std::shared_ptr<TessaruVPNTestResult> result_;
};

}  // namespace krv::diagnostics
