// The executor on a threaded dispatcher, asked from several threads at once
// (requests of every source and type, manual cancels, network changes)
// while its runs execute: some runs are admitted, every run finishes and the
// executor ends idle; under TSan, without a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "diagnostics/checks/executor/diagnostic_test_executor_impl.h"
#include "platform/dispatch/dispatch_impl.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "services/session/session_services.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/scripted_network_tests.h"

namespace krv::diagnostics {
namespace {

TEST(ExecutorRace, ConcurrentRequestsCancelsAndNetworkChangesEndIdle) {
  reporting::testing_support::SamplesRoot samples;
  reporting::testing_support::ReportingSettingsEnv settings;
  settings.set(24872, "1");
  settings.set(24850, "1");
  settings.set(24833, R"({"serverURL":"https://bw.corp.test","maxReceiveMB":1,"maxReceiveSeconds":1,)"
                      R"("maxSendMB":1,"maxSendSeconds":1,"latencyIterations":1})");
  settings.set(24863, R"([{"test":"ping","description":"p"},{"test":"http","description":"h"}])");
  testing::FakeSessionCore session;
  setSessionCoreServices(&session);
  {
    auto dispatcher = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded);
    dispatch::setProcessDispatcher(dispatcher.get());
    std::thread mainRunner([&] { (void)dispatcher->runMain(); });
    auto factory = std::make_shared<testing::ScriptedNetworkTestFactory>();
    factory->bandwidthStep = [](const std::string&, BandwidthTestResult&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    factory->diagnosticStep = [](const std::string&, DiagnosticTestResult&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    NetworkTestLimits limits;
    limits.settlingDelayMs = 5;
    limits.queuedTestDelayMs = 1;
    auto events = reporting::EventDispatcher::create();
    auto executor = DiagnosticTestExecutorImpl::initWithEventDispatcher(events, factory, limits);
    executor->setActiveAdapterIndex(2);
    std::atomic<int> admitted{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) {
          const int64_t source = 1 + (i + t) % 3;
          switch ((i * 7 + t) % 5) {
            case 0:
            case 1:
              admitted += executor->runDiagnosticsTestWithSource(source, std::nullopt) == TestExecStatus::Success;
              break;
            case 2:
              admitted += executor->runBandwidthTestWithSource(source, std::nullopt) == TestExecStatus::Success;
              break;
            case 3:
              executor->cancelManualTest();
              break;
            case 4:
              if (i % 10 == 4) executor->onNetworkChange();
              executor->setActiveAdapterIndex(static_cast<uint32_t>(i));
              break;
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    const auto until = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (executor->isTestInProgress() || executor->queuedTest()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the executor never became idle";
      executor->cancelManualTest();  // drops a queued request once the last run is the application's
      if (executor->queuedTest() && !executor->isTestInProgress()) executor->onNetworkChange();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(admitted.load(), 0);
    executor->stop();
    executor.reset();
    events.reset();
    dispatcher->stopMain();
    mainRunner.join();
    dispatch::setProcessDispatcher(nullptr);
    dispatcher->stop();
  }
  setSessionCoreServices(nullptr);
}

}  // namespace
}  // namespace krv::diagnostics
