// What a connected session leaves on the device, read back from the system:
// utun0's address, MTU and routes as `ip -j` shows them, the resolv.conf the
// daemon writes for dev, and a name in corp that curl in dev resolves through
// the pushed DNS server and fetches through the tunnel. krv-testgw pushes the
// settings (virtual address, a route to corp as its policy's rule, corp's
// DNS server and domain); dnsmasq in corp answers for www.corp.test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

constexpr const char* kDnsmasqPath = "/usr/sbin/dnsmasq";
constexpr const char* kCorpName = "www.corp.test";

// One route of `ip -j route show`: destination and output interface.
struct ShownRoute {
  std::string destination;
  std::string device;
  std::string gateway;
};

class ConnectSettingsE2eTest : public TunnelBedE2eTest {
 protected:
  std::vector<ShownRoute> routes() {
    std::vector<ShownRoute> out;
    const nlohmann::json shown = ipJson("route show table main");
    if (!shown.is_array()) return out;
    for (const nlohmann::json& r : shown) {
      out.push_back({r.value("dst", ""), r.value("dev", ""), r.value("gateway", "")});
    }
    return out;
  }
  static std::string describe(const std::vector<ShownRoute>& routes) {
    std::string text;
    for (const ShownRoute& r : routes) text += r.destination + " dev " + r.device + " via " + r.gateway + "\n";
    return text;
  }
  // dnsmasq in corp answering for www.corp.test with corp's address.
  std::unique_ptr<ChildProgram> startCorpDns() { return startCorpNameServer(kCorpName); }
};

// The pushed settings on utun0 and in dev's resolv.conf: the virtual
// address as a host address, the tunnel's MTU (1500 outside zero-trust
// mode), the tunnel's routes (a host route to the DNS server, the default
// halves) with corp behind them; the halves, which the adapter also names
// as its exclude routes, are installed once each; the pushed domain is the
// search domain.
TEST_F(ConnectSettingsE2eTest, UtunCarriesThePushedAddressRoutesAndMtu) {
  std::unique_ptr<ChildProgram> gateway = startGateway({"--push-domain", "corp.test"});
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  // utun0 exists from the daemon's start; an MTU other than the tunnel's
  // shows that the connect sets it (a new TUN device has 1500 already).
  ASSERT_EQ(testing::runCommand("ip -n " + bed_.dev().name() + " link set dev utun0 mtu 1280"), 0);
  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << trace;
  ASSERT_TRUE(waitForUtunAddress("10.77.0.5")) << ipJson("addr show dev utun0").dump();

  const nlohmann::json link = ipJson("addr show dev utun0");
  ASSERT_TRUE(link.is_array() && link.size() == 1) << link.dump();
  EXPECT_EQ(link[0].value("mtu", 0), 1500) << link.dump();
  std::set<std::string> addresses;
  for (const nlohmann::json& a : link[0].value("addr_info", nlohmann::json::array())) {
    if (a.value("family", "") == "inet") addresses.insert(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
  }
  EXPECT_EQ(addresses, std::set<std::string>{"10.77.0.5/32"}) << link.dump();

  const std::vector<ShownRoute> shown = routes();
  auto has = [&shown](const std::string& destination, const std::string& device) {
    for (const ShownRoute& r : shown) {
      if (r.destination == destination && r.device == device) return true;
    }
    return false;
  };
  // The DNS server's host route; corp (behind the pushed route) is reached
  // through the tunnel, as is everything else the tunnel claims.
  EXPECT_TRUE(has(testing::kBedCorpAddress, "utun0")) << describe(shown);
  // The adapter includes the two default halves and also names them as its
  // exclude routes: each half is installed once, never twice on two devices.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    size_t count = 0;
    for (const ShownRoute& r : shown) count += r.destination == half ? 1 : 0;
    EXPECT_EQ(count, 1u) << half << "\n" << describe(shown);
  }
  EXPECT_EQ(routeDevice(testing::kBedCorpAddress), "utun0");
  EXPECT_EQ(routeDevice("192.0.2.1"), "utun0");

  const std::string resolv = readWholeFile(resolvConf());
  EXPECT_NE(resolv.find(std::string("nameserver ") + testing::kBedCorpAddress + "\n"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("search corp.test\n"), std::string::npos) << resolv;

  stopAndCheckPrograms(*daemon, *gateway);
  if (HasFailure()) std::cerr << eventLogText();
}

// Pushed domains the resolver would refuse are left out one by one, logged by
// name: the tunnel comes up with the other domain and the name server, and a
// name under that domain resolves through the tunnel without its suffix.
TEST_F(ConnectSettingsE2eTest, PushedNamesThatAreNotDomainsAreLeftOutAndTheTunnelComesUp) {
  ASSERT_EQ(access(kDnsmasqPath, X_OK), 0) << "dnsmasq is not installed (scripts/bootstrap installs dnsmasq-base)";
  std::unique_ptr<ChildProgram> dns = startCorpDns();
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(
      &programs, {"--push-domain", "~odd.test", "--push-domain", "corp.test", "--push-domain", "a,b.test"}));
  std::string trace;
  ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;
  const std::string resolv = readWholeFile(resolvConf());
  EXPECT_NE(resolv.find("search corp.test\n"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find(std::string("nameserver ") + testing::kBedCorpAddress), std::string::npos) << resolv;
  std::string answer;
  EXPECT_EQ(bed_.dev().exec("getent hosts www", &answer), 0) << answer << resolv;
  EXPECT_NE(answer.find(testing::kBedCorpAddress), std::string::npos) << answer;
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
  dns->stop(SIGTERM);
  // The event log, complete once the daemon has ended, names each.
  const std::string events = eventLogText();
  for (const char* leftOut : {"\"~odd.test\" is not a domain name", "\"a,b.test\" is not a domain name"}) {
    EXPECT_NE(events.find(leftOut), std::string::npos) << leftOut;
  }
  if (HasFailure()) std::cerr << events.substr(0, 1 << 20);
}

// curl in dev fetches http://www.corp.test/: the name is resolved through the
// pushed DNS server in corp and the page comes through the tunnel byte for
// byte.
TEST_F(ConnectSettingsE2eTest, CurlFetchesACorpPageByName) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(access(kDnsmasqPath, X_OK), 0) << "dnsmasq is not installed (scripts/bootstrap installs dnsmasq-base)";
  std::unique_ptr<ChildProgram> dns = startCorpDns();
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, {"--push-domain", "corp.test"}));
  std::unique_ptr<ChildProgram>& gateway = programs.gateway;
  std::unique_ptr<ChildProgram>& daemon = programs.daemon;
  ASSERT_TRUE(waitForUtunAddress("10.77.0.5")) << ipJson("addr show dev utun0").dump();
  ASSERT_TRUE(dns->running()) << dns->errors();

  // A page with every byte value, so that a byte changed on the way shows.
  std::string page = "<html><body>corp by name\n";
  for (int i = 0; i < 4096; ++i) page.push_back(static_cast<char>(i * 7 + 3));
  page += "</body></html>\n";
  int listener = -1;
  std::thread server = servePage(80, page, &listener);
  ASSERT_GE(listener, 0);
  std::string fetched;
  const int curlStatus = testing::runCommand(
      "ip netns exec " + bed_.dev().name() + " curl -sS -m 60 http://" + kCorpName + "/ 2>" + files_.file("curl.err"),
      &fetched);
  shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
  EXPECT_EQ(curlStatus, 0) << readWholeFile(files_.file("curl.err"));
  EXPECT_TRUE(fetched == page) << fetched.size() << " bytes of " << page.size();

  stopAndCheckPrograms(*daemon, *gateway);
  dns->stop(SIGTERM);
  if (HasFailure()) std::cerr << eventLogText();
}

}  // namespace
}  // namespace krv::e2e
