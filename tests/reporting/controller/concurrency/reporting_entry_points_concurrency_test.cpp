// The engine's entry points from eight threads (flows, session counters,
// launches, settings changes) while reporting starts and stops on the main
// queue: no data race (this suite also runs under ThreadSanitizer), no
// launch handed to the dispatcher twice, and the launches that arrive while
// reporting is stopped are all handed over by the next start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_impl.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "reporting/controller/krv_reporting.h"
#include "reporting/controller/reporting_entry_points.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/reporting/pipeline/recording_accumulator.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/fake_diagnostic_test_executor.h"
#include "tests/fixtures/fake_location_manager.h"
#include "tests/fixtures/fake_network_path_source.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"

namespace krv::reporting {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 150;

class EntryPointsConcurrencyTest : public ::testing::Test {
 protected:
  EntryPointsConcurrencyTest()
      : dispatcher_(dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded)) {
    dispatch::setProcessDispatcher(dispatcher_.get());
    mainThread_ = std::thread([this] { dispatcher_->runMain(); });
    setPolicyEngineServices(&policy_);
    setSessionCoreServices(&session_);
    settings_.configure("https://reports.corp.test/ingest", std::string(64, 'a'));
    auto accumulator = std::make_unique<testing_support::RecordingAccumulator>();
    recorder_ = accumulator.get();
    KRVReporting::Parts parts;
    parts.eventDispatcher = EventDispatcher::create(std::move(accumulator));
    parts.makeTestExecutor = [](std::shared_ptr<EventDispatcher>) {
      return std::make_shared<testing::FakeDiagnosticTestExecutor>();
    };
    parts.locationFacade = std::make_shared<testing::FakeLocationManager>();
    parts.pathSourceFactory = testing::FakeNetworkPathSource::factory(
        std::make_shared<testing::FakeNetworkPathSource::Shared>());
    parts.retryRequest = [] {};
    controller_ = KRVReporting::create(std::move(parts));
    KRVReporting::setSharedInstance(controller_);
  }
  ~EntryPointsConcurrencyTest() override {
    onMain([this] {
      if (controller_->isReporting()) controller_->stopReporting(0);
    });
    KRVReporting::setSharedInstance(nullptr);
    controller_.reset();
    dispatcher_->mainQueue()->async([this] { dispatcher_->stopMain(); });
    mainThread_.join();
    dispatch::setProcessDispatcher(nullptr);
    dispatcher_->stop();
    setSessionCoreServices(nullptr);
    setPolicyEngineServices(nullptr);
  }
  // Runs `work` on the main queue and waits for it.
  void onMain(std::function<void()> work) { ASSERT_EQ(dispatcher_->mainQueue()->sync(work), kStatusSuccess); }
  static void launch(uint32_t pid) {
    uint8_t key[16] = {};
    std::memcpy(key, &pid, sizeof pid);
    reportingAddAppOpenEvent(pid, key, "App", nullptr, nullptr, nullptr, nullptr);
  }
  // The launches handed to the dispatcher, by process id.
  std::map<std::string, int> deliveredLaunches() {
    controller_->eventDispatcher()->syncOnQueue([] {});
    std::map<std::string, int> out;
    for (const auto& call : recorder_->callsOf("app")) ++out[call.text];
    return out;
  }

  testing_support::SamplesRoot samples_;
  testing_support::ReportingSettingsEnv settings_;
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher_;
  std::thread mainThread_;
  testing::FakePolicyEngine policy_;
  testing::FakeSessionCore session_;
  testing_support::RecordingAccumulator* recorder_ = nullptr;
  std::shared_ptr<KRVReporting> controller_;
};

TEST_F(EntryPointsConcurrencyTest, EntryPointsRaceStartsAndStops) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        switch ((t + i) % 4) {
          case 0:
            reportingAddFlow("Close", 7, 2, "10.0.0.2", 5000, "10.0.0.9", 443, nullptr, 6, 1, 2, 3, 1, 2, 3,
                             static_cast<uint64_t>(t * kRounds + i), false, false, false, false, false, 0, 0, 0,
                             nullptr, nullptr, nullptr);
            break;
          case 1:
            reportingAddSessionStats(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, static_cast<uint64_t>(i));
            break;
          case 2:
            launch(static_cast<uint32_t>(100000 + t * kRounds + i));
            break;
          default:
            reportingPostDynamicSettingsChanged(i % 2 ? 1190 : 8194);
            break;
        }
      }
    });
  }
  go.store(true);
  for (int round = 0; round < 20; ++round) {
    onMain([this] { controller_->updateConnectionState(2, 0, std::nullopt); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    onMain([this, round] { controller_->stopReporting(round % 3); });
  }
  for (std::thread& thread : threads) thread.join();
  onMain([] {});  // everything the threads posted has run
  for (const auto& [pid, count] : deliveredLaunches()) EXPECT_EQ(count, 1) << pid;

  // Stopped now: new launches wait, and the next start hands each over once.
  onMain([this] { controller_->stopReporting(0); });
  recorder_->clear();
  for (uint32_t pid = 1; pid <= 40; ++pid) launch(pid);
  onMain([this] { EXPECT_EQ(controller_->pendingAppOpenEvents().size(), 40u); });
  onMain([this] { controller_->updateConnectionState(3, 0, std::nullopt); });
  const auto delivered = deliveredLaunches();
  EXPECT_EQ(delivered.size(), 40u);
  for (const auto& [pid, count] : delivered) EXPECT_EQ(count, 1) << pid;
}

}  // namespace
}  // namespace krv::reporting
