// One daemon owns the machine's tunnel for its life. A second one started
// beside it (by hand, a second unit, a package script) with the same state
// folder and in the same network namespace exits at once with status 1 and
// the reason as its service status, and leaves alone what the first one
// holds: the routes and addresses its record names, the tunnel's DNS with
// the machine's saved resolv.conf, the records themselves and the control
// socket, on which the first one still answers.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "tests/e2e/e2e_process.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/service_manager_socket.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using krv::daemon_process::Daemon;
using krv::daemon_process::DaemonOptions;

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(SecondDaemon, ExitsWithItsReasonAndTouchesNothingOfTheRunningOne) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace ns("owner");
  ASSERT_TRUE(ns.ok()) << ns.error();
  DaemonOptions firstOptions;
  firstOptions.netns = ns.name();
  // The tunnel's DNS goes to a resolv.conf of the test, never the machine's.
  firstOptions.prepare = [](const std::string& root) {
    krv::testing::writeTextFile(root + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Preferences/"
                                       "Q8RT2ZK5MV.group.com.korvalis.Tessaru.defaults",
                                krv::e2e::daemonSettingsBytes({{"TunnelResolvConfPath", root + "/resolv.conf"}}));
  };
  Daemon first(firstOptions);
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(first.waitFor("krv-extensiond: running")) << first.output();

  // What the running daemon holds, as its records name it: a host route of
  // its own protocol through an uplink, an address, and the tunnel's DNS
  // written over a resolv.conf whose original it keeps.
  ASSERT_EQ(ns.exec("ip link add uplink0 type veth peer name uplink1 && ip link set uplink1 up && ip link set uplink0 up && "
                    "ip addr add 198.51.100.2/24 dev uplink0 && ip addr add 10.77.0.2/32 dev uplink0 && "
                    "ip route add 203.0.113.9/32 via 198.51.100.1 dev uplink0 proto 77"),
            0);
  std::string index;
  ASSERT_EQ(ns.exec("cat /sys/class/net/uplink0/ifindex", &index), 0);
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  const std::string state = first.containerFolder();
  const std::string resolvConf = first.root() + "/resolv.conf";
  const std::string networkRecord =
      "{\"interfaceIndex\": " + index + ", \"interfaceName\": \"uplink0\", "
      "\"addresses\": [{\"address\": \"10.77.0.2\", \"prefixLength\": 32}], "
      "\"routes\": [{\"address\": \"203.0.113.9\", \"prefixLength\": 32, \"interfaceIndex\": " + index +
      ", \"gateway\": \"198.51.100.1\"}]}\n";
  const std::string dnsRecord = "krv-tunnel-dns 1\nresolver=resolv.conf\ninterface=utun0\nindex=1\npath=" +
                                resolvConf + "\n";
  const std::string saved = "krv-resolv-conf file 644\nnameserver 192.0.2.53\n";
  const std::string tunnelText = "# The tunnel's DNS settings\nnameserver 10.77.0.53\n";
  krv::testing::writeTextFile(state + "/TunnelNetworkSettings.applied", networkRecord);
  krv::testing::writeTextFile(state + "/TunnelDns.applied", dnsRecord);
  krv::testing::writeTextFile(state + "/TunnelResolvConf.saved", saved);
  krv::testing::writeTextFile(resolvConf, tunnelText);
  struct stat socketBefore {};
  ASSERT_EQ(::lstat(first.providerSocketPath().c_str(), &socketBefore), 0);

  krv::testing::TempDir dir;
  krv::testing::ServiceManagerSocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound());
  std::optional<Daemon> second;
  {
    krv::testing::NotifySocketVariable variable(dir.file("notify").c_str());
    DaemonOptions options;
    options.netns = ns.name();
    options.root = first.root();
    second.emplace(options);
  }
  ASSERT_GT(second->pid(), 0);
  const std::optional<int> status = second->exitWithinBound();
  ASSERT_TRUE(status.has_value()) << "the second daemon runs beside the first\n" << second->output();
  ASSERT_TRUE(WIFEXITED(*status)) << second->output();
  EXPECT_EQ(WEXITSTATUS(*status), 1) << second->output();
  const auto message = manager.next(krv::testing::kTestWaitBound);
  ASSERT_TRUE(message.has_value()) << second->output();
  EXPECT_NE(message->text.find("STATUS="), std::string::npos) << message->text;
  EXPECT_NE(message->text.find(std::to_string(first.pid())), std::string::npos)
      << "the reason names the daemon that owns the tunnel: " << message->text;
  EXPECT_EQ(second->output().find("provider host on"), std::string::npos) << second->output();

  std::string routes;
  EXPECT_EQ(ns.exec("ip route show 203.0.113.9/32", &routes), 0);
  EXPECT_NE(routes.find("198.51.100.1"), std::string::npos) << "the running tunnel's host route is gone";
  std::string addresses;
  EXPECT_EQ(ns.exec("ip -4 addr show dev uplink0", &addresses), 0);
  EXPECT_NE(addresses.find("10.77.0.2/32"), std::string::npos) << addresses;
  EXPECT_EQ(readText(state + "/TunnelNetworkSettings.applied"), networkRecord);
  EXPECT_EQ(readText(state + "/TunnelDns.applied"), dnsRecord);
  EXPECT_EQ(readText(state + "/TunnelResolvConf.saved"), saved);
  EXPECT_EQ(readText(resolvConf), tunnelText);
  struct stat socketAfter {};
  ASSERT_EQ(::lstat(first.providerSocketPath().c_str(), &socketAfter), 0);
  EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino) << "the control socket was bound again";
  std::string out;
  EXPECT_EQ(krv::testing::runCommand(std::string(KRV_VPNCTL_PATH) + " --socket " + first.providerSocketPath() +
                                         " status",
                                     &out),
            0)
      << out;

  // The first one's end is its own: it still stops cleanly.
  const int firstStatus = first.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(firstStatus)) << first.output();
  EXPECT_EQ(WEXITSTATUS(firstStatus), 0) << first.output();
}

}  // namespace
