// The daemon's start-up as a process: the two start-up settings of its
// global store ("EnableLogcat", "EnableDebugEvents"), the ignored SIGPIPE,
// and the end of a start whose data heaps cannot be made.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/shared_defaults_impl.h"
#include "platform/xpc/xpc_connection.h"
#include "shared/shared_user_defaults.h"
#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "config/config_backend.h"
#include "config/config_store.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv {
namespace daemon_start_test {

using daemon_process::Daemon;
using daemon_process::DaemonOptions;

// The daemon's global settings store under an app-group root, opened in this process.
class StoreUnderRoot {
 public:
  explicit StoreUnderRoot(const std::string& root)
      : suite_(std::make_shared<platform::SharedDefaultsImpl>(
            root + "/" + kAppGroupIdentifier + "/Preferences", kAppGroupIdentifier)) {
    configStoreSetBackend(std::make_shared<SharedDefaultsConfigBackend>(suite_));
  }
  ~StoreUnderRoot() { configStoreSetBackend(nullptr); }

  std::optional<uint32_t> get(const char* name) {
    uint32_t value = 0;
    if (failed(configGetDword(&value, name, nullptr, ConfigScope::Global))) return std::nullopt;
    return value;
  }
  void set(const char* name, uint32_t value) {
    ASSERT_EQ(configSetDword(value, name, nullptr, ConfigScope::Global), kStatusSuccess) << name;
  }
  // Keeps the store's file as it is now under a second name: a write
  // replaces the file, so afterwards the two names no longer share it.
  void keepFile() { ASSERT_EQ(::link(suite_->filePath().c_str(), keptPath().c_str()), 0); }
  bool fileReplaced() const {
    struct stat now {}, kept {};
    if (::stat(suite_->filePath().c_str(), &now) != 0 || ::stat(keptPath().c_str(), &kept) != 0) return true;
    return now.st_ino != kept.st_ino;
  }
  bool fileExists() const { return std::filesystem::exists(suite_->filePath()); }

 private:
  std::string keptPath() const { return suite_->filePath() + ".kept"; }

  std::shared_ptr<platform::SharedDefaultsImpl> suite_;
};

// The daemon's event log as text (krv-evtdump).
std::string eventLogText(const std::string& folder) {
  std::string text;
  FILE* dump = popen((std::string(KRV_EVTDUMP_PATH) + " " + folder).c_str(), "r");
  if (dump == nullptr) return text;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, dump)) > 0) text.append(buffer, n);
  pclose(dump);
  return text;
}

// Whether a process ignores SIGPIPE, from its kernel status.
bool ignoresSigpipe(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGPIPE - 1)) & 1;
  }
  return false;
}

// Absent settings are written as 0 and stored ones are used as they stand,
// without writing the store again; "EnableLogcat" turns on the echo of
// every stored event-log record on the daemon's output, "EnableDebugEvents"
// the Debug level (seen through a Debug trace of the local service: the end
// of an event-log snapshot that this application never took).
TEST(DaemonStartSettings, AbsentOnesAreWrittenAsZeroAndStoredOnesAreKept) {
  struct Case {
    const char* name;
    std::optional<uint32_t> logcat, debugEvents;  // stored before the start
    uint32_t expectLogcat, expectDebugEvents;     // stored after it
    bool storeRewritten;
  } cases[] = {
      {"empty store", std::nullopt, std::nullopt, 0, 0, true},
      {"both on", 1, 1, 1, 1, false},
      {"both off", 0, 0, 0, 0, false},
      {"echo only", 1, std::nullopt, 1, 0, true},
    {"debug only", std::nullopt, 1, 0, 1, true},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    DaemonOptions options;
    options.manifest = "ApplicationPath=" + self + "\n";
    options.prepare = [&](const std::string& root) {
      StoreUnderRoot store(root);
      if (c.logcat) store.set("EnableLogcat", *c.logcat);
      if (c.debugEvents) store.set("EnableDebugEvents", *c.debugEvents);
      if (store.fileExists()) store.keepFile();
    };
    Daemon daemon(options);
    ASSERT_GT(daemon.pid(), 0) << c.name;
    ASSERT_TRUE(daemon.waitFor("running")) << c.name << "\n" << daemon.output();
    EXPECT_TRUE(ignoresSigpipe(daemon.pid())) << c.name;
    ASSERT_TRUE(daemon.waitFor("local service on")) << c.name << "\n" << daemon.output();
    auto app = platform::xpc::connectToService(daemon.socketPath());
    ASSERT_NE(app, nullptr) << c.name;
    app->resume();
    const auto ended = app->callSync("SendIPC:withReply:", platform::xpc::Value::array({{{"MessageType", 6}}}),
                                     krv::testing::kTestWaitBound);
    EXPECT_EQ(ended.status, platform::xpc::CallStatus::Ok) << c.name;
    app->invalidate();
    const int status = daemon.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << "\n" << daemon.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << "\n" << daemon.output();

    StoreUnderRoot store(daemon.root());
    EXPECT_EQ(store.get("EnableLogcat"), c.expectLogcat) << c.name;
    EXPECT_EQ(store.get("EnableDebugEvents"), c.expectDebugEvents) << c.name;
    EXPECT_EQ(store.fileReplaced(), c.storeRewritten) << c.name;
    const bool echoed = daemon.output().find("krv-extensiond: log: ") != std::string::npos;
    EXPECT_EQ(echoed, c.expectLogcat == 1) << c.name << "\n" << daemon.output();
    const std::string log = eventLogText(daemon.logFolder());
    const bool debugTraced = log.find("snapshot not held by this connection") != std::string::npos;
    EXPECT_EQ(debugTraced, c.expectDebugEvents == 1) << c.name << "\n" << log;
  }
}

// Data heaps that cannot be made end the daemon with a failure status at
// once: no settings written, no event log, no local service (although the
// manifest names an application).
TEST(DaemonStartFailure, HeapsThatCannotBeMadeEndItBeforeAnythingRuns) {
  DaemonOptions options;
  options.program = KRV_EXTENSIOND_HEAP_FAILURE_PATH;
  options.manifest = "ApplicationPath=" + std::filesystem::read_symlink("/proc/self/exe").string() + "\n";
  Daemon daemon(options);
  ASSERT_GT(daemon.pid(), 0);
  const int status = daemon.waitExit();
  ASSERT_TRUE(WIFEXITED(status)) << daemon.output();
  EXPECT_NE(WEXITSTATUS(status), 0) << daemon.output();
  EXPECT_NE(daemon.output().find("cannot create the data heaps"), std::string::npos) << daemon.output();
  EXPECT_FALSE(std::filesystem::exists(daemon.socketPath()));
  EXPECT_FALSE(std::filesystem::exists(daemon.logFolder()));
  EXPECT_FALSE(StoreUnderRoot(daemon.root()).fileExists()) << "settings written";
}

}  // namespace daemon_start_test
}  // namespace krv
