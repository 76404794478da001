// The per-packet filter of packets read from the tunnel interface, as one
// table of cases on the fake flow table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "adapter/packet_bridge/local_packet_processing.h"
#include "adapter/packet_bridge/packet_bridge_events.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_flow_table.h"
#include "tests/fixtures/packet_builder.h"

namespace local_packet_processing_test {

using namespace krv::testing;

// Sinks with the session's virtual address 10.8.0.2 and the device's own
// address 192.168.1.20.
class RecordingSinks final : public LocalPacketSinks {
 public:
  bool vnicUp() override { return up; }
  bool canWrite() override { return writable; }
  bool localProxyTakes(const PacketInfo&) override {
    ++offers;
    return proxyClaims;
  }
  bool isVirtualAddress(const SilSockAddress& a) override {
    return silFamily(a) == kSilFamilyIpv4 && std::memcmp(a.m_address.ipv4.addr_b, vip.data(), 4) == 0;
  }
  bool isDeviceAddress(const SilAddress& a) override {
    const Ip4 own = ip4("192.168.1.20");
    return silFamily(a) == kSilFamilyIpv4 && std::memcmp(a.m_address.ipv4.addr_b, own.data(), 4) == 0;
  }
  Status writeToDevice(const PacketInfo&) override {
    ++writes;
    return 0;
  }
  std::shared_ptr<vpn::proxy::FlowTable> flowTable() override { return table; }
  uint32_t tcpProxyMode() override { return proxyMode; }
  void handToProxyBridge(const PacketInfo&) override { ++handed; }
  uint64_t tickMs() override { return 4242; }
  void setFlowApplication(vpn::proxy::FlowEntry& flow, uint32_t application) override {
    applications.push_back(application);
    vpn::proxy::FlowLockGuard guard(flow);
    flow.pid = application;
  }

  bool up = true;
  bool writable = true;
  bool proxyClaims = false;
  uint32_t proxyMode = 0;
  Ip4 vip = ip4("10.8.0.2");
  std::shared_ptr<FakeFlowTable> table = std::make_shared<FakeFlowTable>();
  uint32_t offers = 0;
  uint32_t writes = 0;
  uint32_t handed = 0;
  std::vector<uint32_t> applications;
};

Bytes udp4(const char* from, const char* to) { return ipv4Packet(17, ip4(from), ip4(to), udpDatagram(5000, 53)); }
Bytes tcp4(const char* from, const char* to, uint8_t flags) {
  return ipv4Packet(6, ip4(from), ip4(to), tcpSegment(40000, 443, flags));
}

void run(RecordingSinks& sinks, Bytes packet, uint64_t app = 2) {
  processLocalPacketWith(sinks, packet.data(), static_cast<uint32_t>(packet.size()), &app, sizeof app);
}

struct Outcome {
  uint32_t offers;
  uint32_t lookups;
  uint32_t adds;
  uint32_t flows;
  uint32_t writes;
  uint32_t handed;
};

struct FilterCase {
  const char* name;
  std::function<void(RecordingSinks&)> setup;
  Bytes packet;
  Outcome want;
};

TEST(LocalPacketProcessing, FilterCases) {
  V4Options laterFragment;
  laterFragment.fragment = 185;  // offset 1480 bytes
  const std::vector<FilterCase> cases = {
      {"adapter down: nothing parsed", [](RecordingSinks& s) { s.up = false; }, udp4("10.8.0.2", "192.0.2.1"),
       {0, 0, 0, 0, 0, 0}},
      {"from a virtual address", {}, udp4("10.8.0.2", "192.0.2.1"), {1, 1, 1, 1, 0, 1}},
      {"from the default IPv4 address without a session address", [](RecordingSinks& s) { s.vip = ip4("0.0.0.1"); },
       udp4("169.254.0.1", "192.0.2.1"), {1, 1, 1, 1, 0, 1}},
      {"from the default IPv6 address", {},
       ipv6Packet(17, ip6("fd36:769a:6da1:3f9f:a79:7cc8::"), ip6("2001:db8::1"), {}, 17, udpDatagram(5000, 53)),
       {1, 1, 1, 1, 0, 1}},
      {"foreign source dropped before the flow table", {}, udp4("10.9.9.9", "192.0.2.1"), {1, 0, 0, 0, 0, 0}},
      {"to the device's own address, writes allowed", {}, udp4("10.8.0.2", "192.168.1.20"), {1, 0, 0, 0, 1, 0}},
      {"to the device's own address, writes stopped", [](RecordingSinks& s) { s.writable = false; },
       udp4("10.8.0.2", "192.168.1.20"), {1, 0, 0, 0, 0, 0}},
      {"to loopback", {}, udp4("10.8.0.2", "127.0.0.1"), {1, 0, 0, 0, 0, 0}},
      {"source equals destination", {}, udp4("10.8.0.2", "10.8.0.2"), {1, 0, 0, 0, 0, 0}},
      {"unspecified destination", {}, udp4("10.8.0.2", "0.0.0.0"), {0, 0, 0, 0, 0, 0}},
      {"claimed by the local proxy", [](RecordingSinks& s) { s.proxyClaims = true; }, udp4("10.8.0.2", "192.0.2.1"),
       {1, 0, 0, 0, 0, 0}},
      {"TCP ACK of an unknown flow", {}, tcp4("10.8.0.2", "192.0.2.1", 0x10), {1, 1, 0, 0, 0, 0}},
      {"TCP SYN of an unknown flow", {}, tcp4("10.8.0.2", "192.0.2.1", 0x02), {1, 1, 1, 1, 0, 1}},
      {"flow table refuses the flow", [](RecordingSinks& s) { s.table->admit = false; },
       tcp4("10.8.0.2", "192.0.2.1", 0x02), {1, 1, 1, 0, 0, 0}},
      {"later fragment: no flow lookup", {},
       ipv4Packet(17, ip4("10.8.0.2"), ip4("192.0.2.1"), Bytes(40, 1), laterFragment), {1, 0, 0, 0, 0, 1}},
      {"not an IP packet", {}, Bytes(40, 0x00), {0, 0, 0, 0, 0, 0}},
      {"truncated header", {}, Bytes{0x45, 0, 0, 40, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSinks sinks;
    if (c.setup) c.setup(sinks);
    run(sinks, c.packet);
    EXPECT_EQ(sinks.offers, c.want.offers);
    EXPECT_EQ(sinks.table->lookups, c.want.lookups);
    EXPECT_EQ(sinks.table->adds, c.want.adds);
    EXPECT_EQ(sinks.table->flowCount(), c.want.flows);
    EXPECT_EQ(sinks.writes, c.want.writes);
    EXPECT_EQ(sinks.handed, c.want.handed);
  }
}

TEST(LocalPacketProcessing, SynAckMarkOnlyInTcpProxyModeOne) {
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    RecordingSinks sinks;
    sinks.proxyMode = mode;
    run(sinks, tcp4("10.8.0.2", "192.0.2.1", 0x12));
    auto flow = sinks.table->onlyFlow();
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->isPassive, mode == 1 ? 1 : 0);
  }
  RecordingSinks sinks;
  sinks.proxyMode = 1;
  run(sinks, tcp4("10.8.0.2", "192.0.2.1", 0x02));
  EXPECT_EQ(sinks.table->onlyFlow()->isPassive, 0) << "a plain SYN is not marked";
}

TEST(LocalPacketProcessing, NewFlowTakesApplicationAndIcmpTypeAndCode) {
  RecordingSinks sinks;
  run(sinks, ipv4Packet(1, ip4("10.8.0.2"), ip4("192.0.2.1"), icmpMessage(8, 0, 0x00010001)), 55);
  auto flow = sinks.table->onlyFlow();
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->pid, 55u);
  EXPECT_EQ(flow->icmpType, 8);
  EXPECT_EQ(flow->icmpCode, 0);

  RecordingSinks noApp;
  Bytes packet = udp4("10.8.0.2", "192.0.2.1");
  processLocalPacketWith(noApp, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0);
  ASSERT_NE(noApp.table->onlyFlow(), nullptr);
  EXPECT_EQ(noApp.table->onlyFlow()->pid, 2u) << "no identifier: the unknown application";
}

TEST(LocalPacketProcessing, ExistingFlowTakesTheFirstKnownApplicationOnce) {
  krv::testing::EventCapture events;
  RecordingSinks sinks;
  run(sinks, udp4("10.8.0.2", "192.0.2.1"), 2);
  auto flow = sinks.table->onlyFlow();
  ASSERT_NE(flow, nullptr);
  run(sinks, udp4("10.8.0.2", "192.0.2.1"), 2);
  run(sinks, udp4("10.8.0.2", "192.0.2.1"), 77);
  run(sinks, udp4("10.8.0.2", "192.0.2.1"), 88);
  EXPECT_EQ(sinks.applications, std::vector<uint32_t>{77});
  EXPECT_EQ(events.count(krv::pktbev::EV_POLICY_APP_FLOW_DELAYED_MAPPING), 1u);
  EXPECT_EQ(flow->pid, 77u);
  EXPECT_EQ(flow->lastUsedTick, 4242);
  EXPECT_EQ(sinks.handed, 4u);
}

TEST(LocalPacketProcessing, AddressPredicates) {
  struct Case {
    const char* name;
    Bytes packet;
    bool unspecified;
    bool loopback;
  };
  const Case cases[] = {
      {"ordinary", udp4("10.8.0.2", "192.0.2.1"), false, false},
      {"IPv4 unspecified source", udp4("0.0.0.0", "192.0.2.1"), true, false},
      {"IPv4 loopback destination", udp4("10.8.0.2", "127.1.2.3"), false, true},
      {"IPv6 unspecified destination",
       ipv6Packet(17, ip6("2001:db8::2"), ip6("::"), {}, 17, udpDatagram(1, 2)), true, false},
      {"IPv6 loopback source", ipv6Packet(17, ip6("::1"), ip6("2001:db8::2"), {}, 17, udpDatagram(1, 2)), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.packet;
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp), 0);
    EXPECT_EQ(packetHasUnspecifiedAddress(info), c.unspecified);
    EXPECT_EQ(packetIsLoopback(info), c.loopback);
  }
  PacketInfo empty;
  EXPECT_FALSE(packetHasUnspecifiedAddress(empty));
  EXPECT_FALSE(packetIsLoopback(empty));
}

}  // namespace local_packet_processing_test
