#include "net/packet/packet_parser.h"
#include "orchestration/tunnel_provider/provider_events.h"
#include "orchestration/tunnel_provider/provider_packet_path.h"
#include "tests/orchestration/tunnel_provider/provider_fixture.h"
#include "tests/fixtures/fake_session_core.h"

namespace provider_packet_path_test {

using provider_fixture::ProviderTest;
using krv::netext::NetextPacket;

// A parsed packet over `bytes` (its first byte carries the IP version).
PacketInfo parsedOver(std::vector<uint8_t>& bytes, uint16_t etherType) {
  PacketInfo info;
  info.m_datalink.m_etherType = etherType;
  info.m_network.m_ipv4 = reinterpret_cast<Ipv4Header*>(bytes.data());
  info.m_network.m_totalSize = static_cast<uint32_t>(bytes.size());
  return info;
}

std::vector<uint8_t> ipv4Bytes(size_t size, uint8_t marker) {
  std::vector<uint8_t> b(size, marker);
  b[0] = 0x45;
  return b;
}

class PacketPathTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    makeProvider();
    start();
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
};

TEST_F(PacketPathTest, OneReadOutstandingAndPacketsGoToTheHostUntagged) {
  provider_->vnicReadAndQueuePackets();
  provider_->vnicReadAndQueuePackets();
  EXPECT_EQ(flow_.readsIssued(), 1u);
  EXPECT_EQ(provider_->readsStarted(), provider_->readsCompleted() + 1);

  NetextPacket a{ipv4Bytes(40, 1), 2, ""};
  NetextPacket b{ipv4Bytes(60, 2), 2, "com.example.app"};
  ASSERT_TRUE(flow_.deliver({a, b}));
  EXPECT_EQ(provider_->readsStarted(), provider_->readsCompleted());
  EXPECT_EQ(host_->ingress, (std::vector<std::vector<uint8_t>>{a.data, b.data}));
  EXPECT_EQ(host_->ingressTags, (std::vector<uint32_t>{2, 2}));

  // The completion issues no read of its own; the next request does.
  EXPECT_EQ(flow_.readsIssued(), 1u);
  provider_->vnicReadAndQueuePackets();
  EXPECT_EQ(flow_.readsIssued(), 2u);
}

TEST_F(PacketPathTest, TwentyFivePacketsAreWrittenAsTenTenAndFive) {
  std::vector<std::vector<uint8_t>> buffers;
  for (int i = 0; i < 25; ++i) buffers.push_back(ipv4Bytes(20 + i, static_cast<uint8_t>(i)));
  for (auto& b : buffers) EXPECT_EQ(provider_->vnicWritePacket(parsedOver(b, kEtherTypeIpv4)), kStatusSuccess);
  dispatch_.pump();
  const auto batches = flow_.writtenBatches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 10u);
  EXPECT_EQ(batches[1].size(), 10u);
  EXPECT_EQ(batches[2].size(), 5u);
  EXPECT_EQ(batches[2][4].data, buffers[24]);  // order kept
  EXPECT_EQ(batches[0][0].protocolFamily, krv::netext::kPacketFamilyIpv4);
}

TEST_F(PacketPathTest, PacketsQueuedAfterAWriterAreWrittenByTheNextOne) {
  auto first = ipv4Bytes(30, 1);
  provider_->vnicWritePacket(parsedOver(first, kEtherTypeIpv4));
  dispatch_.pump();
  auto second = ipv4Bytes(30, 2);
  provider_->vnicWritePacket(parsedOver(second, kEtherTypeIpv4));
  dispatch_.pump();
  const auto batches = flow_.writtenBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1][0].data, second);
}

// The writer hands the written packets' buffers back for the next packets:
// over rounds of long and short packets every packet is written once, in
// order, with its own bytes and length (a reused buffer carries nothing of
// the packet it held before).
TEST_F(PacketPathTest, ReusedBuffersCarryEachPacketWhole) {
  const std::vector<std::vector<size_t>> rounds = {
      {1400, 1400, 1400, 40, 1400, 60, 1400, 1400, 1400, 1400, 1400, 52},
      {40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40},
      {1500, 20, 9000, 1400, 40},
      {},
      {44, 1400, 44, 1400, 44, 1400, 44, 1400, 44, 1400, 44},
  };
  std::vector<std::vector<uint8_t>> queued;
  uint8_t marker = 0;
  for (const std::vector<size_t>& sizes : rounds) {
    for (size_t size : sizes) {
      std::vector<uint8_t> bytes = ipv4Bytes(size, ++marker);
      ASSERT_EQ(provider_->vnicWritePacket(parsedOver(bytes, kEtherTypeIpv4)), kStatusSuccess);
      bytes.assign(bytes.size(), 0xEE);  // the caller's bytes change at once: the queue kept a copy
      bytes[0] = 0x45;
      queued.push_back(ipv4Bytes(size, marker));
    }
    dispatch_.pump();
  }
  std::vector<std::vector<uint8_t>> written;
  for (const auto& batch : flow_.writtenBatches()) {
    EXPECT_LE(batch.size(), 10u);
    for (const NetextPacket& p : batch) written.push_back(p.data);
  }
  EXPECT_EQ(written, queued);
}

TEST_F(PacketPathTest, ProtocolFamilies) {
  struct Case {
    const char* name;
    uint16_t etherType;
    uint8_t firstByte;
    bool header;
    uint32_t family;
  };
  const Case cases[] = {
      {"IPv4", kEtherTypeIpv4, 0x45, true, krv::netext::kPacketFamilyIpv4},
      {"IPv6", kEtherTypeIpv6, 0x60, true, krv::netext::kPacketFamilyIpv6},
      {"IPv4 bytes under an IPv6 type", kEtherTypeIpv6, 0x45, true, krv::netext::kPacketFamilyIpv4},
      {"ARP", 0x0806, 0x00, true, krv::netext::kPacketFamilyIpv6},
      {"no header", kEtherTypeIpv4, 0x45, false, krv::netext::kPacketFamilyIpv6},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(28, 0);
    bytes[0] = c.firstByte;
    PacketInfo info = parsedOver(bytes, c.etherType);
    if (!c.header) info.m_network.m_ipv4 = nullptr;
    EXPECT_EQ(krv::provider::packetFamilyOf(info), c.family) << c.name;
  }
}

TEST_F(PacketPathTest, AFailedBatchWhileStartedReportsSizes) {
  flow_.setWritesFail(true);
  auto small = ipv4Bytes(100, 1);
  auto large = ipv4Bytes(1600, 2);
  provider_->vnicWritePacket(parsedOver(small, kEtherTypeIpv4));
  provider_->vnicWritePacket(parsedOver(large, kEtherTypeIpv4));
  dispatch_.pump();
  EXPECT_TRUE(events_.reported(krv::providerev::EV_VNIC_FAILED_TO_WRITE_PACKETS, 2u, 1600u, 1u)) << events_.dump();

  // The limit follows the zero-trust mode.
  events_.clear();
  session_.ztnaMode = true;
  auto mid = ipv4Bytes(1400, 3);
  provider_->vnicWritePacket(parsedOver(mid, kEtherTypeIpv4));
  dispatch_.pump();
  EXPECT_TRUE(events_.reported(krv::providerev::EV_VNIC_FAILED_TO_WRITE_PACKETS, 1u, 1400u, 1u)) << events_.dump();
}

TEST_F(PacketPathTest, NothingIsWrittenOnceTheTunnelLeftStarted) {
  stop(1);
  flow_.setWritesFail(true);
  auto bytes = ipv4Bytes(40, 1);
  provider_->vnicWritePacket(parsedOver(bytes, kEtherTypeIpv4));
  dispatch_.pump();
  EXPECT_TRUE(flow_.writtenBatches().empty());
  EXPECT_EQ(events_.count(krv::providerev::EV_VNIC_FAILED_TO_WRITE_PACKETS), 0u);
  // The writer finished: a later packet schedules a new one.
  provider_->vnicWritePacket(parsedOver(bytes, kEtherTypeIpv4));
  EXPECT_GE(dispatch_.pump(), 1u);
}

// While the tunnel stops, the proxies' last packets (the resets that end the
// applications' connections) still reach the device; once it has stopped,
// nothing does.
TEST_F(PacketPathTest, PacketsQueuedAsTheTunnelStopsAreStillWritten) {
  ASSERT_TRUE(providerStateTransition(kProviderEventStop, provider_.get(), "test"));
  ASSERT_EQ(providerStateGet(), kProviderStateStopping);
  auto reset = ipv4Bytes(40, 7);
  provider_->vnicWritePacket(parsedOver(reset, kEtherTypeIpv4));
  dispatch_.pump();
  ASSERT_EQ(flow_.writtenBatches().size(), 1u);
  EXPECT_EQ(flow_.writtenBatches()[0].at(0).data, reset);

  ASSERT_TRUE(providerStateTransition(kProviderEventStopDone, provider_.get(), "test"));
  provider_->vnicWritePacket(parsedOver(reset, kEtherTypeIpv4));
  dispatch_.pump();
  EXPECT_EQ(flow_.writtenBatches().size(), 1u);
}

}  // namespace provider_packet_path_test
