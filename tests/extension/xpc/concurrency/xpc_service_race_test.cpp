// The extension's local service while applications connect, call, take and
// give back the event-log snapshot and quit from several threads, and the
// extension calls the current application back at the same time.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "extension/ipc/ipc_dispatch.h"
#include "extension/xpc/app_requests.h"
#include "extension/xpc/xpc_service.h"
#include "platform/defaults/app_group.h"
#include "platform/dispatch/dispatch_impl.h"
#include "platform/xpc/xpc_frame.h"
#include "session/extension_state/vpn_extension_info.h"
#include "eventlog/event_service.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/config_test_env.h"

namespace krv {
namespace xpc_service_race_test {

using platform::xpc::CallStatus;
using platform::xpc::Value;
using namespace std::chrono_literals;

// An application that answers the extension's authorization question with `answer`.
std::shared_ptr<platform::xpc::Connection> connectApp(const std::string& socketPath, int answer) {
  auto app = platform::xpc::connectToService(socketPath);
  if (!app) return nullptr;
  platform::xpc::SchemaTable schema;
  schema["getAuthorizationStatus:"] = {{}, true, {}};
  schema["startWifiMonitor"] = {{}, false, {}};
  app->setExportedSchema(schema);
  app->setHandler([answer](platform::xpc::Incoming& request) {
    if (request.expectsReply) request.reply(Value::array({answer}));
  });
  app->resume();
  return app;
}

// Whether a snapshot of the log folder is held: a probe snapshot fails while
// one is; a probe that succeeds is given back at once.
bool snapshotHeld(const std::string& logs) {
  Status status = kStatusFail;
  evtCaptureSnapshot(
      logs.c_str(), [](Status s, const char* const*, uint32_t, void* c) { *static_cast<Status*>(c) = s; }, &status);
  if (!failed(status)) evtReleaseSnapshot();
  return failed(status);
}

// A late end of an older connection never clears a newer one, every call
// back ends (answered or failed) within its bound, the snapshot is never
// left held by an application that has gone, and once the last application
// has quit no client is left. With a process dispatcher (as in the daemon)
// the diagnostics requests are answered from the service's diagnostics
// queue, after their connection may have ended.
void applicationsComeAndGo(bool withDispatcher) {
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher;
  if (withDispatcher) {
    dispatcher = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded);
    ASSERT_NE(dispatcher, nullptr);
    dispatch::setProcessDispatcher(dispatcher.get());
  }
  krv::testing::ConfigTestEnv env;
  VpnExtensionInfo::resetForTesting();
  char pattern[] = "/tmp/krv-xpcrace-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  platform::setAppGroupRoot(root + "/groups");
  const std::string logs = root + "/logs";
  std::filesystem::create_directories(logs);
  IpcExtensionServices services([](const char*) {}, logs);
  setExtensionServices(&services);
  platform::xpc::ListenerOptions options;
  options.socketPath = root + "/run/extension.sock";
  options.peerUid = ::getuid();
  options.applicationPath = std::filesystem::read_symlink("/proc/self/exe").string();
  XpcServiceListener& listener = xpcServiceListener();
  ASSERT_TRUE(listener.start(options));
  xpcAppCallBound() = krv::testing::kTestWaitBound;

  std::atomic<bool> churning{true};
  std::thread extension([&] {
    while (churning.load()) {
      const int32_t status = KRVLocationManager::getAuthorizationStatus();
      EXPECT_TRUE(status == 0 || status == 3) << status;
      AppWifiRequests::start();
    }
  });
  std::vector<std::thread> applications;
  for (int t = 0; t < 3; ++t) {
    applications.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        auto app = connectApp(options.socketPath, 3);
        ASSERT_NE(app, nullptr);
        const auto diagnostics = app->callSync("SaveDiagnosticsToZipWithReply:", Value::array(), krv::testing::kTestWaitBound);
        EXPECT_TRUE(diagnostics.status == CallStatus::Ok || diagnostics.status == CallStatus::Invalidated);
        if ((round + t) % 2 == 0) {
          const auto ended = app->callSync("SendIPC:withReply:", Value::array({Value{{"MessageType", 6}}}), krv::testing::kTestWaitBound);
          EXPECT_TRUE(ended.status == CallStatus::Ok || ended.status == CallStatus::Invalidated);
        }
        app->invalidate();
      }
    });
  }
  for (auto& thread : applications) thread.join();
  churning = false;
  extension.join();

  // Every earlier application was taken in before this one connected, so
  // whatever their ends do, this one stays the current one.
  auto last = connectApp(options.socketPath, 7);
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->callSync("SendIPC:withReply:", Value::array({Value{{"MessageType", 16}}}), krv::testing::kTestWaitBound).status,
            CallStatus::Ok);
  EXPECT_EQ(KRVLocationManager::getAuthorizationStatus(), 7);
  VpnExtensionInfo::setAppPresent(true);
  last->invalidate();
  // Every connection has ended, and none is left holding the snapshot (a
  // snapshot kept by a connection that ended would keep this waiting).
  while (listener.getRemoteClient() != nullptr || snapshotHeld(logs)) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(VpnExtensionInfo::isAppPresent());

  listener.stop();
  xpcAppCallBound() = 2000ms;
  setExtensionServices(nullptr);
  platform::setAppGroupRoot("");
  std::filesystem::remove_all(root);
  VpnExtensionInfo::resetForTesting();
  if (dispatcher) {
    dispatch::setProcessDispatcher(nullptr);
    dispatcher->stop();
  }
}

TEST(XpcServiceRace, ApplicationsComeAndGoWhileTheExtensionCallsBack) { applicationsComeAndGo(false); }

TEST(XpcServiceRace, ApplicationsComeAndGoWhileDiagnosticsAreAnsweredFromTheirQueue) { applicationsComeAndGo(true); }

}  // namespace xpc_service_race_test
}  // namespace krv
