#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "net/packet/dns_parser.h"
#include "session/rpc/rpc_messages.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/dns/dns_proxy_events.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "proxy/dns/pending_query_table.h"
#include "proxy/flow/flow_entry.h"
#include "net/routes/adapter_table.h"
#include "core/tick_count.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_proxy_routing_test {

using namespace vpn::proxy;
using krv::testing::Bytes;

Bytes dnsQuery(uint16_t id, const char* name, uint16_t type) {
  Bytes dns = krv::testing::dnsHeader(id, 0x0100, 1, 0);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName(name), type);
  dns.insert(dns.end(), q.begin(), q.end());
  return dns;
}

class DnsProxyRoutingTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
    session_.addVirtualAddress(krv::testing::silV4("10.0.0.2"), 3);
    session_.setDnsServerLists({krv::testing::silV4("10.9.0.1")}, {});
    session_.onWritePacket = [this](const PacketInfo& p) {
      written_.emplace_back(p.m_pktBuf.data, p.m_pktBuf.data + p.m_pktBuf.totalSize);
      return kStatusSuccess;
    };
    dnsProxyCancelPending();
    dnsProxyResetServers(true);
  }
  void TearDown() override {
    dnsProxyCancelPending();
    dnsProxyForgetServers();
    adapterTableShutdown();  // the routing read the adapter table's generation
    EngineTest::TearDown();
  }
  void route(const std::shared_ptr<FlowEntry>& flow, Bytes packet) {
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
    dnsProxyRouteQuery(flow, info);
  }
  krv::testing::FakeSessionCore session_;
  krv::testing::FakePolicyEngine policy_;
  std::vector<Bytes> written_;
};

TEST_F(DnsProxyRoutingTest, ConnectorGroupRoutesTheQueryAndNoGroupIsRefused) {
  session_.dnsConnectorMode = true;
  session_.connectionState = kVpnConnected;
  const std::array<uint8_t, 16> group{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  policy_.setConnectorGroup(group, 7);
  FlowKey key{};
  auto flow = std::make_shared<FlowEntry>(key, 2, 0, 0, 1);
  std::memcpy(flow->verdict.connectorGroup, group.data(), 16);
  const Bytes packet = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.0.0.1"),
                                                krv::testing::udpDatagram(47000, 53, dnsQuery(0x0A0A, "zt.corp", 1)));
  route(flow, packet);
  EXPECT_TRUE(session_.sentMessages(kRpcMsgDnsQuery).empty());  // queued to the engine thread first
  EXPECT_EQ(session_.pump(), 1u);
  auto sent = session_.sentMessages(kRpcMsgDnsQuery);
  ASSERT_EQ(sent.size(), 1u);
  // The group index travels in field 18.
  const Bytes groupField = {0x12, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00};
  EXPECT_NE(std::search(sent[0].payload.begin(), sent[0].payload.end(), groupField.begin(), groupField.end()),
            sent[0].payload.end());
  EXPECT_TRUE(written_.empty());

  // Disconnected by the time the work runs: nothing is sent.
  session_.connectionState = kVpnDisconnected;
  route(flow, krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.0.0.1"),
                                       krv::testing::udpDatagram(47001, 53, dnsQuery(0x0B0B, "zt.corp", 1))));
  session_.pump();
  EXPECT_EQ(session_.sentMessages(kRpcMsgDnsQuery).size(), 1u);

  // A flow whose group has no index is answered REFUSED on the spot.
  auto orphan = std::make_shared<FlowEntry>(key, 2, 0, 0, 2);
  orphan->verdict.connectorGroup[0] = 0xEE;
  route(orphan, packet);
  ASSERT_EQ(written_.size(), 1u);
  DnsPacketInfo answer;
  packetInfoInitFromBuffer(answer, written_[0].data(), static_cast<uint32_t>(written_[0].size()), kIfTypeIp);
  ASSERT_NE(answer.m_dnsHeader, nullptr);
  EXPECT_EQ(dnsRcode(packetRead16(&answer.m_dnsHeader->flags)), 5);
}

TEST_F(DnsProxyRoutingTest, DatagramTimeLimitAndItsExpiry) {
  krv::testing::EventCapture events;
  std::vector<std::pair<uint32_t, uint32_t>> limits;  // deadline - now, priority
  session_.answer = [&](RequestBlock* block) {
    auto* record = reinterpret_cast<RpcDataRecord*>(block->data);
    limits.emplace_back(block->deadline ? block->deadline - getTickCountMs() : 0, record->priority);
    block->status = makeStatus(0x8003000A);  // the request's time ran out
  };
  session_.datagramTimeLimitMs = 5000;
  session_.shortTimeLimit = true;
  Bytes packet = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.9.0.1"),
                                          krv::testing::udpDatagram(47002, 53, dnsQuery(0x0C0C, "t.corp", 1)));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
  EXPECT_EQ(dnsProxyHandleQuery(info, 1, 0, nullptr), 1u);
  session_.pump();
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_LE(limits[0].first, 1000u);  // clamped while the short limit is on
  EXPECT_GT(limits[0].first, 900u);
  EXPECT_NE(limits[0].second, 0u);    // a priority request
  EXPECT_EQ(events.count(EV_DNSPROXY_DATAGRAM_TIMEOUT), 1u);
}

TEST_F(DnsProxyRoutingTest, Ipv6QueryIsReaddressedToTheIpv6VirtualAddress) {
  session_.addVirtualAddress(krv::testing::silV6("fd00::2"), 3);
  session_.setDnsServerLists({krv::testing::silV6("fd00:9::1")}, {});
  dnsProxyResetServers(true);
  std::vector<Bytes> datagrams;
  session_.answer = [&](RequestBlock* block) {
    auto* record = reinterpret_cast<RpcDataRecord*>(block->data);
    const RpcMessageHeader h = rpcReadHeader(record->messages);
    datagrams.emplace_back(record->messages + 8, record->messages + 8 + h.length);
  };
  const Bytes dns = dnsQuery(0x0D0D, "six.corp", 28);
  Bytes packet = krv::testing::ipv6Packet(17, krv::testing::ip6("fd00:1::5"), krv::testing::ip6("2001:db8::53"), {}, 17,
                                          krv::testing::udpDatagram(47003, 53, dns));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
  EXPECT_EQ(dnsProxyHandleQuery(info, 1, 0, nullptr), 1u);
  session_.pump();
  ASSERT_EQ(datagrams.size(), 1u);
  const Bytes expected = krv::testing::ipv6Packet(17, krv::testing::ip6("fd00::2"), krv::testing::ip6("fd00:9::1"), {},
                                                  17, krv::testing::udpDatagram(47003, 53, dns));
  // Traffic class, flow label and hop limit are the proxy's own (hop limit 112).
  Bytes got = datagrams[0];
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got[7], 112);
  got[7] = expected[7];
  EXPECT_EQ(got, expected);
}

}  // namespace dns_proxy_routing_test
