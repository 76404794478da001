// The flow sync's marker and its bounded wait, with a host that delivers the
// marker to the bound socket over loopback, loses it or fails the write.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "net/packet/packet_parser.h"
#include "adapter/packet_bridge/flow_sync.h"
#include "adapter/packet_bridge/packet_bridge_events.h"
#include "tests/fixtures/event_capture.h"

namespace flow_sync_test {

using namespace krv::pktbev;

TEST(FlowSyncMarker, GoldenBytes) {
  const uint8_t want[kFlowSyncMarkerSize] = {
      0x45, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x73, 0xbe, 0xcb, 0x00, 0x71, 0x01, 0x0a, 0x08,
      0x00, 0x02, 0x12, 0x34, 0x12, 0x34, 0x00, 0x10, 0x5e, 0x1a, 0x46, 0x4c, 0x4f, 0x57, 0x53, 0x59, 0x4e, 0x43};
  uint8_t got[kFlowSyncMarkerSize];
  uint32_t vip = 0;
  inet_pton(AF_INET, "10.8.0.2", &vip);
  flowSyncBuildMarker(vip, 0x1234, got);
  EXPECT_EQ(std::memcmp(got, want, sizeof want), 0);
}

enum class Delivery { Loopback, Lost, Fail };

class MarkerHost final : public FlowSyncHost {
 public:
  Status virtualAddress(SilAddress* out) override {
    if (!hasVip) return kStatusNotFound;
    *out = SilAddress{};
    out->m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, "10.8.0.2", &out->m_address.ipv4.addr);
    return 0;
  }
  Status writePacket(const PacketInfo& packet) override {
    const int now = inFlight.fetch_add(1) + 1;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    writes.fetch_add(1);
    Status result = 0;
    if (delivery == Delivery::Fail) {
      result = kStatusFail;
    } else if (delivery == Delivery::Loopback) {
      // The kernel would route the marker to the virtual address; loopback
      // reaches the same socket bound to 0.0.0.0.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = packet.m_transport.m_udp->s_destPort;
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sendto(fd, packet.m_transport.m_data, packet.m_transport.m_dataSize, 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
      close(fd);
    }
    inFlight.fetch_sub(1);
    return result;
  }
  bool hasVip = true;
  Delivery delivery = Delivery::Loopback;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> writes{0};
};

TEST(FlowSync, MarkerArrivesAndEndsTheWait) {
  krv::testing::EventCapture events;
  MarkerHost host;
  EXPECT_EQ(flowSyncWith(host, FlowSyncTimeouts{5000, 5000, 5000}), 0);
  EXPECT_EQ(host.writes.load(), 1);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_SUCCESS), 1u) << events.dump();
  EXPECT_EQ(events.count(EV_FLOW_SYNC_SYNC_SIGNAL_SUCCESS), 1u);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_COMPLETE), 1u);
}

TEST(FlowSync, WithoutVirtualAddressOnlyStartAndComplete) {
  krv::testing::EventCapture events;
  MarkerHost host;
  host.hasVip = false;
  EXPECT_EQ(flowSyncWith(host, FlowSyncTimeouts{}), 0);
  EXPECT_EQ(host.writes.load(), 0);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_START), 1u);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_COMPLETE), 1u);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET), 0u) << "no receiver started";
}

TEST(FlowSync, LostMarkerEndsWithTheReceiversTimeout) {
  krv::testing::EventCapture events;
  MarkerHost host;
  host.delivery = Delivery::Lost;
  EXPECT_EQ(flowSyncWith(host, FlowSyncTimeouts{5000, 5000, 30}), 0);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_TIMEOUT), 1u) << events.dump();
  EXPECT_EQ(events.count(EV_FLOW_SYNC_SYNC_SIGNAL_SUCCESS), 1u) << "the receiver ended its wait";
}

TEST(FlowSync, OwnWaitEndsTheReceiverEarly) {
  krv::testing::EventCapture events;
  MarkerHost host;
  host.delivery = Delivery::Lost;
  // The receiver would wait a minute; the flow sync's own bound ends it.
  EXPECT_EQ(flowSyncWith(host, FlowSyncTimeouts{5000, 30, 60000}), 0);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_SYNC_SIGNAL_TIMEOUT), 1u) << events.dump();
  EXPECT_EQ(events.count(EV_FLOW_SYNC_COMPLETE), 1u);
}

TEST(FlowSync, FailedWriteIsLoggedAndEndsIt) {
  krv::testing::EventCapture events;
  MarkerHost host;
  host.delivery = Delivery::Fail;
  EXPECT_EQ(flowSyncWith(host, FlowSyncTimeouts{5000, 5000, 60000}), 0);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_WRITE_PACKET_ERROR), 1u);
  EXPECT_EQ(events.count(EV_FLOW_SYNC_SYNC_SIGNAL_WAIT), 0u);
}

TEST(FlowSync, TwoStopsNeverOverlap) {
  MarkerHost host;
  host.delivery = Delivery::Lost;
  std::thread a([&] { flowSyncWith(host, FlowSyncTimeouts{5000, 20, 60000}); });
  std::thread b([&] { flowSyncWith(host, FlowSyncTimeouts{5000, 20, 60000}); });
  a.join();
  b.join();
  EXPECT_EQ(host.writes.load(), 2);
  EXPECT_EQ(host.maxInFlight.load(), 1);
}

}  // namespace flow_sync_test
