// The location provider over the real local service: the extension's
// listener in this process, krv-testapp --location as the application in a
// child process. Authorized with status 3, the application's fixes reach the
// event dispatcher and the next completed sample carries the coordinates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "extension/xpc/xpc_service.h"
#include "platform/dispatch/dispatch_impl.h"
#include "reporting/collect/location_provider.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::reporting {
namespace {

bool waitUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(LocationThroughServiceTest, TheApplicationsFixReachesTheSample) {
  testing_support::SamplesRoot samples;
  testing_support::ReportingSettingsEnv settings;
  testing::TempDir service;
  std::filesystem::create_directories(service.path() + "/notify");
  auto dispatcher = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded);
  dispatch::setProcessDispatcher(dispatcher.get());
  std::thread mainThread([&] { dispatcher->runMain(); });

  platform::xpc::ListenerOptions options;
  options.socketPath = service.path() + "/xpc/extension.sock";
  options.peerUid = ::getuid();
  options.applicationPath = std::filesystem::canonical(KRV_TESTAPP_PATH).string();
  ASSERT_TRUE(xpcServiceListener().start(options));
  const pid_t app = fork();
  if (app == 0) {
    const std::string uid = std::to_string(::getuid());
    execl(KRV_TESTAPP_PATH, "krv-testapp", "--service-root", service.path().c_str(), "--extension-uid", uid.c_str(),
          "--location", "47.3769,8.5417,12.5", "--wait", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(app, 0);
  EXPECT_TRUE(waitUntil([] { return xpcServiceListener().getRemoteClient() != nullptr; }))
      << "the application did not connect";

  auto events = EventDispatcher::create();
  events->start();
  events->setLocationCollectionEnabled(true, 3);
  auto provider = LocationProvider::create(events);  // the application's facade
  provider->start();
  const bool located = waitUntil([&] {
    bool current = false;
    events->syncOnQueue([&] { current = events->currentLocationState().lat == 47.3769; });
    return current;
  });
  EXPECT_TRUE(located) << "no fix came from the application";
  if (located) {
    events->syncOnQueue([&] {
      EXPECT_EQ(events->currentLocationState().lon, 8.5417);
      EXPECT_EQ(events->currentLocationState().accuracyMeters, 12.5);
      EXPECT_EQ(events->currentLocationState().locationPermission, 3);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the fix's second is closed
    events->completeSample();
    events->syncOnQueue([] {});
    bool found = false;
    for (const auto& [name, sample] : samples.samples()) {
      for (const auto& delta : sample.deltas) {
        const auto lat = delta->fieldsDictionary.find("lat");
        found = found || lat != delta->fieldsDictionary.end();
      }
    }
    EXPECT_TRUE(found) << "the sample carries no coordinates";
  }

  std::atomic<bool> stopped{false};
  (void)dispatcher->mainQueue()->async([&] { stopped = true; });
  provider->stop();
  waitUntil([&] { return stopped.load(); });
  events->stop();
  kill(app, SIGTERM);
  int status = 0;
  waitpid(app, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "krv-testapp status " << status;
  xpcServiceListener().stop();
  provider.reset();
  events.reset();
  (void)dispatcher->mainQueue()->async([&] { dispatcher->stopMain(); });
  mainThread.join();
  dispatch::setProcessDispatcher(nullptr);
  dispatcher->stop();
}

}  // namespace
}  // namespace krv::reporting
