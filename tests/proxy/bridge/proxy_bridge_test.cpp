// The proxy bridge: construction and proxy ids, registration, the outbound
// packet paths to the packet callback and the TCP endpoint, the inbound
// write paths, connect, and the IP proxy registry.
#include "tests/proxy/bridge/bridge_test_support.h"
#include "tests/fixtures/tcp_test_owner.h"
#include "proxy/bridge/bridge_trace_events.h"
#include "proxy/flow/packet_flow_key.h"
#include "proxy/tcp/tcp_trace_events.h"

namespace bridgetest {
namespace {

using namespace krv::testing;

// What the registered proxy's callbacks saw (process-wide for the test).
struct Registered {
  std::mutex mu;
  std::vector<Bytes> packets;
  int accepts = 0;
  TcpTestOwner* owner = nullptr;
  std::shared_ptr<TcpSocket> socket;
};
Registered& registered() {
  static Registered r;
  return r;
}

Status onPacket(std::shared_ptr<FlowEntry>&, const PacketInfo& packet) {
  Registered& r = registered();
  std::lock_guard<std::mutex> g(r.mu);
  const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
  r.packets.emplace_back(start, start + packet.m_network.m_totalSize);
  return kStatusSuccess;
}

Status onAccept(const std::shared_ptr<TcpSocket>& socket, const SilSockAddress&, const SilSockAddress&,
                const VPN_FLOW_PARAMS& params, TcpSocketEvents** owner) {
  Registered& r = registered();
  std::lock_guard<std::mutex> g(r.mu);
  ++r.accepts;
  r.socket = socket;
  if (r.owner == nullptr) return kStatusAccessDenied;
  r.owner->setSocket(socket);
  r.owner->setParams(params);
  *owner = r.owner;
  return kStatusSuccess;
}

Status otherPacket(std::shared_ptr<FlowEntry>&, const PacketInfo&) { return kStatusFail; }

class ProxyBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Registered& r = registered();
    std::lock_guard<std::mutex> g(r.mu);
    r.packets.clear();
    r.accepts = 0;
    r.owner = &owner;
    r.socket.reset();
  }
  void TearDown() override {
    if (auto s = registered().socket) {
      s->close(s);
      registered().socket.reset();
    }
    owner.setSocket(nullptr);
    BridgeTest::TearDown();
  }
  size_t packetsToProxy() {
    std::lock_guard<std::mutex> g(registered().mu);
    return registered().packets.size();
  }
  void process(ProxyBridge& bridge, const Bytes& bytes) {
    Parsed p(bytes);
    ASSERT_EQ(p.status, kStatusSuccess);
    flowOf(p);  // the packet bridge adds the flow
    bridge.processPacket(p.info);
  }

  TcpTestOwner owner;
  const ProxyCallbacks callbacks{onPacket, onAccept};
};

TEST_F(ProxyBridgeTest, ConstructionTakesFourIdsInOrder) {
  proxyIdCounterRestartAfter(0);
  auto bridge = makeBridge();
  EXPECT_EQ(bridge->ipProxyId(RpcProxy), 0x01000001u);
  EXPECT_EQ(bridge->tcpProxyId(RpcProxy), 0x01000002u);
  EXPECT_EQ(bridge->ipProxyId(LocalProxy), 0x02000003u);
  EXPECT_EQ(bridge->tcpProxyId(LocalProxy), 0x02000004u);
  EXPECT_EQ(bridge->ipProxyId(2), 0u);
}

TEST_F(ProxyBridgeTest, Registration) {
  auto bridge = makeBridge();
  EXPECT_EQ(bridge->registerProxy(2, &callbacks), kStatusInvalidArg);
  const ProxyCallbacks halfMissing{onPacket, nullptr};
  EXPECT_EQ(bridge->registerProxy(0, &halfMissing), kStatusInvalidArg);
  EXPECT_EQ(bridge->registerProxy(0, nullptr), kStatusInvalidArg);
  ASSERT_EQ(bridge->registerProxy(0, &callbacks), kStatusSuccess);
  const ProxyCallbacks other{otherPacket, onAccept};
  EXPECT_EQ(bridge->registerProxy(0, &other), kStatusWrongState);
  // The first registration stays.
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  process(*bridge, udp4("100.64.0.2", "198.18.0.1", 5000, 443));
  EXPECT_EQ(packetsToProxy(), 1u);

  bridge->unregisterProxy(0);
  process(*bridge, udp4("100.64.0.2", "198.18.0.1", 5000, 443));
  EXPECT_EQ(packetsToProxy(), 1u) << "dropped while unregistered";
  std::shared_ptr<TcpSocket> socket;
  const FlowKey k = flowKey();
  EXPECT_EQ(bridge->connect(&socket, 0, k.local, k.remote, &owner), kStatusInvalidState);
  EXPECT_EQ(bridge->connect(&socket, 5, k.local, k.remote, &owner), kStatusInvalidState);
  ASSERT_EQ(bridge->registerProxy(0, &callbacks), kStatusSuccess) << "registering again after the unregistration";
  bridge->unregisterProxy(7);  // nothing
}

TEST_F(ProxyBridgeTest, OutboundPacketsReachThePacketCallbackOrTheTcpEndpoint) {
  auto bridge = makeBridge();
  ASSERT_EQ(bridge->registerProxy(0, &callbacks), kStatusSuccess);
  ASSERT_EQ(bridge->registerProxy(1, &callbacks), kStatusSuccess);
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  process(*bridge, udp4("100.64.0.2", "198.18.0.1", 5000, 443));
  EXPECT_EQ(packetsToProxy(), 1u);
  // A SYN goes to the TCP endpoint, whose accept reaches the registered proxy.
  process(*bridge, tcp4("100.64.0.2", "198.18.0.1", 40000, 80, 0x02));
  EXPECT_EQ(packetsToProxy(), 1u);
  EXPECT_EQ(registered().accepts, 1);
  auto socket = registered().socket;
  ASSERT_TRUE(socket);
  ASSERT_EQ(socket->acceptComplete(socket, AcceptCompleteData{{1460, 0, 0}, kStatusSuccess}), kStatusSuccess);
  const auto written = devicePackets();
  ASSERT_EQ(written.size(), 1u) << "the SYN-ACK through writeToDevice";
  EXPECT_EQ(written[0][33], 0x12);
  ProxyStatistics& s = proxyStatistics();
  EXPECT_GE(s.rpcProxy.s_ipv4.s_packetsReceived.load(), 1u);
  // A flow that the table does not hold is dropped.
  Parsed stray(udp4("100.64.0.2", "198.18.0.9", 1, 2));
  bridge->processPacket(stray.info);
  EXPECT_EQ(packetsToProxy(), 1u);
}

TEST_F(ProxyBridgeTest, InboundWritesClassifyWhenAsked) {
  auto bridge = makeBridge();
  ASSERT_EQ(bridge->registerProxy(0, &callbacks), kStatusSuccess);
  ASSERT_EQ(bridge->registerProxy(1, &callbacks), kStatusSuccess);
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  Parsed answer(udp4("198.18.0.1", "100.64.0.2", 443, 5000));
  // Type 0: the flow is added when missing, classified, written.
  bridge->writePacket(0, answer.info, 1);
  EXPECT_EQ(devicePackets().size(), 1u);
  EXPECT_NE(flowTable()->findFlow(flowKeyForPacket(answer.info, false)), nullptr);
  // Unclassified writes go out whatever the verdict.
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_BLOCKED));
  Parsed query(udp4("198.18.0.7", "100.64.0.2", 9, 9));
  bridge->writePacket(0, query.info, 0);
  EXPECT_EQ(devicePackets().size(), 2u);
  bridge->writePacket(0, query.info, 1);
  EXPECT_EQ(devicePackets().size(), 2u) << "a blocked flow's packet is dropped";
  // TCP of type 1 is the endpoint's own business; so is type 0 while the
  // TCP proxy mode is 0.
  Parsed segment(tcp4("198.18.0.1", "100.64.0.2", 80, 40000, 0x12));
  bridge->writePacket(1, segment.info, 1);
  bridge->writePacket(0, segment.info, 1);
  EXPECT_EQ(devicePackets().size(), 2u);
  bridge->writePacket(3, answer.info, 1);
  EXPECT_EQ(devicePackets().size(), 2u);
}

TEST_F(ProxyBridgeTest, TcpProxyModeOneWritesRpcTcpSegmentsClassified) {
  auto bridge = makeBridge();
  ASSERT_EQ(bridge->registerProxy(0, &callbacks), kStatusSuccess);
  session.tcpProxyMode = 1;
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  // Outbound TCP of type 0 goes to the packet callback, not the endpoint.
  process(*bridge, tcp4("100.64.0.2", "198.18.0.1", 40000, 80, 0x02));
  EXPECT_EQ(packetsToProxy(), 1u);
  EXPECT_EQ(registered().accepts, 0);
  // Inbound segments of a known flow are classified and written.
  Parsed synAck(tcp4("198.18.0.1", "100.64.0.2", 80, 40000, 0x12));
  bridge->writePacket(0, synAck.info, 1);
  EXPECT_EQ(devicePackets().size(), 1u);
  // A SYN of no flow is written unclassified; anything else of no flow dropped.
  Parsed syn(tcp4("198.18.0.5", "100.64.0.2", 80, 41000, 0x02));
  bridge->writePacket(0, syn.info, 1);
  EXPECT_EQ(devicePackets().size(), 2u);
  Parsed data(tcp4("198.18.0.5", "100.64.0.2", 80, 42000, 0x18, Bytes{1}));
  bridge->writePacket(0, data.info, 1);
  EXPECT_EQ(devicePackets().size(), 2u);
}

TEST_F(ProxyBridgeTest, ConnectOpensAnActiveFlowThroughTheRegisteredType) {
  auto bridge = makeBridge();
  ASSERT_EQ(bridge->registerProxy(1, &callbacks), kStatusSuccess);
  std::shared_ptr<TcpSocket> socket;
  const FlowKey k = flowKey();
  ASSERT_EQ(bridge->connect(&socket, 1, k.local, k.remote, &owner), kStatusSuccess);
  owner.setSocket(socket);
  socket->connect(socket, VPN_FLOW_PARAMS{1460, 0, 0});
  const auto written = devicePackets();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0][33], 0x02) << "the SYN";
  EXPECT_EQ(proxyStatistics().localProxy.s_ipv4.s_packetsReceived.load() > 0, true);
  socket->close(socket);
}

TEST(IpProxyRegistry, SlotsAndAttachments) {
  IpProxyManagerImpl registry;
  EXPECT_EQ(registry.createProxy(2), 0u);
  const uint64_t id = registry.createProxy(0);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(registry.createProxy(0), 0u) << "the slot is taken; the first proxy stays";
  auto events = std::make_shared<ProxyBridgeImpl::VpnInfo>(BridgeCallbacks{captureWrite, nullptr}, 0);
  std::shared_ptr<IpProxyVpnContext> out;
  EXPECT_EQ(registry.attachProxy(0, events, &out), kStatusNotFound);
  EXPECT_EQ(registry.attachProxy(id, nullptr, &out), kStatusInvalidArg);
  ASSERT_EQ(registry.attachProxy(id, events, &out), kStatusSuccess);
  ASSERT_TRUE(out);
  std::shared_ptr<IpProxyVpnContext> second;
  EXPECT_EQ(registry.attachProxy(id, events, &second), kStatusWrongState);
  EXPECT_FALSE(second);
  EXPECT_EQ(registry.detachProxy(id), kStatusSuccess);
  EXPECT_EQ(registry.detachProxy(id), kStatusNotInitialized);
  EXPECT_EQ(registry.detachProxy(12345), kStatusInvalidArg);
  // A detached proxy drops what it is given.
  Parsed p(udp4("1.2.3.4", "5.6.7.8", 1, 2));
  EXPECT_EQ(out->processPacket(nullptr, p.info), kStatusSuccess);
  out->writePacket(p.info);
  registry.destroyProxy(id);
  registry.destroyProxy(id);
  EXPECT_NE(registry.createProxy(0), 0u) << "the slot is free again";
}

}  // namespace
}  // namespace bridgetest

namespace bridgetest {
namespace {

using ProcessWideBridgeTest = ProxyBridgeTest;

TEST_F(ProcessWideBridgeTest, EntryPointsUseTheProcessWideBridge) {
  ProxyBridge& bridge = proxyBridge();
  ASSERT_EQ(bridge.registerProxy(0, &callbacks), kStatusSuccess);
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  // A DNS message from the server goes to DNS snooping first (this answer's
  // flow sent no query, so it is then dropped); other packets are written
  // through the packet bridge.
  const Bytes answer = concat({dnsHeader(7, 0x8180, 1, 0), dnsQuestion(dnsWireName("a.test"), 1)});
  Parsed fromServer(udp4("198.18.0.53", "100.64.0.2", 53, 6000, answer));
  proxyManagerProcessPacket(fromServer.info);
  EXPECT_EQ(policy.recordedDnsMessages.load(), 1);
  EXPECT_EQ(bridgeWrites().size(), 0u);
  Parsed datagram(udp4("198.18.0.1", "100.64.0.2", 443, 5000));
  proxyManagerProcessPacket(datagram.info);
  EXPECT_EQ(policy.recordedDnsMessages.load(), 1);
  EXPECT_EQ(bridgeWrites().size(), 1u);
  Parsed query(udp4("198.18.0.7", "100.64.0.2", 9, 9));
  proxyManagerSubmit(query.info);
  EXPECT_EQ(bridgeWrites().size(), 2u);
  Parsed out(udp4("100.64.0.2", "198.18.0.1", 5000, 443));
  flowOf(out);
  proxyManagerNotify(out.info);
  EXPECT_EQ(packetsToProxy(), 1u);
  bridge.unregisterProxy(0);
  EXPECT_EQ(proxyWriteToVnic(out.info), kStatusSuccess);
  session.onWritePacket = nullptr;
  EXPECT_EQ(proxyWriteToVnic(out.info), kStatusNotInitialized) << "no packet bridge runs";
}

TEST(ProxyEventTables, WellFormedAndInTheCatalogue) {
  EXPECT_TRUE(eventTableWellFormed(kBridgeEvents));
  EXPECT_TRUE(eventTableInCatalogue(kBridgeEvents));
  EXPECT_TRUE(eventTableWellFormed(kTcpEndpointEvents));
  EXPECT_TRUE(eventTableInCatalogue(kTcpEndpointEvents));
}

}  // namespace
}  // namespace bridgetest
