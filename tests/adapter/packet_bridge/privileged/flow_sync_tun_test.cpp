// The flow sync's marker written into a real tunnel interface "utunN" in a
// namespace of its own reaches the socket bound for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "net/packet/packet_parser.h"
#include "system_vpn/tun_packet_flow.h"
#include "adapter/packet_bridge/flow_sync.h"
#include "adapter/packet_bridge/packet_bridge_events.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/netns.h"

namespace flow_sync_tun_test {

using namespace krv::pktbev;

class TunFlowSyncHost final : public FlowSyncHost {
 public:
  explicit TunFlowSyncHost(krv::netext::TunPacketFlow& flow) : flow_(flow) {}
  Status virtualAddress(SilAddress* out) override {
    *out = SilAddress{};
    out->m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, "10.77.0.2", &out->m_address.ipv4.addr);
    return 0;
  }
  Status writePacket(const PacketInfo& packet) override {
    krv::netext::NetextPacket p;
    const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
    p.data.assign(start, start + packet.m_network.m_totalSize);
    p.protocolFamily = AF_INET;
    return flow_.writePacketObjects({p}) ? 0 : kStatusFail;
  }

 private:
  krv::netext::TunPacketFlow& flow_;
};

TEST(FlowSyncTun, MarkerComesBackThroughTheTunnelInterface) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace dev("fsync");
  ASSERT_TRUE(dev.ok());
  std::unique_ptr<krv::netext::TunPacketFlow> flow;
  Status status = kStatusFail;
  dev.runInside([&] { flow = krv::netext::TunPacketFlow::create(&status); });
  ASSERT_TRUE(flow) << statusName(status);
  const std::string name = flow->name();
  std::string rpFilter;
  ASSERT_EQ(dev.exec("cat /proc/sys/net/ipv4/conf/" + name + "/rp_filter", &rpFilter), 0);
  EXPECT_EQ(rpFilter.substr(0, 1), "2") << "loose reverse-path filtering on the tunnel interface";
  ASSERT_EQ(dev.exec("ip addr add 10.77.0.2/32 dev " + name), 0);
  ASSERT_EQ(dev.exec("ip link set " + name + " up"), 0);
  ASSERT_EQ(dev.exec("ip route add 0.0.0.0/1 dev " + name), 0);
  ASSERT_EQ(dev.exec("ip route add 128.0.0.0/1 dev " + name), 0);

  krv::testing::EventCapture events;
  TunFlowSyncHost host(*flow);
  dev.runInside([&] { flowSyncWith(host, FlowSyncTimeouts{5000, 5000, 5000}); });
  EXPECT_EQ(events.count(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_SUCCESS), 1u) << events.dump();
  EXPECT_EQ(events.count(EV_FLOW_SYNC_SYNC_SIGNAL_SUCCESS), 1u);
  flow.reset();
}

}  // namespace flow_sync_tun_test
