// The test double of the diagnostic test executor for the reporting
// controller's tests (the real one is diagnostics/tests/executor): it records
// the controller's calls and answers a status and an in-progress flag the test
// sets. Header only; safe from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/tests/diagnostic_test_executor.h"

namespace krv::testing {

class FakeDiagnosticTestExecutor final : public diagnostics::DiagnosticTestExecutor {
 public:
  void start() override { record("start"); }
  void stop() override { record("stop"); }
  bool isTestInProgress() override { return inProgress.load(); }
  void cancelManualTest() override { record("cancel"); }
  diagnostics::TestExecStatus runDiagnosticsTestWithSource(int64_t source,
                                                           const std::optional<std::string>& comment) override {
    record("diagnostics " + std::to_string(source) + " " + comment.value_or("-"));
    return answer;
  }
  diagnostics::TestExecStatus runBandwidthTestWithSource(int64_t source,
                                                         const std::optional<std::string>& comment) override {
    record("bandwidth " + std::to_string(source) + " " + comment.value_or("-"));
    return answer;
  }
  void onDynamicSettingsChanged(uint32_t settingId) override { record("settings " + std::to_string(settingId)); }
  void onNetworkChange() override { record("network"); }
  void setActiveAdapterIndex(uint32_t index) override { record("active " + std::to_string(index)); }
  void clearActiveAdapterIndex() override { record("cleared"); }

  std::vector<std::string> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t count(const std::string& call) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const std::string& c : calls_) n += c == call ? 1 : 0;
    return n;
  }

  std::atomic<bool> inProgress{false};
  diagnostics::TestExecStatus answer = diagnostics::TestExecStatus::Success;

 private:
  void record(std::string call) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace krv::testing
