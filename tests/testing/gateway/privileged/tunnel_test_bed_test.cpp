// The namespace bed: its links carry UDP, the device reaches corp only through
// the tunnel, an uplink switch changes the device's address while the
// gateway's service address stays reachable, the gateway runs there in
// process and as krv-testgw, and nothing is left behind.
#include "tests/fixtures/tunnel_test_bed.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>

#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/testing/gateway/gateway_test_frames.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace krv::testing {
namespace {

using gwtest::UdpTestPeer;

// A peer made inside a namespace (the socket stays there).
std::unique_ptr<UdpTestPeer> peerIn(TunnelTestBed& bed, BedNamespace where, const std::string& address,
                                    uint16_t port = 0) {
  std::unique_ptr<UdpTestPeer> peer;
  const auto make = [&] { peer = std::make_unique<UdpTestPeer>(address, port); };
  if (where == BedNamespace::kDev) bed.runInDev(make);
  if (where == BedNamespace::kGw) bed.runInGw(make);
  if (where == BedNamespace::kCorp) bed.runInCorp(make);
  EXPECT_TRUE(peer->ok()) << address;
  return peer;
}

// The local address the kernel picks in dev for a connection to the service address.
std::string deviceSourceAddress(TunnelTestBed& bed) {
  std::string source;
  bed.runInDev([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to;
    const socklen_t length = gwtest::udpPeerAddress(kBedServiceAddress, 5008, &to);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0) {
      sockaddr_in local{};
      socklen_t size = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      source = text;
    }
    close(fd);
  });
  return source;
}

// One counter of the "Ip:" lines of /proc/net/snmp in a namespace.
uint64_t ipCounter(TunnelTestBed& bed, BedNamespace where, const std::string& name) {
  std::string text;
  bed.exec(where, "cat /proc/net/snmp", &text);
  std::istringstream in(text);
  std::string names;
  std::string values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Ip:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    for (std::string key, value; n >> key && v >> value;) {
      if (key == name) return std::stoull(value);
    }
  }
  return UINT64_MAX;
}

class TunnelTestBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    bed_ = std::make_unique<TunnelTestBed>();
    ASSERT_TRUE(bed_->ok()) << bed_->problem();
  }
  std::unique_ptr<TunnelTestBed> bed_;
};

TEST_F(TunnelTestBedTest, BothUplinksAndTheCorpLinkCarryUdp) {
  struct Case {
    const char* what;
    BedNamespace from;
    const char* fromAddress;
    BedNamespace to;
    const char* toAddress;
  };
  const Case cases[] = {
      {"uplink A", BedNamespace::kDev, kBedDevAddressA, BedNamespace::kGw, kBedGwAddressA},
      {"uplink B", BedNamespace::kDev, kBedDevAddressB, BedNamespace::kGw, kBedGwAddressB},
      {"uplink A, IPv6", BedNamespace::kDev, kBedDevAddress6A, BedNamespace::kGw, "fd71:1::1"},
      {"uplink B, IPv6", BedNamespace::kDev, kBedDevAddress6B, BedNamespace::kGw, "fd71:2::1"},
      {"gw to corp", BedNamespace::kGw, kBedGwCorpAddress, BedNamespace::kCorp, kBedCorpAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bed_->useUplink(std::string(c.what).find('B') != std::string::npos ? Uplink::kB : Uplink::kA);
    auto from = peerIn(*bed_, c.from, c.fromAddress);
    auto to = peerIn(*bed_, c.to, c.toAddress);
    ASSERT_EQ(from->sendTo(c.toAddress, to->port(), gwtest::text("there")), 0);
    const auto there = to->receive();
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, gwtest::text("there"));
    ASSERT_EQ(to->sendTo(c.fromAddress, from->port(), gwtest::text("back")), 0);
    const auto back = from->receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, gwtest::text("back"));
  }
}

TEST_F(TunnelTestBedTest, TheDeviceReachesCorpOnlyThroughTheTunnel) {
  auto corp = peerIn(*bed_, BedNamespace::kCorp, kBedCorpAddress);
  auto dev = peerIn(*bed_, BedNamespace::kDev, "0.0.0.0");
  // No route at all.
  EXPECT_EQ(dev->sendTo(kBedCorpAddress, corp->port(), gwtest::text("x")), ENETUNREACH);
  // A route through gw does not help: gw does not forward; it drops the
  // datagram as not addressed to it, so corp never sees it.
  ASSERT_EQ(bed_->exec(BedNamespace::kDev, "ip route add 10.201.3.0/24 via 10.201.1.1 dev upa"), 0);
  const uint64_t dropped = ipCounter(*bed_, BedNamespace::kGw, "InAddrErrors");
  ASSERT_EQ(dev->sendTo(kBedCorpAddress, corp->port(), gwtest::text("x")), 0);
  const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
  while (ipCounter(*bed_, BedNamespace::kGw, "InAddrErrors") == dropped) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the datagram never reached gw";
  }
  EXPECT_FALSE(corp->receive(0));
}

TEST_F(TunnelTestBedTest, SwitchingUplinksChangesTheDeviceAddressAndTheGatewayStaysReachable) {
  gateway::GatewayConfig config;  // 0.0.0.0:5008 and [::]:5008 in gw
  std::memcpy(config.identity, gwtest::kGatewayIdentity.data(), 32);
  gateway::TestGateway* gateway = bed_->startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  auto dev = peerIn(*bed_, BedNamespace::kDev, "0.0.0.0");
  auto dev6 = peerIn(*bed_, BedNamespace::kDev, "::");

  EXPECT_EQ(deviceSourceAddress(*bed_), kBedDevAddressA);
  ASSERT_EQ(dev->sendTo(kBedServiceAddress, 5008, gwtest::kGoldenSync), 0);
  auto answer = dev->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[2], 'J');

  ASSERT_TRUE(bed_->useUplink(Uplink::kB));
  EXPECT_EQ(bed_->deviceAddress(), kBedDevAddressB);
  EXPECT_EQ(deviceSourceAddress(*bed_), kBedDevAddressB);
  ASSERT_EQ(dev->sendTo(kBedServiceAddress, 5008, gwtest::kGoldenSync), 0);  // the same client, moved
  answer = dev->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[2], 'J');
  ASSERT_EQ(dev6->sendTo(kBedServiceAddress6, 5008, gwtest::kGoldenSync), 0);
  answer = dev6->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[2], 'J');
  EXPECT_EQ(gateway->stats().transport.establishedResent, 2u);

  ASSERT_TRUE(bed_->useUplink(Uplink::kA));
  EXPECT_EQ(deviceSourceAddress(*bed_), kBedDevAddressA);
  ASSERT_TRUE(bed_->setUplinkMtu(Uplink::kA, 1280));
  std::string link;
  bed_->exec(BedNamespace::kGw, "ip link show upa", &link);
  EXPECT_NE(link.find("mtu 1280"), std::string::npos);
}

TEST_F(TunnelTestBedTest, KrvTestgwRunsInGwAndEndsOnSigterm) {
  auto process = bed_->spawnGateway({"--listen", std::string(kBedServiceAddress) + ":5008"});
  ASSERT_NE(process, nullptr) << bed_->problem();
  EXPECT_EQ(process->addresses(), std::vector<std::string>{"10.201.0.1:5008"});
  auto dev = peerIn(*bed_, BedNamespace::kDev, "0.0.0.0");
  ASSERT_EQ(dev->sendTo(kBedServiceAddress, 5008, gwtest::kGoldenSync), 0);
  const auto answer = dev->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[2], 'J');
  EXPECT_EQ(process->stop(SIGTERM), 0);
}

TEST(TunnelTestBedCleanup, NoNamespaceIsLeftBehind) {
  KRV_REQUIRE_PRIVILEGES();
  std::vector<std::string> names;
  {
    TunnelTestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.problem();
    names = {bed.dev().name(), bed.gw().name(), bed.corp().name()};
    ASSERT_NE(bed.startGateway(), nullptr);
    std::string list;
    runCommand("ip netns list", &list);
    for (const std::string& n : names) EXPECT_NE(list.find(n), std::string::npos) << n;
  }
  std::string list;
  runCommand("ip netns list", &list);
  for (const std::string& n : names) EXPECT_EQ(list.find(n), std::string::npos) << n;
}

}  // namespace
}  // namespace krv::testing
