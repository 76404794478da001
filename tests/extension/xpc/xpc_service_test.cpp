#include "extension/xpc/xpc_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "extension/diag/diag_files.h"
#include "platform/defaults/app_group.h"
#include "platform/dispatch/dispatch_impl.h"
#include "platform/xpc/xpc_frame.h"
#include "extension/ipc/ipc_dispatch.h"
#include "services/extension/wifi_monitor_control.h"
#include "extension/xpc/app_requests.h"
#include "shared/wifi_info.h"
#include "session/extension_state/vpn_extension_info.h"
#include "eventlog/event_service.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "util/diag/diag_events.h"
#include "config/config_store.h"

namespace krv {
namespace xpc_service_test {

using platform::xpc::CallStatus;
using platform::xpc::Value;
using namespace std::chrono_literals;

class XpcServiceTest : public ::testing::Test {
 protected:
  XpcServiceTest() : services_([](const char*) {}, "") {
    VpnExtensionInfo::resetForTesting();
    setExtensionServices(&services_);
    char pattern[] = "/tmp/krv-xpcsvc-XXXXXX";
    root_ = ::mkdtemp(pattern);
    platform::setAppGroupRoot(root_ + "/groups");
    options_.socketPath = root_ + "/run/extension.sock";
    options_.peerUid = ::getuid();
    options_.applicationPath = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(listener_.start(options_));
  }
  ~XpcServiceTest() override {
    listener_.stop();
    setExtensionServices(nullptr);
    platform::setAppGroupRoot("");
    std::filesystem::remove_all(root_);
    VpnExtensionInfo::resetForTesting();
  }

  std::shared_ptr<platform::xpc::Connection> connectApp() {
    auto app = platform::xpc::connectToService(options_.socketPath);
    EXPECT_NE(app, nullptr);
    app->resume();
    // The service knows the connection once one call has gone through.
    EXPECT_EQ(app->callSync("CheckPersistentConfigOption:withReply:", Value::array({"x"}), krv::testing::kTestWaitBound).status, CallStatus::Ok);
    return app;
  }
  platform::xpc::CallResult call(const std::shared_ptr<platform::xpc::Connection>& app, const char* selector,
                                 Value args) {
    return app->callSync(selector, std::move(args), krv::testing::kTestWaitBound);
  }
  void waitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(1ms);
  }

  krv::testing::ConfigTestEnv env_;
  IpcExtensionServices services_;
  std::string root_;
  platform::xpc::ListenerOptions options_;
  XpcServiceListener& listener_ = xpcServiceListener();
};

TEST_F(XpcServiceTest, PersistentConfigStatusMatrix) {
  auto app = connectApp();
  ASSERT_TRUE(app->send("SetPersistentConfigOption:value:", Value::array({"krv\\Settings\\Port", 443})));
  ASSERT_TRUE(app->send("SetPersistentConfigOption:value:", Value::array({"krv\\Settings\\Name", "gw"})));
  struct Case {
    const char* key;
    uint64_t type;
    Value expected;
  } cases[] = {
      {"krv\\Settings\\Port", kXpcTypeNumber, Value::array({0, 443})},
      {"krv\\Settings\\Name", kXpcTypeString, Value::array({0, "gw"})},
      {"krv\\Settings\\Port", kXpcTypeString, Value::array({static_cast<int32_t>(0x80000000), nullptr})},
      {"krv\\Settings\\Absent", kXpcTypeString, Value::array({static_cast<int32_t>(0x80000009), nullptr})},
  };
  for (const auto& c : cases) {
    const auto result = call(app, "GetPersistentConfigOption:type:withReply:", Value::array({c.key, c.type}));
    ASSERT_EQ(result.status, CallStatus::Ok);
    EXPECT_EQ(result.arguments, c.expected) << c.key << " " << c.type;
  }
  EXPECT_EQ(call(app, "CheckPersistentConfigOption:withReply:", Value::array({"krv\\Settings\\Name"})).arguments,
            Value::array({0}));
  ASSERT_TRUE(app->send("DeletePersistentConfigOption:", Value::array({"krv\\Settings\\Name"})));
  ASSERT_TRUE(app->send("SetPersistentConfigOption:value:", Value::array({"krv\\Settings\\Port", nullptr})));
  EXPECT_EQ(call(app, "CheckPersistentConfigOption:withReply:", Value::array({"krv\\Settings\\Name"})).arguments,
            Value::array({static_cast<int32_t>(0x80000009)}));
  const auto all = call(app, "CopyPersistentConfig:", Value::array());
  ASSERT_EQ(all.status, CallStatus::Ok);
  EXPECT_EQ(all.arguments, Value::array({Value::object()}));
}

TEST_F(XpcServiceTest, SharedKeychainDictionary) {
  auto app = connectApp();
  auto copy = call(app, "CopySharedKeychainDictionary:", Value::array());
  ASSERT_EQ(copy.status, CallStatus::Ok);
  EXPECT_EQ(copy.arguments, Value::array({nullptr, nullptr, -25300}));
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>";
  const Value data = Value::binary(Value::binary_t::container_type(xml.begin(), xml.end()));
  EXPECT_EQ(call(app, "UpdateSharedKeychainDictionary:withReply:", Value::array({data})).arguments,
            Value::array({-25300}));
  EXPECT_EQ(call(app, "AddSharedKeychainDictionary:withReply:", Value::array({data})).arguments, Value::array({0}));
  copy = call(app, "CopySharedKeychainDictionary:", Value::array());
  EXPECT_EQ(copy.arguments, Value::array({Value{{"k", "v"}}, nullptr, 0}));
}

TEST_F(XpcServiceTest, SendIpcAndItsSchema) {
  auto app = connectApp();
  auto result = call(app, "SendIPC:withReply:", Value::array({Value{{"MessageType", 16}}}));
  ASSERT_EQ(result.status, CallStatus::Ok);
  EXPECT_EQ(result.arguments, Value::array({Value{{"Test Message Response", "Test Value"}}}));
  result = call(app, "SendIPC:withReply:", Value::array({Value{{"MessageType", 16}, {"List", Value::array({1})}}}));
  EXPECT_EQ(result.status, CallStatus::Refused);
  ASSERT_TRUE(app->send("setConfigurationProfileExists:", Value::array({true})));
  waitUntil([] { return VpnExtensionInfo::isProfilePresent(); });
}

TEST_F(XpcServiceTest, AppQuitClearsTheClientAndOnlyTheCurrentConnection) {
  auto first = connectApp();
  auto firstOnService = listener_.getRemoteClient();
  ASSERT_NE(firstOnService, nullptr);
  auto second = connectApp();
  auto secondOnService = listener_.getRemoteClient();
  ASSERT_NE(secondOnService, firstOnService);
  VpnExtensionInfo::setAppPresent(true);
  // The old connection ends late: the new one stays, and so does the app-present flag.
  first->invalidate();
  waitUntil([&] { return !firstOnService->valid(); });
  listener_.onInvalidation(firstOnService);
  EXPECT_EQ(listener_.getRemoteClient(), secondOnService);
  EXPECT_TRUE(VpnExtensionInfo::isAppPresent());
  // The application quits.
  second->invalidate();
  waitUntil([&] { return listener_.getRemoteClient() == nullptr; });
  EXPECT_FALSE(VpnExtensionInfo::isAppPresent());
}

TEST_F(XpcServiceTest, DiagnosticsAlwaysReply) {
  auto app = connectApp();
  const auto result = call(app, "SaveDiagnosticsToZipWithReply:", Value::array());
  ASSERT_EQ(result.status, CallStatus::Ok);
  ASSERT_EQ(result.arguments.size(), 1u);
  // Disconnected: the five files written in every state, each with its descriptor.
  const Value& files = result.arguments[0].at("fileList");
  ASSERT_EQ(files.size(), 5u);
  const char* const names[] = {"connectionTable.txt", "policy.txt", "routeTable.txt", "interfaces.txt",
                               "rpcSettings.txt"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(files[i].at("fileName"), names[i]);
    EXPECT_EQ(files[i].at("fileHandle"), platform::xpc::fileHandleValue(static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(result.arguments[0].at("eventLog").size() + 5, result.descriptors.size());
}

// Writing the dump files can take seconds; meanwhile the connection's other
// calls are answered (the application drops a connection whose synchronous
// call goes unanswered, and a diagnostics reply pending on it with it).
TEST_F(XpcServiceTest, OtherCallsAreAnsweredWhileTheDumpFilesAreWritten) {
  auto dispatcher = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded);
  ASSERT_NE(dispatcher, nullptr);
  dispatch::setProcessDispatcher(dispatcher.get());
  std::mutex m;
  std::condition_variable changed;
  bool writing = false, released = false;
  DiagnosticSources sources;
  sources.connectionTable = [&](DumpTextWriter writer, void* context) {
    std::unique_lock lock(m);
    writing = true;
    changed.notify_all();
    changed.wait_for(lock, krv::testing::kTestWaitBound, [&] { return released; });
    writer("held\n", context);
  };
  setDiagnosticSources(sources);

  auto app = connectApp();
  std::promise<platform::xpc::CallResult> diagnostics;
  app->callAsync("SaveDiagnosticsToZipWithReply:", Value::array(),
                 [&](platform::xpc::CallResult result) { diagnostics.set_value(std::move(result)); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, krv::testing::kTestWaitBound, [&] { return writing; }));
  }
  EXPECT_EQ(app->callSync("CheckPersistentConfigOption:withReply:", Value::array({"x"}), krv::testing::kTestWaitBound).status,
            CallStatus::Ok)
      << "answered while the dump files are written";
  {
    std::lock_guard lock(m);
    released = true;
  }
  changed.notify_all();
  auto reply = diagnostics.get_future();
  ASSERT_EQ(reply.wait_for(krv::testing::kTestWaitBound), std::future_status::ready);
  const auto result = reply.get();
  ASSERT_EQ(result.status, CallStatus::Ok);
  ASSERT_EQ(result.arguments.size(), 1u);
  EXPECT_EQ(result.arguments[0].at("fileList").size(), 5u);

  app->invalidate();
  listener_.stop();
  setDiagnosticSources({});
  dispatch::setProcessDispatcher(nullptr);
  dispatcher->stop();
}

// The event-log snapshot of a diagnostics request stays until the connection
// that took it ends it (IPC 6) or goes away (replaced by a new connection,
// or invalidated); an IPC 6 of a connection that took none leaves a held
// snapshot in place.
TEST_F(XpcServiceTest, OnlyTheConnectionThatTookTheSnapshotReleasesIt) {
  const std::string logs = root_ + "/logs";
  std::filesystem::create_directories(logs);
  IpcExtensionServices withLogs([](const char*) {}, logs);
  setExtensionServices(&withLogs);
  const auto onProbe = [](Status s, const char* const*, uint32_t, void* c) { *static_cast<Status*>(c) = s; };
  // Whether a snapshot of the log folder is held: a probe snapshot fails
  // while one is; a probe that succeeds is given back at once.
  auto held = [&] {
    Status status = kStatusFail;
    evtCaptureSnapshot(logs.c_str(), onProbe, &status);
    if (!failed(status)) evtReleaseSnapshot();
    return failed(status);
  };
  const Value endSnapshot = Value::array({Value{{"MessageType", 6}}});
  auto takeSnapshot = [&](const std::shared_ptr<platform::xpc::Connection>& app) {
    return call(app, "SaveDiagnosticsToZipWithReply:", Value::array()).status == CallStatus::Ok;
  };

  auto first = connectApp();
  ASSERT_FALSE(held());
  ASSERT_TRUE(takeSnapshot(first));
  EXPECT_TRUE(held());
  ASSERT_EQ(call(first, "SendIPC:withReply:", endSnapshot).status, CallStatus::Ok);
  EXPECT_FALSE(held()) << "the taker's IPC 6 releases it";

  ASSERT_TRUE(takeSnapshot(first));
  auto second = connectApp();  // the first connection ends
  EXPECT_FALSE(held()) << "released with the connection that took it";

  // Held by someone else: the second connection's IPC 6 leaves it.
  Status probe = kStatusFail;
  evtCaptureSnapshot(logs.c_str(), onProbe, &probe);
  ASSERT_FALSE(failed(probe));
  const auto foreign = call(second, "SendIPC:withReply:", endSnapshot);
  ASSERT_EQ(foreign.status, CallStatus::Ok);
  EXPECT_EQ(foreign.arguments, Value::array({Value::object()}));
  EXPECT_TRUE(held());
  evtReleaseSnapshot();

  ASSERT_TRUE(takeSnapshot(second));
  EXPECT_TRUE(held());
  second->invalidate();
  waitUntil([&] { return !held(); });
  setExtensionServices(&services_);
}

// The log methods hand the application's archive to the collector (its
// installed handlers): the descriptor the service received goes with the
// call, the retry only while the tunnel is connected, and a handle that is
// not a passed descriptor is refused before the handler.
TEST_F(XpcServiceTest, LogMethodsHandTheArchiveToTheCollector) {
  const std::string archive = root_ + "/app/failed-1.zip";
  std::filesystem::create_directories(root_ + "/app");
  std::ofstream(archive) << "archive bytes";
  // Descriptors of this process (the service's among them) open on the archive.
  auto openOnArchive = [&] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == archive) ++count;
    }
    return count;
  };
  std::mutex mu;
  std::vector<std::string> handed;  // "<method> <status> <path> <first bytes read>"
  auto readAndClose = [](int fd) {
    char bytes[7] = {};
    const ssize_t n = ::pread(fd, bytes, 6, 0);
    ::close(fd);
    return std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0);
  };
  XpcLogUploadHandlers handlers;
  handlers.initZiplogUploadRequest = [&](int64_t status, int fd, const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    handed.push_back("init " + std::to_string(status) + " " + path + " " + readAndClose(fd));
  };
  handlers.retryFailedUpload = [&](int fd, const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    handed.push_back("retry " + path + " " + readAndClose(fd));
  };
  setXpcLogUploadHandlers(handlers);
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto app = connectApp();
  struct Case {
    const char* name;
    bool connected;
    const char* method;
    Value arguments;
    std::vector<std::string> handed;  // after the case
  } cases[] = {
      {"retry while the tunnel is down", false, "retryFailedUpload:filePath:",
       Value::array({platform::xpc::fileHandleValue(0), archive}), {}},
      {"a path for the handle", true, "retryFailedUpload:filePath:", Value::array({Value(archive), archive}), {}},
      {"a handle past the descriptors", true, "retryFailedUpload:filePath:",
       Value::array({platform::xpc::fileHandleValue(1), archive}), {}},
      {"retry while connected", true, "retryFailedUpload:filePath:",
       Value::array({platform::xpc::fileHandleValue(0), archive}), {"retry " + archive + " archiv"}},
      {"the archive the application made", false, "initZiplogUploadRequest:filehandle:filePath:",
       Value::array({int64_t{0}, platform::xpc::fileHandleValue(0), archive}),
       {"retry " + archive + " archiv", "init 0 " + archive + " archiv"}},
  };
  for (const Case& c : cases) {
    VpnExtensionInfo::setConnected(c.connected);
    ASSERT_TRUE(app->send(c.method, c.arguments, {fd})) << c.name;
    // The service's calls run in order: once this one is answered, the method has been handled.
    ASSERT_EQ(call(app, "CheckPersistentConfigOption:withReply:", Value::array({"x"})).status, CallStatus::Ok)
        << c.name;
    {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_EQ(handed, c.handed) << c.name;
    }
    EXPECT_EQ(openOnArchive(), 1u) << c.name << ": the service kept a descriptor";
  }
  setXpcLogUploadHandlers({});
  ::close(fd);
}

// A new application is taken in and answered while the connection it
// replaces is still inside a slow handler: its call, or its end (the
// collector told that the application has gone). Neither the accept thread
// nor the new connection waits for the old one's handler.
TEST_F(XpcServiceTest, ANewConnectionIsAnsweredWhileTheOldOnesHandlerIsSlow) {
  enum class Held { kCall, kCallOfAClosedApplication, kEnd };
  for (const Held held : {Held::kCall, Held::kCallOfAClosedApplication, Held::kEnd}) {
    SCOPED_TRACE(static_cast<int>(held));
    // Shared with the held handler: it may still be on its way out of the
    // wait when this round ends (or a failed check ends the case).
    struct Gate {
      std::mutex m;
      std::condition_variable changed;
      bool inside = false, released = false;
      void release() {
        {
          std::lock_guard lock(m);
          released = true;
        }
        changed.notify_all();
      }
    };
    const auto gate = std::make_shared<Gate>();
    struct ReleaseAtEnd {
      std::shared_ptr<Gate> gate;
      ~ReleaseAtEnd() { gate->release(); }
    } releaseAtEnd{gate};
    auto hold = [gate] {
      std::unique_lock lock(gate->m);
      gate->inside = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, krv::testing::kTestWaitBound, [&] { return gate->released; });
    };
    XpcLogUploadHandlers handlers;
    if (held == Held::kEnd) {
      handlers.applicationGone = hold;
    } else {
      handlers.initZiplogUploadRequest = [hold](int64_t, int fd, const std::string&) {
        ::close(fd);
        hold();
      };
    }
    setXpcLogUploadHandlers(handlers);
    auto old = connectApp();
    if (held == Held::kEnd) {
      old->invalidate();
    } else {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(old->send("initZiplogUploadRequest:filehandle:filePath:",
                            Value::array({int64_t{0}, platform::xpc::fileHandleValue(0), "/dev/null"}), {fd}));
      ::close(fd);
    }
    {
      std::unique_lock lock(gate->m);
      ASSERT_TRUE(gate->changed.wait_for(lock, krv::testing::kTestWaitBound, [&] { return gate->inside; }));
    }
    if (held == Held::kCallOfAClosedApplication) old->invalidate();
    old.reset();
    auto fresh = platform::xpc::connectToService(options_.socketPath);
    ASSERT_NE(fresh, nullptr);
    fresh->resume();
    const auto answered = fresh->callSync("SendIPC:withReply:", Value::array({Value{{"MessageType", 16}}}),
                                          krv::testing::kTestWaitBound);
    gate->release();
    EXPECT_EQ(answered.status, CallStatus::Ok) << "the new application was not answered while the old handler ran";
    fresh->invalidate();
    waitUntil([&] { return listener_.getRemoteClient() == nullptr; });
    setXpcLogUploadHandlers({});
  }
}

// The application side of the client protocol: answers as a test tells it, or never.
TEST_F(XpcServiceTest, RequestsToTheApplicationAnswerTheirDefaultsWithoutOne) {
  EXPECT_EQ(KRVLocationManager::getAuthorizationStatus(), 0);
  EXPECT_EQ(KRVLocationManager::getLastLocation(), std::nullopt);
  EXPECT_EQ(AppWifiRequests::getWifiInfoForInterfaceName("wlan0"), std::nullopt);
  AppWifiRequests::start();  // nothing to send to
  EXPECT_EQ(KRVFileUploadAdapter::getiOSZipLogLocation(), "");
}

TEST_F(XpcServiceTest, RequestsReachTheApplicationAndASilentOneIsBounded) {
  auto app = connectApp();
  std::mutex mutex;
  std::vector<std::string> seen;
  platform::xpc::SchemaTable clientSchema;
  clientSchema["getAuthorizationStatus:"] = {{}, true, {}};
  clientSchema["getLastLocation:"] = {{}, true, {}};
  clientSchema["getWifiInfoForInterfaceName:withReply:"] = {{platform::xpc::kClassString}, true, {}};
  clientSchema["startWifiMonitor"] = {{}, false, {}};
  app->setExportedSchema(clientSchema);
  app->setHandler([&](platform::xpc::Incoming& request) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(request.selector);
    }
    if (request.selector == "getAuthorizationStatus:") request.reply(Value::array({3}));
    if (request.selector == "getWifiInfoForInterfaceName:withReply:")
      request.reply(Value::array({Value{{"ssid", "corp"}, {"interface", request.arguments[0]}}}));
    // getLastLocation: never answers
  });
  EXPECT_EQ(KRVLocationManager::getAuthorizationStatus(), 3);
  EXPECT_EQ(AppWifiRequests::getWifiInfoForInterfaceName("wlan0"), (Value{{"ssid", "corp"}, {"interface", "wlan0"}}));
  xpcAppCallBound() = 50ms;
  EXPECT_EQ(KRVLocationManager::getLastLocation(), std::nullopt);
  xpcAppCallBound() = 2000ms;
  AppWifiRequests::start();
  waitUntil([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 4;
  });
  EXPECT_EQ(seen.back(), "startWifiMonitor");
}

// Installed, the forwarding carries the engine's Wi-Fi facade to the
// application: its start reaches the application, and the Wi-Fi details of
// an interface come from the application's answer as a Wi-Fi record.
TEST_F(XpcServiceTest, TheWifiFacadeIsForwardedToTheApplication) {
  installAppWifiForwarding();
  auto app = connectApp();
  std::mutex mutex;
  std::vector<std::string> seen;
  platform::xpc::SchemaTable clientSchema;
  clientSchema["getWifiInfoForInterfaceName:withReply:"] = {{platform::xpc::kClassString}, true, {}};
  clientSchema["startWifiMonitor"] = {{}, false, {}};
  clientSchema["stopWifiMonitor"] = {{}, false, {}};
  app->setExportedSchema(clientSchema);
  app->setHandler([&](platform::xpc::Incoming& request) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(request.selector);
    }
    if (request.selector != "getWifiInfoForInterfaceName:withReply:") return;
    if (request.arguments[0] == "wlan0") {
      request.reply(Value::array({Value{{"ssid", "corp"}, {"powerOn", true}, {"rssi", -51}, {"name", "wlan0"}}}));
    } else {
      request.reply(Value::array({Value{{"ssid", Value::array({"not a text"})}}}));  // not a Wi-Fi record
    }
  });
  KRVWifiMonitor::start();
  const auto info = wifiInfoForInterface("wlan0");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ssid(), "corp");
  EXPECT_TRUE(info->powerOn());
  EXPECT_EQ(info->rssi(), -51);
  EXPECT_EQ(wifiInfoForInterface("wlan1"), nullptr);
  KRVWifiMonitor::stop();
  waitUntil([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 4;
  });
  EXPECT_EQ(seen.front(), "startWifiMonitor");
  EXPECT_EQ(seen.back(), "stopWifiMonitor");
  setWifiMonitorControl(nullptr);
  setWifiInfoSource(nullptr);
}

}  // namespace xpc_service_test
}  // namespace krv
