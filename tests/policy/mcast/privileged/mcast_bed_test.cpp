// The multicast membership proxy against the kernel and the gateway on the
// namespace bed: a socket in dev joins a group, the report the kernel sends
// for it (IGMPv3, or MLDv2 for an IPv6 group) is taken off dev's uplink as
// it leaves and handed to the client's snooping, and the message 78 the
// client sends reaches the gateway's decoder as a join of that group.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/mcast/mcast_proxy.h"
#include "services/session/client_device.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/timer_service_test.h"
#include "tests/fixtures/tunnel_test_bed.h"
#include "testing/gateway/gateway_datagram_policy.h"
#include "tests/fixtures/bounded_wait.h"

namespace mcast_bed_test {

using Bytes = std::vector<uint8_t>;
using krv::testing::FakeSessionCore;

// dev's uplink A, as the bed names it.
constexpr const char* kMcastBedUplink = "upa";

class McastBedTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    TimerServiceTest::SetUp();
    ASSERT_TRUE(bed_.ok()) << bed_.problem();
    core_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Inline);
    core_->currentDevice = &device_;
    core_->connectionState = kVpnConnected;
    ProxyMulticastSettings m;
    m.multicastEnabled = true;
    m.serverMulticastCapable = true;
    core_->setMulticastSettings(m);
    engine_ = std::make_unique<krv::testing::FakePolicyEngine>();
    FlowVerdict allow{};
    allow.result = POLICY_RESULT_ALLOW;
    engine_->setFlowVerdict(allow);
    addService("mcast", [] { return succeeded(mcastProxyStart()); }, [] { mcastProxyStop(); });
  }
  void TearDown() override {
    if (::testing::Test::IsSkipped()) return;
    for (int fd : sockets_) close(fd);
    TimerServiceTest::TearDown();
    engine_.reset();
    core_.reset();
  }

  // In dev: a packet socket that sees the packets leaving the uplink, and
  // a UDP socket of `family` joining `group` on it. False when either
  // cannot be made.
  bool joinInDev(int family, const char* group, int* capture) {
    bool ok = false;
    bed_.runInDev([&] {
      const unsigned index = if_nametoindex(kMcastBedUplink);
      // Only a tap of every protocol sees what leaves.
      const uint16_t protocol = htons(ETH_P_ALL);
      const int packets = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
      if (packets < 0 || index == 0) return;
      sockets_.push_back(packets);
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = protocol;
      at.sll_ifindex = static_cast<int>(index);
      if (bind(packets, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
      const int member = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (member < 0) return;
      sockets_.push_back(member);
      if (family == AF_INET) {
        ip_mreqn join{};
        inet_pton(AF_INET, group, &join.imr_multiaddr);
        join.imr_ifindex = static_cast<int>(index);
        ok = setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
      } else {
        ipv6_mreq join{};
        inet_pton(AF_INET6, group, &join.ipv6mr_multiaddr);
        join.ipv6mr_interface = index;
        ok = setsockopt(member, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0;
      }
      *capture = packets;
    });
    return ok;
  }

  // Waits (within a bound) for an IGMP packet (IPv4) or an MLDv2 report
  // (IPv6) leaving on the capture socket.
  static Bytes takeReport(int capture, int family) {
    const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    uint8_t buffer[2048];
    while (std::chrono::steady_clock::now() < giveUp) {
      pollfd p{capture, POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      sockaddr_ll from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(capture, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      const uint16_t expected = htons(family == AF_INET ? ETH_P_IP : ETH_P_IPV6);
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != expected) continue;
      const Bytes packet(buffer, buffer + n);
      if (family == AF_INET && packet.size() > 20 && packet[9] == 2) return packet;
      // MLDv2 reports go with a hop-by-hop header (next header 0) first.
      if (family == AF_INET6 && packet.size() > 48 && packet[6] == 0 && packet[40] == 58 &&
          packet[48] == 143) {
        return packet;
      }
    }
    return {};
  }

  // The client snoops the report; what the gateway decodes from the 78s it sent.
  std::vector<krv::gateway::GwMembershipReport> snoopAndDeliver(Bytes report, int family) {
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{report.data(), 0, static_cast<uint32_t>(report.size())}, kIfTypeIp),
              kStatusSuccess);
    if (family == AF_INET) {
      mcastSnoopIgmpPacket(info);
    } else {
      mcastSnoopMldPacket(info);
    }
    krv::gateway::GatewayDatagramPolicyServer gateway([](uint16_t, Bytes) {});
    for (const auto& m : core_->sentMessages(kRpcMsgMulticastMembership)) {
      gateway.onClientMessage(m.type, m.payload.data(), m.payload.size());
    }
    EXPECT_EQ(gateway.malformed(), 0u);
    return gateway.memberships();
  }

  krv::testing::TunnelTestBed bed_;
  std::vector<int> sockets_;
  ClientDevice device_{};
  std::unique_ptr<FakeSessionCore> core_;
  std::unique_ptr<krv::testing::FakePolicyEngine> engine_;
};

TEST_F(McastBedTest, AGroupJoinedInDevReachesTheGatewayInAMembershipReport) {
  struct Case {
    const char* what;
    int family;
    const char* group;
  };
  const Case cases[] = {
      {"IPv4 group, IGMPv3 report", AF_INET, "239.77.1.2"},
      {"IPv6 group, MLDv2 report", AF_INET6, "ff0e::77:1:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int capture = -1;
    ASSERT_TRUE(joinInDev(c.family, c.group, &capture)) << strerror(errno);
    const Bytes report = takeReport(capture, c.family);
    ASSERT_FALSE(report.empty()) << "no membership report left dev's uplink";
    const auto memberships = snoopAndDeliver(report, c.family);
    ASSERT_EQ(memberships.size(), 1u);
    const krv::gateway::GwMembershipReport& r = memberships.back();
    EXPECT_EQ(r.family, c.family == AF_INET ? 2 : 23);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].first, kMcastJoin);
    uint8_t expected[16] = {};
    inet_pton(c.family, c.group, expected);
    const size_t length = c.family == AF_INET ? 4 : 16;
    EXPECT_EQ(Bytes(r.entries[0].second.address.begin(), r.entries[0].second.address.begin() + length),
              Bytes(expected, expected + length));
    core_->clearSentMessages();
  }
  EXPECT_EQ(mcastJoinedGroups().size(), 2u);
}

}  // namespace mcast_bed_test
