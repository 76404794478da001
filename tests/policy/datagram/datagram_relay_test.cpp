// The datagram relay: outgoing datagram messages with and without a policy
// (urgent code, expiry, type of service, real-time way and its fall-back),
// fragments and the 15 s ring, the TCP MSS clamp and split (checked with the
// test's own sums), the link limits, and incoming datagrams (ZTNA source,
// announcement of unsent policies, TCP drop, short 89, DNS answers).
#include <gtest/gtest.h>

#include <mutex>

#include "net/packet/packet_parser.h"
#include "policy/datagram/datagram_relay.h"
#include "proxy/dns/dns_proxied_query.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "proxy/dns/pending_query_table.h"
#include "proxy/statistics/proxy_statistics.h"
#include "session/rpc/rpc_messages.h"
#include "core/heap.h"
#include "tests/policy/datagram/datagram_test_support.h"
#include "tests/fixtures/packet_builder.h"

namespace datagram_relay_test {

using namespace datagram_test;
using krv::testing::finish;
using krv::testing::get16;
using krv::testing::ipv4Packet;
using krv::testing::sumBytes;
using krv::testing::tcpSegment;
using krv::testing::udpDatagram;
using krv::testing::V4Options;

const krv::testing::Ip4 kDevice = {10, 8, 0, 2};
const krv::testing::Ip4 kServer = {192, 0, 2, 7};

std::mutex g_deliveredMu;
std::vector<Bytes> g_delivered;
void recordDelivery(const PacketInfo& p) {
  std::lock_guard<std::mutex> g(g_deliveredMu);
  const uint8_t* start = p.m_pktBuf.data + p.m_startOffset;
  g_delivered.emplace_back(start, start + p.m_network.m_totalSize);
}

// A datagram send request as the engine thread makes it from a proxy's
// 0x1103: request block, data record, then the message.
RequestBlock* datagramRequest(const Bytes& packet, uint16_t type = 61, const Bytes& prefix = {},
                              uint32_t code = 0x2002) {
  const uint32_t payload = static_cast<uint32_t>(prefix.size() + packet.size());
  const size_t size = sizeof(RequestBlock) + sizeof(RpcDataRecord) + 8 + payload;
  auto* base = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, 0));
  std::memset(base, 0, sizeof(RequestBlock) + sizeof(RpcDataRecord));
  auto* block = reinterpret_cast<RequestBlock*>(base);
  auto* record = reinterpret_cast<RpcDataRecord*>(base + sizeof(RequestBlock));
  uint8_t* message = base + sizeof(RequestBlock) + sizeof(RpcDataRecord);
  rpcWriteHeader(message, RpcMessageHeader{type, 0, 1, static_cast<uint16_t>(payload)});
  if (!prefix.empty()) std::memcpy(message + 8, prefix.data(), prefix.size());
  std::memcpy(message + 8 + prefix.size(), packet.data(), packet.size());
  block->requestCode = code;
  block->data = reinterpret_cast<uint8_t*>(record);
  block->length = sizeof(RpcDataRecord);
  record->connectionHandle = kConnection;
  record->messageCount = 1;
  record->totalLength = 8 + payload;
  record->remainingLength = record->totalLength;
  record->messages = message;
  return block;
}

Bytes udp4(uint16_t sport, uint16_t dport, const Bytes& payload, const V4Options& o = {}) {
  return ipv4Packet(17, kDevice, kServer, udpDatagram(sport, dport, payload), o);
}

bool ipv4HeaderSumsToZero(const Bytes& p) { return finish(sumBytes(p.data(), (p[0] & 15) * 4)) == 0; }

bool tcp4SumsToZero(const Bytes& p) {
  const size_t header = (p[0] & 15) * 4;
  const size_t n = p.size() - header;
  return finish(sumBytes(p.data() + header, n, krv::testing::pseudo4(p.data() + 12, p.data() + 16, 6,
                                                                         static_cast<uint32_t>(n)))) == 0;
}

class DatagramRelayTest : public DatagramEngineTest {
 protected:
  void SetUp() override {
    DatagramEngineTest::SetUp();
    clock_ = &useVirtualClock();
    core_->maxMessageSize = 1400;
    device_.pathMtuSecond = 1300;
    vpnSetTunnelFlowState(1);
    datagramRelayResetFragments();
    setDatagramRelayDelivery(recordDelivery);
    std::lock_guard<std::mutex> g(g_deliveredMu);
    g_delivered.clear();
    before_ = snapshot();
  }
  void TearDown() override {
    setDatagramRelayDelivery(nullptr);
    vpnSetTunnelFlowState(1);
    DatagramEngineTest::TearDown();
  }
  struct Counts {
    uint64_t sent, sendErrors, received, recvErrors;
  };
  static Counts snapshot() {
    auto& d = vpn::proxy::proxyStatistics().rpcProxy.s_dgram;
    return {d.s_packetsSent.load(), d.s_sendErrors.load(), d.s_packetsReceived.load(), d.s_recvErrors.load()};
  }
  Counts delta() {
    const Counts now = snapshot();
    return {now.sent - before_.sent, now.sendErrors - before_.sendErrors, now.received - before_.received,
            now.recvErrors - before_.recvErrors};
  }
  // The single message the tunnel got, with its request code.
  std::pair<uint32_t, Bytes> onlySent() {
    const auto d = tunnel_->dispatched();
    EXPECT_EQ(d.size(), 1u);
    if (d.empty()) return {0, {}};
    return {d.back().code, d.back().messages};
  }
  static Bytes packetOf(const Bytes& message, size_t prefix = 0) { return Bytes(message.begin() + 8 + prefix, message.end()); }
  std::vector<Bytes> delivered() {
    std::lock_guard<std::mutex> g(g_deliveredMu);
    return g_delivered;
  }
  SilSockAddress local(uint16_t port) { return v4(10, 8, 0, 2, port); }
  SilSockAddress remote(uint16_t port) { return v4(192, 0, 2, 7, port); }

  krv::testing::VirtualClock* clock_ = nullptr;
  Counts before_{};
};

TEST_F(DatagramRelayTest, ADatagramWithoutAPolicyLeavesUrgentAndUnchanged) {
  const Bytes packet = udp4(5000, 9000, Bytes(20, 0x5A));
  ASSERT_EQ(datagramRelaySend(datagramRequest(packet)), kStatusSuccess);
  const auto [code, message] = onlySent();
  EXPECT_EQ(code, 0x2003u);
  EXPECT_EQ(packetOf(message), packet);
  EXPECT_EQ(delta().sent, 1u);
}

TEST_F(DatagramRelayTest, OtherRequestsAndOtherMessagesAreLeftAlone) {
  RequestBlock* other = datagramRequest(udp4(1, 2, {}), 61, {}, 0x2004);
  EXPECT_EQ(datagramRelaySend(other), kStatusSuccess);
  EXPECT_TRUE(tunnel_->dispatched().empty());
  pktFreeChain(other);
  const Bytes body = {1, 2, 3};
  ASSERT_EQ(datagramRelaySend(datagramRequest(body, 79, {}, 0x2003)), kStatusSuccess);
  const auto [code, message] = onlySent();
  EXPECT_EQ(code, 0x2002u);  // normal flags
  EXPECT_EQ(packetOf(message), body);
}

TEST_F(DatagramRelayTest, AnAcceptedPolicySetsTypeOfServiceAndFlush) {
  PolicyServiceParams p = params();
  p.dscpEcn = 46;
  p.udpForceFlush = 0;
  answer71(install(local(5000), remote(9000), 17, p), 0, 0);
  tunnel_->clearDispatched();
  ASSERT_EQ(datagramRelaySend(datagramRequest(udp4(5000, 9000, Bytes(8, 1)))), kStatusSuccess);
  const auto [code, message] = onlySent();
  const Bytes out = packetOf(message);
  EXPECT_EQ(code, 0x2002u);
  EXPECT_EQ(out[1], 46);
  EXPECT_TRUE(ipv4HeaderSumsToZero(out));
}

// IPv6 takes the type of service into its traffic class; TCP flushes by
// TcpForceFlush.
TEST_F(DatagramRelayTest, Ipv6TrafficClassAndTcpFlush) {
  PolicyServiceParams p = params();
  p.dscpEcn = 0xB8;
  p.udpForceFlush = 0;
  p.tcpForceFlush = 1;
  const krv::testing::Ip6 a = krv::testing::ip6("fd00::2");
  const krv::testing::Ip6 b = krv::testing::ip6("fd00::7");
  answer71(install(v6(2, 5000), v6(7, 443), 6, p), 0, 0);
  tunnel_->clearDispatched();
  const Bytes segment = krv::testing::ipv6Packet(6, a, b, {}, 6, tcpSegment(5000, 443, 0x10, Bytes(10, 1)));
  ASSERT_EQ(datagramRelaySend(datagramRequest(segment)), kStatusSuccess);
  const auto [code, message] = onlySent();
  const Bytes out = packetOf(message);
  EXPECT_EQ(code, 0x2003u);
  EXPECT_EQ(static_cast<uint8_t>((out[0] & 0x0F) << 4 | out[1] >> 4), 0xB8);
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), Bytes(segment.begin() + 2, segment.end()));  // only the class moved
}

TEST_F(DatagramRelayTest, AnUnsentPolicyIsAnnouncedWithTheFlowsFirstDatagram) {
  const uint32_t id = install(local(5000), remote(9000), 17, params(), 1, 1);
  ASSERT_TRUE(sent(kRpcMsgAddDatagramPolicy).empty());
  ASSERT_EQ(datagramRelaySend(datagramRequest(udp4(5000, 9000, {}))), kStatusSuccess);
  EXPECT_EQ(sent(kRpcMsgAddDatagramPolicy).size(), 1u);
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
  EXPECT_EQ(onlySent().first, 0x2003u);  // forceflush of the parameters
}

TEST_F(DatagramRelayTest, WhileTheFlowIsOffOnlyDnsQueriesLeave) {
  vpnSetTunnelFlowState(0);
  RequestBlock* refused = datagramRequest(udp4(5000, 9000, {}));
  EXPECT_EQ(datagramRelaySend(refused), kStatusFail);  // the caller completes it
  pktFreeChain(refused);
  EXPECT_EQ(delta().sendErrors, 1u);
  EXPECT_TRUE(tunnel_->dispatched().empty());
  // A message to port 53 that the DNS proxy does not take (no question).
  const Bytes query = udp4(5001, 53, krv::testing::dnsHeader(7, 0x0100, 0, 0));
  ASSERT_EQ(datagramRelaySend(datagramRequest(query)), kStatusSuccess);
  const auto d = tunnel_->dispatched();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, 0x2003u);
  RpcDataRecord record;
  std::memcpy(&record, d[0].data.data(), sizeof record);
  EXPECT_EQ(record.reserved0, 1000u);  // expiry of at most a second
}

TEST_F(DatagramRelayTest, ADnsQueryTakenByTheDnsProxyIsNotSentByTheRelay) {
  const Bytes query = udp4(5001, 53, krv::testing::concat({krv::testing::dnsHeader(7, 0x0100, 1, 0),
                                                            krv::testing::dnsQuestion(krv::testing::dnsWireName("a.corp"), 1)}));
  ASSERT_EQ(datagramRelaySend(datagramRequest(query)), kStatusSuccess);
  for (const auto& d : tunnel_->dispatched()) EXPECT_NE(packetOf(d.messages), query);
  vpn::proxy::dnsProxyCancelPending();
}

TEST_F(DatagramRelayTest, AFailedSendCountsAnError) {
  tunnel_->refuse(kStatusFail);
  RequestBlock* r = datagramRequest(udp4(5000, 9000, {}));
  EXPECT_EQ(datagramRelaySend(r), kStatusFail);
  EXPECT_EQ(delta().sendErrors, 1u);
  pktFreeChain(r);
}

// Later fragments carry no ports: the ring gives them the first fragment's,
// for 15 s.
TEST_F(DatagramRelayTest, LaterFragmentsFindTheirFlowForFifteenSeconds) {
  PolicyServiceParams p = params();
  p.dscpEcn = 46;
  answer71(install(local(5000), remote(9000), 17, p), 0, 0);
  V4Options first;
  first.fragment = 0x2000;
  first.id = 0x7777;
  const Bytes whole = udpDatagram(5000, 9000, Bytes(40, 3));
  const Bytes head = ipv4Packet(17, kDevice, kServer, Bytes(whole.begin(), whole.begin() + 24), first);
  V4Options later;
  later.fragment = 3;  // offset 24
  later.id = 0x7777;
  const Bytes tail = ipv4Packet(17, kDevice, kServer, Bytes(whole.begin() + 24, whole.end()), later);
  tunnel_->clearDispatched();
  datagramRelaySend(datagramRequest(head));
  clock_->advanceMs(14999);
  datagramRelaySend(datagramRequest(tail));
  clock_->advanceMs(1);
  datagramRelaySend(datagramRequest(tail));
  const auto d = tunnel_->dispatched();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(packetOf(d[0].messages)[1], 46);
  EXPECT_EQ(packetOf(d[1].messages)[1], 46);
  EXPECT_EQ(packetOf(d[2].messages)[1], 0);  // 15 s later: no policy processing
  EXPECT_EQ(d[2].code, 0x2002u);
}

TEST_F(DatagramRelayTest, SynInIpPathModeHasItsMssLoweredToTheRealtimeValue) {
  core_->tcpProxyMode = 1;
  const Bytes mssOption = {2, 4, 0x05, 0xB4};  // 1460
  const Bytes syn = ipv4Packet(6, kDevice, kServer, tcpSegment(40000, 443, 0x02, {}, mssOption));
  ASSERT_EQ(datagramRelaySend(datagramRequest(syn)), kStatusSuccess);
  const Bytes out = packetOf(onlySent().second);
  // (1300 - 16) rounded to 4 is 1284; less 40 for IPv4: 1244.
  EXPECT_EQ(get16(out, 20 + 22), 1244);
  EXPECT_TRUE(tcp4SumsToZero(out));
}

TEST_F(DatagramRelayTest, SynOnTheNormalPathTakesTheNormalMss) {
  const Bytes mssOption = {2, 4, 0x05, 0xB4};
  const Bytes syn = ipv4Packet(6, kDevice, kServer, tcpSegment(40000, 443, 0x02, {}, mssOption));
  ASSERT_EQ(datagramRelaySend(datagramRequest(syn)), kStatusSuccess);
  EXPECT_EQ(get16(packetOf(onlySent().second), 20 + 22), 1400 - 48);
}

TEST(DatagramLinkLimits, Table) {
  struct Case {
    uint32_t message, realtime;
    bool ztna, ipv6;
    DatagramLinkLimits expected;
  };
  const Case cases[] = {
      {1400, 1300, false, false, {1392, 1284, 1352, 1244}},
      {1400, 1300, false, true, {1392, 1284, 1332, 1224}},
      {1401, 1303, true, false, {1384, 1276, 1344, 1236}},
      {1402, 1302, true, true, {1384, 1276, 1324, 1216}},
      {0, 0, false, false, {0, 0, 0, 0}},     // no limits indication yet: both off
      {0, 16, true, true, {0, 0, 0, 0}},
      {60, 70, false, true, {52, 52, 0, 0}},  // too small for a segment: no clamp
  };
  for (const Case& c : cases) {
    const DatagramLinkLimits l = datagramLinkLimits(c.message, c.realtime, c.ztna, c.ipv6);
    SCOPED_TRACE(testing::Message() << c.message << "/" << c.realtime << " ztna " << c.ztna << " v6 " << c.ipv6);
    EXPECT_EQ(l.maxDatagram, c.expected.maxDatagram);
    EXPECT_EQ(l.maxRealtimeDatagram, c.expected.maxRealtimeDatagram);
    EXPECT_EQ(l.tcpMss > 0 ? l.tcpMss : 0, c.expected.tcpMss);
    EXPECT_EQ(l.tcpMssRealtime > 0 ? l.tcpMssRealtime : 0, c.expected.tcpMssRealtime);
  }
}

// --- the real-time way -----------------------------------------------------------------------------

TEST_F(DatagramRelayTest, AnAcceptedRealtimePolicySendsFramesAndFallsBackWhenRefused) {
  const uint32_t plain = install(local(5000), remote(9000), 17, params(1, 0, 0));
  answer71(plain, 0, 0);
  const uint32_t refused = install(local(5002), remote(9000), 17, params(1, 0, 0));
  answer71(refused, 0, -1);
  tunnel_->clearDispatched();
  const Bytes packet = udp4(5000, 9000, Bytes(30, 0x44));
  ASSERT_EQ(datagramRelaySend(datagramRequest(packet)), kStatusSuccess);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 1u);
  // A plain frame: 0xEE, flags and the token, then the packet.
  EXPECT_EQ(frames[0].bytes[0], 0xEE);
  EXPECT_EQ(le16(frames[0].bytes, 2), 1);
  EXPECT_EQ(Bytes(frames[0].bytes.begin() + 4, frames[0].bytes.end()), packet);
  EXPECT_TRUE(tunnel_->dispatched().empty());

  const Bytes other = udp4(5002, 9000, Bytes(30, 0x45));
  ASSERT_EQ(datagramRelaySend(datagramRequest(other)), kStatusSuccess);
  EXPECT_EQ(wire_->frames().size(), 1u);
  EXPECT_EQ(packetOf(onlySent().second), other);
}

// --- the TCP split -----------------------------------------------------------------------------------

struct Pieces {
  std::vector<Bytes> pieces;
  static Status take(void* context, const uint8_t* p, uint32_t n) {
    static_cast<Pieces*>(context)->pieces.emplace_back(p, p + n);
    return kStatusSuccess;
  }
};

TEST(DatagramSegmentTcp, ThreeMssAndOneByteBecomeFourPieces) {
  constexpr uint32_t mss = 100;
  Bytes payload(3 * mss + 1);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  V4Options o;
  o.id = 0x12AB;
  Bytes segment = ipv4Packet(6, kDevice, kServer, tcpSegment(40000, 443, 0x19 /* FIN PSH ACK */, payload), o);
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{segment.data(), 0, static_cast<uint32_t>(segment.size())}, kIfTypeIp),
            kStatusSuccess);
  Pieces out;
  EXPECT_EQ(rpcDatagramSegmentTcp(info, mss, &Pieces::take, &out), 4u);
  ASSERT_EQ(out.pieces.size(), 4u);
  Bytes joined;
  for (size_t i = 0; i < 4; ++i) {
    const Bytes& p = out.pieces[i];
    SCOPED_TRACE(i);
    const uint32_t n = i < 3 ? mss : 1;
    EXPECT_EQ(p.size(), 40u + n);
    EXPECT_EQ(get16(p, 2), 40 + n);
    EXPECT_EQ(get16(p, 4), ((0x12 + i) & 0xFF) << 8 | 0xAB);
    EXPECT_TRUE(ipv4HeaderSumsToZero(p));
    EXPECT_TRUE(tcp4SumsToZero(p));
    const uint32_t seq = static_cast<uint32_t>(p[24]) << 24 | p[25] << 16 | p[26] << 8 | p[27];
    EXPECT_EQ(seq, 0x01020304u + i * mss);
    EXPECT_EQ(p[33], i < 3 ? 0x10 : 0x19);  // FIN and PSH on the last piece only
    joined.insert(joined.end(), p.begin() + 40, p.end());
  }
  EXPECT_EQ(joined, payload);
}

TEST(DatagramSegmentTcp, SynsAndSmallSegmentsAreNotSplit) {
  Bytes syn = ipv4Packet(6, kDevice, kServer, tcpSegment(1, 2, 0x02, Bytes(300, 1)));
  Bytes small = ipv4Packet(6, kDevice, kServer, tcpSegment(1, 2, 0x10, Bytes(100, 1)));
  for (Bytes* b : {&syn, &small}) {
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{b->data(), 0, static_cast<uint32_t>(b->size())}, kIfTypeIp),
              kStatusSuccess);
    Pieces out;
    EXPECT_EQ(rpcDatagramSegmentTcp(info, 100, &Pieces::take, &out), 0u);
    EXPECT_TRUE(out.pieces.empty());
  }
}

TEST(DatagramSegmentTcp, Ipv6PiecesCarryTheirPayloadLengthAndChecksum) {
  const krv::testing::Ip6 a = krv::testing::ip6("fd00::2");
  const krv::testing::Ip6 b = krv::testing::ip6("fd00::7");
  Bytes segment = krv::testing::ipv6Packet(6, a, b, {}, 6, tcpSegment(1, 2, 0x18, Bytes(250, 9)));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{segment.data(), 0, static_cast<uint32_t>(segment.size())}, kIfTypeIp),
            kStatusSuccess);
  Pieces out;
  ASSERT_EQ(rpcDatagramSegmentTcp(info, 100, &Pieces::take, &out), 3u);
  for (const Bytes& p : out.pieces) {
    EXPECT_EQ(get16(p, 4), p.size() - 40);
    const uint32_t n = static_cast<uint32_t>(p.size() - 40);
    EXPECT_EQ(finish(sumBytes(p.data() + 40, n, krv::testing::pseudo6(a.data(), b.data(), 6, n))), 0);
  }
}

// --- incoming ------------------------------------------------------------------------------------------

Bytes message(const Bytes& packet, uint16_t type = 61, const Bytes& prefix = {}) {
  Bytes m(8);
  const uint16_t n = static_cast<uint16_t>(prefix.size() + packet.size());
  m[0] = static_cast<uint8_t>(type);
  m[6] = static_cast<uint8_t>(n);
  m[7] = static_cast<uint8_t>(n >> 8);
  m.insert(m.end(), prefix.begin(), prefix.end());
  m.insert(m.end(), packet.begin(), packet.end());
  return m;
}

TEST_F(DatagramRelayTest, IncomingDatagramsReachTheFlowProxy) {
  const Bytes reply = ipv4Packet(17, kServer, kDevice, udpDatagram(9000, 5000, Bytes(12, 6)));
  Bytes m = message(reply);
  EXPECT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  Bytes z = message(reply, 89, Bytes(8, 0xEE));
  EXPECT_EQ(rpcDatagramReceiveMessage(z.data(), static_cast<uint32_t>(z.size())), kStatusSuccess);
  ASSERT_EQ(delivered().size(), 2u);
  EXPECT_EQ(delivered()[0], reply);
  EXPECT_EQ(delivered()[1], reply);
  EXPECT_EQ(delta().received, 2u);
}

TEST_F(DatagramRelayTest, IncomingTcpOutsideTheIpPathModeIsDropped) {
  Bytes m = message(ipv4Packet(6, kServer, kDevice, tcpSegment(443, 40000, 0x10)));
  EXPECT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(delta().recvErrors, 1u);
  core_->tcpProxyMode = 1;
  EXPECT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(DatagramRelayTest, AShortZtnaMessageIsRefused) {
  Bytes m = message({}, 89, Bytes(7, 0));
  EXPECT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusFail);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(DatagramRelayTest, ZtnaAddressesAreMappedBothWays) {
  core_->ztnaMode = true;
  core_->mapZtnaAddress(0x64400009 /* 100.64.0.9 */, 0xC0000207 /* 192.0.2.7 */);
  // Outgoing to the substitute: leaves for the real address with sound sums.
  const Bytes out = ipv4Packet(17, kDevice, {100, 64, 0, 9}, udpDatagram(5000, 9000, Bytes(4, 1)));
  ASSERT_EQ(datagramRelaySend(datagramRequest(out, 89, Bytes(8, 0))), kStatusSuccess);
  const Bytes sentPacket = packetOf(onlySent().second, 8);
  EXPECT_EQ(Bytes(sentPacket.begin() + 16, sentPacket.begin() + 20), (Bytes{192, 0, 2, 7}));
  EXPECT_TRUE(ipv4HeaderSumsToZero(sentPacket));
  EXPECT_EQ(sentPacket, ipv4Packet(17, kDevice, kServer, udpDatagram(5000, 9000, Bytes(4, 1))));
  // Incoming from the real address: the device sees the substitute.
  Bytes m = message(ipv4Packet(17, kServer, kDevice, udpDatagram(9000, 5000, Bytes(4, 2))), 89, Bytes(8, 0));
  ASSERT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0], ipv4Packet(17, {100, 64, 0, 9}, kDevice, udpDatagram(9000, 5000, Bytes(4, 2))));
}

TEST_F(DatagramRelayTest, AnIncomingDatagramAnnouncesAnUnsentPolicy) {
  const uint32_t id = install(local(5000), remote(9000), 17, params(), 1, 1);
  Bytes m = message(ipv4Packet(17, kServer, kDevice, udpDatagram(9000, 5000, {})));
  ASSERT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
}

TEST_F(DatagramRelayTest, DnsAnswersAreSnoopedAndUnmatchedOnesDelivered) {
  int clamps = 0;
  int parses = 0;
  engine_->onDnsClampTtl = [&](const PacketInfo&) { ++clamps; };
  engine_->onDnsParseResponse = [&](const PacketInfo&) { ++parses; };
  const Bytes answer = krv::testing::concat({krv::testing::dnsHeader(7, 0x8180, 1, 0),
                                             krv::testing::dnsQuestion(krv::testing::dnsWireName("a.corp"), 1)});
  Bytes m = message(ipv4Packet(17, kServer, kDevice, udpDatagram(53, 5001, answer)));
  ASSERT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  EXPECT_EQ(clamps, 1);
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(delivered().size(), 1u);  // no pending proxied query matches it
}

std::vector<Bytes> g_proxyAnswers;
void recordProxyAnswer(const PacketInfo& p) {
  const uint8_t* start = p.m_pktBuf.data + p.m_startOffset;
  g_proxyAnswers.emplace_back(start, start + p.m_network.m_totalSize);
}

// A query the DNS proxy took: its answer is matched there and never reaches
// the flow proxy through the relay.
TEST_F(DatagramRelayTest, AnAnswerMatchedByTheDnsProxyIsConsumed) {
  g_proxyAnswers.clear();
  core_->addVirtualAddress(krv::testing::silV4("10.8.0.2"), 3);
  core_->setDnsServerLists({krv::testing::silV4("10.9.0.1")}, {});
  vpn::proxy::setDnsProxyAnswerSink(recordProxyAnswer);
  vpn::proxy::dnsProxyResetServers(true);
  const Bytes question = krv::testing::concat({krv::testing::dnsHeader(0x4242, 0x0100, 1, 0),
                                               krv::testing::dnsQuestion(krv::testing::dnsWireName("app.corp"), 1)});
  ASSERT_EQ(datagramRelaySend(datagramRequest(udp4(40000, 53, question))), kStatusSuccess);
  const Bytes answer = krv::testing::concat(
      {krv::testing::dnsHeader(0x4242, 0x8180, 1, 1), krv::testing::dnsQuestion(krv::testing::dnsWireName("app.corp"), 1),
       krv::testing::dnsRecord(krv::testing::dnsPointer(12), 1, 60, Bytes{10, 20, 30, 40})});
  Bytes m = message(ipv4Packet(17, {10, 9, 0, 1}, kDevice, udpDatagram(53, 40000, answer)));
  ASSERT_EQ(rpcDatagramReceiveMessage(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(g_proxyAnswers.size(), 1u);
  EXPECT_EQ(delta().received, 1u);
  vpn::proxy::setDnsProxyAnswerSink(nullptr);
  vpn::proxy::dnsProxyCancelPending();
}

TEST_F(DatagramRelayTest, DecodedRealtimeDatagramsAreReceivedAsDatagramMessages) {
  const Bytes reply = ipv4Packet(17, kServer, kDevice, udpDatagram(9000, 5000, Bytes(3, 3)));
  Bytes m = message(reply, 0);
  ASSERT_EQ(rpcDatagramReceiveDecoded(m.data(), static_cast<uint32_t>(m.size())), kStatusSuccess);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0], reply);
}

}  // namespace datagram_relay_test
