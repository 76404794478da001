// The test executor on a manual dispatcher in virtual time, its tests played
// by the scripted doubles and the reporting settings by the in-memory store:
// the admission table, the queued request, settling, cancellation by source,
// network changes, stop, the schedules it re-arms, what a run writes for the
// application and what it hands the event dispatcher, in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_report.h"
#include "diagnostics/checks/executor/diagnostic_test_executor_impl.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "services/session/session_services.h"
#include "shared/settings/network_test_settings.h"
#include "support/logging/error_message.h"
#include "support/logging/logger.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/reporting/pipeline/recording_accumulator.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/scripted_network_tests.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::diagnostics {
namespace {

using reporting::testing_support::at;
using support::ErrorMessage;
using support::Logger;
using S = TestExecStatus;

constexpr int64_t kButton = 1;
constexpr int64_t kPolicy = 2;
constexpr int64_t kScheduled = 3;

const char kBandwidthAll[] =
    R"({"serverURL":"https://bw.corp.test","token":"t","passthrough":false,"requireTrustedCert":false,)"
    R"("maxReceiveMB":10,"maxReceiveSeconds":10,"maxSendMB":10,"maxSendSeconds":10,"latencyIterations":3})";
const char kBandwidthUploadOnly[] = R"({"serverURL":"https://bw.corp.test","maxSendMB":10,"maxSendSeconds":10})";
const char kDiagnosticsThree[] =
    R"([{"test":"ping","description":"p1","host":"a"},{"test":"http","description":"h1","url":"http://x"},)"
    R"({"test":"tcp-connect","description":"t1","host":"b","port":80}])";

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : clock_(at("2026-03-06T10:00:00Z")) {
    testing::FakeSessionCore::Accessors accessors;
    accessors.connectionState = 3;
    session_.setAccessors(accessors);
    setSessionCoreServices(&session_);
    auto accumulator = std::make_unique<reporting::testing_support::RecordingAccumulator>();
    recorder_ = accumulator.get();
    dispatcher_ = reporting::EventDispatcher::create(std::move(accumulator));
    limits_.queuedTestDelayMs = 1000;
    limits_.settlingDelayMs = 15000;
    executor_ = DiagnosticTestExecutorImpl::initWithEventDispatcher(dispatcher_, factory_, limits_,
                                                                    [] { return uint64_t{1} << 52; });  // half
    settings_.set(24872, "1");
    settings_.set(24850, "1");
    settings_.set(24833, kBandwidthAll);
    settings_.set(24863, kDiagnosticsThree);
    executor_->setActiveAdapterIndex(7);
  }
  ~ExecutorTest() override {
    executor_->stop();
    queues_.pump();
    executor_.reset();
    dispatcher_.reset();
    queues_.pump();
    setSessionCoreServices(nullptr);
  }
  std::vector<std::string> journal() const { return factory_->journal->entries(); }
  std::vector<std::string> dispatcherCalls() const {
    std::vector<std::string> out;
    for (const auto& call : recorder_->calls()) {
      if (call.kind == "bw_testing") out.push_back("bw_testing " + call.text);
      if (call.kind == "bandwidthResult" || call.kind == "report") out.push_back(call.kind);
    }
    return out;
  }
  void advance(uint64_t ms) { queues_.advanceAndPump(clock_.clock(), ms); }
  std::optional<BandwidthTestResult> storedBandwidth() const {
    const auto json = KRVNetworkTestSettings::bandwidthTestResultsJson();
    return json ? BandwidthTestResult::fromJson(*json) : std::nullopt;
  }

  reporting::testing_support::SamplesRoot samples_;
  reporting::testing_support::ReportingSettingsEnv settings_;
  reporting::testing_support::TestClock clock_;
  testing::ManualDispatch queues_;
  testing::ServiceLogCapture log_;
  testing::FakeSessionCore session_;
  reporting::testing_support::RecordingAccumulator* recorder_ = nullptr;
  std::shared_ptr<reporting::EventDispatcher> dispatcher_;
  std::shared_ptr<testing::ScriptedNetworkTestFactory> factory_ =
      std::make_shared<testing::ScriptedNetworkTestFactory>();
  NetworkTestLimits limits_;
  std::shared_ptr<DiagnosticTestExecutorImpl> executor_;
};

// --- admission ---------------------------------------------------------------------------------

struct AdmissionCase {
  const char* name;
  bool runningBandwidth;
  int64_t runningSource;
  bool requestBandwidth;
  int64_t requestSource;
  S expected;
};

class AdmissionTable : public ExecutorTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTable, RefusesOrQueuesWhileARunIsInProgress) {
  const AdmissionCase& c = GetParam();
  const auto run = [&](bool bandwidth, int64_t source) {
    return bandwidth ? executor_->runBandwidthTestWithSource(source, std::nullopt)
                     : executor_->runDiagnosticsTestWithSource(source, std::nullopt);
  };
  ASSERT_EQ(run(c.runningBandwidth, c.runningSource), S::Success);  // queued, not yet pumped
  EXPECT_TRUE(executor_->isTestInProgress());
  EXPECT_EQ(run(c.requestBandwidth, c.requestSource), c.expected);
  const auto queued = executor_->queuedTest();
  EXPECT_EQ(queued.has_value(), c.expected == S::ErrorTestInProgressQueued);
  if (queued) {
    EXPECT_EQ(queued->source, c.requestSource);
    EXPECT_EQ(queued->testType == DiagnosticTestExecutorImpl::TestType::Bandwidth, c.requestBandwidth);
  }
  queues_.pump();
  EXPECT_FALSE(executor_->isTestInProgress());
  EXPECT_EQ(run(c.requestBandwidth, c.requestSource), S::Success);  // idle again
}

INSTANTIATE_TEST_SUITE_P(
    Executor, AdmissionTable,
    ::testing::Values(
        AdmissionCase{"ButtonBandwidthDuringDiagnostics", false, kButton, true, kButton, S::ErrorTestInProgress},
        AdmissionCase{"PolicyBandwidthDuringDiagnostics", false, kButton, true, kPolicy, S::ErrorTestInProgressQueued},
        AdmissionCase{"ScheduledBandwidthDuringDiagnostics", false, kPolicy, true, kScheduled,
                      S::ErrorTestInProgressQueued},
        AdmissionCase{"PolicyDiagnosticsDuringDiagnostics", false, kScheduled, false, kPolicy, S::ErrorTestInProgress},
        AdmissionCase{"ButtonDiagnosticsDuringBandwidth", true, kPolicy, false, kButton, S::ErrorTestInProgress},
        AdmissionCase{"PolicyDiagnosticsDuringBandwidth", true, kButton, false, kPolicy, S::ErrorTestInProgressQueued},
        AdmissionCase{"ScheduledBandwidthDuringBandwidth", true, kPolicy, true, kScheduled, S::ErrorTestInProgress}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecutorTest, RequestsThatFailTheirOwnChecksAnswerFourOrFive) {
  settings_.set(24872, "0");
  settings_.set(24850, "0");
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kButton, std::nullopt), S::ErrorManualTestsDisallowed);
  EXPECT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::ErrorManualTestsDisallowed);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_MANUAL_TESTS_NOT_ALLOWED), 2u);
  // A policy request is not subject to the manual switch.
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::Success);
  queues_.pump();

  settings_.clear(24833);
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::ErrorNotConfigured);
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_TEST_SETTINGS_NOT_FOUND, Logger::kLevelDebug));
  settings_.set(24833, R"({"serverURL":"https://bw.corp.test"})");  // every test off
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::ErrorNotConfigured);
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_TEST_NOT_ENABLED_IN_CONFIG, Logger::kLevelDebug));
  settings_.set(24833, kBandwidthAll);
  executor_->clearActiveAdapterIndex();
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::ErrorNotConfigured);
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_TEST_NOT_ENABLED_IN_CONFIG, Logger::kLevelError));
  executor_->setActiveAdapterIndex(7);
  settings_.set(24833, R"({"serverURL":"not a url","latencyIterations":1})");
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::ErrorNotConfigured);
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_BANDWIDTH_URL_NOT_PARSED, Logger::kLevelError, {"not a url"}));

  settings_.set(24863, R"([{"test":"ping","enabled":false},{"test":"Ping"}])");
  EXPECT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, std::nullopt), S::ErrorNotConfigured);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_UNKNOWN_DIAGNOSTIC_TEST_TYPE), 1u);
  EXPECT_FALSE(executor_->isTestInProgress());
}

TEST_F(ExecutorTest, ATestTypeThatIsNotBuiltIsLeftOutOfTheRun) {
  factory_->notBuilt = {DiagnosticTestType::http};
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::Success);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestList(), (std::vector<std::string>{"p1", "t1"}));
  factory_->notBuilt = {DiagnosticTestType::http, DiagnosticTestType::ping, DiagnosticTestType::tcpConnect};
  queues_.pump();
  EXPECT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, std::nullopt), S::ErrorNotConfigured);
}

// --- the queued request and settling ------------------------------------------------------------

TEST_F(ExecutorTest, TheQueuedRequestIsReplacedAndRunsOneSecondAfterTheRun) {
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kButton, "c"), S::Success);
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kPolicy, "first"), S::ErrorTestInProgressQueued);
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kScheduled, "second"), S::ErrorTestInProgressQueued);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_QUEUE_TEST), 2u);
  queues_.pump();  // the diagnostics run ends
  EXPECT_FALSE(executor_->isTestInProgress());
  EXPECT_TRUE(factory_->journal->with("execute latency").empty());
  advance(999);
  EXPECT_TRUE(factory_->journal->with("execute latency").empty());
  advance(1);
  EXPECT_EQ(factory_->journal->with("execute latency").size(), 1u);
  EXPECT_FALSE(executor_->queuedTest());
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DIAGS_AUTOMATED_START_STATUS, Logger::kLevelDebug, {"Success"}));
  // The queued request that ran was the second one.
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_BANDWIDTH_START, Logger::kLevelDebug, {"scheduled", "second"}));
}

TEST_F(ExecutorTest, ATimedOutBandwidthRunSettlesFifteenSecondsBeforeTheQueuedRun) {
  factory_->bandwidthStep = [](const std::string& name, BandwidthTestResult& r) {
    if (name == "upload") r.testTimedOut = true;
  };
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::Success);
  queues_.pump();
  EXPECT_TRUE(executor_->isTestInProgress());  // settling
  EXPECT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::ErrorTestInProgress);
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kScheduled, std::nullopt), S::ErrorTestInProgress);
  EXPECT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, std::nullopt), S::ErrorTestInProgressQueued);
  advance(14999);
  EXPECT_TRUE(factory_->journal->with("execute p1").empty());
  advance(1);
  EXPECT_EQ(factory_->journal->with("execute p1").size(), 1u);
  EXPECT_FALSE(executor_->isTestInProgress());
}

TEST_F(ExecutorTest, ARequestQueuedDuringSettlingAfterACancelIsQueuedAgainWhenItsStartFindsSettling) {
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kButton, std::nullopt), S::Success);
  executor_->cancelManualTest();  // bandwidth: settling for 15 s from now
  queues_.pump();                 // the run's finish item; queued start in 1 s
  EXPECT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, "late"), S::ErrorTestInProgressQueued);
  advance(1000);  // the start finds the settling time pending: queued once more
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_QUEUE_TEST), 2u);
  ASSERT_TRUE(executor_->queuedTest());
  EXPECT_TRUE(factory_->journal->with("execute p1").empty());
  advance(20000);  // nothing runs it until another run ends
  EXPECT_TRUE(factory_->journal->with("execute p1").empty());
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::Success);
  queues_.pump();
  advance(1000);
  EXPECT_EQ(factory_->journal->with("execute p1").size(), 1u);
}

// --- cancellation ---------------------------------------------------------------------------------

TEST_F(ExecutorTest, CancelManualTestCancelsOnlyARunTheApplicationStarted) {
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, std::nullopt), S::Success);
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kScheduled, std::nullopt), S::ErrorTestInProgressQueued);
  executor_->cancelManualTest();
  EXPECT_TRUE(factory_->journal->with("cancel").empty());
  EXPECT_TRUE(executor_->queuedTest());
  queues_.pump();
  EXPECT_EQ(factory_->journal->with("execute").size(), 3u);

  advance(1000);  // the queued bandwidth run (scheduled) starts and ends
  factory_->journal->clear();
  factory_->diagnosticStep = [this](const std::string& name, DiagnosticTestResult&) {
    if (name == "h1") executor_->cancelManualTest();
  };
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::Success);
  queues_.pump();
  // Every test of the list is cancelled once; the one not started never runs;
  // the running one still gives its result.
  EXPECT_EQ(journal(), (std::vector<std::string>{"execute p1", "result p1", "execute h1", "cancel p1", "cancel h1",
                                                 "cancel t1", "result h1"}));
  EXPECT_EQ(dispatcherCalls(), (std::vector<std::string>{"report", "bw_testing true", "bw_testing false",
                                                         "bandwidthResult"}));  // none of the cancelled run
  const auto stored = KRVNetworkTestSettings::diagnosticTestResultsJson();
  ASSERT_TRUE(stored);
  const auto report = DiagnosticReport::decodeFromJSONData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored->data()), stored->size()));
  ASSERT_TRUE(report);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestIndex(), 2u);
}

TEST_F(ExecutorTest, CancelManualTestAfterAButtonRunDropsTheQueuedTest) {
  factory_->bandwidthStep = [](const std::string& name, BandwidthTestResult& r) {
    if (name == "upload") r.testTimedOut = true;
  };
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kButton, std::nullopt), S::Success);
  queues_.pump();  // ended, settling
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kScheduled, std::nullopt), S::ErrorTestInProgressQueued);
  factory_->journal->clear();
  executor_->cancelManualTest();
  EXPECT_FALSE(executor_->queuedTest());
  EXPECT_TRUE(factory_->journal->with("cancel").empty());
  advance(20000);
  EXPECT_TRUE(factory_->journal->with("execute").empty());
}

TEST_F(ExecutorTest, ANetworkChangeDuringAButtonRunMarksTheStoredReportCanceled) {
  settings_.set(24851, R"([{"test":"resolve-name","description":"n1","host":"x"},)"
                       R"({"test":"tessaru-vpn","description":"v1"}])");
  factory_->diagnosticStep = [this](const std::string& name, DiagnosticTestResult&) {
    if (name == "h1") executor_->onNetworkChange();
  };
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::Success);
  queues_.pump();
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_CANCEL_NETWORK_CHANGE), 1u);
  EXPECT_EQ(factory_->journal->with("execute").size(), 2u);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestIndex(), 5u);  // jumps to the count
  const auto stored = KRVNetworkTestSettings::diagnosticTestResultsJson();
  ASSERT_TRUE(stored);
  EXPECT_EQ(nlohmann::json::parse(*stored).value("status", ""), "Canceled");
  EXPECT_TRUE(dispatcherCalls().empty());
  // The next admission clears the network-change flag.
  EXPECT_TRUE(executor_->networkChangeFlag());
  factory_->diagnosticStep = nullptr;
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::Success);
  EXPECT_FALSE(executor_->networkChangeFlag());
  queues_.pump();
  EXPECT_EQ(dispatcherCalls(), std::vector<std::string>{"report"});
}

TEST_F(ExecutorTest, ANetworkChangeCancelsAButtonBandwidthRunWithTheRoamText) {
  factory_->bandwidthStep = [this](const std::string& name, BandwidthTestResult&) {
    if (name == "latency") executor_->onNetworkChange();
  };
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kButton, std::nullopt), S::Success);
  queues_.pump();
  EXPECT_EQ(factory_->journal->with("execute").size(), 1u);
  EXPECT_EQ(dispatcherCalls(), (std::vector<std::string>{"bw_testing true", "bw_testing false"}));
  const auto stored = storedBandwidth();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->errorDescription, "Canceled due to network change.");
  EXPECT_TRUE(stored->endTime);
  EXPECT_TRUE(executor_->isTestInProgress());  // a cancelled bandwidth run settles
}

TEST_F(ExecutorTest, OnNetworkChangeWhileIdleDispatchesNothing) {
  executor_->onNetworkChange();
  queues_.pump();
  EXPECT_TRUE(executor_->networkChangeFlag());
  EXPECT_TRUE(dispatcherCalls().empty());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_CANCEL_NETWORK_CHANGE), 0u);
}

TEST_F(ExecutorTest, StopCancelsTheRunDropsTheQueueAndTheSchedules) {
  settings_.set(24835, R"({"enable":true,"intervalMinutes":30})");
  executor_->start();
  ASSERT_TRUE(executor_->diagsScheduler());
  ASSERT_TRUE(executor_->bandwidthScheduler());
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, std::nullopt), S::Success);
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::ErrorTestInProgressQueued);
  executor_->stop();
  EXPECT_FALSE(executor_->queuedTest());
  EXPECT_FALSE(executor_->diagsScheduler());
  EXPECT_FALSE(executor_->bandwidthScheduler());
  EXPECT_EQ(factory_->journal->with("cancel").size(), 3u);
  queues_.pump();
  EXPECT_TRUE(factory_->journal->with("execute").empty());
  EXPECT_FALSE(executor_->isTestInProgress());
  advance(3600 * 1000);
  EXPECT_TRUE(factory_->journal->with("execute").empty());  // no schedule fires
  executor_->start();
  EXPECT_TRUE(executor_->diagsScheduler());
}

// --- schedules ---------------------------------------------------------------------------------------

TEST_F(ExecutorTest, SettingsChangesReArmOnlyTheirSchedule) {
  executor_->onDynamicSettingsChanged(0);
  EXPECT_FALSE(executor_->diagsScheduler());  // not started: nothing armed
  settings_.set(24835, R"({"enable":true,"intervalMinutes":30})");
  settings_.set(24834, R"({"enable":true,"intervalMinutes":60})");
  executor_->start();
  const auto diags = executor_->diagsScheduler();
  const auto bandwidth = executor_->bandwidthScheduler();
  ASSERT_TRUE(diags && bandwidth);
  EXPECT_TRUE(diags->isArmed());
  const auto countOf = [this](ErrorMessage m) { return log_.count(m); };
  const size_t d0 = countOf(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_SETTINGS);
  const size_t b0 = countOf(ErrorMessage::EV_DATAPIPE_BANDWIDTH_SCHEDULE_SETTINGS);
  executor_->onDynamicSettingsChanged(24834);
  EXPECT_EQ(countOf(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_SETTINGS), d0);
  EXPECT_EQ(countOf(ErrorMessage::EV_DATAPIPE_BANDWIDTH_SCHEDULE_SETTINGS), b0 + 1);
  executor_->onDynamicSettingsChanged(24835);
  EXPECT_EQ(countOf(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_SETTINGS), d0 + 1);
  executor_->onDynamicSettingsChanged(24833);
  EXPECT_EQ(countOf(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_SETTINGS), d0 + 1);
  EXPECT_EQ(countOf(ErrorMessage::EV_DATAPIPE_BANDWIDTH_SCHEDULE_SETTINGS), b0 + 1);
  settings_.set(24835, R"({"enable":false})");
  executor_->onDynamicSettingsChanged(0);
  EXPECT_EQ(executor_->diagsScheduler(), diags);  // the same task, updated
  EXPECT_FALSE(diags->isArmed());
  EXPECT_TRUE(bandwidth->isArmed());
}

TEST_F(ExecutorTest, AScheduleFiringStartsAScheduledRun) {
  settings_.set(24835, R"({"enable":true,"intervalMinutes":10})");
  executor_->start();
  advance(299999);  // the seeded offset: half of 10 minutes
  EXPECT_TRUE(factory_->journal->with("execute").empty());
  advance(1);
  EXPECT_EQ(factory_->journal->with("execute").size(), 3u);
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_DIAGS_START, Logger::kLevelDebug, {"scheduled", ""}));
  EXPECT_EQ(dispatcherCalls(), std::vector<std::string>{"report"});
  advance(600000);
  EXPECT_EQ(factory_->journal->with("execute").size(), 6u);
}

// --- runs -----------------------------------------------------------------------------------------

TEST_F(ExecutorTest, ABandwidthRunBuildsItsTestsFromTheSettings) {
  settings_.set(24833, kBandwidthUploadOnly);
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::Success);
  auto requests = factory_->bandwidthRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].test, "upload");
  EXPECT_FALSE(requests[0].throughTunnel);  // passthrough by default
  EXPECT_TRUE(requests[0].requireTrustedCert);
  EXPECT_EQ(requests[0].timeoutSec, 60);
  EXPECT_EQ(requests[0].adapter, 7u);
  queues_.pump();
  settings_.set(24833, kBandwidthAll);
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::Success);
  requests = factory_->bandwidthRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].test, "latency");
  EXPECT_EQ(requests[2].test, "download");
  EXPECT_EQ(requests[3].test, "upload");
  EXPECT_TRUE(requests[1].throughTunnel);
  EXPECT_FALSE(requests[1].requireTrustedCert);
  EXPECT_EQ(requests[1].url, "https://bw.corp.test");
}

TEST_F(ExecutorTest, AFailingLatencyTestSkipsTheRestOfTheBandwidthRun) {
  factory_->bandwidthStep = [](const std::string& name, BandwidthTestResult& r) {
    if (name == "latency") r.errorDescription = "Unauthorized (401)";
  };
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kButton, "why"), S::Success);
  queues_.pump();
  EXPECT_EQ(factory_->journal->with("execute"), std::vector<std::string>{"execute latency state 3"});
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_DIAGS_SKIP_TEST_FAILURE), 2u);
  EXPECT_TRUE(
      log_.logged(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_FAILED, Logger::kLevelDebug, {"latency", "Unauthorized (401)"}));
  const auto stored = storedBandwidth();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->currentTestIndex, 1);
  EXPECT_EQ(stored->comment, "why");
  EXPECT_EQ(dispatcherCalls(), (std::vector<std::string>{"bw_testing true", "bw_testing false", "bandwidthResult"}));
}

TEST_F(ExecutorTest, AButtonBandwidthRunStoresAtTheRequestAfterEachTestAndAtTheEnd) {
  std::vector<int64_t> seenIndexes;
  factory_->bandwidthStep = [&](const std::string&, BandwidthTestResult&) {
    const auto stored = storedBandwidth();
    seenIndexes.push_back(stored ? stored->currentTestIndex : -1);
  };
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kButton, std::nullopt), S::Success);
  auto stored = storedBandwidth();
  ASSERT_TRUE(stored);  // published at admission
  EXPECT_EQ(stored->adapterIndex, 7u);
  EXPECT_FALSE(stored->endTime);
  queues_.pump();
  EXPECT_EQ(seenIndexes, (std::vector<int64_t>{0, 1, 2}));
  stored = storedBandwidth();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->currentTestIndex, 3);
  EXPECT_TRUE(stored->endTime);

  KRVNetworkTestSettings::clearBandwidthTestResults();
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kPolicy, std::nullopt), S::Success);
  queues_.pump();
  EXPECT_FALSE(storedBandwidth());  // a policy run stores nothing
}

TEST_F(ExecutorTest, ARefusedButtonRequestLeavesTheStoredResultsAlone) {
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::Success);
  queues_.pump();
  const auto results = KRVNetworkTestSettings::diagnosticTestResultsJson();
  ASSERT_TRUE(results);
  ASSERT_EQ(executor_->runBandwidthTestWithSource(kButton, std::nullopt), S::Success);
  queues_.pump();
  const auto bandwidth = KRVNetworkTestSettings::bandwidthTestResultsJson();
  ASSERT_TRUE(bandwidth);

  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, std::nullopt), S::Success);  // running, not pumped
  EXPECT_EQ(executor_->runDiagnosticsTestWithSource(kButton, std::nullopt), S::ErrorTestInProgress);
  EXPECT_EQ(executor_->runBandwidthTestWithSource(kButton, std::nullopt), S::ErrorTestInProgress);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestResultsJson(), results);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestIndex(), 3u);
  EXPECT_EQ(KRVNetworkTestSettings::bandwidthTestResultsJson(), bandwidth);
  queues_.pump();
}

TEST_F(ExecutorTest, AButtonDiagnosticsRunStoresItsProgressAndReport) {
  settings_.set(24851, R"([{"test":"resolve-name","description":"n1","host":"x"},)"
                       R"({"test":"tessaru-vpn","description":"v1"}])");
  std::vector<uint32_t> seen;
  factory_->diagnosticStep = [&](const std::string&, DiagnosticTestResult& r) {
    seen.push_back(KRVNetworkTestSettings::diagnosticTestIndex());
    r.status = DiagnosticTestResultStatus::Fail;
  };
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kButton, "note"), S::Success);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestList(), (std::vector<std::string>{"p1", "h1", "t1", "n1", "v1"}));
  EXPECT_FALSE(KRVNetworkTestSettings::diagnosticTestResultsJson());
  queues_.pump();
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestIndex(), 5u);
  const auto stored = KRVNetworkTestSettings::diagnosticTestResultsJson();
  ASSERT_TRUE(stored);
  const nlohmann::json report = nlohmann::json::parse(*stored);
  EXPECT_EQ(report.value("memo", ""), "note");
  EXPECT_EQ(report.value("source", ""), "button");
  // A run whose tests all fail still reports.
  EXPECT_EQ(dispatcherCalls(), std::vector<std::string>{"report"});
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_END), 5u);
  EXPECT_EQ(factory_->diagnosticAdapters().front(), 7u);
}

TEST_F(ExecutorTest, BadBuiltInSettingsLeaveTheCustomTests) {
  settings_.set(24863, "[{not json");
  settings_.set(24851, R"([{"test":"ping","description":"c1","host":"a"},{"test":"trace-it","description":"x"}])");
  ASSERT_EQ(executor_->runDiagnosticsTestWithSource(kPolicy, std::nullopt), S::Success);
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SETTINGS, Logger::kLevelError, {"[{not json"}));
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_UNKNOWN_DIAGNOSTIC_TEST_TYPE), 1u);
  queues_.pump();
  EXPECT_EQ(factory_->journal->with("execute"), std::vector<std::string>{"execute c1"});
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestList(), std::nullopt);  // not a button run
}

}  // namespace
}  // namespace krv::diagnostics
