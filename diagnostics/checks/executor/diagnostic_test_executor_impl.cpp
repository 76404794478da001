#include "diagnostics/checks/executor/diagnostic_test_executor_impl.h"

#include <nlohmann/json.hpp>

#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_report.h"
#include "diagnostics/model/diagnostic_test_parameters.h"
#include "diagnostics/model/diagnostic_test_result.h"
#include "localization/localizations.h"
#include "platform/url/url.h"
#include "reporting/model/engine/krv_tessaru_state.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "core/clock.h"
#include "shared/settings/datapipe_settings.h"
#include "shared/settings/network_test_settings.h"
#include "shared/settings/test_execution_status.h"
#include "support/http/krv_url_session_configuration.h"
#include "support/logging/logger.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

namespace {

constexpr int64_t kSourceUnknown = 0;
constexpr int64_t kSourceButton = 1;
constexpr int64_t kBandwidthRequestTimeoutSec = 60;

uint64_t nowMs() { return processClock().monotonicMs(); }

std::string sourceName(int64_t source) {
  if (source < 0 || source > 3) source = kSourceUnknown;
  return std::string(rawValue(static_cast<TestExecutorSource>(source)));
}

std::string statusName(TestExecStatus status) {
  return KRVTestExecutionStatus::stringForStatus(static_cast<uint64_t>(status));
}

TestConnectionState currentConnectionState() {
  return reporting::tessaruConnectionStateFromRawValue(reporting::KRVTessaruState::tessaruConnectionState());
}

// A server's JSON array of test entries; entries switched off are dropped.
std::vector<DiagnosticTestParameters> parseDiagnosticTestParameters(const std::string& json) {
  std::vector<DiagnosticTestParameters> out;
  if (json.empty()) return out;
  const nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
  bool ok = !root.is_discarded() && root.is_array();
  if (ok) {
    for (const nlohmann::json& entry : root) {
      auto parameters = DiagnosticTestParameters::decodeJson(entry);
      if (!parameters) {
        ok = false;
        break;
      }
      if (parameters->enabled.value_or(true)) out.push_back(std::move(*parameters));
    }
  }
  if (!ok) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SETTINGS, json);
    out.clear();
  }
  return out;
}

}  // namespace

// What a diagnostics run's work items share.
struct DiagnosticTestExecutorImpl::DiagnosticsRun {
  std::vector<std::shared_ptr<DiagnosticTest>> tests;
  std::shared_ptr<DiagnosticReport> report;
  int32_t progress = 0;
  int64_t source = 0;
  TestConnectionState state;
};

// --- creation -------------------------------------------------------------------------------

std::shared_ptr<DiagnosticTestExecutorImpl> DiagnosticTestExecutorImpl::initWithEventDispatcher(
    std::shared_ptr<reporting::EventDispatcher> eventDispatcher, std::shared_ptr<NetworkTestFactory> factory,
    NetworkTestLimits limits, ScheduledTestTask::RandomBits random) {
  return std::shared_ptr<DiagnosticTestExecutorImpl>(
      new DiagnosticTestExecutorImpl(std::move(eventDispatcher), std::move(factory), limits, std::move(random)));
}

DiagnosticTestExecutorImpl::DiagnosticTestExecutorImpl(std::shared_ptr<reporting::EventDispatcher> eventDispatcher,
                                                       std::shared_ptr<NetworkTestFactory> factory,
                                                       NetworkTestLimits limits, ScheduledTestTask::RandomBits random)
    : eventDispatcher_(std::move(eventDispatcher)),
      factory_(std::move(factory)),
      limits_(limits),
      random_(std::move(random)) {
  if (dispatch::Dispatcher* dispatcher = dispatch::processDispatcher()) {
    serialQueue_ = dispatcher->createSerialQueue(kQueueLabel);
  }
}

DiagnosticTestExecutorImpl::~DiagnosticTestExecutorImpl() {
  std::lock_guard g(schedulersLock_);
  if (diagsScheduler_) diagsScheduler_->stop();
  if (bandwidthScheduler_) bandwidthScheduler_->stop();
}

// --- start, stop, cancellation ----------------------------------------------------------------

void DiagnosticTestExecutorImpl::start() {
  running_.store(true);
  armDiagnosticsSchedule();
  armBandwidthSchedule();
}

void DiagnosticTestExecutorImpl::stop() {
  running_.store(false);
  std::shared_ptr<ScheduledTestTask> diags;
  std::shared_ptr<ScheduledTestTask> bandwidth;
  {
    std::lock_guard g(schedulersLock_);
    diags = std::move(diagsScheduler_);
    bandwidth = std::move(bandwidthScheduler_);
  }
  if (diags) diags->stop();
  if (bandwidth) bandwidth->stop();
  cancelTest(kSourceUnknown, true);
}

bool DiagnosticTestExecutorImpl::isTestInProgress() {
  std::lock_guard g(lock_);
  return isTestInProgressLocked();
}

bool DiagnosticTestExecutorImpl::isTestInProgressLocked() const {
  return testInProgress_.load() || (blockTestsUntilMs_ && *blockTestsUntilMs_ > nowMs());
}

void DiagnosticTestExecutorImpl::cancelManualTest() { cancelTest(kSourceButton, false); }

void DiagnosticTestExecutorImpl::onNetworkChange() {
  networkChange_.store(true);
  cancelTest(kSourceUnknown, true);
}

void DiagnosticTestExecutorImpl::cancelTest(int64_t source, bool force) {
  const int64_t current = curTestSource_.load();
  if (!force && current >= 0 && current != source) return;
  std::lock_guard g(lock_);
  queuedTest_.reset();
  if (!testInProgress_.load()) return;
  const uint64_t startNs = processClock().monotonicNs();
  Logger::debug(networkChange_.load() ? ErrorMessage::EV_DIAGS_CANCEL_NETWORK_CHANGE : ErrorMessage::EV_DIAGS_CANCEL);
  cancel_.store(true);
  for (const std::shared_ptr<NetworkTest>& test : tests_) {
    Logger::debug(ErrorMessage::EV_DIAGS_TEST_CANCEL, test->summary());
    test->cancel();
  }
  if (curTestType_ == TestType::Bandwidth) blockTestsUntilMs_ = nowMs() + limits_.settlingDelayMs;
  const uint64_t tookNs = processClock().monotonicNs() - startNs;
  Logger::debug(ErrorMessage::EV_DIAGS_CANCEL_COMPLETE, static_cast<int64_t>((tookNs % 1000000000u) / 1000000u));
}

// --- active adapter -------------------------------------------------------------------------------

void DiagnosticTestExecutorImpl::setActiveAdapterIndex(uint32_t index) {
  std::lock_guard g(activeAdapterLock_);
  activeAdapterIndex_ = index;
}

void DiagnosticTestExecutorImpl::clearActiveAdapterIndex() {
  std::lock_guard g(activeAdapterLock_);
  activeAdapterIndex_.reset();
}

std::optional<uint32_t> DiagnosticTestExecutorImpl::activeAdapter() const {
  std::lock_guard g(activeAdapterLock_);
  return activeAdapterIndex_;
}

// --- the queued request -------------------------------------------------------------------------

void DiagnosticTestExecutorImpl::runQueuedTest(uint64_t afterDelayMs) {
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher) return;
  std::weak_ptr<DiagnosticTestExecutorImpl> weak = weak_from_this();
  (void)dispatcher->mainQueue()->after(afterDelayMs, [weak] {
    const auto self = weak.lock();
    if (!self || self->cancel_.load()) return;
    std::optional<QueuedTest> queued;
    {
      std::lock_guard g(self->lock_);
      queued = std::move(self->queuedTest_);
      self->queuedTest_.reset();
    }
    if (!queued) return;
    const TestExecStatus status = queued->testType == TestType::Diagnostics
                                      ? self->runDiagnosticsTestWithSource(queued->source, queued->comment)
                                      : self->runBandwidthTestWithSource(queued->source, queued->comment);
    Logger::debug(ErrorMessage::EV_DIAGS_AUTOMATED_START_STATUS, statusName(status));
  });
}

std::optional<DiagnosticTestExecutorImpl::QueuedTest> DiagnosticTestExecutorImpl::queuedTest() const {
  std::lock_guard g(lock_);
  return queuedTest_;
}

// --- schedules ---------------------------------------------------------------------------------

void DiagnosticTestExecutorImpl::onDynamicSettingsChanged(uint32_t settingId) {
  if (settingId == 0) {
    armDiagnosticsSchedule();
    armBandwidthSchedule();
  } else if (settingId == kSettingBandwidthTestSchedule) {
    armBandwidthSchedule();
  } else if (settingId == kSettingClientReportSchedule) {
    armDiagnosticsSchedule();
  }
}

void DiagnosticTestExecutorImpl::armDiagnosticsSchedule() { armSchedule(TestType::Diagnostics); }
void DiagnosticTestExecutorImpl::armBandwidthSchedule() { armSchedule(TestType::Bandwidth); }

void DiagnosticTestExecutorImpl::armSchedule(TestType type) {
  if (!running_.load()) return;
  const bool diags = type == TestType::Diagnostics;
  const ScheduleSettings settings = ScheduleSettings::getSchedule(
      diags ? KRVDatapipeSettings::diagnosticsTestScheduleJson() : KRVDatapipeSettings::bandwidthTestScheduleJson());
  Logger::debug(
      diags ? ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_SETTINGS : ErrorMessage::EV_DATAPIPE_BANDWIDTH_SCHEDULE_SETTINGS,
      settings.description());
  std::lock_guard g(schedulersLock_);
  std::shared_ptr<ScheduledTestTask>& task = diags ? diagsScheduler_ : bandwidthScheduler_;
  if (task) {
    task->update(settings, false);
    return;
  }
  // The callback holds the executor weakly: a dropped executor's schedule
  // starts nothing.
  std::weak_ptr<DiagnosticTestExecutorImpl> weak = weak_from_this();
  task = ScheduledTestTask::create(
      settings,
      [weak, diags] {
        const auto self = weak.lock();
        if (!self) return;
        const TestExecStatus status = diags ? self->runDiagnosticsTestWithSource(3, std::string())
                                            : self->runBandwidthTestWithSource(3, std::string());
        Logger::debug(ErrorMessage::EV_DIAGS_AUTOMATED_START_STATUS, statusName(status));
      },
      random_);
  task->start();
}

std::shared_ptr<ScheduledTestTask> DiagnosticTestExecutorImpl::diagsScheduler() const {
  std::lock_guard g(schedulersLock_);
  return diagsScheduler_;
}

std::shared_ptr<ScheduledTestTask> DiagnosticTestExecutorImpl::bandwidthScheduler() const {
  std::lock_guard g(schedulersLock_);
  return bandwidthScheduler_;
}

// --- bandwidth runs ------------------------------------------------------------------------------

TestExecStatus DiagnosticTestExecutorImpl::runBandwidthTestWithSource(int64_t source,
                                                                      const std::optional<std::string>& comment) {
  Logger::debug(ErrorMessage::EV_DATAPIPE_BANDWIDTH_START, sourceName(source), comment.value_or(""));
  if (source == kSourceButton && !KRVDatapipeSettings::allowManualBandwidthTest()) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_MANUAL_TESTS_NOT_ALLOWED);
    return TestExecStatus::ErrorManualTestsDisallowed;
  }
  const std::optional<std::string> json = KRVDatapipeSettings::bandwidthTestSettingsJson();
  const std::optional<BandwidthTestSettings> settings = json ? BandwidthTestSettings::fromJson(json) : std::nullopt;
  if (!settings) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_TEST_SETTINGS_NOT_FOUND);
    return TestExecStatus::ErrorNotConfigured;
  }
  if (!settings->testsEnabled()) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_TEST_NOT_ENABLED_IN_CONFIG);
    return TestExecStatus::ErrorNotConfigured;
  }
  auto result = std::make_shared<BandwidthTestResult>();
  result->adapterIndex = activeAdapter();
  result->comment = comment;
  result->source = static_cast<TestExecutorSource>(source < 0 || source > 3 ? kSourceUnknown : source);
  result->passthrough = settings->passthrough;
  result->isLatencyTestEnabled = settings->latencyTestEnabled();
  result->isDownloadTestEnabled = settings->downloadTestEnabled();
  result->isUploadTestEnabled = settings->uploadTestEnabled();
  std::vector<std::shared_ptr<NetworkTest>> tests = createBandwidthTests(*settings, result);
  if (tests.empty()) {
    Logger::error(ErrorMessage::EV_DATAPIPE_TEST_NOT_ENABLED_IN_CONFIG);
    return TestExecStatus::ErrorNotConfigured;
  }
  std::lock_guard g(lock_);
  if (isTestInProgressLocked()) {
    if (source != kSourceButton && curTestType_ == TestType::Diagnostics) {
      queuedTest_ = QueuedTest{TestType::Bandwidth, source, comment};
      Logger::debug(ErrorMessage::EV_DIAGS_QUEUE_TEST, "bandwidth");
      return TestExecStatus::ErrorTestInProgressQueued;
    }
    Logger::debug(ErrorMessage::EV_DATAPIPE_TEST_IN_PROGRESS);
    return TestExecStatus::ErrorTestInProgress;
  }
  // Admitted: only now does the application's stored result change.
  saveBandwidthResult(*result, source);
  tests_ = tests;
  curTestSource_.store(source);
  curTestType_ = TestType::Bandwidth;
  testInProgress_.store(true);
  networkChange_.store(false);
  queueBandwidthRun(std::move(tests), std::move(result), source, currentConnectionState());
  return TestExecStatus::Success;
}

std::vector<std::shared_ptr<NetworkTest>> DiagnosticTestExecutorImpl::createBandwidthTests(
    const BandwidthTestSettings& settings, const std::shared_ptr<BandwidthTestResult>& result) {
  std::vector<std::shared_ptr<NetworkTest>> tests;
  const std::optional<uint32_t> adapter = activeAdapter();
  if (!adapter) {
    Logger::debug("No active adapter.");
    return tests;
  }
  const std::string url = settings.serverURL.value_or("");
  if (!settings.serverURL || !platform::Url::parse(url)) {
    Logger::error(ErrorMessage::EV_DATAPIPE_BANDWIDTH_URL_NOT_PARSED, url);
    return tests;
  }
  const support::KRVURLSessionConfiguration config(!settings.passthrough, settings.requireTrustedCert, std::nullopt,
                                                   kBandwidthRequestTimeoutSec, 0, true);
  if (settings.latencyTestEnabled()) {
    if (auto test = factory_->makeLatencyTest(config, url, settings, result)) tests.push_back(std::move(test));
  }
  if (settings.downloadTestEnabled()) {
    if (auto test = factory_->makeDownloadTest(config, url, settings, result, *adapter))
      tests.push_back(std::move(test));
  }
  if (settings.uploadTestEnabled()) {
    if (auto test = factory_->makeUploadTest(config, url, settings, result, *adapter)) tests.push_back(std::move(test));
  }
  return tests;
}

void DiagnosticTestExecutorImpl::saveBandwidthResult(const BandwidthTestResult& result, int64_t source) {
  if (source != kSourceButton) return;
  if (const std::optional<std::string> json = result.toJson()) {
    KRVNetworkTestSettings::setBandwidthTestResultsJson(json);
  } else {
    Logger::warning(ErrorMessage::EV_DATAPIPE_BANDWIDTH_ERROR_SAVING_RESULTS);
  }
}

void DiagnosticTestExecutorImpl::queueBandwidthRun(std::vector<std::shared_ptr<NetworkTest>> tests,
                                                   std::shared_ptr<BandwidthTestResult> result, int64_t source,
                                                   TestConnectionState state) {
  const auto self = shared_from_this();
  const auto dispatcher = eventDispatcher_;
  (void)serialQueue_->async([dispatcher] {
    if (dispatcher) dispatcher->setBandwidthTestInProgress(true);
  });
  for (std::shared_ptr<NetworkTest>& test : tests) {
    (void)serialQueue_->async([self, test = std::move(test), result, source, state] {
      if (self->cancel_.load()) return;
      if (result->errorDescription) {
        Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_SKIP_TEST_FAILURE, test->summary());
        return;
      }
      Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_START, test->summary());
      test->execute(state);
      if (result->errorDescription) {
        Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_FAILED, test->summary(), *result->errorDescription);
      } else {
        // The catalogue's template names the status, as the diagnostics run's records do.
        Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_END, test->summary(), std::string("Pass"));
      }
      result->currentTestIndex += 1;
      saveBandwidthResult(*result, source);
    });
  }
  (void)serialQueue_->async([self, dispatcher, result, source] {
    if (dispatcher) dispatcher->setBandwidthTestInProgress(false);
    if (source == kSourceButton) {
      result->endTime = support::Date::now();
      if (self->networkChange_.load()) result->errorDescription = Localizations::CanceledDueToRoam();
      saveBandwidthResult(*result, source);
    }
    if (!self->cancel_.load() && dispatcher) dispatcher->addBandwidthTestResult(*result);
    {
      std::lock_guard g(self->lock_);
      self->cancel_.store(false);
      self->testInProgress_.store(false);
      self->tests_.clear();
      uint64_t delayMs = self->limits_.queuedTestDelayMs;
      if (result->testTimedOut) {
        self->blockTestsUntilMs_ = nowMs() + self->limits_.settlingDelayMs;
        delayMs = self->limits_.settlingDelayMs;
      }
      self->runQueuedTest(delayMs);
    }
    Logger::debug(ErrorMessage::EV_DATAPIPE_BANDWIDTH_COMPLETE);
  });
}

// --- diagnostics runs ----------------------------------------------------------------------------

TestExecStatus DiagnosticTestExecutorImpl::runDiagnosticsTestWithSource(int64_t source,
                                                                        const std::optional<std::string>& comment) {
  Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_START, sourceName(source), comment.value_or(""));
  if (source == kSourceButton && !KRVDatapipeSettings::allowManualDiagnosticTest()) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_MANUAL_TESTS_NOT_ALLOWED);
    return TestExecStatus::ErrorManualTestsDisallowed;
  }
  auto run = std::make_shared<DiagnosticsRun>();
  std::vector<std::string> names;
  buildDiagnosticTests(&run->tests, &names);
  if (run->tests.empty()) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_TEST_SETTINGS_NOT_FOUND);
    return TestExecStatus::ErrorNotConfigured;
  }
  run->report = std::make_shared<DiagnosticReport>();
  run->report->setExecutorSource(static_cast<TestExecutorSource>(source < 0 || source > 3 ? kSourceUnknown : source));
  run->report->setComment(comment);
  run->source = source;
  {
    std::lock_guard g(lock_);
    if (isTestInProgressLocked()) {
      if (source != kSourceButton && curTestType_ == TestType::Bandwidth) {
        queuedTest_ = QueuedTest{TestType::Diagnostics, source, comment};
        Logger::debug(ErrorMessage::EV_DIAGS_QUEUE_TEST, "diagnostics");
        return TestExecStatus::ErrorTestInProgressQueued;
      }
      Logger::debug(ErrorMessage::EV_DATAPIPE_TEST_IN_PROGRESS);
      return TestExecStatus::ErrorTestInProgress;
    }
    // Admitted: only now is the application's view of the run reset.
    if (source == kSourceButton) {
      (void)KRVNetworkTestSettings::setDiagnosticTestList(names);
      KRVNetworkTestSettings::setDiagnosticTestIndex(0);
      KRVNetworkTestSettings::clearDiagnosticsTestResults();
    }
    tests_.assign(run->tests.begin(), run->tests.end());
    curTestSource_.store(source);
    curTestType_ = TestType::Diagnostics;
    testInProgress_.store(true);
    networkChange_.store(false);
    run->state = currentConnectionState();
    queueDiagnosticsTestItems(run);
  }
  queueDiagnosticsEndItems(run);
  return TestExecStatus::Success;
}

void DiagnosticTestExecutorImpl::buildDiagnosticTests(std::vector<std::shared_ptr<DiagnosticTest>>* tests,
                                                      std::vector<std::string>* names) {
  std::vector<DiagnosticTestParameters> entries;
  if (const std::optional<std::string> builtIn = KRVDatapipeSettings::builtInDiagnosticTestSettingsJson()) {
    auto parsed = parseDiagnosticTestParameters(*builtIn);
    entries.insert(entries.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
    KRVNetworkTestSettings::setCurBuiltInDiagnosticTestSettings(builtIn);
  }
  if (const std::optional<std::string> custom = KRVDatapipeSettings::customDiagnosticTestSettingsJson()) {
    auto parsed = parseDiagnosticTestParameters(*custom);
    entries.insert(entries.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
    KRVNetworkTestSettings::setCurCustomDiagnosticTestSettings(custom);
  }
  const std::optional<uint32_t> adapter = activeAdapter();
  for (const DiagnosticTestParameters& entry : entries) {
    if (entry.type == DiagnosticTestType::unknown) {
      Logger::error(ErrorMessage::EV_DATAPIPE_UNKNOWN_DIAGNOSTIC_TEST_TYPE, "unknown");
      continue;
    }
    auto test = factory_->makeDiagnosticTest(entry, adapter);
    if (!test) continue;
    tests->push_back(std::move(test));
    names->push_back(entry.localizedName().value_or(std::string(rawValue(entry.type))));
  }
}

void DiagnosticTestExecutorImpl::queueDiagnosticsTestItems(const std::shared_ptr<DiagnosticsRun>& run) {
  const auto self = shared_from_this();
  for (const std::shared_ptr<DiagnosticTest>& test : run->tests) {
    (void)serialQueue_->async([self, run, test] {
      if (self->cancel_.load()) return;
      Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_START, test->summary());
      test->execute(run->state);
      const std::shared_ptr<DiagnosticTestResult> result = test->getResult();
      if (result) run->report->addResult(result);
      const std::string outcome =
          !result ? std::string("Unknown")
                  : (result->didTimeOut ? std::string("Timeout") : std::string(rawValue(result->status)));
      Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_END, test->summary(), outcome);
      if (run->source == kSourceButton) {
        run->progress += 1;
        KRVNetworkTestSettings::setDiagnosticTestIndex(static_cast<uint32_t>(run->progress));
      }
    });
  }
}

void DiagnosticTestExecutorImpl::queueDiagnosticsEndItems(const std::shared_ptr<DiagnosticsRun>& run) {
  const auto self = shared_from_this();
  const auto dispatcher = eventDispatcher_;
  (void)serialQueue_->async([self, dispatcher, run] {
    if (!self->cancel_.load() && dispatcher) dispatcher->addDiagnosticsTestReport(run->report);
  });
  (void)serialQueue_->async([self, run] {
    if (run->source != kSourceButton) return;
    std::shared_ptr<DiagnosticReport> stored = run->report;
    if (self->networkChange_.load()) {
      KRVNetworkTestSettings::setDiagnosticTestIndex(static_cast<uint32_t>(run->tests.size()));
      // A copy: the report may already be on its way to the dispatcher.
      stored = std::make_shared<DiagnosticReport>(*run->report);
      stored->status = "Canceled";
    }
    if (const std::optional<std::string> json = stored->toJSONString()) {
      KRVNetworkTestSettings::setDiagnosticTestResultsJson(json);
    }
  });
  (void)serialQueue_->async([self, run] {
    {
      std::lock_guard g(self->lock_);
      self->cancel_.store(false);
      self->testInProgress_.store(false);
      self->tests_.clear();
      self->runQueuedTest(self->limits_.queuedTestDelayMs);
    }
    Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_COMPLETE, run->report->status);
  });
}

}  // namespace krv::diagnostics
