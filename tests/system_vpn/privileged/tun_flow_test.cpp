// The TUN packet flow and the rtnetlink settings applier in a namespace of
// their own, with an uplink to a second namespace that stands for the
// physical network.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "system_vpn/netlink_settings_applier.h"
#include "system_vpn/tunnel_dns.h"
#include "system_vpn/tun_packet_flow.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/temp_dir.h"

namespace tun_flow_test {

using namespace krv::netext;

// Waits (bounded) for one completion of the applier.
OptionalError applyAndWait(NetworkSettingsApplier& applier, const TunnelNetworkSettings* settings) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  OptionalError result;
  applier.apply(settings, [&](const OptionalError& e) {
    std::lock_guard<std::mutex> g(mu);
    result = e;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  krv::testing::waitBounded(cv, lock, [&] { return done; }, "settings apply");
  return result;
}

uint16_t ipChecksum(const uint8_t* header, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet (no UDP checksum).
std::vector<uint8_t> udpPacket(const char* from, uint16_t fromPort, const char* to, uint16_t toPort,
                               const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, from, &p[12]);
  inet_pton(AF_INET, to, &p[16]);
  const uint16_t sum = ipChecksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p[20] = static_cast<uint8_t>(fromPort >> 8);
  p[21] = static_cast<uint8_t>(fromPort);
  p[22] = static_cast<uint8_t>(toPort >> 8);
  p[23] = static_cast<uint8_t>(toPort);
  const size_t udpLength = 8 + payload.size();
  p[24] = static_cast<uint8_t>(udpLength >> 8);
  p[25] = static_cast<uint8_t>(udpLength);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

int udpSocket(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (port != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

TunnelNetworkSettings tunnelSettings() {
  TunnelNetworkSettings s;
  s.tunnelRemoteAddress = "198.51.100.7";
  s.mtu = 1392;
  s.tunnelOverheadBytes = 108;
  s.ipv4.addresses = {"10.9.0.2"};
  s.ipv4.subnetMasks = {"255.255.255.255"};
  s.ipv4.includedRoutes = {ipv4DefaultRoute(), {"10.20.0.0", "255.255.0.0", "10.9.0.2"}};
  s.ipv4.excludedRoutes = {{"10.30.0.0", "255.255.0.0", ""}};
  s.ipv6.addresses = {"fd00:9::2"};
  s.ipv6.prefixLengths = {128};
  s.ipv6.includedRoutes = {{"fd00:20::", 64, ""}};
  s.dns.servers = {"10.20.0.53"};
  s.dns.searchDomains = {"corp.example", "lab.example"};
  s.dns.domainName = "corp.example";
  return s;
}

class TunFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    dev_ = std::make_unique<krv::testing::NetNamespace>("tun");
    gw_ = std::make_unique<krv::testing::NetNamespace>("tgw");
    ASSERT_TRUE(dev_->ok() && gw_->ok());
    ASSERT_TRUE(dev_->linkTo(*gw_, "veth0", "10.1.0.2/24", "veth1", "10.1.0.1/24"));
    ASSERT_EQ(dev_->exec("ip route add default via 10.1.0.1"), 0);
    ASSERT_EQ(dev_->exec("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"), 0);
    resolvConf_ = temp_.file("resolv.conf");
    Status status = kStatusFail;
    Status appStatus = kStatusFail;
    dev_->runInside([&] {
      flow_ = TunPacketFlow::create(&status);
      if (flow_) applier_ = NetlinkSettingsApplier::create(flow_->interfaceIndex(), resolvConf_, &appStatus);
    });
    ASSERT_TRUE(flow_) << "TUN device: " << statusName(status);
    ASSERT_TRUE(applier_) << "rtnetlink: " << statusName(appStatus);
  }
  void TearDown() override {
    applier_.reset();
    flow_.reset();
    gw_.reset();
    dev_.reset();
  }
  std::string run(const std::string& command) {
    std::string out;
    dev_->exec(command, &out);
    return out;
  }

  krv::testing::TempDir temp_;
  std::string resolvConf_;
  std::unique_ptr<krv::testing::NetNamespace> dev_;
  std::unique_ptr<krv::testing::NetNamespace> gw_;
  std::unique_ptr<TunPacketFlow> flow_;
  std::unique_ptr<NetlinkSettingsApplier> applier_;
};

TEST_F(TunFlowTest, SettingsAppearOnTheInterfaceAndNoSettingsRemoveThem) {
  EXPECT_EQ(flow_->name(), "utun0");
  const TunnelNetworkSettings settings = tunnelSettings();
  const OptionalError error = applyAndWait(*applier_, &settings);
  ASSERT_FALSE(error.has_value()) << error->description;

  EXPECT_NE(run("ip link show dev utun0").find("mtu 1392"), std::string::npos);
  const std::string addresses = run("ip -o addr show dev utun0");
  EXPECT_NE(addresses.find("10.9.0.2/32"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("fd00:9::2/128"), std::string::npos) << addresses;
  const std::string routes = run("ip route show");
  EXPECT_NE(routes.find("default dev utun0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.20.0.0/16 dev utun0"), std::string::npos) << routes;
  // The excluded route is recorded, not installed.
  EXPECT_EQ(routes.find("10.30.0.0"), std::string::npos) << routes;
  ASSERT_EQ(applier_->recordedExcludedIpv4Routes().size(), 1u);
  EXPECT_EQ(applier_->recordedExcludedIpv4Routes()[0].destination, "10.30.0.0");
  EXPECT_NE(routes.find("198.51.100.7 via 10.1.0.1 dev veth0"), std::string::npos) << routes;
  EXPECT_NE(run("ip -6 route show").find("fd00:20::/64 dev utun0"), std::string::npos);
  // The server stays outside the tunnel; everything else goes in.
  EXPECT_NE(run("ip route get 198.51.100.7").find("dev veth0"), std::string::npos);
  EXPECT_NE(run("ip route get 203.0.113.1").find("dev utun0"), std::string::npos);
  std::ifstream resolv(resolvConf_);
  std::stringstream text;
  text << resolv.rdbuf();
  EXPECT_NE(text.str().find("nameserver 10.20.0.53"), std::string::npos);
  EXPECT_NE(text.str().find("search corp.example lab.example"), std::string::npos);
  ASSERT_TRUE(applier_->recordedDns().has_value());
  EXPECT_EQ(applier_->recordedDns()->servers, settings.dns.servers);

  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  EXPECT_EQ(run("ip -o addr show dev utun0").find("10.9.0.2"), std::string::npos);
  const std::string after = run("ip route show");
  EXPECT_EQ(after.find("utun0"), std::string::npos) << after;
  EXPECT_EQ(after.find("198.51.100.7"), std::string::npos) << after;
  EXPECT_EQ(after.find("10.30.0.0"), std::string::npos) << after;
  EXPECT_NE(after.find("default via 10.1.0.1 dev veth0"), std::string::npos) << after;
  EXPECT_NE(::access(resolvConf_.c_str(), F_OK), 0);
  EXPECT_EQ(run("ip link show dev utun0").find(",UP"), std::string::npos) << run("ip link show dev utun0");
  EXPECT_EQ(run("ip -6 route show table all").find("utun0"), std::string::npos) << run("ip -6 route show table all");
  EXPECT_FALSE(applier_->recordedDns().has_value());
  EXPECT_TRUE(applier_->recordedExcludedIpv4Routes().empty());
}

// Settings that include the server's own address: its host route through
// the uplink stays in force, so the tunnel's frames never loop into it.
TEST_F(TunFlowTest, TheServersAddressStaysOutsideEvenWhenIncluded) {
  TunnelNetworkSettings settings = tunnelSettings();
  settings.ipv4.includedRoutes.push_back({"198.51.100.7", "255.255.255.255", ""});
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_NE(run("ip route get 198.51.100.7").find("dev veth0"), std::string::npos) << run("ip route show");
  EXPECT_NE(run("ip route get 10.20.1.1").find("dev utun0"), std::string::npos) << run("ip route show");
  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  EXPECT_EQ(run("ip route show").find("utun0"), std::string::npos);
}

// A step the kernel refuses (IPv6 off on the tunnel interface) fails the
// apply whole: what it had set is taken back, and settings applied before
// stay as they were.
TEST_F(TunFlowTest, AFailedApplyLeavesTheInterfaceAsItWas) {
  ASSERT_EQ(dev_->exec("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=1"), 0);
  const TunnelNetworkSettings first = tunnelSettings();
  const OptionalError refused = applyAndWait(*applier_, &first);
  ASSERT_TRUE(refused.has_value()) << "an IPv6 address on an interface without IPv6";
  EXPECT_NE(refused->description.find("IPv6 address"), std::string::npos) << refused->description;
  EXPECT_EQ(run("ip -o addr show dev utun0").find("10.9.0.2"), std::string::npos) << run("ip -o addr show");
  EXPECT_EQ(run("ip route show").find("utun0"), std::string::npos) << run("ip route show");
  EXPECT_EQ(run("ip route show").find("198.51.100.7"), std::string::npos) << run("ip route show");
  EXPECT_EQ(run("ip link show dev utun0").find(",UP"), std::string::npos) << "down again, as it was";

  TunnelNetworkSettings ipv4Only = first;
  ipv4Only.ipv6 = Ipv6Settings{};
  ASSERT_FALSE(applyAndWait(*applier_, &ipv4Only).has_value());
  TunnelNetworkSettings next = first;
  next.ipv4.addresses = {"10.9.0.3"};
  next.ipv4.includedRoutes.push_back({"10.40.0.0", "255.255.0.0", ""});
  ASSERT_TRUE(applyAndWait(*applier_, &next).has_value());
  const std::string addresses = run("ip -o addr show dev utun0");
  EXPECT_NE(addresses.find("10.9.0.2/32"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.9.0.3"), std::string::npos) << addresses;
  const std::string routes = run("ip route show");
  EXPECT_NE(routes.find("10.20.0.0/16 dev utun0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.7 via 10.1.0.1 dev veth0"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.40.0.0"), std::string::npos) << routes;

  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  EXPECT_EQ(run("ip route show").find("utun0"), std::string::npos) << run("ip route show");
}

// A second apply changes only what differs: the routes both have stay in
// place (traffic keeps flowing), the others come and go.
TEST_F(TunFlowTest, AnotherApplyChangesOnlyWhatDiffers) {
  const TunnelNetworkSettings first = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier_, &first).has_value());
  TunnelNetworkSettings next = first;
  next.ipv4.includedRoutes = {ipv4DefaultRoute(), {"10.40.0.0", "255.255.0.0", "10.9.0.2"}};
  next.ipv4.addresses = {"10.9.0.3"};
  ASSERT_FALSE(applyAndWait(*applier_, &next).has_value());
  const std::string routes = run("ip route show");
  EXPECT_NE(routes.find("default dev utun0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.40.0.0/16 dev utun0"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.20.0.0"), std::string::npos) << routes;
  const std::string addresses = run("ip -o addr show dev utun0");
  EXPECT_NE(addresses.find("10.9.0.3/32"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.9.0.2"), std::string::npos) << addresses;
}

// The way to the server: a host route the machine has is used and left
// alone; one of ours that an earlier daemon left is taken over; one that
// went with its link is made again through the uplink.
TEST_F(TunFlowTest, TheHostRouteToTheServerIsOursAlone) {
  const TunnelNetworkSettings settings = tunnelSettings();
  auto serverRoutes = [&] {
    std::string out;
    dev_->exec("ip route show 198.51.100.7", &out);
    return out;
  };

  ASSERT_EQ(dev_->exec("ip route add 198.51.100.7 via 10.1.0.1 dev veth0 proto static"), 0);
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.1.0.1 dev veth0 proto static \n");
  EXPECT_NE(run("ip route get 198.51.100.7").find("dev veth0"), std::string::npos);
  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.1.0.1 dev veth0 proto static \n") << "the machine's route stays";
  ASSERT_EQ(dev_->exec("ip route del 198.51.100.7 proto static"), 0);

  ASSERT_EQ(dev_->exec("ip route add 198.51.100.7 via 10.1.0.1 dev veth0 proto 77"), 0);
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.1.0.1 dev veth0 proto 77 \n");

  ASSERT_EQ(dev_->exec("ip route del 198.51.100.7 proto 77"), 0);
  EXPECT_NE(run("ip route get 198.51.100.7").find("dev utun0"), std::string::npos);
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.1.0.1 dev veth0 proto 77 \n");
  EXPECT_NE(run("ip route get 198.51.100.7").find("dev veth0"), std::string::npos);

  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  EXPECT_EQ(serverRoutes(), "");
}

// The host route follows the uplink the tunnel's frames leave from (its
// local address), not only the way the kernel would take: with two default
// routes (the second uplink's the worse one) the route goes through the
// second uplink's router while the local address is there, and back when it
// returns; an apply without a local address keeps the route it has; the
// machine's own host route stands whatever the uplink.
TEST_F(TunFlowTest, TheHostRouteFollowsTheUplinkOfTheTunnelsLocalAddress) {
  ASSERT_TRUE(dev_->linkTo(*gw_, "veth2", "10.2.0.2/24", "veth3", "10.2.0.1/24"));
  ASSERT_EQ(dev_->exec("ip route add default via 10.2.0.1 dev veth2 metric 200"), 0);
  auto serverRoutes = [&] { return run("ip route show 198.51.100.7"); };
  TunnelNetworkSettings settings = tunnelSettings();
  settings.tunnelLocalAddress = "10.2.0.2";
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.2.0.1 dev veth2 proto 77 \n") << run("ip route show");
  settings.tunnelLocalAddress = "10.1.0.2";
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.1.0.1 dev veth0 proto 77 \n") << run("ip route show");
  settings.tunnelLocalAddress = "10.2.0.2";
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.2.0.1 dev veth2 proto 77 \n") << run("ip route show");
  settings.tunnelLocalAddress.clear();
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.2.0.1 dev veth2 proto 77 \n") << "kept without a local address";
  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  EXPECT_EQ(serverRoutes(), "");

  ASSERT_EQ(dev_->exec("ip route add 198.51.100.7 via 10.1.0.1 dev veth0 proto static"), 0);
  settings.tunnelLocalAddress = "10.2.0.2";
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_EQ(serverRoutes(), "198.51.100.7 via 10.1.0.1 dev veth0 proto static \n") << "the machine's route stands";
  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
}

// The tunnel's DNS as a test sets it: its apply fails while `failing` is
// set, and each apply first takes a copy of the applier's record, which by
// then must name everything the apply put on the interface.
class ScriptedDns final : public TunnelDns {
 public:
  ScriptedDns(bool* failing, std::string recordPath, std::string* recordSeen)
      : failing_(failing), recordPath_(std::move(recordPath)), recordSeen_(recordSeen) {}
  std::string name() const override { return "scripted"; }
  TunnelDnsResult apply(const DnsSettings&) override {
    std::ifstream in(recordPath_);
    std::stringstream text;
    text << in.rdbuf();
    *recordSeen_ = text.str();
    return *failing_ ? TunnelDnsResult::failure(kStatusFail, "scripted: refused") : TunnelDnsResult::success();
  }
  TunnelDnsResult revert() override { return TunnelDnsResult::success(); }

 private:
  bool* failing_;
  const std::string recordPath_;
  std::string* recordSeen_;
};

// An apply that moves the host route to the uplink of the new local address
// and then fails in a later step (an address the kernel refuses, a resolver
// that refuses the DNS) gives the old host route back: the tunnel's frames
// keep their way to the server. The record names the host route the kernel
// has, before and after.
TEST_F(TunFlowTest, AFailedApplyThatMovesTheHostRouteGivesTheOldOneBack) {
  ASSERT_TRUE(dev_->linkTo(*gw_, "veth2", "10.2.0.2/24", "veth3", "10.2.0.1/24"));
  ASSERT_EQ(dev_->exec("ip route add default via 10.2.0.1 dev veth2 metric 200"), 0);
  const std::string record = temp_.file("applied.json");
  bool dnsFails = false;
  std::string recordSeen;
  applier_.reset();
  dev_->runInside([&] {
    applier_ = NetlinkSettingsApplier::create(
        flow_->interfaceIndex(), std::make_unique<ScriptedDns>(&dnsFails, record, &recordSeen), nullptr, record);
  });
  ASSERT_TRUE(applier_);
  auto recordText = [&] {
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string oldRoute = "198.51.100.7 via 10.2.0.1 dev veth2 proto 77 \n";
  struct Case {
    const char* what;
    std::function<void(TunnelNetworkSettings*)> breakIt;
  };
  const Case cases[] = {
      {"an address the kernel refuses",
       [&](TunnelNetworkSettings* s) {
         ASSERT_EQ(dev_->exec("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=1"), 0);
         s->ipv6.addresses = {"fd00:9::2"};
         s->ipv6.prefixLengths = {128};
       }},
      {"a resolver that refuses the DNS", [&](TunnelNetworkSettings*) { dnsFails = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(dev_->exec("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=0"), 0);
    dnsFails = false;
    TunnelNetworkSettings settings = tunnelSettings();
    settings.ipv6 = Ipv6Settings{};
    settings.tunnelLocalAddress = "10.2.0.2";
    ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
    ASSERT_EQ(run("ip route show 198.51.100.7"), oldRoute) << run("ip route show");

    settings.tunnelLocalAddress = "10.1.0.2";
    c.breakIt(&settings);
    ASSERT_TRUE(applyAndWait(*applier_, &settings).has_value());
    EXPECT_EQ(run("ip route show 198.51.100.7"), oldRoute) << run("ip route show");
    EXPECT_NE(run("ip route get 198.51.100.7").find("dev veth2"), std::string::npos) << run("ip route show");
    EXPECT_NE(recordText().find("10.2.0.1"), std::string::npos) << recordText();
    EXPECT_EQ(recordText().find("10.1.0.1"), std::string::npos) << recordText();
    ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
    EXPECT_EQ(run("ip route show 198.51.100.7"), "");
  }

  // Written ahead: by the last step of an apply the record already names
  // the new host route and address the kernel has.
  ASSERT_EQ(dev_->exec("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=0"), 0);
  dnsFails = false;
  TunnelNetworkSettings settings = tunnelSettings();
  settings.tunnelLocalAddress = "10.1.0.2";
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  EXPECT_NE(recordSeen.find("10.1.0.1"), std::string::npos) << recordSeen;
  EXPECT_NE(recordSeen.find("10.9.0.2"), std::string::npos) << recordSeen;
  EXPECT_NE(recordSeen.find("fd00:9::2"), std::string::npos) << recordSeen;
  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
}

// Removal takes the route the applier added and no other: an
// administrator's route of the same destination, router and interface,
// listed before ours, stays, whether the removal is the stop's or the next
// start's from a dead daemon's record.
TEST_F(TunFlowTest, TheRemovalTakesOnlyTheRouteItAdded) {
  const std::string record = temp_.file("applied.json");
  for (const bool fromRecord : {false, true}) {
    SCOPED_TRACE(fromRecord ? "from a dead daemon's record" : "at the stop");
    applier_.reset();
    dev_->runInside([&] { applier_ = NetlinkSettingsApplier::create(flow_->interfaceIndex(), "", nullptr, "", record); });
    ASSERT_TRUE(applier_);
    const TunnelNetworkSettings settings = tunnelSettings();
    ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
    ASSERT_EQ(dev_->exec("ip route prepend 198.51.100.7 via 10.1.0.1 dev veth0 proto static"), 0);
    ASSERT_EQ(run("ip route show 198.51.100.7"),
              "198.51.100.7 via 10.1.0.1 dev veth0 proto static \n198.51.100.7 via 10.1.0.1 dev veth0 proto 77 \n");
    if (fromRecord) {
      std::ifstream in(record);
      std::stringstream saved;
      saved << in.rdbuf();
      applier_.reset();  // removes what it applied: put back as a killed daemon leaves it
      ASSERT_EQ(dev_->exec("ip route append 198.51.100.7 via 10.1.0.1 dev veth0 proto 77"), 0);
      {
        std::ofstream out(record);
        out << saved.str();
      }
      dev_->runInside([&] { applier_ = NetlinkSettingsApplier::create(flow_->interfaceIndex(), "", nullptr, "", record); });
      ASSERT_TRUE(applier_);
    } else {
      ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
    }
    EXPECT_EQ(run("ip route show 198.51.100.7"), "198.51.100.7 via 10.1.0.1 dev veth0 proto static \n");
    EXPECT_NE(::access(record.c_str(), F_OK), 0);
    ASSERT_EQ(dev_->exec("ip route del 198.51.100.7 proto static"), 0);
  }
}

// A host route of the machine's own to the server that the kernel does not
// take (its link is down) is never replaced: the tunnel's host route goes in
// beside it, and out again without it.
TEST_F(TunFlowTest, AMachinesHostRouteTheKernelDoesNotTakeIsNeverReplaced) {
  krv::testing::NetNamespace far("tfar");
  ASSERT_TRUE(far.ok());
  ASSERT_TRUE(dev_->linkTo(far, "veth4", "10.4.0.2/24", "veth5", "10.4.0.1/24"));
  ASSERT_EQ(far.exec("ip link set veth5 down"), 0);
  ASSERT_EQ(dev_->exec("sysctl -qw net.ipv4.conf.veth4.ignore_routes_with_linkdown=1"), 0);
  ASSERT_EQ(dev_->exec("ip route add 198.51.100.7 via 10.4.0.1 dev veth4 proto static"), 0);
  const std::string machines = "198.51.100.7 via 10.4.0.1 dev veth4 proto static";
  ASSERT_NE(run("ip route get 198.51.100.7").find("dev veth0"), std::string::npos) << run("ip route show");

  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  const std::string routes = run("ip route show 198.51.100.7");
  EXPECT_NE(routes.find(machines), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.7 via 10.1.0.1 dev veth0 proto 77"), std::string::npos) << routes;
  EXPECT_NE(run("ip route get 198.51.100.7").find("dev veth0"), std::string::npos) << run("ip route show");
  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  const std::string after = run("ip route show 198.51.100.7");
  EXPECT_NE(after.find(machines), std::string::npos) << after;
  EXPECT_EQ(after.find("proto 77"), std::string::npos) << after;
}

// What is applied is on disk; an applier made with the record of one that
// never removed its settings (a killed daemon) takes away what it names,
// and only that.
TEST_F(TunFlowTest, TheRecordOfADaemonThatDiedRemovesWhatItLeft) {
  const std::string record = temp_.file("applied.json");
  applier_.reset();
  dev_->runInside([&] { applier_ = NetlinkSettingsApplier::create(flow_->interfaceIndex(), "", nullptr, "", record); });
  ASSERT_TRUE(applier_);
  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("198.51.100.7"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("10.9.0.2"), std::string::npos) << text.str();
  struct stat st{};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = text.str();

  ASSERT_FALSE(applyAndWait(*applier_, nullptr).has_value());
  EXPECT_NE(::access(record.c_str(), F_OK), 0) << "nothing applied, nothing recorded";

  // The dead daemon's host route, as its record names it, beside a route of
  // the machine's own to the same server on another table entry.
  ASSERT_EQ(dev_->exec("ip route add 198.51.100.7 via 10.1.0.1 dev veth0 proto 77"), 0);
  ASSERT_EQ(dev_->exec("ip route add 198.51.100.7 via 10.1.0.1 dev veth0 proto static metric 50"), 0);
  ASSERT_EQ(dev_->exec("ip addr add 10.9.0.2/32 dev utun0"), 0);
  applier_.reset();
  {
    std::ofstream out(record);
    out << saved;
  }
  dev_->runInside([&] { applier_ = NetlinkSettingsApplier::create(flow_->interfaceIndex(), "", nullptr, "", record); });
  ASSERT_TRUE(applier_);
  EXPECT_EQ(run("ip route show 198.51.100.7"), "198.51.100.7 via 10.1.0.1 dev veth0 proto static metric 50 \n");
  EXPECT_EQ(run("ip -o addr show dev utun0").find("10.9.0.2"), std::string::npos) << "the same interface's addresses go";
  EXPECT_NE(::access(record.c_str(), F_OK), 0);
}

TEST_F(TunFlowTest, PacketsCrossTheDeviceBothWays) {
  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());

  // A datagram sent into the tunnel's routes is read by the flow (among
  // whatever else the kernel sends there, such as IPv6 solicitations).
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NetextPacket> read;
  bool found = false;
  std::function<void()> issue;
  issue = [&] {
    flow_->readPacketObjects([&](std::vector<NetextPacket>& packets) {
      std::lock_guard<std::mutex> g(mu);
      for (NetextPacket& p : packets) {
        if (p.protocolFamily == kPacketFamilyIpv4 && p.data.size() >= 31 && p.data[16] == 10 && p.data[17] == 20) {
          read.push_back(p);
          found = true;
        }
      }
      if (!found) issue();
      cv.notify_all();
    });
  };
  issue();
  dev_->runInside([&] {
    const int s = udpSocket("0.0.0.0", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "10.20.0.5", &to.sin_addr);
    ::sendto(s, "out", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    krv::testing::waitBounded(cv, lock, [&] { return found; }, "packet read from the TUN");
  }
  const NetextPacket first = read.front();
  char destination[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &first.data[16], destination, sizeof destination);
  EXPECT_STREQ(destination, "10.20.0.5");
  EXPECT_EQ(std::string(first.data.end() - 3, first.data.end()), "out");

  // A datagram the flow writes reaches a socket on the tunnel's address.
  std::string received;
  dev_->runInside([&] {
    const int s = udpSocket("10.9.0.2", 7777);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(flow_->writePacketObjects({NetextPacket{udpPacket("10.20.0.5", 9999, "10.9.0.2", 7777, "in"),
                                                        kPacketFamilyIpv4, ""}}));
    char buffer[64];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n > 0) received.assign(buffer, static_cast<size_t>(n));
    ::close(s);
  });
  EXPECT_EQ(received, "in");
}

// The UDP payload of an IPv4 packet to 10.20.0.5 (as the kernel sends it into
// the tunnel: a 20-byte header, no options).
std::string udpPayloadOf(const NetextPacket& p) { return std::string(p.data.begin() + 28, p.data.end()); }

// Sends each payload as one datagram to 10.20.0.5:port from inside the namespace.
void sendDatagrams(krv::testing::NetNamespace& ns, uint16_t port, const std::vector<std::string>& payloads) {
  ns.runInside([&] {
    const int s = udpSocket("0.0.0.0", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "10.20.0.5", &to.sin_addr);
    for (const std::string& payload : payloads) {
      ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(s);
  });
}

// Reads until `count` datagrams to 10.20.0.5:port have arrived. With
// `takeOut` the completion moves those packets out of its batch; otherwise it
// copies them and leaves every buffer to the flow.
// `batchSizes`, when given, gets the size of every batch read.
std::vector<NetextPacket> collectDatagrams(TunPacketFlow& flow, uint16_t port, size_t count, bool takeOut,
                                           std::vector<size_t>* batchSizes = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NetextPacket> got;
  std::function<void()> issue;
  issue = [&] {
    flow.readPacketObjects([&](std::vector<NetextPacket>& packets) {
      std::lock_guard<std::mutex> g(mu);
      if (batchSizes) batchSizes->push_back(packets.size());
      for (NetextPacket& p : packets) {
        const bool match = p.protocolFamily == kPacketFamilyIpv4 && p.data.size() >= 28 && p.data[16] == 10 &&
                           p.data[17] == 20 && p.data[9] == IPPROTO_UDP && (p.data[22] << 8 | p.data[23]) == port;
        if (!match) continue;
        if (takeOut) {
          got.push_back(std::move(p));
        } else {
          got.push_back(p);
        }
      }
      if (got.size() < count) issue();
      cv.notify_all();
    });
  };
  issue();
  std::unique_lock<std::mutex> lock(mu);
  krv::testing::waitBounded(cv, lock, [&] { return got.size() >= count; }, "datagrams read from the TUN");
  return got;
}

TEST_F(TunFlowTest, ReusedReadBuffersGiveEveryPacketWholeAndAlone) {
  TunnelNetworkSettings settings = tunnelSettings();
  settings.mtu = 4000;  // room for a packet longer than the flow's read slot
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());

  // A long packet the consumer keeps by moving it out of its batch.
  std::string longPayload(3000, '\0');
  for (size_t i = 0; i < longPayload.size(); ++i) longPayload[i] = static_cast<char>('a' + i % 26);
  sendDatagrams(*dev_, 9001, {longPayload});
  const std::vector<NetextPacket> kept = collectDatagrams(*flow_, 9001, 1, true);

  // Rounds of shorter and shorter packets the consumer only copies: each
  // round's buffers come back to the flow and the next round is read into
  // them, the shortest packet into the buffer that held the longest.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> payloads;
    for (int k = 0; k < 20; ++k) {
      payloads.push_back(std::string(static_cast<size_t>(1000 - 45 * k), static_cast<char>('A' + round * 3 + k % 3)));
    }
    sendDatagrams(*dev_, 9002, payloads);
    const std::vector<NetextPacket> copies = collectDatagrams(*flow_, 9002, payloads.size(), false);
    ASSERT_EQ(copies.size(), payloads.size());
    for (size_t k = 0; k < payloads.size(); ++k) {
      EXPECT_EQ(udpPayloadOf(copies[k]), payloads[k]) << "round " << round << " packet " << k;
    }
  }

  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].data.size(), 28 + longPayload.size());
  EXPECT_EQ(udpPayloadOf(kept[0]), longPayload);
}

// More packets wait than one read batch takes: the reader stops at the bound
// and the next read goes on where it stopped, every packet once and in
// order, and a batch ends when nothing more waits.
TEST_F(TunFlowTest, PacketsBeyondOneBatchComeInTheNextInOrder) {
  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  std::vector<std::string> payloads;
  for (int k = 0; k < 400; ++k) payloads.push_back("datagram " + std::to_string(k));
  sendDatagrams(*dev_, 9003, payloads);  // all wait in the device's queue: no read is outstanding
  std::vector<size_t> batches;
  const std::vector<NetextPacket> got = collectDatagrams(*flow_, 9003, payloads.size(), false, &batches);
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t k = 0; k < payloads.size(); ++k) EXPECT_EQ(udpPayloadOf(got[k]), payloads[k]) << "packet " << k;
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches.front(), TunPacketFlow::kMaxReadBatch) << "the first read fills a whole batch";
  for (size_t n : batches) EXPECT_LE(n, TunPacketFlow::kMaxReadBatch);
}

// An IPv4 TCP segment from 10.20.0.5:40000 to 10.9.0.2:port, checksums
// made, no options.
std::vector<uint8_t> tcpSegment(uint16_t port, uint32_t sequence, uint32_t ack, uint8_t flags, const std::string& payload) {
  std::vector<uint8_t> p(40 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[6] = 0x40;
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  inet_pton(AF_INET, "10.20.0.5", &p[12]);
  inet_pton(AF_INET, "10.9.0.2", &p[16]);
  const uint16_t ipSum = ipChecksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ipSum >> 8);
  p[11] = static_cast<uint8_t>(ipSum);
  uint8_t* t = &p[20];
  t[0] = 40000 >> 8;
  t[1] = 40000 & 0xFF;
  t[2] = static_cast<uint8_t>(port >> 8);
  t[3] = static_cast<uint8_t>(port);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xFF;
  t[15] = 0xFF;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  // The checksum over the pseudo header (addresses, protocol, length) and
  // the segment.
  std::vector<uint8_t> summed(p.begin() + 12, p.begin() + 20);
  summed.insert(summed.end(), {0, IPPROTO_TCP, static_cast<uint8_t>((p.size() - 20) >> 8), static_cast<uint8_t>(p.size() - 20)});
  summed.insert(summed.end(), p.begin() + 20, p.end());
  if (summed.size() % 2) summed.push_back(0);
  const uint16_t tcpSum = ipChecksum(summed.data(), summed.size());
  t[16] = static_cast<uint8_t>(tcpSum >> 8);
  t[17] = static_cast<uint8_t>(tcpSum);
  return p;
}

// Reads until a TCP segment from 10.9.0.2:port with these flags arrives: its
// sequence number.
uint32_t awaitTcpFrom(TunPacketFlow& flow, uint16_t port, uint8_t flags) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<uint32_t> sequence;
  std::function<void()> issue;
  issue = [&] {
    flow.readPacketObjects([&](std::vector<NetextPacket>& packets) {
      std::lock_guard<std::mutex> g(mu);
      for (NetextPacket& p : packets) {
        const std::vector<uint8_t>& d = p.data;
        if (!sequence && d.size() >= 40 && d[0] == 0x45 && d[9] == IPPROTO_TCP && (d[20] << 8 | d[21]) == port &&
            d[33] == flags) {
          sequence = static_cast<uint32_t>(d[24]) << 24 | d[25] << 16 | d[26] << 8 | d[27];
        }
      }
      if (!sequence) issue();
      cv.notify_all();
    });
  };
  issue();
  std::unique_lock<std::mutex> lock(mu);
  krv::testing::waitBounded(cv, lock, [&] { return sequence.has_value(); }, "TCP segment read from the TUN");
  return *sequence;
}

// Consecutive segments of one connection written in one batch reach the
// system's TCP as one joined packet, which it takes: the application reads
// every byte in order.
TEST_F(TunFlowTest, JoinedTcpSegmentsReachTheApplicationWhole) {
  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  constexpr uint16_t kPort = 8088;
  int listener = -1;
  dev_->runInside([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.9.0.2", &a.sin_addr);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
  });
  ASSERT_GE(listener, 0);

  // The handshake by hand, from the far side of the tunnel.
  ASSERT_TRUE(flow_->writePacketObjects({NetextPacket{tcpSegment(kPort, 999, 0, 0x02, ""), kPacketFamilyIpv4, ""}}));
  const uint32_t serverSequence = awaitTcpFrom(*flow_, kPort, 0x12);
  ASSERT_TRUE(flow_->writePacketObjects(
      {NetextPacket{tcpSegment(kPort, 1000, serverSequence + 1, 0x10, ""), kPacketFamilyIpv4, ""}}));

  // Eight segments (the last one shorter) in one batch.
  std::string sent;
  std::vector<NetextPacket> batch;
  uint32_t sequence = 1000;
  for (int i = 0; i < 8; ++i) {
    std::string payload(i == 7 ? 300 : 1000, '\0');
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>('a' + (sent.size() + k) % 26);
    batch.push_back(NetextPacket{tcpSegment(kPort, sequence, serverSequence + 1, 0x18, payload), kPacketFamilyIpv4, ""});
    sequence += static_cast<uint32_t>(payload.size());
    sent += payload;
  }
  ASSERT_TRUE(flow_->writePacketObjects(batch));

  std::string received;
  dev_->runInside([&] {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    while (received.size() < sent.size()) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    ::close(connection);
  });
  ::close(listener);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes arrive in order";
}

// Every packet read from the flow from source port `port` (IPv4 TCP), in
// read order; reads are issued until the tap is dropped.
struct TcpTap : std::enable_shared_from_this<TcpTap> {
  TcpTap(TunPacketFlow& f, uint16_t p) : flow(f), port(p) {}
  void issue() {
    std::shared_ptr<TcpTap> self = shared_from_this();
    flow.readPacketObjects([self](std::vector<NetextPacket>& packets) {
      std::lock_guard<std::mutex> g(self->mu);
      for (const NetextPacket& p : packets) {
        const std::vector<uint8_t>& d = p.data;
        if (d.size() >= 40 && d[0] >> 4 == 4 && d[9] == IPPROTO_TCP && (d[20] << 8 | d[21]) == self->port) {
          self->got.push_back(d);
        }
      }
      self->cv.notify_all();
      self->issue();
    });
  }
  std::vector<uint8_t> next() {
    std::unique_lock<std::mutex> lock(mu);
    krv::testing::waitBounded(cv, lock, [&] { return !got.empty(); }, "TCP segment read from the TUN");
    std::vector<uint8_t> d = std::move(got.front());
    got.pop_front();
    return d;
  }
  TunPacketFlow& flow;
  const uint16_t port;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> got;
};

// Whether an IPv4 TCP segment's header and TCP checksums verify.
bool checksumsVerify(const std::vector<uint8_t>& d) {
  if (ipChecksum(d.data(), 20) != 0) return false;
  std::vector<uint8_t> summed(d.begin() + 12, d.begin() + 20);
  summed.insert(summed.end(), {0, IPPROTO_TCP, static_cast<uint8_t>((d.size() - 20) >> 8), static_cast<uint8_t>(d.size() - 20)});
  summed.insert(summed.end(), d.begin() + 20, d.end());
  if (summed.size() % 2) summed.push_back(0);
  return ipChecksum(summed.data(), summed.size()) == 0;
}

// The device takes TCP segmentation offload, so the system sends a stream
// into the tunnel as 64 KB packets; what the flow hands on is still the plain
// segments: none longer than the MTU, checksums made, every byte in order.
TEST_F(TunFlowTest, AStreamIntoTheTunnelIsReadAsPlainCheckedSegments) {
  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier_, &settings).has_value());
  bool tso = false;
  dev_->runInside([&] {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_value value{ETHTOOL_GTSO, 0};
    ifreq request{};
    std::strncpy(request.ifr_name, flow_->name().c_str(), IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&value);
    tso = ::ioctl(s, SIOCETHTOOL, &request) == 0 && value.data != 0;
    ::close(s);
  });
  EXPECT_TRUE(tso) << "the device takes TCP segmentation offload";

  constexpr uint16_t kPort = 8090;
  auto tap = std::make_shared<TcpTap>(*flow_, kPort);
  tap->issue();
  int client = -1;
  dev_->runInside([&] {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.9.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(40000);
    inet_pton(AF_INET, "10.20.0.5", &to.sin_addr);
    ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  ASSERT_GE(client, 0);

  // The far side's handshake by hand.
  std::vector<uint8_t> syn = tap->next();
  while (syn[33] != 0x02) syn = tap->next();
  const uint32_t clientSequence = static_cast<uint32_t>(syn[24]) << 24 | syn[25] << 16 | syn[26] << 8 | syn[27];
  ASSERT_TRUE(flow_->writePacketObjects(
      {NetextPacket{tcpSegment(kPort, 5000, clientSequence + 1, 0x12, ""), kPacketFamilyIpv4, ""}}));
  pollfd ready{client, POLLOUT, 0};
  ASSERT_EQ(::poll(&ready, 1, krv::testing::kTestWaitBoundMs), 1) << "connected";

  std::string sent(200000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  std::thread sender([&] {
    size_t done = 0;
    while (done < sent.size()) {
      pollfd out{client, POLLOUT, 0};
      if (::poll(&out, 1, krv::testing::kTestWaitBoundMs) != 1 || (out.revents & (POLLERR | POLLHUP))) return;
      const ssize_t n = ::send(client, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) return;
    }
  });

  // Reads segments and acknowledges what arrived in order.
  std::string received;
  uint32_t expected = clientSequence + 1;
  size_t longest = 0;
  bool checked = true;
  while (received.size() < sent.size()) {
    const std::vector<uint8_t> d = tap->next();
    longest = std::max(longest, d.size());
    if (!checksumsVerify(d)) checked = false;
    const size_t headers = 20 + static_cast<size_t>(d[32] >> 4) * 4;
    const uint32_t sequence = static_cast<uint32_t>(d[24]) << 24 | d[25] << 16 | d[26] << 8 | d[27];
    if (sequence == expected && d.size() > headers) {
      received.append(d.begin() + static_cast<long>(headers), d.end());
      expected += static_cast<uint32_t>(d.size() - headers);
    }
    if (!flow_->writePacketObjects({NetextPacket{tcpSegment(kPort, 5001, expected, 0x10, ""), kPacketFamilyIpv4, ""}})) {
      ADD_FAILURE() << "acknowledgement written";
      break;
    }
  }
  ::shutdown(client, SHUT_RDWR);
  sender.join();
  ::close(client);
  EXPECT_TRUE(checked) << "every segment's checksums verify";
  EXPECT_LE(longest, 1392u) << "no segment is longer than the MTU";
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "every byte arrives in order";
}

TEST_F(TunFlowTest, TheNextDeviceTakesTheNextFreeName) {
  std::unique_ptr<TunPacketFlow> second;
  Status status = kStatusFail;
  dev_->runInside([&] { second = TunPacketFlow::create(&status); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name(), "utun1");
}

}  // namespace tun_flow_test
