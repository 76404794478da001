// DiagnosticTestExecutorImpl: the extension's test executor behind
// DiagnosticTestExecutor. It admits at most one run at a time (a bandwidth
// run or a diagnostics run, asked for by the application, a server policy
// trigger or one of its two schedules), keeps at most one deferred request
// of the other type, cancels the current run on request, on stop and on a
// network change, holds the active adapter index, and re-arms its schedules
// when the server changes them. An admitted run is a list of tests built
// from the server's settings by its NetworkTestFactory and queued as work
// items on the serial queue "tessaru.networktests"; the run's outcome goes to
// the shared test settings the application reads (KRVNetworkTestSettings)
// and to the reporting event dispatcher.
//
// The application's view of a run ("BandwidthTestResults", the diagnostics
// list, index and results) is reset only once a request is admitted, so a
// refused button press never wipes the running run's results.
//
// Created by the reporting controller through the factory the extension's
// entry point installs (KRVReporting::setTestExecutorFactory). Every operation may be called
// from any thread. `lock_` (recursive) guards admission, the run's tests,
// the queued request, cancellation and the finish items; a test's cancel()
// runs under it and never waits for the test. The settling time after a
// bandwidth run is measured on the monotonic clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/checks/diagnostic_test_executor.h"
#include "diagnostics/checks/executor/network_test.h"
#include "diagnostics/checks/schedule/scheduled_test_task.h"
#include "platform/dispatch/dispatch.h"

namespace krv::reporting {
class EventDispatcher;
}  // namespace krv::reporting

namespace krv::diagnostics {

class BandwidthTestResult;

class DiagnosticTestExecutorImpl final : public DiagnosticTestExecutor,
                                         public std::enable_shared_from_this<DiagnosticTestExecutorImpl> {
 public:
  enum class TestType { Bandwidth = 0, Diagnostics = 1 };
  struct QueuedTest {
    TestType testType = TestType::Bandwidth;
    int64_t source = 0;
    std::optional<std::string> comment;
  };

  static constexpr char kQueueLabel[] = "tessaru.networktests";
  // The settings whose change re-arms a schedule.
  static constexpr uint32_t kSettingBandwidthTestSchedule = 24834;
  static constexpr uint32_t kSettingClientReportSchedule = 24835;

  // `factory` builds the runs' tests (BuiltNetworkTestFactory in the
  // extension).
  static std::shared_ptr<DiagnosticTestExecutorImpl> initWithEventDispatcher(
      std::shared_ptr<reporting::EventDispatcher> eventDispatcher, std::shared_ptr<NetworkTestFactory> factory,
      NetworkTestLimits limits = {}, ScheduledTestTask::RandomBits random = nullptr);
  ~DiagnosticTestExecutorImpl() override;
  DiagnosticTestExecutorImpl(const DiagnosticTestExecutorImpl&) = delete;
  DiagnosticTestExecutorImpl& operator=(const DiagnosticTestExecutorImpl&) = delete;

  void start() override;
  void stop() override;
  bool isTestInProgress() override;
  void cancelManualTest() override;
  TestExecStatus runDiagnosticsTestWithSource(int64_t source, const std::optional<std::string>& comment) override;
  TestExecStatus runBandwidthTestWithSource(int64_t source, const std::optional<std::string>& comment) override;
  void onDynamicSettingsChanged(uint32_t settingId) override;
  void onNetworkChange() override;
  void setActiveAdapterIndex(uint32_t index) override;
  void clearActiveAdapterIndex() override;

  // --- what the tests look at ---------------------------------------------------------------
  std::optional<QueuedTest> queuedTest() const;
  std::shared_ptr<ScheduledTestTask> diagsScheduler() const;
  std::shared_ptr<ScheduledTestTask> bandwidthScheduler() const;
  bool networkChangeFlag() const { return networkChange_.load(); }
  bool cancelFlag() const { return cancel_.load(); }

 private:
  DiagnosticTestExecutorImpl(std::shared_ptr<reporting::EventDispatcher> eventDispatcher,
                             std::shared_ptr<NetworkTestFactory> factory, NetworkTestLimits limits,
                             ScheduledTestTask::RandomBits random);

  void cancelTest(int64_t source, bool force);
  void runQueuedTest(uint64_t afterDelayMs);
  void armDiagnosticsSchedule();
  void armBandwidthSchedule();
  void armSchedule(TestType type);
  bool isTestInProgressLocked() const;
  std::optional<uint32_t> activeAdapter() const;

  std::vector<std::shared_ptr<NetworkTest>> createBandwidthTests(const BandwidthTestSettings& settings,
                                                                 const std::shared_ptr<BandwidthTestResult>& result);
  static void saveBandwidthResult(const BandwidthTestResult& result, int64_t source);
  void queueBandwidthRun(std::vector<std::shared_ptr<NetworkTest>> tests, std::shared_ptr<BandwidthTestResult> result,
                         int64_t source, TestConnectionState state);
  struct DiagnosticsRun;
  void buildDiagnosticTests(std::vector<std::shared_ptr<DiagnosticTest>>* tests, std::vector<std::string>* names);
  void queueDiagnosticsTestItems(const std::shared_ptr<DiagnosticsRun>& run);
  void queueDiagnosticsEndItems(const std::shared_ptr<DiagnosticsRun>& run);

  const std::shared_ptr<reporting::EventDispatcher> eventDispatcher_;
  const std::shared_ptr<NetworkTestFactory> factory_;
  const NetworkTestLimits limits_;
  const ScheduledTestTask::RandomBits random_;
  dispatch::QueuePtr serialQueue_;

  std::atomic<bool> testInProgress_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> networkChange_{false};
  // -1 while absent; read without the lock by the cancellation's first step.
  std::atomic<int64_t> curTestSource_{-1};

  mutable std::recursive_mutex lock_;
  std::optional<uint64_t> blockTestsUntilMs_;  // monotonic
  std::vector<std::shared_ptr<NetworkTest>> tests_;
  TestType curTestType_ = TestType::Bandwidth;
  std::optional<QueuedTest> queuedTest_;

  mutable std::mutex activeAdapterLock_;
  std::optional<uint32_t> activeAdapterIndex_;

  mutable std::mutex schedulersLock_;
  std::shared_ptr<ScheduledTestTask> diagsScheduler_;
  std::shared_ptr<ScheduledTestTask> bandwidthScheduler_;
};

}  // namespace krv::diagnostics
