// The local TCP relay on fakes: the accept after the local connect, the
// relay both ways with its back-pressure, closes and resets carried across,
// and the single removal of the flow.
#include "proxy/flow/flow_snapshot.h"
#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "tests/proxy/local/support/local_test_support.h"

namespace tcp_flow_context_test {

using namespace localtest;
using namespace krv::testing;
using local::TcpLocalProxy;

// A receive buffer of the endpoint holding `n` payload bytes.
TcpRecvBufferImpl* chunk(uint32_t n, uint8_t fill = 0x5A) {
  Bytes b = ipv4Packet(6, ip4("100.64.0.2"), ip4("198.18.0.1"), tcpSegment(40000, 80, 0x18, Bytes(n, fill)));
  PacketInfo p;
  packetParse(p, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp);
  return tcpMakeRecvBuffer(p, 0);
}

class TcpRelayTest : public LocalProxyTest {
 protected:
  void SetUp() override {
    LocalProxyTest::SetUp();
    proxy = makeProxy();
    flow = addLocalFlow(key());
    socketSupply().next.push_back(local);
  }
  void TearDown() override {
    proxy->stop();
    flow.reset();
    proxy.reset();
    local.reset();
    vpn.reset();
    LocalProxyTest::TearDown();
  }
  Status accept(uint32_t mss = 1460) {
    const VPN_FLOW_PARAMS params{mss, 40, 0};
    return TcpLocalProxy::acceptFlow(proxy, vpn, app, remote, &params, &vpn->owner);
  }
  // Accepted and connected.
  void establish(uint32_t mss = 1460) {
    ASSERT_EQ(accept(mss), kStatusSuccess);
    ASSERT_TRUE(local->connectDone);
    local->connectDone(kStatusSuccess);
    ASSERT_EQ(vpn->accepts.size(), 1u);
  }
  // A new flow of the key with new sockets, for a test's next case.
  void freshFlow(uint32_t flowId) {
    local = std::make_shared<FakeLocalSocket>();
    vpn = std::make_shared<FakeVpnSocket>(flowId);
    socketSupply().next.push_back(local);
    flow = addLocalFlow(key());
  }
  local::TcpFlowContextImpl& context() {
    return static_cast<local::TcpFlowContextImpl&>(*flow->getContext(ProxyType::LocalProxy));
  }
  bool flowInTable() { return flowTable()->findFlow(key()) != nullptr; }

  std::shared_ptr<local::LocalProxyImpl> proxy;
  std::shared_ptr<FlowEntry> flow;
  std::shared_ptr<FakeLocalSocket> local = std::make_shared<FakeLocalSocket>();
  std::shared_ptr<FakeVpnSocket> vpn = std::make_shared<FakeVpnSocket>(77);
};

// --- accept -------------------------------------------------------------------------------------------

TEST_F(TcpRelayTest, TheApplicationIsAcceptedOnlyOnceTheLocalConnectCompletes) {
  const uint64_t created = proxyStatistics().localProxy.s_tcp.s_flowsCreated.load();
  ASSERT_EQ(accept(1200), kStatusSuccess);
  EXPECT_TRUE(vpn->accepts.empty());
  EXPECT_EQ(local->connects, 1);
  EXPECT_EQ(std::memcmp(&local->connectedTo, &remote, sizeof remote), 0);
  EXPECT_EQ(local->receiveMss, 8u * 1200);
  EXPECT_TRUE(proxy->handlePacket(Parsed(ipv4Packet(6, ip4("192.0.2.10"), ip4("198.18.0.1"),
                                                    tcpSegment(50000, 80, 0x10))).info));
  EXPECT_EQ(proxyStatistics().localProxy.s_tcp.s_flowsCreated.load() - created, 1u);

  local->mss = 1400;
  local->connectDone(kStatusSuccess);
  {
    FlowLockGuard g(*flow);
    EXPECT_EQ(flow->egressIfIndex, 7u);
    EXPECT_EQ(flow->openEgressIfIndex, 7u);
  }
  ASSERT_EQ(vpn->accepts.size(), 1u);
  EXPECT_EQ(vpn->accepts[0].status, kStatusSuccess);
  EXPECT_EQ(vpn->accepts[0].params.mss, 1400u);
  EXPECT_EQ(vpn->accepts[0].params.headerSize, 0u);
  EXPECT_EQ(context().pair().recvState.load(), local::Established);
  EXPECT_EQ(context().pair().sendState.load(), local::Established);
  FlowSnapshot snapshot{};
  flow->fillSnapshot(snapshot);
  EXPECT_STREQ(snapshot.s_tcp.s_local.s_sendState, "Established");
  EXPECT_STREQ(snapshot.s_tcp.s_local.s_recvState, "Established");
  EXPECT_EQ(std::memcmp(&snapshot.s_tcp.s_local.s_localAddress, &local->ownAddress, sizeof(SilSockAddress)), 0);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW, 77u, "Accepting flow for", app, "->", remote));
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW, 77u, "Accepted flow for", app, "->", remote));
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW, 77u, "Connecting the local socket for", app, "->", remote));
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_CONNECTED, 77u, app, remote, local->ownAddress)) << events.dump();
}

TEST_F(TcpRelayTest, ARefusedLocalConnectRefusesTheApplicationWithItsStatus) {
  const uint64_t errors = proxyStatistics().localProxy.s_tcp.s_flowCreateErrors.load();
  const uint64_t deleted = proxyStatistics().localProxy.s_tcp.s_flowsDeleted.load();
  ASSERT_EQ(accept(), kStatusSuccess);
  const Status refused = kStatusSilConnectionRefused;
  local->connectDone(refused);
  ASSERT_EQ(vpn->accepts.size(), 1u);
  EXPECT_EQ(vpn->accepts[0].status, refused);
  EXPECT_EQ(proxyStatistics().localProxy.s_tcp.s_flowCreateErrors.load() - errors, 1u);
  EXPECT_EQ(proxyStatistics().localProxy.s_tcp.s_flowsDeleted.load() - deleted, 1u);
  EXPECT_FALSE(flowInTable());
  EXPECT_EQ(local->shutdowns, 1);
  EXPECT_EQ(vpn->closes, 1);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_FAILED, 77u, "Failed to connect the local socket for", app, "->",
                              remote, refused));
  // The port the local socket held is free again.
  EXPECT_FALSE(proxy->handlePacket(Parsed(ipv4Packet(6, ip4("192.0.2.10"), ip4("198.18.0.1"),
                                                     tcpSegment(50000, 80, 0x10))).info));
}

TEST_F(TcpRelayTest, AcceptFailuresAreReportedWithTheirStatus) {
  // No flow entry for the key.
  const SilSockAddress stranger = endpoint("100.64.0.2", 40001);
  const VPN_FLOW_PARAMS params{1460, 40, 0};
  EXPECT_EQ(TcpLocalProxy::acceptFlow(proxy, vpn, stranger, remote, &params, &vpn->owner), kStatusNoMemory);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_FAILED, 77u, "Accepted failed for", stranger, "->", remote,
                              kStatusNoMemory));
  // No local socket.
  socketSupply().next.clear();
  EXPECT_EQ(accept(), kStatusNoMemory);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_FAILED, 77u,
                              "Unable to create the local socket. Failed to initialize the flow for", app, "->",
                              remote, kStatusNoMemory));
  EXPECT_FALSE(flowInTable());
}

TEST_F(TcpRelayTest, AStoppedProxyRefusesNewFlows) {
  proxy->stop();
  flow = addLocalFlow(key());
  EXPECT_EQ(accept(), kStatusNoMemory);
  EXPECT_EQ(local->connects, 0);
}

// --- application to destination ----------------------------------------------------------------------

TEST_F(TcpRelayTest, SendsPauseAboveTheBoundAndResumeOnceAt65536) {
  establish();
  // 256 chunks of 1 KiB: exactly 0x40000 in flight, not above it.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(vpn->owner->socketReceiveEvent(chunk(1024)), kStatusSuccess);
  EXPECT_FALSE(context().sendBlocked());
  // The next one is still sent and pauses the direction.
  ASSERT_EQ(vpn->owner->socketReceiveEvent(chunk(1024)), kStatusSuccess);
  EXPECT_TRUE(context().sendBlocked());
  EXPECT_EQ(local->sends.size(), 257u);
  // The following one is kept by the endpoint.
  TcpRecvBufferImpl* held = chunk(1024);
  EXPECT_EQ(vpn->owner->socketReceiveEvent(held), kStatusWouldBlock);
  delete held;
  EXPECT_EQ(local->sends.size(), 257u);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_CONTROL, 77u, "Sends", "off", app, "->", remote));
  EXPECT_EQ(events.count(local::EV_LP_TCP_DATA_FAILED), 0u);

  for (int i = 0; i < 192; ++i) local->completeSend();
  EXPECT_EQ(context().sendBacklog(), 65u * 1024);
  EXPECT_EQ(vpn->enables, 0);
  local->completeSend();
  EXPECT_EQ(context().sendBacklog(), 65536u);
  EXPECT_EQ(vpn->enables, 1);
  EXPECT_FALSE(context().sendBlocked());
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_CONTROL, 77u, "Sends", "on", app, "->", remote));
  while (!local->sends.empty()) local->completeSend();
  EXPECT_EQ(vpn->enables, 1);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_DATA, 77u, "Sent", 1024u, app, "->", remote));
}

TEST_F(TcpRelayTest, DataBeforeTheConnectAndAFailedSendAreFailures) {
  ASSERT_EQ(accept(), kStatusSuccess);
  TcpRecvBufferImpl* early = chunk(100);
  EXPECT_EQ(vpn->owner->socketReceiveEvent(early), kStatusInvalidState);
  delete early;
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_DATA_FAILED, 77u, "Failed(1) to send", 100u, app, "->", remote,
                              kStatusInvalidState));
  local->connectDone(kStatusSuccess);
  ASSERT_EQ(vpn->owner->socketReceiveEvent(chunk(100)), kStatusSuccess);
  const uint64_t errors = proxyStatistics().localProxy.s_tcp.s_flowDataSendErrors.load();
  local->completeSend(kStatusSilConnectionReset);
  EXPECT_EQ(proxyStatistics().localProxy.s_tcp.s_flowDataSendErrors.load() - errors, 1u);
  EXPECT_FALSE(flowInTable());
  EXPECT_EQ(local->shutdowns, 1);
}

// --- destination to application ------------------------------------------------------------------------

// The socket layer may report a server's first bytes, or its close, before
// the local connect's completion runs. They wait with the local socket and
// follow the application's accept: no reset, nothing lost, nothing sent to
// the VPN socket before its accept.
TEST_F(TcpRelayTest, ADestinationThatSpeaksFirstIsHeardOnceTheAcceptIsQueued) {
  for (const bool greets : {true, false}) {
    SCOPED_TRACE(greets ? "the destination greets" : "the destination closes at once");
    if (!greets) freshFlow(78);
    ASSERT_EQ(accept(), kStatusSuccess);
    const Bytes greeting(3000, 0x47);
    uint32_t consumed = 7;
    if (greets) {
      EXPECT_FALSE(local->onReceive(greeting.data(), 3000, &consumed)) << "the bytes stay with the socket";
      EXPECT_EQ(consumed, 0u);
    } else {
      local->onDisconnect(local::DisconnectOrderly);
    }
    EXPECT_TRUE(vpn->sent.empty());
    EXPECT_TRUE(vpn->disconnects.empty());
    EXPECT_TRUE(flowInTable());
    size_t acceptsAtRestart = 0;
    local->onRestart = [&] { acceptsAtRestart = vpn->accepts.size(); };
    local->connectDone(kStatusSuccess);
    ASSERT_EQ(vpn->accepts.size(), 1u);
    EXPECT_EQ(vpn->accepts[0].status, kStatusSuccess);
    if (greets) {
      ASSERT_EQ(local->restarts, 1) << "the held bytes are offered again";
      EXPECT_EQ(acceptsAtRestart, 1u) << "after the accept";
      EXPECT_TRUE(local->onReceive(greeting.data(), 3000, &consumed));
      EXPECT_EQ(consumed, 3000u);
      EXPECT_EQ(vpn->sentLengths(), (std::vector<uint32_t>{1460, 1460, 80}));
    } else {
      EXPECT_EQ(local->restarts, 0);
      EXPECT_EQ(vpn->disconnects, std::vector<bool>{false}) << "the orderly close follows the accept";
    }
    EXPECT_TRUE(flowInTable());
    EXPECT_EQ(events.count(local::EV_LP_TCP_DATA_FAILED), 0u);
    EXPECT_EQ(events.count(local::EV_LP_TCP_FLOW_FAILED), 0u);
  }
}

TEST_F(TcpRelayTest, DataFromTheDestinationIsCutIntoSegmentsOfThePeerMss) {
  establish(1460);
  const Bytes data(10000, 0x42);
  uint32_t consumed = 0;
  EXPECT_TRUE(local->onReceive(data.data(), 10000, &consumed));
  EXPECT_EQ(consumed, 10000u);
  EXPECT_EQ(vpn->sentLengths(), (std::vector<uint32_t>{1460, 1460, 1460, 1460, 1460, 1460, 1240}));
  EXPECT_EQ(context().recvBacklog(), 10000u);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_DATA, 77u, "Receiving", 10000u, app, "<-", remote));
}

TEST_F(TcpRelayTest, ReceivesPauseAboveTheBoundTakePartOfAChunkAndResumeOnce) {
  establish(1000);
  const Bytes data(100000, 0x42);
  uint32_t consumed = 0;
  // Two chunks fill 200,000 bytes; the third crosses 0x40000 part-way.
  EXPECT_TRUE(local->onReceive(data.data(), 100000, &consumed));
  EXPECT_TRUE(local->onReceive(data.data(), 100000, &consumed));
  EXPECT_FALSE(local->onReceive(data.data(), 100000, &consumed));
  EXPECT_EQ(consumed, 63000u);  // up to the first segment above 262,144
  EXPECT_TRUE(context().recvBlocked());
  EXPECT_EQ(events.count(local::EV_LP_TCP_DATA_FAILED), 0u);
  // While paused nothing is taken.
  EXPECT_FALSE(local->onReceive(data.data(), 1000, &consumed));
  EXPECT_EQ(consumed, 0u);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_CONTROL, 77u, "Receives", "off", app, "<-", remote));

  vpn->owner->socketSendCompleteEvent(263000 - 65537);
  EXPECT_EQ(local->restarts, 0);
  vpn->owner->socketSendCompleteEvent(1);
  EXPECT_EQ(local->restarts, 1);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_CONTROL, 77u, "Receives", "on", app, "<-", remote));
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_DATA, 77u, "Received(1)", 1u, app, "<-", remote));
  vpn->owner->socketSendCompleteEvent(1000);
  EXPECT_EQ(local->restarts, 1);
}

TEST_F(TcpRelayTest, ARefusedSendToTheApplicationReturnsWhatWasTaken) {
  establish(1000);
  const Bytes data(5000, 0x42);
  vpn->failAllocationAt = 2;
  uint32_t consumed = 7;
  const uint64_t errors = proxyStatistics().localProxy.s_tcp.s_flowDataReceiveErrors.load();
  EXPECT_FALSE(local->onReceive(data.data(), 5000, &consumed));
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(proxyStatistics().localProxy.s_tcp.s_flowDataReceiveErrors.load() - errors, 1u);
  EXPECT_FALSE(flowInTable());
}

TEST_F(TcpRelayTest, AFailedSendToTheApplicationStopsTheChunkWithTheBytesSentSoFar) {
  establish(1000);
  const Bytes data(3000, 0x42);
  uint32_t consumed = 0;
  vpn->sendStatus = kStatusNoMemory;
  EXPECT_FALSE(local->onReceive(data.data(), 3000, &consumed));
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(context().recvBacklog(), 0u);
  EXPECT_EQ(events.count(local::EV_LP_TCP_DATA_FAILED), 0u);
  EXPECT_TRUE(flowInTable());
}

TEST_F(TcpRelayTest, AFailedRestartOfReceiveSignallingRemovesTheFlow) {
  establish(1000);
  const Bytes data(300000, 0x42);
  uint32_t consumed = 0;
  local->onReceive(data.data(), 300000, &consumed);
  local->restartStatus = kStatusSilConnectionReset;
  vpn->owner->socketSendCompleteEvent(consumed);
  EXPECT_EQ(local->restarts, 1);
  EXPECT_FALSE(flowInTable());
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_FAILED, 77u, "Unable to restart receive signalling for", app, "<-",
                              remote, kStatusSilConnectionReset));
}

// --- closes and resets -----------------------------------------------------------------------------------

TEST_F(TcpRelayTest, OrderlyClosesInEitherOrderRemoveTheFlowOnceByTheSecondCompletion) {
  for (bool applicationFirst : {true, false}) {
    SCOPED_TRACE(applicationFirst ? "application first" : "destination first");
    if (!applicationFirst) freshFlow(78);
    const uint64_t deleted = proxyStatistics().localProxy.s_tcp.s_flowsDeleted.load();
    establish();
    auto applicationCloses = [&] {
      EXPECT_EQ(vpn->owner->socketDisconnectEvent(false), kStatusSuccess);
      ASSERT_EQ(local->disconnects, std::vector<uint32_t>{1});
      local->disconnectDone(kStatusSuccess);
    };
    auto destinationCloses = [&] {
      local->onDisconnect(local::DisconnectOrderly);
      ASSERT_FALSE(vpn->disconnects.empty());
      EXPECT_FALSE(vpn->disconnects.back());
      vpn->owner->socketDisconnectCompleteEvent(kStatusSuccess);
    };
    if (applicationFirst) {
      applicationCloses();
      EXPECT_TRUE(flowInTable());
      destinationCloses();
    } else {
      destinationCloses();
      EXPECT_TRUE(flowInTable());
      applicationCloses();
    }
    EXPECT_FALSE(flowInTable());
    EXPECT_EQ(proxyStatistics().localProxy.s_tcp.s_flowsDeleted.load() - deleted, 1u);
    EXPECT_EQ(local->shutdowns, 1);
    EXPECT_EQ(vpn->closes, 1);
  }
}

TEST_F(TcpRelayTest, AResetAfterAnOrderlyCloseOfTheOtherSideRemovesTheFlow) {
  establish();
  vpn->owner->socketDisconnectEvent(false);
  local->disconnectDone(kStatusSuccess);
  EXPECT_TRUE(flowInTable());
  local->onDisconnect(local::DisconnectReset);
  ASSERT_EQ(vpn->disconnects, std::vector<bool>{true});
  EXPECT_FALSE(flowInTable());
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW, 77u, "Received remote reset for", app, "<-", remote));
  // Later events of either side find the flow gone.
  vpn->owner->socketDisconnectEvent(true);
  EXPECT_EQ(local->disconnects, std::vector<uint32_t>{1});
}

TEST_F(TcpRelayTest, AnApplicationResetAfterTheDestinationClosedRemovesTheFlow) {
  establish();
  local->onDisconnect(local::DisconnectOrderly);
  vpn->owner->socketDisconnectCompleteEvent(kStatusSuccess);
  EXPECT_TRUE(flowInTable());
  vpn->owner->socketDisconnectEvent(true);
  EXPECT_EQ(local->disconnects, std::vector<uint32_t>{0});
  EXPECT_FALSE(flowInTable());
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW, 77u, "Received local reset for", app, "->", remote));
}

TEST_F(TcpRelayTest, DisconnectFailuresAndVpnSocketErrorsRemoveTheFlow) {
  establish();
  vpn->owner->socketErrorEvent(kStatusConnectionReset);
  EXPECT_FALSE(flowInTable());
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_FAILED, 77u, "VPN socket error on", app, "->", remote,
                              kStatusConnectionReset));
}

TEST_F(TcpRelayTest, TheShutdownStepsAreTracedInOrderWithTheirArguments) {
  establish();
  proxy->stop();
  const char* steps[] = {"Shut down the flow.", "No more activity is allowed.", "Closing the local socket.",
                         "The local socket is closed.", "Closing the VPN socket.", "VPN socket closed."};
  std::vector<std::string> seen;
  for (const auto& e : events.withId(30253)) seen.push_back(e.arguments[4].text());
  EXPECT_EQ(seen, std::vector<std::string>(std::begin(steps), std::end(steps)));
  EXPECT_TRUE(events.reported(local::EV_LP_FLOW_SHUTDOWN, "Tcp", 77u, app, remote, "VPN socket closed."));
  flow.reset();
  EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
  EXPECT_TRUE(events.reported(local::EV_LP_TCP_FLOW_DESTROYED, 77u, app, remote));
}

TEST_F(TcpRelayTest, AFlowSilentBothWaysForTheIdleLimitIsPurgedLikeAnyOther) {
  establish();
  clock->advanceMs(flowIdleTimeoutMs(1) - 1000);
  flowTable()->purgeIdleFlows();
  EXPECT_TRUE(flowInTable());
  clock->advanceMs(2000);
  flowTable()->purgeIdleFlows();
  EXPECT_FALSE(flowInTable());
  EXPECT_EQ(local->shutdowns, 1);
  EXPECT_EQ(vpn->closes, 1);
}

TEST_F(TcpRelayTest, NothingIsTracedWhileTheCategoriesAreOff) {
  EventLogConfig config{};
  config.ringSize = kEvtRingSize;
  config.levelMask = 0xFFFFFFFFu;
  for (uint32_t& word : config.categories) word = 0xFFFFFFFFu;
  for (uint32_t c : {220u, 226u}) config.categories[c / 32] &= ~(1u << (c % 32));
  events.setConfig(config);
  establish();
  const Bytes data(100, 1);
  uint32_t consumed = 0;
  local->onReceive(data.data(), 100, &consumed);
  EXPECT_EQ(consumed, 100u);
  for (const auto& e : events.events()) EXPECT_TRUE(e.category != 220 && e.category != 226) << e.describe();
}

}  // namespace tcp_flow_context_test
