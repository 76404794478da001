// The daemon's loopback identifier service on its fixed port, inside a
// network namespace of the test so that the port never collides with
// another daemon: with no tunnel up, a client is closed without data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "tests/extension/identifier_service/identifier_client.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/netns.h"

namespace {

using krv::daemon_process::Daemon;

TEST(DaemonPidService, ClosesLoopbackClientsWithoutDataWhileNoTunnelIsUp) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace ns("pid");
  ASSERT_TRUE(ns.ok());
  Daemon d(ns.name());
  ASSERT_GT(d.pid(), 0);
  ASSERT_TRUE(d.waitFor("running")) << d.output();

  std::optional<std::string> received;
  ns.runInside([&] {
    // The service opens its listener on a thread of its own: connect once it
    // listens.
    const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    int fd = -1;
    while ((fd = krv::pid_client::connectToPid(9898)) < 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << "nothing listens on 127.0.0.1:9898 in the namespace";
    received = krv::pid_client::readToEnd(fd);
  });
  EXPECT_EQ(received, "");

  const int status = d.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << d.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << d.output();
}

}  // namespace
