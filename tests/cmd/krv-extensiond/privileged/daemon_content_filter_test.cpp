// The daemon's content filter driven as the system does it: krv-vpnctl
// stores a profile with a filter configuration and asks the daemon's
// provider host to start and stop the filter; the daemon then ends cleanly
// with the filter still running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "tests/fixtures/netns.h"

namespace {

using krv::daemon_process::Daemon;

TEST(DaemonContentFilter, FilterStartAndStopThroughTheControlSocket) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace ns("cfd");
  ASSERT_TRUE(ns.ok());
  Daemon d(ns.name());
  ASSERT_GT(d.pid(), 0);
  ASSERT_TRUE(d.waitFor("provider host on")) << d.output();

  const std::string root = d.serviceRoot().substr(0, d.serviceRoot().size() - 4);  // without "/run"
  const std::string vpnctl = "env KRV_APP_GROUP_ROOT=" + root + " KRV_KEYCHAIN_ROOT=" + root + "/kc " +
                             KRV_VPNCTL_PATH + " --socket " + d.providerSocketPath() + " ";
  std::string out;
  ASSERT_EQ(krv::testing::runCommand(vpnctl + "add Work --server gw.example.test --filter-config "
                                              "blockifnotconnected=yes --filter-config appwhitelist=com.example.a",
                                     &out),
            0)
      << out;
  EXPECT_NE(krv::testing::runCommand(vpnctl + "filter-start Missing", &out), 0) << out;
  EXPECT_EQ(krv::testing::runCommand(vpnctl + "filter-start Work", &out), 0) << out;
  EXPECT_EQ(krv::testing::runCommand(vpnctl + "filter-stop", &out), 0) << out;
  EXPECT_NE(krv::testing::runCommand(vpnctl + "filter-stop", &out), 0) << out;  // not running any more
  EXPECT_EQ(krv::testing::runCommand(vpnctl + "filter-start Work", &out), 0) << out;

  const int status = d.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << d.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << d.output();
}

}  // namespace
