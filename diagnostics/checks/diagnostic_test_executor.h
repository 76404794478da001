// DiagnosticTestExecutor: the one object of the extension that starts the
// diagnostic and bandwidth test runs, as the reporting controller calls it
// (by the executor's own method names). The executor itself
// (DiagnosticTestExecutorImpl) belongs to the diagnostic tests; the reporting
// controller creates it with its event dispatcher through a factory that the
// extension installs (KRVReporting::Parts), and reaches it only through this
// interface.
//
// Until an executor is installed, StoppedDiagnosticTestExecutor stands in: no
// run is admitted (status 1, ErrorUnspecifed) and no test is in progress.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv::diagnostics {

// The start status of a run request.
enum class TestExecStatus : uint64_t {
  Success = 0,
  ErrorUnspecifed = 1,
  ErrorTestInProgress = 2,
  ErrorTestInProgressQueued = 3,
  ErrorNotConfigured = 4,
  ErrorManualTestsDisallowed = 5,
  ErrorNotReporting = 6,
};

// Who asked for a run.
constexpr int64_t kTestSourceApp = 1;
constexpr int64_t kTestSourcePolicy = 2;
constexpr int64_t kTestSourceSchedule = 3;

class DiagnosticTestExecutor {
 public:
  virtual ~DiagnosticTestExecutor() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isTestInProgress() = 0;
  virtual void cancelManualTest() = 0;
  virtual TestExecStatus runDiagnosticsTestWithSource(int64_t source, const std::optional<std::string>& comment) = 0;
  virtual TestExecStatus runBandwidthTestWithSource(int64_t source, const std::optional<std::string>& comment) = 0;
  virtual void onDynamicSettingsChanged(uint32_t settingId) = 0;
  virtual void onNetworkChange() = 0;
  virtual void setActiveAdapterIndex(uint32_t index) = 0;
  virtual void clearActiveAdapterIndex() = 0;
};

// The answers while no executor is installed.
class StoppedDiagnosticTestExecutor final : public DiagnosticTestExecutor {
 public:
  void start() override {}
  void stop() override {}
  bool isTestInProgress() override { return false; }
  void cancelManualTest() override {}
  TestExecStatus runDiagnosticsTestWithSource(int64_t, const std::optional<std::string>&) override {
    return TestExecStatus::ErrorUnspecifed;
  }
  TestExecStatus runBandwidthTestWithSource(int64_t, const std::optional<std::string>&) override {
    return TestExecStatus::ErrorUnspecifed;
  }
  void onDynamicSettingsChanged(uint32_t) override {}
  void onNetworkChange() override {}
  void setActiveAdapterIndex(uint32_t) override {}
  void clearActiveAdapterIndex() override {}
};

}  // namespace krv::diagnostics
