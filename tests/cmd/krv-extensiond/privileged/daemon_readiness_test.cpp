// The daemon as a service manager (systemd, Type=notify) sees it: one
// "READY=1" from its main process once it runs and its control socket
// listens, then "STOPPING=1" on SIGTERM, and an exit with status 0. Also
// with no more privileges than its unit leaves it (the unit's capability
// bounding set, no new privileges), as systemd starts it, where it must
// still serve a desktop user's application.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/access/shared_access.h"
#include "platform/xpc/xpc_connection.h"
#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/service_manager_socket.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using krv::daemon_process::Daemon;
using krv::daemon_process::DaemonOptions;
using krv::testing::NotifySocketVariable;
using krv::testing::ServiceManagerSocket;
using krv::platform::xpc::CallStatus;
using krv::platform::xpc::Value;

// True when a stream socket listens at `path` (a connection is queued even
// before anyone accepts it).
bool listensAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// The unit's CapabilityBoundingSet as setpriv's --bounding-set ("-all,+net_admin,...").
std::string unitBoundingSet() {
  static const std::string kKey = "CapabilityBoundingSet=";
  std::ifstream unit(KRV_EXTENSIOND_UNIT_PATH);
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind(kKey, 0) != 0) continue;
    std::istringstream names(line.substr(kKey.size()));
    std::string set = "-all";
    for (std::string name; names >> name;) {
      if (name.rfind("CAP_", 0) != 0) return "";
      set += ",+";
      for (const char c : name.substr(4)) set += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return set;
  }
  return "";
}

// Starts the daemon in a namespace of its own with $NOTIFY_SOCKET naming a
// socket of the test, and follows its messages to its end.
void expectReadyThenStopping(const std::string& program) {
  krv::testing::TempDir dir;
  krv::testing::NetNamespace ns("ready");
  ASSERT_TRUE(ns.ok());
  ServiceManagerSocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound());
  std::optional<Daemon> daemon;
  {
    NotifySocketVariable variable(dir.file("notify").c_str());  // the daemon inherits it
    DaemonOptions options;
    options.netns = ns.name();
    options.program = program;
    daemon.emplace(options);
  }
  ASSERT_GT(daemon->pid(), 0);

  const auto ready = manager.next(krv::testing::kTestWaitBound * 6);
  ASSERT_TRUE(ready.has_value()) << "no READY=1\n" << daemon->output();
  EXPECT_EQ(ready->text, "READY=1\nSTATUS=Running") << daemon->output();
  EXPECT_EQ(ready->sender, daemon->pid()) << "systemd takes READY=1 from the main process only";
  EXPECT_TRUE(listensAt(daemon->providerSocketPath())) << "READY=1 before the control socket listens";
  EXPECT_FALSE(manager.next().has_value()) << "one message while it runs";

  const int status = daemon->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << daemon->output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << daemon->output();
  const auto stopping = manager.next();
  ASSERT_TRUE(stopping.has_value()) << daemon->output();
  EXPECT_EQ(stopping->text, "STOPPING=1");
  EXPECT_EQ(stopping->sender, daemon->pid());
  EXPECT_FALSE(manager.next().has_value());
}

TEST(DaemonReadiness, ReadyOnceItsControlSocketListensStoppingOnTheSignal) {
  KRV_REQUIRE_PRIVILEGES();
  expectReadyThenStopping(KRV_EXTENSIOND_PATH);
}

// A program that becomes the daemon (the same process) within its unit's
// capability bounding set and with no new privileges, written into `dir`.
std::string limitedDaemon(const krv::testing::TempDir& dir) {
  const std::string boundingSet = unitBoundingSet();
  EXPECT_NE(boundingSet, "") << "no CapabilityBoundingSet in " << KRV_EXTENSIOND_UNIT_PATH;
  const std::string path = dir.file("limited-daemon");
  krv::testing::writeTextFile(path, "#!/bin/sh\nexec setpriv --no-new-privs --bounding-set=" + boundingSet + " " +
                                        KRV_EXTENSIOND_PATH + "\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

TEST(DaemonReadiness, TheSameWithinItsUnitsCapabilities) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::TempDir dir;
  expectReadyThenStopping(limitedDaemon(dir));
}

// Within the unit's capabilities the daemon still serves a desktop user's
// application (this program, run as user 65534 in a child): it gives the
// local service's folder that user's group and reads the peer's executable,
// a process of another user.
TEST(DaemonReadiness, AnotherUsersApplicationIsServedWithinTheUnitsCapabilities) {
  KRV_REQUIRE_PRIVILEGES();
  constexpr uid_t kApplicationUid = 65534;
  const std::optional<gid_t> group = krv::platform::access::primaryGroupOf(kApplicationUid);
  ASSERT_TRUE(group.has_value()) << "no user " << kApplicationUid;
  krv::testing::TempDir dir;
  DaemonOptions options;
  options.program = limitedDaemon(dir);
  options.manifest = "ApplicationPath=" + std::filesystem::read_symlink("/proc/self/exe").string() +
                     "\nApplicationUid=" + std::to_string(kApplicationUid) + "\n";
  Daemon daemon(options);
  ASSERT_TRUE(daemon.waitFor("local service on")) << daemon.output();
  // The app-group root holds the service root, which stands in for /run: open to enter.
  ASSERT_EQ(::chmod(daemon.root().c_str(), 0755), 0);

  const pid_t application = ::fork();
  if (application == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*group) != 0 || ::setuid(kApplicationUid) != 0) ::_exit(3);
    auto service = krv::platform::xpc::connectToService(daemon.socketPath());
    if (!service) ::_exit(2);
    service->resume();
    const auto result = service->callSync("SendIPC:withReply:", Value::array({Value{{"MessageType", 16}}}),
                                          krv::testing::kTestWaitBound * 2);
    const bool answered = result.status == CallStatus::Ok &&
                          result.arguments == Value::array({Value{{"Test Message Response", "Test Value"}}});
    service->invalidate();
    ::_exit(answered ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(application, &status, 0), application);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the application was not served (2: no connection, 1: no answer): " << status << "\n" << daemon.output();
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.output();
}

// A daemon that cannot host the tunnel provider (its control socket's path
// is taken by a folder) is not running as far as the service manager can
// tell: no READY=1, the reason in its status and output, a failed exit.
TEST(DaemonReadiness, ADaemonThatCannotHostTheProviderFailsWithItsReason) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::TempDir dir;
  ServiceManagerSocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound());
  DaemonOptions options;
  options.prepare = [](const std::string& root) {
    std::filesystem::create_directories(root + "/provider.sock/taken");
  };
  std::optional<Daemon> daemon;
  {
    NotifySocketVariable variable(dir.file("notify").c_str());
    daemon.emplace(options);
  }
  const int status = daemon->waitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << daemon->output();
  EXPECT_NE(daemon->output().find("cannot host the tunnel provider: no control socket"), std::string::npos)
      << daemon->output();
  const auto said = manager.next();
  ASSERT_TRUE(said.has_value()) << daemon->output();
  EXPECT_EQ(said->text.rfind("STATUS=Cannot host the tunnel provider: ", 0), 0u) << said->text;
  EXPECT_FALSE(manager.next().has_value()) << "never READY=1";
}

}  // namespace
