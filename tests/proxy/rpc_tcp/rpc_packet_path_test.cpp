#include "proxy/rpc_tcp/rpc_packet_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "net/packet/packet_parser.h"
#include "session/rpc/rpc_messages.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/rpc_tcp/rpc_packet_path_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/packet_builder.h"

namespace rpc_packet_path_test {

using namespace vpn::proxy;
using krv::testing::Bytes;
using krv::testing::hexBytes;
using krv::testing::ip4;

// What one queued datagram request carried.
struct SentDatagram {
  uint32_t requestCode = 0;
  uint32_t headerOffset = 0;  // from the start of the block
  Bytes reserve;              // the bytes between the request head and the RPC header
  Bytes message;              // RPC header and payload
  uint32_t priority = 0;
};

class RpcPacketPathTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
    session_.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
    session_.addVirtualAddress(krv::testing::silV6("fd00::2"), 3);
    session_.answer = [this](RequestBlock* block) {
      SentDatagram d;
      d.requestCode = block->requestCode;
      auto* record = reinterpret_cast<RpcDataRecord*>(block->data);
      d.headerOffset = static_cast<uint32_t>(record->messages - reinterpret_cast<uint8_t*>(block));
      d.reserve.assign(reinterpret_cast<uint8_t*>(block) + 248, record->messages);
      d.message.assign(record->messages, record->messages + record->totalLength);
      d.priority = record->priority;
      sent_.push_back(std::move(d));
    };
  }

  std::shared_ptr<FlowEntry> flow(uint8_t /*protocol*/, uint32_t id = 0x01020304) {
    FlowKey key{};
    return std::make_shared<FlowEntry>(key, 2, 0, 0, id);
  }

  void handle(const std::shared_ptr<FlowEntry>& f, Bytes packet) {
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp),
              kStatusSuccess);
    rpcProxyHandlePacket(f, info);
    session_.pump();
  }

  static uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

  krv::testing::FakeSessionCore session_;
  krv::testing::FakePolicyEngine policy_;
  std::vector<SentDatagram> sent_;
};

Bytes udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, const Bytes& payload) {
  return krv::testing::ipv4Packet(17, ip4(src), ip4(dst), krv::testing::udpDatagram(sport, dport, payload));
}

TEST_F(RpcPacketPathTest, DatagramCarriesTheWholePacketBehindTheFecReserve) {
  const Bytes packet = udp4("10.0.0.2", 40000, "10.1.0.9", 7, hexBytes("68656c6c6f"));
  handle(flow(17), packet);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].requestCode, 0x1103u);
  EXPECT_EQ(sent_[0].headerOffset, 256u + 16u - 8u);
  EXPECT_EQ(sent_[0].reserve, Bytes(16, 0));
  ASSERT_EQ(sent_[0].message.size(), 8 + packet.size());
  // type 61, flags 0, sequence, length: little-endian
  EXPECT_EQ(Bytes(sent_[0].message.begin(), sent_[0].message.begin() + 4), hexBytes("3d00 0000"));
  EXPECT_NE(le16(sent_[0].message, 4), 0);
  EXPECT_EQ(le16(sent_[0].message, 6), packet.size());
  EXPECT_EQ(Bytes(sent_[0].message.begin() + 8, sent_[0].message.end()), packet);
}

TEST_F(RpcPacketPathTest, ZtnaDatagramNamesTheFlowAndItsGroup) {
  session_.ztnaMode = true;
  const std::array<uint8_t, 16> group{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  policy_.setConnectorGroup(group, 0x0203);
  auto f = flow(17, 0x0A0B0C0D);
  std::memcpy(f->verdict.connectorGroup, group.data(), 16);
  // From port 53 to another port: not a query, so a datagram.
  const Bytes packet = udp4("10.0.0.2", 53, "10.1.0.9", 4000, hexBytes("0102030405060708090a0b0c"));
  handle(f, packet);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].reserve, Bytes(16, 0));
  const Bytes& m = sent_[0].message;
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), hexBytes("5900 0000"));
  EXPECT_EQ(le16(m, 6), packet.size() + 8);
  EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 16), hexBytes("0d0c0b0a 0302 0000"));
  EXPECT_EQ(Bytes(m.begin() + 16, m.end()), packet);
  EXPECT_EQ(f->datagramsSent.load(), 1u);
  handle(f, packet);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(f->datagramsSent.load(), 1u);

  // A flow whose group has no index sends nothing.
  auto orphan = flow(17, 7);
  orphan->verdict.connectorGroup[0] = 0xEE;
  handle(orphan, packet);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(orphan->datagramsSent.load(), 0u);
}

std::vector<std::pair<uint32_t, size_t>> g_routed;
void recordRoute(const std::shared_ptr<FlowEntry>& f, const PacketInfo& query) {
  g_routed.emplace_back(f ? f->flowId : 0, query.m_network.m_totalSize);
}

TEST_F(RpcPacketPathTest, ZtnaDnsQueriesGoToTheDnsRouting) {
  session_.ztnaMode = true;
  g_routed.clear();
  setRpcDnsRouter(&recordRoute);
  const Bytes query = udp4("10.0.0.2", 40000, "10.1.0.53", 53, hexBytes("abcd 0100 0001 0000 0000 0000 00 0001 0001"));
  handle(flow(17, 99), query);
  setRpcDnsRouter(nullptr);
  EXPECT_TRUE(sent_.empty());
  ASSERT_EQ(g_routed.size(), 1u);
  EXPECT_EQ(g_routed[0].first, 99u);
  EXPECT_EQ(g_routed[0].second, query.size());
  // Without ZTNA mode the same query is a datagram.
  session_.ztnaMode = false;
  handle(flow(17, 99), query);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(RpcPacketPathTest, MulticastManagementAndSourcesThatAreNotVirtual) {
  krv::testing::EventCapture events;
  // MLD report (ICMPv6 type 131) goes to the multicast handling only.
  const Bytes mld = krv::testing::ipv6Packet(58, krv::testing::ip6("fd00::2"), krv::testing::ip6("ff02::16"), {}, 58,
                                             krv::testing::icmpMessage(131, 0, 0, Bytes(16, 0)));
  handle(flow(58), mld);
  EXPECT_EQ(policy_.mldPackets.load(), 1);
  EXPECT_TRUE(sent_.empty());
  // An echo request is a datagram.
  const Bytes echo = krv::testing::ipv6Packet(58, krv::testing::ip6("fd00::2"), krv::testing::ip6("fd00::9"), {}, 58,
                                              krv::testing::icmpMessage(128, 0, 0x00010001));
  handle(flow(58), echo);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(policy_.mldPackets.load(), 1);
  // IGMP.
  const Bytes igmp = krv::testing::ipv4Packet(2, ip4("10.0.0.2"), ip4("224.0.0.22"), hexBytes("22000000 00000000"));
  handle(flow(2), igmp);
  EXPECT_EQ(policy_.igmpPackets.load(), 1);
  EXPECT_EQ(sent_.size(), 1u);
  // A source that is not a virtual address is traced and dropped.
  handle(flow(17), udp4("192.168.1.5", 1234, "10.1.0.9", 7, hexBytes("00")));
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(events.count(EV_RPC_DATAGRAM_NOT_VIRTUAL), 1u) << events.dump();
  // Without a client session nothing happens.
  session_.currentDevice = nullptr;
  handle(flow(17), udp4("10.0.0.2", 1234, "10.1.0.9", 7, hexBytes("00")));
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(RpcPacketPathTest, FlowEndNoticeHasNoReserve) {
  SilSockAddress local{}, remote{};
  EXPECT_EQ(rpcSendDatagramFlowEnd(0x11223344, 5, local, remote), kStatusSuccess);
  session_.pump();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].headerOffset, 248u);
  EXPECT_TRUE(sent_[0].reserve.empty());
  const Bytes& m = sent_[0].message;
  ASSERT_EQ(m.size(), 16u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), hexBytes("5b00 0000"));
  EXPECT_EQ(Bytes(m.begin() + 6, m.end()), hexBytes("0800 44332211 0500 0000"));

  // A refused queue frees the request and reports the failure.
  krv::testing::FakeSessionCore refusing(krv::testing::FakeSessionCore::Rpc::Refuse);
  refusing.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
  EXPECT_NE(rpcSendDatagramFlowEnd(1, 0, local, remote), kStatusSuccess);
}

// A packet read from the device, a name query (UDP to port 53) and a
// datagram the engine thread sends itself wait with the session core's bulk
// work, on its own bound: the queue full of other work does not refuse them.
// Beyond the bulk bound a datagram is dropped, counted and reported as an
// error.
TEST_F(RpcPacketPathTest, DatagramsWaitWithTheBulkWorkAndADropIsCounted) {
  session_.queueLimit = 1;
  session_.bulkQueueLimit = 3;
  krv::testing::EventCapture events;
  const uint64_t dropsBefore = proxyStatistics().rpcProxy.s_dgram.s_sendErrors.load();
  auto offer = [&](const Bytes& packet) {
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{const_cast<uint8_t*>(packet.data()), 0,
                                             static_cast<uint32_t>(packet.size())},
                          kIfTypeIp),
              kStatusSuccess);
    rpcProxyHandlePacket(flow(17), info);
  };
  offer(udp4("10.0.0.2", 40000, "10.1.0.9", 7, hexBytes("01")));
  offer(udp4("10.0.0.2", 40001, "10.1.0.9", 7, hexBytes("02")));
  EXPECT_EQ(session_.lastQueueFlags.load(), kRpcQueueBulk);
  offer(udp4("10.0.0.2", 40003, "10.1.0.53", 53, hexBytes("0003010000010000000000000000010001")));
  EXPECT_EQ(session_.lastQueueFlags.load(), kRpcQueueBulk);
  EXPECT_EQ(events.count(EV_RPC_DATAGRAM_QUEUE_REFUSED), 0u) << "past the queue's depth, within the bulk bound";
  EXPECT_EQ(proxyStatistics().rpcProxy.s_dgram.s_sendErrors.load(), dropsBefore);
  offer(udp4("10.0.0.2", 40002, "10.1.0.9", 7, hexBytes("03")));
  EXPECT_TRUE(events.reported(EV_RPC_DATAGRAM_QUEUE_REFUSED, 61u, 0x80010005u)) << events.dump();
  ASSERT_EQ(events.withId(EV_RPC_DATAGRAM_QUEUE_REFUSED.id).size(), 1u);
  EXPECT_EQ(events.withId(EV_RPC_DATAGRAM_QUEUE_REFUSED.id)[0].level, static_cast<uint32_t>(kEvtLevelError));
  EXPECT_EQ(proxyStatistics().rpcProxy.s_dgram.s_sendErrors.load(), dropsBefore + 1) << "the drop is counted";
  // While the engine thread runs the first, the queue is at its depth again.
  bool sentFromTheEngine = false;
  const auto record = session_.answer;
  session_.answer = [&](RequestBlock* block) {
    record(block);
    if (sentFromTheEngine) return;
    sentFromTheEngine = true;
    SilSockAddress local{}, remote{};
    EXPECT_EQ(rpcSendDatagramFlowEnd(1, 0, local, remote), kStatusSuccess);
  };
  session_.pump();
  EXPECT_TRUE(sentFromTheEngine);
  ASSERT_EQ(sent_.size(), 4u) << "two datagrams, the name query and the engine's own";
  EXPECT_EQ(sent_[2].message.size(), 8 + 28 + 17u);
  EXPECT_EQ(Bytes(sent_[3].message.begin(), sent_[3].message.begin() + 2), hexBytes("5b00"));
  EXPECT_EQ(events.count(EV_RPC_DATAGRAM_QUEUE_REFUSED), 1u);
}

TEST_F(RpcPacketPathTest, VpnTimerWrappersStartAndStopTheGroupTimer) {
  rpcTcpArmVpnTimer();
  rpcTcpCancelVpnTimer();
  EXPECT_EQ(policy_.mcastTimerStarts.load(), 1);
  EXPECT_EQ(policy_.mcastTimerStops.load(), 1);
}

TEST(RpcPacketPathEvents, Table) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kRpcPacketPathEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kRpcPacketPathEvents));
}

}  // namespace rpc_packet_path_test
