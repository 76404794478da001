// The content filter joined to the packet path: first packets of new
// outbound flows from the tunnel interface go through the tunnel filter
// source and the verdict chain before the flow table sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "extension/filter/filter_data_provider.h"
#include "extension/filter/tunnel_filter_gate.h"
#include "net/packet/packet_parser.h"
#include "adapter/packet_bridge/local_packet_processing.h"
#include "tests/extension/filter/filter_test_support.h"
#include "tests/fixtures/fake_flow_table.h"
#include "tests/fixtures/packet_builder.h"
#include "base/packet/checksum.h"

namespace tunnel_filter_gate_test {

using namespace filtertest;
using krv::testing::Bytes;
using krv::testing::ip4;

// The session's virtual address 10.8.0.2; every flow goes to the flow table.
class GateSinks final : public LocalPacketSinks {
 public:
  bool vnicUp() override { return true; }
  bool canWrite() override { return true; }
  bool localProxyTakes(const PacketInfo&) override { return false; }
  bool isVirtualAddress(const SilSockAddress& a) override {
    const auto vip = ip4("10.8.0.2");
    return silFamily(a) == kSilFamilyIpv4 && std::memcmp(a.m_address.ipv4.addr_b, vip.data(), 4) == 0;
  }
  bool isDeviceAddress(const SilAddress&) override { return false; }
  Status writeToDevice(const PacketInfo& packet) override {
    const auto* ip = reinterpret_cast<const uint8_t*>(packet.m_network.m_ipv4);
    written.emplace_back(ip, ip + packet.m_network.m_totalSize);
    return 0;
  }
  std::shared_ptr<vpn::proxy::FlowTable> flowTable() override { return table; }
  uint32_t tcpProxyMode() override { return 0; }
  void handToProxyBridge(const PacketInfo&) override { ++handed; }
  uint64_t tickMs() override { return 1; }
  void setFlowApplication(vpn::proxy::FlowEntry&, uint32_t) override {}

  std::shared_ptr<krv::testing::FakeFlowTable> table = std::make_shared<krv::testing::FakeFlowTable>();
  int handed = 0;
  std::vector<Bytes> written;
};

class TunnelFilterGateTest : public ContentFilterTest {
 protected:
  void TearDown() override {
    krv::filter::removeTunnelFilterGate();
    ContentFilterTest::TearDown();
  }
  void send(Bytes packet) {
    processLocalPacketWith(sinks, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0);
  }
  GateSinks sinks;
};

TEST_F(TunnelFilterGateTest, BlockedFirstPacketsNeverReachTheFlowTable) {
  using krv::testing::ipv4Packet;
  using krv::testing::tcpSegment;
  using krv::testing::udpDatagram;
  VpnExtensionInfo::setConnected(true);
  policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(3));
  policy.setFlowVerdictForPort(443, krv::testing::FakePolicyEngine::verdictOf(2));
  ownerIs("com.example.curl");
  krv::netext::SocketTuple allowed{endpoint("10.8.0.2", 40000), endpoint("192.0.2.10", 80), 6};
  resolver->setSocketOwner(allowed, token(4242));

  auto provider = std::make_shared<krv::filter::FilterDataProvider>(resolver);
  auto source = std::make_shared<krv::netext::TunnelFilterFlowSource>(provider, resolver);
  ASSERT_FALSE(source->start(false));
  krv::filter::installTunnelFilterGate(source);

  constexpr uint8_t kSyn = 0x02, kAck = 0x10, kRst = 0x04;
  const Bytes blocked = ipv4Packet(6, ip4("10.8.0.2"), ip4("192.0.2.10"), tcpSegment(40001, 443, kSyn));
  send(blocked);
  EXPECT_EQ(sinks.table->adds, 0u);
  EXPECT_EQ(sinks.handed, 0);
  // The refused SYN is answered with a reset from the far end.
  ASSERT_EQ(sinks.written.size(), 1u);
  const Bytes& reset = sinks.written[0];
  ASSERT_EQ(reset.size(), 40u);
  EXPECT_EQ(ipv4HeaderChecksum(reset.data()), 0);  // a valid header sums to zero
  EXPECT_TRUE(std::equal(reset.begin() + 12, reset.begin() + 16, blocked.begin() + 16));
  EXPECT_TRUE(std::equal(reset.begin() + 16, reset.begin() + 20, blocked.begin() + 12));
  EXPECT_TRUE(std::equal(reset.begin() + 20, reset.begin() + 22, blocked.begin() + 22));  // ports swapped
  EXPECT_TRUE(std::equal(reset.begin() + 22, reset.begin() + 24, blocked.begin() + 20));
  const uint32_t synSequence = (blocked[24] << 24) | (blocked[25] << 16) | (blocked[26] << 8) | blocked[27];
  const uint32_t acknowledged = (reset[28] << 24) | (reset[29] << 16) | (reset[30] << 8) | reset[31];
  EXPECT_EQ(acknowledged, synSequence + 1);
  EXPECT_EQ(reset[33], kRst | kAck);
  EXPECT_EQ(tcpv4Checksum(reset.data(), reset.data() + 20, nullptr), 0);

  send(ipv4Packet(6, ip4("10.8.0.2"), ip4("192.0.2.10"), tcpSegment(40000, 80, kSyn)));
  EXPECT_EQ(sinks.table->adds, 1u);
  EXPECT_EQ(sinks.handed, 1);
  EXPECT_EQ(appFlowOwner("192.0.2.10", 80, 6), 4242u);  // recorded under curl's process

  send(ipv4Packet(17, ip4("10.8.0.2"), ip4("192.0.2.53"), udpDatagram(5000, 53)));
  EXPECT_EQ(sinks.table->adds, 2u);
  send(ipv4Packet(17, ip4("10.8.0.2"), ip4("192.0.2.53"), udpDatagram(5001, 443)));
  EXPECT_EQ(sinks.table->adds, 2u);
  EXPECT_EQ(sinks.written.size(), 1u);  // a refused datagram is only discarded

  // Only a SYN without ACK opens an outbound flow: a stray ACK is not offered
  // (and the packet path drops it as before).
  const size_t offered = policy.verdictQueries().size();
  send(ipv4Packet(6, ip4("10.8.0.2"), ip4("192.0.2.10"), tcpSegment(40002, 443, kAck)));
  EXPECT_EQ(policy.verdictQueries().size(), offered);

  // Without the gate every flow goes on.
  krv::filter::removeTunnelFilterGate();
  send(ipv4Packet(6, ip4("10.8.0.2"), ip4("192.0.2.10"), tcpSegment(40003, 443, kSyn)));
  EXPECT_EQ(sinks.table->adds, 3u);
  source->stop(0);
}

}  // namespace tunnel_filter_gate_test
