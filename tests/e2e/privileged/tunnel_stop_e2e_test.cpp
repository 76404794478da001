// What the tunnel leaves on the machine: krv-testgw in gw, krv-extensiond in
// dev, krv-vpnctl playing the system. The device is set up as a laptop is:
// a default route through uplink A's router and no host route to the
// gateway, so the daemon adds (and owns) the one the tunnel needs.
//
// Every stop gives the device its network back exactly as it was before the
// tunnel (addresses, routes of both families in every table, resolv.conf),
// the uplink's router and a server on its subnet answer again, and a start
// after it carries traffic. A daemon killed while connected leaves its host
// route and resolv.conf behind, which the next daemon removes before it
// applies anything. A settings apply that fails ends the session with a
// clear reason and never shows it connected; a host route to the gateway
// that the machine already has is used and left alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

constexpr const char* kEventStateChange = "10910";
constexpr const char* kEventSettingsFailed = "10903";
constexpr const char* kEventSessionDropped = "10923";

class TunnelStopE2eTest : public TunnelBedE2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TunnelBedE2eTest::SetUp());
    // The machine's own resolv.conf, which the tunnel's takes the place of.
    testing::writeTextFile(resolvConf(), "nameserver 10.201.1.1\nsearch home.example\n");
  }

  // A laptop: the default route through uplink A's router, none to the
  // gateway's own address.
  void becomeLaptop() {
    ASSERT_EQ(bed_.dev().exec(std::string("ip route del ") + testing::kBedServiceAddress), 0);
    ASSERT_EQ(bed_.dev().exec(std::string("ip route add default via ") + testing::kBedGwAddressA + " metric 100"), 0);
  }

  // The device's network as another program sees it, once its own addresses
  // have settled (duplicate detection of the uplinks' link-local addresses
  // is no change of the tunnel's).
  std::string machineNetwork() {
    EXPECT_TRUE(waitUntil(
        [&] {
          std::string addresses;
          bed_.dev().exec("ip -o addr show", &addresses);
          return addresses.find("tentative") == std::string::npos;
        },
        std::chrono::seconds(30)))
        << "addresses still tentative";
    std::string addresses, routes4, routes6;
    bed_.dev().exec("ip -o addr show", &addresses);
    bed_.dev().exec("ip -4 route show table all", &routes4);
    bed_.dev().exec("ip -6 route show table all", &routes6);
    return "addresses:\n" + addresses + "IPv4 routes:\n" + routes4 + "IPv6 routes:\n" + routes6 +
           "resolv.conf:\n" + readWholeFile(resolvConf());
  }

  // The uplink's router answers a ping, and a server on the uplink's subnet
  // (in gw, on its address of uplink A) accepts a connection.
  void expectUplinkWorks() {
    EXPECT_EQ(bed_.dev().exec(std::string("ping -c 1 -W 5 ") + testing::kBedGwAddressA), 0) << "the router";
    int listener = -1;
    bed_.runInGw([&] {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8081);
      inet_pton(AF_INET, testing::kBedGwAddressA, &a.sin_addr);
      const int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
        close(listener);
        listener = -1;
      }
    });
    ASSERT_GE(listener, 0);
    bool connected = false;
    bed_.runInDev([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval bound{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8081);
      inet_pton(AF_INET, testing::kBedGwAddressA, &a.sin_addr);
      connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
    });
    EXPECT_TRUE(connected) << "a server on the uplink's subnet";
    close(listener);
  }

  // A page from corp through the tunnel.
  void expectTrafficPasses() {
    std::string page, errors;
    EXPECT_EQ(fetchServedPage(std::string("http://") + testing::kBedCorpAddress + "/", "through the tunnel", &page,
                              &errors),
              0)
        << errors << "\n" << eventLogText();
    EXPECT_EQ(page, "through the tunnel");
  }

  // Waits until the device's network is `expected` again: true, or false
  // with the difference left to the caller's message.
  bool waitForNetwork(const std::string& expected, std::string* now) {
    return waitUntil(
        [&] {
          *now = machineNetwork();
          return *now == expected;
        },
        std::chrono::seconds(30));
  }

  // The connection states the event log shows, in order ("connected", ...).
  std::vector<std::string> loggedStates() {
    std::vector<std::string> out;
    for (const std::string& line : eventLines(eventLogText(), kEventStateChange)) {
      out.push_back(line.substr(line.rfind('\t') + 1));
    }
    return out;
  }
};

TEST_F(TunnelStopE2eTest, EveryStopGivesTheMachineItsNetworkBack) {
  ASSERT_NO_FATAL_FAILURE(becomeLaptop());
  ConnectedPrograms p;
  p.gateway = startGateway();
  ASSERT_TRUE(p.gateway->running()) << p.gateway->errors();
  p.desktop = startDesktopUser();
  p.daemon = startDaemon();
  ASSERT_TRUE(p.daemon->waitForOutput("running")) << p.daemon->output() << p.daemon->errors();
  const std::string before = machineNetwork();

  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << trace;
  std::string routes;
  bed_.dev().exec(std::string("ip route show ") + testing::kBedServiceAddress, &routes);
  EXPECT_EQ(routes, std::string(testing::kBedServiceAddress) + " via " + testing::kBedGwAddressA +
                        " dev " + "upa" + " proto 77 \n")
      << "the daemon's own host route to the gateway";
  EXPECT_NE(readWholeFile(resolvConf()).find(std::string("nameserver ") + testing::kBedCorpAddress),
            std::string::npos);
  expectTrafficPasses();

  // Stopped by the system (what the application's switch and krv-appctl do too).
  std::string text;
  ASSERT_EQ(vpnctl("stop", &text), 0) << text;
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;
  std::string now;
  EXPECT_TRUE(waitForNetwork(before, &now)) << "before:\n" << before << "\nafter the stop:\n" << now;
  expectUplinkWorks();

  // Started again, it carries traffic; the daemon's own end then stops it.
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  ASSERT_TRUE(waitUntil([&] { return ipcConnectionState() == 3; }, std::chrono::seconds(60))) << eventLogText();
  ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;
  expectTrafficPasses();
  const int status = p.daemon->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << p.daemon->errors();
  EXPECT_FALSE(holdsSanitizerReport(p.daemon->errors())) << p.daemon->errors();
  // The daemon's interface went with it.
  std::string gone = machineNetwork();
  EXPECT_EQ(gone.find("utun0"), std::string::npos) << gone;
  EXPECT_EQ(gone.find("proto 77"), std::string::npos) << gone;
  EXPECT_NE(gone.find("nameserver 10.201.1.1\nsearch home.example\n"), std::string::npos) << gone;
  expectUplinkWorks();
  EXPECT_EQ(p.gateway->stop(SIGTERM), 0);
}

TEST_F(TunnelStopE2eTest, ADaemonKilledWhileConnectedIsCleanedUpByTheNext) {
  ASSERT_NO_FATAL_FAILURE(becomeLaptop());
  ConnectedPrograms p;
  ASSERT_NO_FATAL_FAILURE(startConnected(&p));
  expectTrafficPasses();
  const int killed = p.daemon->stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  // What a killed daemon leaves: its host route on the uplink, the tunnel's resolv.conf.
  std::string left;
  bed_.dev().exec(std::string("ip route show ") + testing::kBedServiceAddress, &left);
  EXPECT_NE(left.find("proto 77"), std::string::npos) << left;
  EXPECT_NE(readWholeFile(resolvConf()).find(testing::kBedCorpAddress), std::string::npos);

  p.daemon = startDaemon();
  ASSERT_TRUE(p.daemon->waitForOutput("running")) << p.daemon->output() << p.daemon->errors();
  // Before anything is applied, what the dead one left is gone.
  std::string now;
  bed_.dev().exec(std::string("ip route show ") + testing::kBedServiceAddress, &now);
  EXPECT_EQ(now, "") << "the dead daemon's host route";
  EXPECT_EQ(readWholeFile(resolvConf()), "nameserver 10.201.1.1\nsearch home.example\n");
  expectUplinkWorks();

  // Connected again, with traffic through the tunnel; never connected
  // without it.
  std::string text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  ASSERT_TRUE(waitUntil([&] { return ipcConnectionState() == 3; }, std::chrono::seconds(60))) << eventLogText();
  EXPECT_EQ(routeDevice(testing::kBedCorpAddress), "utun0") << "connected means the tunnel's routes are on";
  std::string trace;
  ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;
  expectTrafficPasses();
  stopAndCheckPrograms(*p.daemon, *p.gateway);
}

// A host route to the gateway that the machine has (an administrator's,
// through the other uplink) stands in the way of none of the tunnel's: it is
// used, and it is still there after the stop.
TEST_F(TunnelStopE2eTest, TheMachinesOwnHostRouteToTheGatewayIsUsedAndKept) {
  ASSERT_NO_FATAL_FAILURE(becomeLaptop());
  ASSERT_EQ(bed_.dev().exec("ip link set upb up"), 0);
  const std::string administrators = std::string(testing::kBedServiceAddress) + " via " + testing::kBedGwAddressB +
                                     " dev " + "upb" + " proto static ";
  ASSERT_EQ(bed_.dev().exec(std::string("ip route add ") + testing::kBedServiceAddress + " via " +
                            testing::kBedGwAddressB + " proto static"),
            0);
  ConnectedPrograms p;
  ASSERT_NO_FATAL_FAILURE(startConnected(&p));
  expectTrafficPasses();
  std::string routes;
  bed_.dev().exec(std::string("ip route show ") + testing::kBedServiceAddress, &routes);
  EXPECT_EQ(routes, administrators + "\n");
  stopAndCheckPrograms(*p.daemon, *p.gateway);
  bed_.dev().exec(std::string("ip route show ") + testing::kBedServiceAddress, &routes);
  EXPECT_EQ(routes, administrators + "\n");
}

// The tunnel's settings cannot go on the interface (IPv6 is off on it while
// the settings carry an IPv6 address): the session ends with reason 34 and
// an error naming what failed, never shown connected, and the machine keeps
// its network.
TEST_F(TunnelStopE2eTest, ASettingsApplyThatFailsEndsTheStartAndNeverShowsConnected) {
  ASSERT_NO_FATAL_FAILURE(becomeLaptop());
  ConnectedPrograms p;
  p.gateway = startGateway({"--push-address", "fd77::5/128"});
  ASSERT_TRUE(p.gateway->running()) << p.gateway->errors();
  p.desktop = startDesktopUser();
  p.daemon = startDaemon();
  ASSERT_TRUE(p.daemon->waitForOutput("running")) << p.daemon->output() << p.daemon->errors();
  const std::string before = machineNetwork();
  ASSERT_EQ(bed_.dev().exec("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=1"), 0);

  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Secret-42"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  std::string events;
  ASSERT_TRUE(waitForEvents(kEventSessionDropped, 1, &events)) << events;
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;
  events = eventLogText();
  EXPECT_NE(findEvent(events, kEventSettingsFailed, {"IPv6 address"}), std::string::npos) << events;
  EXPECT_NE(findEvent(events, kEventSessionDropped, {"reason 34"}), std::string::npos) << events;
  const std::vector<std::string> states = loggedStates();
  EXPECT_EQ(std::find(states.begin(), states.end(), "connected"), states.end()) << events;
  EXPECT_NE(text.find("error "), std::string::npos) << "the start failed\n" << text;
  std::string now;
  ASSERT_EQ(bed_.dev().exec("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=0"), 0);
  EXPECT_TRUE(waitForNetwork(before, &now)) << "before:\n" << before << "\nafter:\n" << now;
  expectUplinkWorks();
  stopAndCheckPrograms(*p.daemon, *p.gateway);
}

}  // namespace
}  // namespace krv::e2e
