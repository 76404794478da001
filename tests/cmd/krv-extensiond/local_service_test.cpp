#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/xpc/xpc_connection.h"
#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv {
namespace local_service_test {

using platform::xpc::CallStatus;
using platform::xpc::Value;

// The installed application (this test program, named in the manifest) reaches the daemon's IPC
// dispatcher over the local service.
TEST(DaemonLocalService, TheInstalledApplicationIsServed) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  daemon_process::Daemon daemon("", "ApplicationPath=" + self + "\n");
  ASSERT_TRUE(daemon.waitFor("local service on")) << daemon.output();
  struct stat info{};
  ASSERT_EQ(::stat(daemon.socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  auto app = platform::xpc::connectToService(daemon.socketPath());
  ASSERT_NE(app, nullptr);
  app->resume();
  const auto result = app->callSync("SendIPC:withReply:", Value::array({Value{{"MessageType", 16}}}),
                                    krv::testing::kTestWaitBound);
  ASSERT_EQ(result.status, CallStatus::Ok);
  EXPECT_EQ(result.arguments, Value::array({Value{{"Test Message Response", "Test Value"}}}));
  app->invalidate();
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST(DaemonLocalService, NoManifestNoService) {
  daemon_process::Daemon daemon;
  ASSERT_TRUE(daemon.waitFor("local service not started")) << daemon.output();
  EXPECT_FALSE(std::filesystem::exists(daemon.socketPath()));
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace local_service_test
}  // namespace krv
