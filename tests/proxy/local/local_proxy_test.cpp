// The local proxy object: its entry points and lifecycle, the own-packet
// test through the port sets, the dispatch of (joined) datagrams to the UDP
// and ICMP parts, and the way back to the device with its fragmentation.
#include <thread>

#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/flow/packet_flow_key.h"
#include "proxy/statistics/proxy_statistics.h"
#include "tests/proxy/local/support/local_test_support.h"

namespace local_proxy_test {

using namespace localtest;
using namespace krv::testing;
using local::LocalProxyImpl;

// A UDP or ICMP part that records what reaches it.
class RecordingPart final : public local::LocalDatagramPart {
 public:
  Status start() override {
    ++starts;
    return startStatus;
  }
  void stop() override { ++stops; }
  bool isOwnPacket(const PacketInfo&) override { return own; }
  void receivePacketFromVpn(const PacketInfo& packet) override {
    const uint8_t* p = packet.m_pktBuf.data + packet.m_startOffset;
    received.emplace_back(p, p + packet.m_network.m_totalSize);
  }
  Status startStatus = kStatusSuccess;
  bool own = false;
  int starts = 0;
  int stops = 0;
  std::vector<Bytes> received;
};

Bytes tcpPacket4(uint16_t sport, uint16_t fragment = 0) {
  V4Options o;
  o.fragment = fragment;
  return ipv4Packet(6, ip4("198.18.0.1"), ip4("100.64.0.2"), tcpSegment(sport, 80, 0x10), o);
}

Bytes tcpPacket6(uint16_t sport) {
  return ipv6Packet(6, ip6("fd00:18::1"), ip6("fd00:64::2"), {}, 6, tcpSegment(sport, 80, 0x10));
}

Bytes udp4(size_t payload) {
  return ipv4Packet(17, ip4("100.64.0.2"), ip4("198.18.0.1"), udpDatagram(5000, 53, Bytes(payload, 0xAB)));
}

// An IPv4 fragment of `transport` at byte `from`.
Bytes udpPiece(const Bytes& transport, size_t from, size_t n, bool more) {
  V4Options o;
  o.id = 0x7777;
  o.fragment = static_cast<uint16_t>((more ? 0x2000 : 0) | (from / 8));
  return ipv4Packet(17, ip4("100.64.0.2"), ip4("198.18.0.1"),
                    Bytes(transport.begin() + long(from), transport.begin() + long(from + n)), o);
}

class LocalProxyEntryTest : public LocalProxyTest {};

TEST_F(LocalProxyEntryTest, EntryPointsWithoutAnInstanceDoNothing) {
  Parsed p(tcpPacket4(1234));
  EXPECT_EQ(local::localProxyStart(), kStatusInvalidState);
  EXPECT_FALSE(local::localProxyHandlePacket(p.info));
  EXPECT_EQ(local::localProxyWaitStopped(), kStatusSuccess);
  local::localProxyStop();
  local::localProxyDestroy();
  EXPECT_EQ(bridge.unregisteredType, -1);
}

TEST_F(LocalProxyEntryTest, CreateRegistersProxyTypeOneAndStartRunsOnce) {
  ASSERT_EQ(local::localProxyCreateWith(bridge, &fakeSocketFactory), kStatusSuccess);
  EXPECT_EQ(bridge.registeredType, 1);
  EXPECT_EQ(bridge.registered.packetCallback, &local::localProxyReceivePacket);
  EXPECT_EQ(bridge.registered.acceptCallback, &local::localProxyAcceptTcpFlow);
  EXPECT_EQ(local::localProxyStart(), kStatusSuccess);
  EXPECT_EQ(local::localProxyStart(), kStatusInvalidState);
  local::localProxyStop();
  EXPECT_EQ(local::localProxyWaitStopped(), kStatusSuccess);
  // A stopped proxy starts again.
  EXPECT_EQ(local::localProxyStart(), kStatusSuccess);
  local::localProxyStop();
  local::localProxyDestroy();
  EXPECT_EQ(bridge.unregisteredType, 1);
  EXPECT_EQ(local::localProxyInstance(), nullptr);
}

TEST_F(LocalProxyEntryTest, ARefusedRegistrationDropsTheInstance) {
  bridge.registerStatus = makeStatus(0x80000011);
  EXPECT_EQ(local::localProxyCreateWith(bridge, &fakeSocketFactory), makeStatus(0x80000011));
  EXPECT_EQ(local::localProxyInstance(), nullptr);
  EXPECT_EQ(local::localProxyStart(), kStatusInvalidState);
}

TEST_F(LocalProxyEntryTest, AFailingPartFailsTheStart) {
  auto proxy = makeProxy(false);
  auto udp = std::make_shared<RecordingPart>();
  auto icmp = std::make_shared<RecordingPart>();
  udp->startStatus = kStatusNoMemory;
  proxy->setDatagramParts(udp, icmp);
  EXPECT_EQ(proxy->start(), kStatusInvalidState);
  EXPECT_EQ(icmp->starts, 1);
  proxy->stop();
  EXPECT_EQ(udp->stops, 1);
  EXPECT_EQ(icmp->stops, 1);
  EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
}

// --- own packets -------------------------------------------------------------------------------------

TEST_F(LocalProxyEntryTest, AnOwnPortCountsOnlyForItsFamilyAndUntilItsLastRemoval) {
  auto proxy = makeProxy();
  local::TcpLocalProxy& tcp = proxy->tcpProxy();
  tcp.addLocalPort(kSilFamilyIpv4, 45000, 1);
  tcp.addLocalPort(kSilFamilyIpv4, 45000, 2);
  tcp.addLocalPort(30, 45001, 3);  // not a family of the proxy: ignored
  Parsed v4(tcpPacket4(45000)), v6(tcpPacket6(45000)), other(tcpPacket4(45001));
  EXPECT_TRUE(proxy->handlePacket(v4.info));
  EXPECT_FALSE(proxy->handlePacket(v6.info));
  EXPECT_FALSE(proxy->handlePacket(other.info));
  tcp.removeLocalPort(kSilFamilyIpv4, 45000);
  EXPECT_TRUE(proxy->handlePacket(v4.info));
  tcp.removeLocalPort(kSilFamilyIpv4, 45000);
  EXPECT_FALSE(proxy->handlePacket(v4.info));
  tcp.removeLocalPort(kSilFamilyIpv4, 45000);  // absent: ignored

  tcp.addLocalPort(kSilFamilyIpv6, 45000, 4);
  EXPECT_TRUE(proxy->handlePacket(v6.info));
  EXPECT_FALSE(proxy->handlePacket(v4.info));
  proxy->stop();
}

TEST_F(LocalProxyEntryTest, ALaterFragmentIsNeverOwnAndOtherProtocolsAskTheirPart) {
  auto proxy = makeProxy(false);
  auto udp = std::make_shared<RecordingPart>();
  auto icmp = std::make_shared<RecordingPart>();
  proxy->setDatagramParts(udp, icmp);
  proxy->tcpProxy().addLocalPort(kSilFamilyIpv4, 45000, 1);
  Parsed later(tcpPacket4(45000, 0x0002));
  EXPECT_FALSE(proxy->handlePacket(later.info));
  Parsed u(udp4(10)), i(ipv4Packet(1, ip4("198.18.0.1"), ip4("100.64.0.2"), icmpMessage(0, 0, 0x00010001)));
  EXPECT_FALSE(proxy->handlePacket(u.info));
  udp->own = true;
  EXPECT_TRUE(proxy->handlePacket(u.info));
  EXPECT_FALSE(proxy->handlePacket(i.info));
  icmp->own = true;
  EXPECT_TRUE(proxy->handlePacket(i.info));
  Parsed gre(ipv4Packet(47, ip4("198.18.0.1"), ip4("100.64.0.2"), Bytes(8, 0)));
  EXPECT_FALSE(proxy->handlePacket(gre.info));
}

// --- dispatch -------------------------------------------------------------------------------------------

TEST_F(LocalProxyEntryTest, WholeDatagramsGoToTheirPartAndTcpIsDropped) {
  auto proxy = makeProxy(false);
  auto udp = std::make_shared<RecordingPart>();
  auto icmp = std::make_shared<RecordingPart>();
  proxy->setDatagramParts(udp, icmp);
  Parsed u(udp4(20)), i(ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.1"), icmpMessage(8, 0, 0x00010001)));
  Parsed t(tcpPacket4(40000));
  proxy->receivePacket(u.info);
  proxy->receivePacket(i.info);
  proxy->receivePacket(t.info);
  ASSERT_EQ(udp->received.size(), 1u);
  EXPECT_EQ(udp->received[0], u.bytes);
  ASSERT_EQ(icmp->received.size(), 1u);
  EXPECT_EQ(icmp->received[0], i.bytes);
  PacketInfo bad;
  bad.m_status = kStatusCheckFailed;
  proxy->receivePacket(bad);
  EXPECT_EQ(udp->received.size() + icmp->received.size(), 2u);
}

TEST_F(LocalProxyEntryTest, TheCompletingFragmentHandsTheJoinedDatagramOnOnceAndReleasesItsMapping) {
  auto proxy = makeProxy(false);
  auto udp = std::make_shared<RecordingPart>();
  proxy->setDatagramParts(udp, nullptr);
  const Bytes whole = udp4(2000);
  const Bytes transport(whole.begin() + 20, whole.end());
  Parsed first(udpPiece(transport, 0, 1000, true)), middle(udpPiece(transport, 1000, 504, true)),
      last(udpPiece(transport, 1504, transport.size() - 1504, false));
  flowKeyForPacket(first.info, true);  // the bridge's classification records the mapping
  ASSERT_EQ(fragmentKeyToFlowKeyTable().entryCount(), 1u);

  proxy->receivePacket(last.info);
  proxy->receivePacket(first.info);
  EXPECT_TRUE(udp->received.empty());
  proxy->receivePacket(middle.info);
  ASSERT_EQ(udp->received.size(), 1u);
  Bytes expected = whole;
  Bytes joined = udp->received[0];
  // The joined header carries the fragments' identification; compare past it.
  ASSERT_EQ(joined.size(), expected.size());
  EXPECT_TRUE(std::equal(joined.begin() + 20, joined.end(), expected.begin() + 20));
  EXPECT_EQ(fragmentKeyToFlowKeyTable().entryCount(), 0u);
  EXPECT_EQ(ipFragmentTable()->entryCount(), 0u);
  // A repeat of the last fragment starts a new datagram that never completes.
  proxy->receivePacket(last.info);
  EXPECT_EQ(udp->received.size(), 1u);
}

// --- the way back to the device --------------------------------------------------------------------------

TEST_F(LocalProxyEntryTest, PacketsUpTo1500BytesGoWholeLongerOnesInFragments) {
  auto proxy = makeProxy(false);
  auto& stats = proxyStatistics().localProxy;
  const uint64_t received = stats.s_dgram.s_packetsReceived.load();
  Parsed fits(udp4(1500 - 28)), over(udp4(1501 - 28));
  ASSERT_EQ(fits.info.m_network.m_totalSize, 1500u);
  proxy->writePacket(fits.info);
  ASSERT_EQ(bridge.writes.size(), 1u);
  EXPECT_EQ(bridge.writes[0].type, 1);
  EXPECT_EQ(bridge.writes[0].classifyFirst, 1u);
  EXPECT_EQ(bridge.writes[0].bytes, fits.bytes);

  proxy->writePacket(over.info);
  ASSERT_EQ(bridge.writes.size(), 3u);
  size_t payload = 0;
  for (size_t k = 1; k < 3; ++k) {
    EXPECT_LE(bridge.writes[k].bytes.size(), 1500u);
    payload += bridge.writes[k].bytes.size() - 20;
  }
  EXPECT_EQ(payload, 1501u - 20);
  EXPECT_EQ(stats.s_dgram.s_packetsReceived.load() - received, 2u);
}

TEST_F(LocalProxyEntryTest, APacketThatCannotBeSplitIsDroppedAndCounted) {
  auto proxy = makeProxy(false);
  auto& stats = proxyStatistics().localProxy;
  const uint64_t family = stats.s_proxy6.s_udp.s_recvErrors.load();
  const uint64_t dgram = stats.s_dgram.s_recvErrors.load();
  // IPv6 with an extension header is not split.
  Parsed p(ipv6Packet(0, ip6("fd00:18::1"), ip6("fd00:64::2"), extension8(17), 17,
                      udpDatagram(53, 5000, Bytes(1500, 1))));
  ASSERT_EQ(p.info.m_status, kStatusSuccess);
  proxy->writePacket(p.info);
  EXPECT_TRUE(bridge.writes.empty());
  EXPECT_EQ(stats.s_proxy6.s_udp.s_recvErrors.load() - family, 1u);
  EXPECT_EQ(stats.s_dgram.s_recvErrors.load() - dgram, 1u);
}

// --- stop and wait -----------------------------------------------------------------------------------------

TEST_F(LocalProxyEntryTest, WaitStoppedReturnsOnlyOnceTheLastFlowHasGone) {
  auto proxy = makeProxy();
  auto flow = addLocalFlow(key());
  auto vpn = std::make_shared<FakeVpnSocket>(21);
  vpn->closeAtOnce = false;  // the flow stays until its VPN socket reports the close
  socketSupply().next.push_back(std::make_shared<FakeLocalSocket>());
  const VPN_FLOW_PARAMS params{1460, 40, 0};
  ASSERT_EQ(local::TcpLocalProxy::acceptFlow(proxy, vpn, app, remote, &params, &vpn->owner), kStatusSuccess);

  proxy->stop();
  EXPECT_EQ(vpn->closes, 1);
  EXPECT_EQ(proxy->tcpProxy().runningFlowCount(), 1u);
  std::atomic<bool> returned{false};
  Status waited = kStatusFail;
  std::thread waiter([&] {
    waited = proxy->waitStopped();
    returned = true;
  });
  EXPECT_FALSE(returned.load());  // nothing can have set the event yet
  vpn->owner->socketCloseCompleteEvent();
  flow.reset();
  waiter.join();
  EXPECT_EQ(waited, kStatusSuccess);
  EXPECT_EQ(proxy->tcpProxy().runningFlowCount(), 0u);
}

TEST_F(LocalProxyEntryTest, EachStartIsWaitedForAfreshAndANeverStartedProxyCountsAsStopped) {
  const uint32_t saved = local::localProxyConstants().waitStoppedMs;
  local::localProxyConstants().waitStoppedMs = 20;
  auto proxy = makeProxy(false);
  EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
  ASSERT_EQ(proxy->start(), kStatusSuccess);
  proxy->stop();
  ASSERT_EQ(proxy->waitStopped(), kStatusSuccess);
  // Started again, a flow holds the proxy: the earlier stop does not count.
  ASSERT_EQ(proxy->start(), kStatusSuccess);
  addLocalFlow(key());
  auto vpn = std::make_shared<FakeVpnSocket>(23);
  vpn->closeAtOnce = false;
  socketSupply().next.push_back(std::make_shared<FakeLocalSocket>());
  const VPN_FLOW_PARAMS params{1460, 40, 0};
  ASSERT_EQ(local::TcpLocalProxy::acceptFlow(proxy, vpn, app, remote, &params, &vpn->owner), kStatusSuccess);
  proxy->stop();
  EXPECT_EQ(proxy->waitStopped(), kStatusTimeout);
  vpn->owner->socketCloseCompleteEvent();
  EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
  local::localProxyConstants().waitStoppedMs = saved;
}

TEST_F(LocalProxyEntryTest, WaitStoppedGivesUpAtItsDeadlineAndNamesTheFlowsStillRunning) {
  const uint32_t saved = local::localProxyConstants().waitStoppedMs;
  local::localProxyConstants().waitStoppedMs = 20;
  auto proxy = makeProxy();
  addLocalFlow(key());
  auto vpn = std::make_shared<FakeVpnSocket>(22);
  vpn->closeAtOnce = false;
  socketSupply().next.push_back(std::make_shared<FakeLocalSocket>());
  const VPN_FLOW_PARAMS params{1460, 40, 0};
  ASSERT_EQ(local::TcpLocalProxy::acceptFlow(proxy, vpn, app, remote, &params, &vpn->owner), kStatusSuccess);
  proxy->stop();
  EXPECT_EQ(proxy->waitStopped(), kStatusTimeout);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_FAILED, 22u, "The proxy did not stop in time; still running:",
                              app, "->", remote, kStatusTimeout))
      << events.dump();
  vpn->owner->socketCloseCompleteEvent();
  EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
  local::localProxyConstants().waitStoppedMs = saved;
}

}  // namespace local_proxy_test

namespace local_proxy_catalogue_test {

TEST(LocalProxyTraceCatalogue, IsWellFormedAndInTheMessageCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(vpn::proxy::local::kLocalProxyEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(vpn::proxy::local::kLocalProxyEvents));
  for (const auto& e : vpn::proxy::local::kLocalProxyEvents) {
    EXPECT_TRUE(e.category == 220 || e.category == 226) << e.id;
  }
  EXPECT_TRUE(krv::testing::eventTableWellFormed(vpn::proxy::local::kLocalProxyDiagEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(vpn::proxy::local::kLocalProxyDiagEvents));
}

}  // namespace local_proxy_catalogue_test
