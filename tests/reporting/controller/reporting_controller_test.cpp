// The reporting controller on a manual main queue in virtual time, with the
// engine's services, the policy engine, the location facade, the path source
// and the test executor played by the shared doubles: when reporting starts
// and stops, what waits for a start, the settings matrix, the data-gateway
// rule, the test operations, and what the engine's entry points hand on.
#include <gtest/gtest.h>

#include "services/policy/policy_services.h"
#include "session/extension_state/vpn_extension_info.h"
#include "services/session/session_services.h"
#include "reporting/controller/krv_reporting.h"
#include "reporting/controller/reporting_entry_points.h"
#include "reporting/diags/manager/diags_event_bridge.h"
#include "reporting/pipeline/persistent_storage.h"
#include "shared/settings/datapipe_settings.h"
#include "support/logging/error_message.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/reporting/pipeline/recording_accumulator.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diagnostic_test_executor.h"
#include "tests/fixtures/fake_location_manager.h"
#include "tests/fixtures/fake_network_path_source.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/scoped_time_zone.h"
#include "tests/fixtures/service_log_capture.h"
#include "config/config_store.h"

namespace krv::reporting {
namespace {

using diagnostics::TestExecStatus;
using support::ErrorMessage;

class ReportingControllerTest : public ::testing::Test {
 protected:
  ReportingControllerTest() : clock_(testing_support::at("2026-03-05T10:00:00Z")) {
    setPolicyEngineServices(&policy_);
    setSessionCoreServices(&session_);
    setConnectionState(kClientStateIdle);
    auto accumulator = std::make_unique<testing_support::RecordingAccumulator>();
    recorder_ = accumulator.get();
    KRVReporting::Parts parts;
    parts.eventDispatcher = EventDispatcher::create(std::move(accumulator));
    parts.makeTestExecutor = [this](std::shared_ptr<EventDispatcher>) { return executor_; };
    parts.locationFacade = std::make_shared<testing::FakeLocationManager>();
    parts.pathSourceFactory = testing::FakeNetworkPathSource::factory(paths_);
    parts.retryRequest = [this] { ++retries_; };
    controller_ = KRVReporting::create(std::move(parts));
    log_ = std::make_unique<testing::ServiceLogCapture>();  // after the controller installed its blocks
    KRVReporting::setSharedInstance(controller_);
  }
  ~ReportingControllerTest() override {
    KRVReporting::setSharedInstance(nullptr);
    if (controller_->isReporting()) stopOnMain(0);
    controller_.reset();
    queues_.pump();
    setSessionCoreServices(nullptr);
    setPolicyEngineServices(nullptr);
    VpnExtensionInfo::setAppPresent(false);
  }
  void setConnectionState(uint32_t state) {
    testing::FakeSessionCore::Accessors accessors;
    accessors.connectionState = state;
    session_.setAccessors(accessors);
  }
  void configure() { settings_.configure("https://reports.corp.test/ingest", std::string(64, 'a')); }
  // The dispatcher's stop waits for its serial queue, which this thread runs.
  void onMainWhilePumping(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done.store(true);
    });
    EXPECT_TRUE(queues_.pumpUntil([&] { return done.load(); }, 30000));
    worker.join();
    queues_.pump();
  }
  void stopOnMain(int32_t reason) { onMainWhilePumping([&] { controller_->stopReporting(reason); }); }
  void stateOnMain(int32_t state) {
    controller_->updateConnectionState(state, 0, std::nullopt);
    queues_.pump();
  }
  void settingsOnMain(uint32_t id) {
    onMainWhilePumping([&] { controller_->onDynamicSettingsChanged(id); });
  }

  testing_support::SamplesRoot samples_;
  testing_support::ReportingSettingsEnv settings_;
  testing_support::TestClock clock_;
  testing::ManualDispatch queues_;
  testing::EventCapture events_;
  testing::FakePolicyEngine policy_;
  testing::FakeSessionCore session_;
  std::shared_ptr<testing::FakeDiagnosticTestExecutor> executor_ = std::make_shared<testing::FakeDiagnosticTestExecutor>();
  std::shared_ptr<testing::FakeNetworkPathSource::Shared> paths_ = std::make_shared<testing::FakeNetworkPathSource::Shared>();
  int retries_ = 0;
  testing_support::RecordingAccumulator* recorder_ = nullptr;
  std::shared_ptr<KRVReporting> controller_;
  std::unique_ptr<testing::ServiceLogCapture> log_;
};

TEST_F(ReportingControllerTest, StartsOnAStateWithSettingsAndStopsOnlyWhenTold) {
  stateOnMain(2);
  EXPECT_FALSE(controller_->isReporting());  // not configured
  configure();
  stateOnMain(2);
  EXPECT_TRUE(controller_->isReporting());
  EXPECT_EQ(executor_->count("start"), 1u);
  EXPECT_EQ(paths_->starts.load(), 1);
  EXPECT_EQ(KRVDatapipeSettings::localizedReportingStatus(), "Active");
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_START_COLLECTION)), 1u);
  stateOnMain(0);
  EXPECT_TRUE(controller_->isReporting());  // a state of 0 alone does not stop
  stateOnMain(3);
  EXPECT_TRUE(controller_->ziplogRetryTask().ziplogUploaderStarted());
  EXPECT_EQ(retries_, 1);
  recorder_->clear();
  stopOnMain(7);
  EXPECT_FALSE(controller_->isReporting());
  EXPECT_EQ(KRVDatapipeSettings::localizedReportingStatus(), "Not configured");
  EXPECT_EQ(executor_->count("stop"), 1u);
  EXPECT_EQ(paths_->cancels.load(), 1);
  EXPECT_FALSE(controller_->ziplogRetryTask().ziplogUploaderStarted());
  // The stop's reason went to the dispatcher as a disconnect.
  bool reason = false;
  for (const auto& call : recorder_->callsOf("client")) reason = reason || call.client->disconnectReason == 7;
  EXPECT_TRUE(reason);
}

TEST_F(ReportingControllerTest, SettingsStartAndStopReportingWhileAStateIsKnown) {
  setConnectionState(kClientStateConnected);  // the engine's state, read with the change
  configure();
  settingsOnMain(24876);
  EXPECT_TRUE(controller_->isReporting());
  EXPECT_TRUE(controller_->ziplogRetryTask().ziplogUploaderStarted());
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_COLLECTION_ENABLED)), 1u);
  settings_.clear(24877);
  settingsOnMain(24877);
  EXPECT_FALSE(controller_->isReporting());
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_COLLECTION_DISABLED)), 1u);
  // Every change reaches the collection manager and the executor.
  EXPECT_EQ(executor_->count("settings 24877"), 1u);
  // With the engine's state 0, configured settings start nothing.
  setConnectionState(kClientStateIdle);
  configure();
  settingsOnMain(0);
  EXPECT_FALSE(controller_->isReporting());
}

TEST_F(ReportingControllerTest, LaunchesAndIdentitiesWaitForTheStart) {
  controller_->addAppOpenEvent(10, {"aa", "Mail", std::nullopt, "/usr/bin/mail", "1.0"});
  controller_->addAppOpenEvent(11, {"bb", "Shell", std::nullopt, std::nullopt, std::nullopt});
  controller_->addAppOpenEvent(10, {"cc", "Mail2", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(controller_->pendingAppOpenEvents().size(), 2u);
  controller_->setIdentity(std::string("ignored"), false);  // no user setting: nothing
  EXPECT_FALSE(controller_->pendingUser());
  settings_.set(1190, "alice");
  controller_->setIdentity(std::string("ignored"), false);
  controller_->setIdentity(std::string("device-1"), true);
  EXPECT_EQ(controller_->pendingUser(), "alice");
  EXPECT_EQ(controller_->pendingDeviceAuthIdentity(), "device-1");
  configure();
  stateOnMain(2);
  queues_.pump();
  const auto apps = recorder_->callsOf("app");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].text, "cc/10");
  EXPECT_EQ(apps[1].text, "bb/11");
  EXPECT_TRUE(controller_->pendingAppOpenEvents().empty());
  EXPECT_FALSE(controller_->pendingUser());
  const TessaruClientState state = controller_->eventDispatcher()->currentClientState();
  EXPECT_EQ(state.user, "alice");
  EXPECT_EQ(state.deviceAuthId, "device-1");
  EXPECT_TRUE(state.sessionId);
  // A stop drops launches that arrive while stopped.
  stopOnMain(0);
  controller_->addAppOpenEvent(12, {"dd", "Editor", std::nullopt, std::nullopt, std::nullopt});
  stopOnMain(0);
  EXPECT_TRUE(controller_->pendingAppOpenEvents().empty());
}

TEST_F(ReportingControllerTest, TheDataGatewayRuleFollowsTheForceSetting) {
  PolicyBlob* const handle = reinterpret_cast<PolicyBlob*>(0x1000);
  policy_.setDataGatewayAnswer(handle);
  configure();
  controller_->setDataGatewayPolicy(KRVDatapipeSettings::getReportingServerAddress());
  EXPECT_FALSE(controller_->hasDataGatewayPolicy());  // the setting is off
  settings_.set(28678, "1");
  settingsOnMain(28678);
  EXPECT_TRUE(controller_->hasDataGatewayPolicy());
  ASSERT_EQ(policy_.dataGatewayLists().size(), 1u);
  EXPECT_EQ(policy_.dataGatewayLists()[0], u"reports.corp.test");
  settings_.set(28678, "0");
  settingsOnMain(28678);
  EXPECT_FALSE(controller_->hasDataGatewayPolicy());
  EXPECT_EQ(policy_.dataGatewayClears(), std::vector<PolicyBlob*>{handle});
  EXPECT_EQ(policy_.dataGatewayLists().size(), 1u);
  // An address without a host installs nothing and says so.
  settings_.set(28678, "1");
  settings_.set(24876, "no address");
  settingsOnMain(28678);
  EXPECT_FALSE(controller_->hasDataGatewayPolicy());
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_ERROR_TUNNEL_POLICY_HOST_UNDEFINED)), 1u);
}

TEST_F(ReportingControllerTest, TestOperations) {
  EXPECT_EQ(controller_->runBandwidthTestWithSource(1, std::nullopt), TestExecStatus::ErrorNotReporting);
  EXPECT_EQ(controller_->runDiagnosticTestWithSource(1, std::nullopt), TestExecStatus::ErrorNotReporting);
  EXPECT_TRUE(executor_->calls().empty());
  configure();
  stateOnMain(2);
  executor_->answer = TestExecStatus::ErrorTestInProgressQueued;
  EXPECT_EQ(controller_->runBandwidthTestWithSource(1, std::string("slow")), TestExecStatus::ErrorTestInProgressQueued);
  reportingRunDiagnosticTest("policy says");
  EXPECT_EQ(executor_->count("bandwidth 1 slow"), 1u);
  EXPECT_EQ(executor_->count("diagnostics 2 policy says"), 1u);

  // Manual runs: settings, permission, reporting and no run in progress.
  EXPECT_FALSE(controller_->canStartManualDiagnosticTest());
  settings_.set(24863, "{}");
  EXPECT_FALSE(controller_->canStartManualDiagnosticTest());
  settings_.set(24850, "1");
  EXPECT_TRUE(controller_->canStartManualDiagnosticTest());
  executor_->inProgress = true;
  EXPECT_FALSE(controller_->canStartManualDiagnosticTest());
  executor_->inProgress = false;
  settings_.set(24872, "1");
  EXPECT_FALSE(controller_->canStartManualBandwidthTest());  // no settings text
  settings_.set(24833, "not json");
  EXPECT_FALSE(controller_->canStartManualBandwidthTest());
  controller_->cancelManualTest();
  EXPECT_EQ(executor_->count("cancel"), 1u);
}

TEST_F(ReportingControllerTest, FlowsCarryTotalsOnlyWhenTheyDifferAndNeedReporting) {
  const uint32_t reputation[11] = {0, 5, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  reportingAddFlow("Close", 7, 2, "10.0.0.2", 5000, "10.0.0.9", 443, "www.corp.test", 6, 10, 20, 30, 10, 25, 30, 99,
                   false, false, false, true, false, 0, 0, 3, reputation, nullptr, nullptr);
  queues_.pump();
  EXPECT_TRUE(recorder_->callsOf("flow").empty());  // not reporting: dropped
  configure();
  stateOnMain(2);
  reportingAddFlow("Close", 7, 2, "10.0.0.2", 5000, "10.0.0.9", 443, "www.corp.test", 6, 10, 20, 30, 10, 25, 30, 99,
                   false, false, false, true, false, 0, 0, 3, reputation, nullptr, nullptr);
  queues_.pump();
  const auto flows = recorder_->callsOf("flow");
  ASSERT_EQ(flows.size(), 1u);
  const KRVFlow& flow = *flows[0].flow;
  EXPECT_FALSE(flow.totalBytesSent);
  EXPECT_EQ(flow.totalBytesReceived, 25u);
  EXPECT_FALSE(flow.totalDuration);
  EXPECT_FALSE(flow.reputation);
  EXPECT_EQ(flow.reputationCategories, (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(flow.remoteName, "www.corp.test");
  EXPECT_FALSE(flow.policyRule);
}

TEST_F(ReportingControllerTest, EntryPointsPostToTheMainQueue) {
  const uint8_t key[16] = {0xde, 0xad, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xff};
  EXPECT_EQ(imageIdForApplicationKey(key), "dead0000010203040506070809" "0a0bff");
  reportingAddAppOpenEvent(42, key, "Mail", nullptr, nullptr, "unused", nullptr);
  EXPECT_TRUE(controller_->pendingAppOpenEvents().empty());  // not yet: posted
  queues_.pump();
  ASSERT_EQ(controller_->pendingAppOpenEvents().count(42), 1u);
  EXPECT_EQ(controller_->pendingAppOpenEvents().at(42).imageID, imageIdForApplicationKey(key));
  configure();
  reportingUpdateConnectionState(3, 0, "10.77.0.5");
  queues_.pump();
  EXPECT_TRUE(controller_->isReporting());
  EXPECT_EQ(controller_->eventDispatcher()->currentClientState().vipAddress, "10.77.0.5");
  reportingRoam("");
  queues_.pump();
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_ROAM_EMPTY_POP)), 1u);
  EXPECT_EQ(executor_->count("network"), 1u);
  // The table the diagnostic event manager calls through.
  const diags::ReportingEntryPoints& table = reportingEntryPointTable();
  table.reportingPostDynamicSettingsChanged(8194);
  EXPECT_EQ(executor_->count("settings 8194"), 0u);
  queues_.pump();
  EXPECT_EQ(executor_->count("settings 8194"), 1u);
  table.reportingUpdateConnectionState(3, 0, "10.77.0.9");
  queues_.pump();
  EXPECT_EQ(controller_->eventDispatcher()->currentClientState().vipAddress, "10.77.0.9");
}

TEST_F(ReportingControllerTest, TheNetworkMonitorReachesDispatcherAndExecutor) {
  configure();
  stateOnMain(2);
  NetworkPath path;
  path.status = NetworkPathStatus::satisfied;
  path.availableInterfaces = {{"eth0", 2, NetworkInterfaceType::wiredEthernet}};
  paths_->deliver(path);
  path.availableInterfaces.clear();
  paths_->deliver(path);
  queues_.pump();
  EXPECT_EQ(executor_->count("active 2"), 1u);
  EXPECT_EQ(executor_->count("cleared"), 1u);
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_UPDATE_ADAPTERS)), 2u);
}

TEST_F(ReportingControllerTest, TheTokenChangeDeliversOnceAndAServerChangeWipesTheSamples) {
  configure();
  stateOnMain(2);
  ReportingSample sample(1, testing_support::at("2026-03-05T09:00:00Z"), {});
  sample.deltas.push_back(std::make_shared<ReportingEvent>(
      FieldsDictionary{{"x", support::AnyCodable(int64_t{1}, support::CodableType::Int64)}}, sample.startTime));
  ASSERT_TRUE(PersistentStorage::saveSample(sample));
  settings_.set(24876, "http://reports.corp.test/ingest");  // a delivery is then refused, visibly
  settings_.set(24875, "new-token");
  settingsOnMain(24875);
  settings_.set(24875, "newer-token");
  settingsOnMain(24875);
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_AUTH_TOKEN_CHANGE)), 2u);
  EXPECT_EQ(log_->count(ErrorMessage::EV_DATAPIPE_STARTUP_ERROR), 1u);  // one delivery only

  // The configured server: unreadable is no change, a different one wipes.
  EXPECT_FALSE(controller_->configuredServerChanged());
  const std::u16string first = u"vpn-a.example.org";
  configSetBinary(first.data(), static_cast<uint32_t>(first.size() * 2), "GwsAddress", nullptr,
                  ConfigScope::ProfileSettings);
  EXPECT_TRUE(controller_->configuredServerChanged());   // none stored before
  EXPECT_FALSE(controller_->configuredServerChanged());  // the same
  const std::u16string second = u"vpn-b.example.org";
  configSetBinary(second.data(), static_cast<uint32_t>(second.size() * 2), "GwsAddress", nullptr,
                  ConfigScope::ProfileSettings);
  stopOnMain(0);
  onMainWhilePumping([&] { controller_->startReporting(); });
  EXPECT_EQ(events_.count(static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_KRS_CHANGED)), 1u);
  EXPECT_EQ(PersistentStorage::oldestSample(), std::nullopt);
}

TEST(ReportingSessionIdTest, UsesTheCalendarYear) {
  testing::ScopedTimeZone utc("UTC");
  testing_support::TestClock clock(testing_support::at("2024-12-30T12:00:00Z"));  // ISO week 1 of 2025
  EXPECT_EQ(KRVReporting::getSessionId(), "2024-12-30 12:00:00");
}

}  // namespace
}  // namespace krv::reporting
