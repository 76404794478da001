// The RPC TCP proxy's entry points: the server's messages reaching their
// flows (or answered for flows the client does not know), sends through the
// session core, VPN disconnect and the session's flow on/off.
#include "proxy/rpc_tcp/rpc_tcp_proxy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/packet/checksum.h"
#include "proxy/statistics/proxy_statistics.h"
#include "tests/proxy/rpc_tcp/rpc_tcp_memory_host.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"
#include "tests/fixtures/hex_bytes.h"

namespace vpn::proxy {
namespace rpc_tcp_proxy_test {

using krv::testing::FakeVpnSocket;
using krv::testing::hexBytes;
using namespace rpc_tcp_testing;

ProxyStatistics::Rpc& rpcCounters() { return proxyStatistics().rpcProxy.s_rpc; }
ProxyStatistics::Tcp& tcpCounters() { return proxyStatistics().rpcProxy.s_tcp; }

class RpcTcpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { rpcTcpSetHost(&host); }
  void TearDown() override {
    host.drain();
    rpcTcpSetHost(nullptr);
  }
  std::shared_ptr<RpcTcpFlow> establishedFlow(uint32_t id, uint32_t mss = 1460, uint16_t remotePort = 443) {
    auto socket = std::make_shared<FakeVpnSocket>(id);
    socket->closeAtOnce = false;
    sockets.push_back(socket);
    RpcTcpFlow::Outbound setup;
    setup.socket = socket;
    setup.local = endpoint4(0x64400002, 40000);
    setup.remote = endpoint4(0xC6120001, remotePort);
    setup.connectParams.mss = mss;
    std::shared_ptr<RpcTcpFlow> flow;
    EXPECT_EQ(RpcTcpFlow::createOutbound(host, setup, &flow), 0);
    socket->owner = flow.get();
    host.drain();
    flow->postCreateResponse(0, 0, SilSockAddress{});
    host.drain();
    host.sent.clear();
    return flow;
  }
  Status receive(uint16_t type, const std::vector<uint8_t>& payload) {
    Status s = rpcTcpReceiveMessage(nullptr, type, 9, payload.data(), static_cast<uint32_t>(payload.size()));
    host.drain();
    return s;
  }

  krv::testing::FakeTunnelProtocol tunnel;
  MemoryHost host;
  std::vector<std::shared_ptr<FakeVpnSocket>> sockets;
};

TEST_F(RpcTcpProxyTest, ShortPayloadIsRefusedWithoutCounting) {
  uint64_t received = rpcCounters().s_rpcSegmentsReceived.load();
  uint64_t errors = rpcCounters().s_rpcReceiveErrors.load();
  EXPECT_EQ(receive(66, hexBytes("0000 0000 0100 00")), kStatusInvalidArg);
  EXPECT_EQ(rpcCounters().s_rpcSegmentsReceived.load(), received);
  EXPECT_EQ(rpcCounters().s_rpcReceiveErrors.load(), errors);
}

TEST_F(RpcTcpProxyTest, MessagesForUnknownFlowsAreAnswered) {
  struct Case {
    const char* name;
    uint16_t type;
    const char* payload;
    bool closeRequest;
    int notices;
  };
  const Case cases[] = {
      {"create response ok", 63, "0000 0000 77000000", true, 0},
      {"create response with error", 63, "0000 0180 77000000", false, 0},
      {"data", 66, "0000 0000 77000000 00000000 00000000 0000", false, 1},
      {"disconnect", 67, "0000 0000 77000000 00000000", false, 1},
      {"status response", 75, "0000 0000 77000000", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.sent.clear();
    int noticesBefore = tunnel.unknownFlowNotices.load();
    uint64_t errors = rpcCounters().s_rpcReceiveErrors.load();
    EXPECT_EQ(receive(c.type, hexBytes(c.payload)), 0);
    EXPECT_EQ(rpcCounters().s_rpcReceiveErrors.load(), errors + 1);
    if (c.closeRequest) {
      ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
      EXPECT_EQ(host.sent[0].payload, hexBytes("0000 0000 77000000"));
      EXPECT_EQ(host.sent[0].lifetime, 0u);
    } else {
      EXPECT_TRUE(host.sent.empty());
    }
    EXPECT_EQ(tunnel.unknownFlowNotices.load() - noticesBefore, c.notices);
  }
}

TEST_F(RpcTcpProxyTest, AcceptRequestsAreRefusedOrDropped) {
  uint64_t createErrors = tcpCounters().s_flowCreateErrors.load();
  EXPECT_EQ(receive(68, hexBytes("0700 0000 00000000 00000000")), 0);
  EXPECT_EQ(tcpCounters().s_flowCreateErrors.load(), createErrors + 1);
  EXPECT_TRUE(host.sent.empty());

  EXPECT_EQ(receive(68, hexBytes("0200 0000 00000000 0c00 0200 0a000002 1f90 0000 0c00 0200 ac100009 c350 0000"
                                 "0c00 0200 01020304 0001 0000 0d0c0b")),
            0);
  EXPECT_TRUE(host.sent.empty()) << "47 bytes: dropped without an answer";

  EXPECT_EQ(receive(68, hexBytes("0200 0000 00000000 0c00 0200 0a000002 1f90 0000 0c00 0200 ac100009 c350 0000"
                                 "0c00 0200 01020304 0001 0000 0d0c0b0a")),
            0);
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgAcceptResponse});
  EXPECT_EQ(host.sent[0].payload, hexBytes("0200 0180 00000000 00000000"
                                           "0c00 0200 0a000002 1f90 0000"
                                           "0c00 0200 ac100009 c350 0000"
                                           "0d0c0b0a"));
}

TEST_F(RpcTcpProxyTest, AcceptToAVirtualAddressOpensTheLocalConnection) {
  krv::testing::FakeSessionCore session;
  SilAddress virtualAddress{};
  virtualAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t address[4] = {10, 0, 0, 2};
  std::memcpy(&virtualAddress.m_address.ipv4.addr, address, 4);
  session.addVirtualAddress(virtualAddress, 3);
  auto socket = std::make_shared<FakeVpnSocket>(0x81);
  host.localSockets.push_back(socket);
  const char* request =
      "0200 0000 00000000 0c00 0200 0a000002 1f90 0000 0c00 0200 ac100009 c350 0000"
      "0c00 0200 01020304 0001 0000 0d0c0b0a";
  EXPECT_EQ(receive(68, hexBytes(request)), 0);
  ASSERT_EQ(host.localOwners.size(), 1u);
  auto flow = host.table().find(0x81);
  ASSERT_TRUE(flow);
  EXPECT_TRUE(host.sent.empty()) << "answered once the local connection is up";
  VPN_FLOW_PARAMS params{1460, 40, 0};
  flow->socketConnectCompleteEvent(&params, 0);
  host.drain();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Established);
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgAcceptResponse});
  EXPECT_EQ(host.sent[0].payload, hexBytes("0200 0000 81000000 00000000"
                                           "0c00 0200 0a000002 1f90 0000"
                                           "0c00 0200 ac100009 c350 0000"
                                           "0d0c0b0a"));
  // The same request for an address that is not the device's is refused.
  host.sent.clear();
  EXPECT_EQ(receive(68, hexBytes("0200 0000 00000000 0c00 0200 0a000003 1f90 0000 0c00 0200 ac100009 c350 0000"
                                 "0c00 0200 01020304 0001 0000 0d0c0b0a")),
            0);
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgAcceptResponse});
  EXPECT_EQ(std::vector<uint8_t>(host.sent[0].payload.begin(), host.sent[0].payload.begin() + 8),
            hexBytes("0200 0180 00000000"));
  EXPECT_EQ(host.localOwners.size(), 1u);
}

TEST_F(RpcTcpProxyTest, FailedLocalConnectionAnswers800B) {
  krv::testing::FakeSessionCore session;
  SilAddress virtualAddress{};
  virtualAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t address[4] = {10, 0, 0, 2};
  std::memcpy(&virtualAddress.m_address.ipv4.addr, address, 4);
  session.addVirtualAddress(virtualAddress, 3);
  auto socket = std::make_shared<FakeVpnSocket>(0x82);
  socket->closeAtOnce = false;
  host.localSockets.push_back(socket);
  EXPECT_EQ(receive(68, hexBytes("0200 0000 00000000 0c00 0200 0a000002 1f90 0000 0c00 0200 ac100009 c350 0000"
                                 "0c00 0200 01020304 0001 0000 0d0c0b0a")),
            0);
  auto flow = host.table().find(0x82);
  ASSERT_TRUE(flow);
  flow->socketConnectCompleteEvent(nullptr, makeStatus(0x80000004));
  host.drain();
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgAcceptResponse});
  EXPECT_EQ(std::vector<uint8_t>(host.sent[0].payload.begin(), host.sent[0].payload.begin() + 8),
            hexBytes("0200 0b80 82000000"));
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
  EXPECT_EQ(socket->closes, 1);

  // A local connection that came up without a flow entry behind it is
  // answered the same way.
  host.sent.clear();
  host.policyOf = [](const SilSockAddress&, const SilSockAddress&, RpcTcpFlowPolicy*) { return kStatusNotFound; };
  auto second = std::make_shared<FakeVpnSocket>(0x83);
  second->closeAtOnce = false;
  host.localSockets.push_back(second);
  EXPECT_EQ(receive(68, hexBytes("0200 0000 00000000 0c00 0200 0a000002 1f91 0000 0c00 0200 ac100009 c350 0000"
                                 "0c00 0200 01020304 0001 0000 0e0c0b0a")),
            0);
  auto secondFlow = host.table().find(0x83);
  ASSERT_TRUE(secondFlow);
  VPN_FLOW_PARAMS params{1460, 40, 0};
  secondFlow->socketConnectCompleteEvent(&params, 0);
  host.drain();
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgAcceptResponse});
  EXPECT_EQ(std::vector<uint8_t>(host.sent[0].payload.begin(), host.sent[0].payload.begin() + 8),
            hexBytes("0200 0b80 83000000"));
  EXPECT_EQ(secondFlow->state(), RpcTcpFlowState::Closing);
}

TEST_F(RpcTcpProxyTest, ServerDataAboveOneSendBufferArrivesSplitAndByteExact) {
  auto flow = establishedFlow(0x51, 1460);
  std::vector<uint8_t> payload = hexBytes("0000 0000 51000000 00000000 00000000");
  uint16_t n = 4000;
  payload.push_back(static_cast<uint8_t>(n));
  payload.push_back(static_cast<uint8_t>(n >> 8));
  for (uint32_t i = 0; i < n; ++i) payload.push_back(static_cast<uint8_t>(i * 7));
  EXPECT_EQ(receive(66, payload), 0);
  FakeVpnSocket& socket = *sockets.back();
  EXPECT_EQ(socket.sentLengths(), (std::vector<uint32_t>{1460, 1460, 1080}));
  std::vector<uint8_t> joined;
  for (TcpSendBuffer* b : socket.sent) joined.insert(joined.end(), b->begin(), b->begin() + b->length);
  EXPECT_EQ(joined, std::vector<uint8_t>(payload.begin() + 18, payload.end()));
  EXPECT_EQ(flow->flowControl().s_nextRecvPendingSeqNumber, 4000u);
}

// A data message of flow `id` carrying `data` at `offset`.
std::vector<uint8_t> proxyDataMessage(uint32_t id, uint32_t offset, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> m = {0, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0,
                            static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                            static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24), 0, 0, 0, 0,
                            static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

TEST_F(RpcTcpProxyTest, DnsOverTcpOnlyAWholeFirstAnswerIsSnoopedAndItsClampedTtlDelivered) {
  krv::testing::FakePolicyEngine policy;
  // A response (id 0x1234, one question, one answer) of 20 bytes behind its length.
  const std::vector<uint8_t> message = hexBytes("1234 8180 0001 0001 0000 0000 01020304 05060708");
  std::vector<uint8_t> framed = {0, 20};
  framed.insert(framed.end(), message.begin(), message.end());
  policy.onDnsClampTtl = [](const PacketInfo& p) { p.m_transport.m_data[19] = 0x99; };  // as a clamp would
  std::vector<std::vector<uint8_t>> snooped;
  policy.onDnsParseResponse = [&snooped](const PacketInfo& p) {
    snooped.emplace_back(p.m_pktBuf.data + p.m_startOffset, p.m_pktBuf.data + p.m_pktBuf.totalSize);
  };

  auto flow = establishedFlow(0x61, 1460, 53);
  EXPECT_EQ(receive(66, proxyDataMessage(0x61, 0, framed)), 0);
  ASSERT_EQ(snooped.size(), 1u);
  const std::vector<uint8_t>& datagram = snooped[0];
  ASSERT_EQ(datagram.size(), 20u + 8 + 20);
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 12, datagram.begin() + 20), hexBytes("c6120001 64400002"))
      << "from the server to the device";
  EXPECT_EQ(ipv4HeaderChecksum(datagram.data()), 0) << "the header's checksum holds";
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 20, datagram.begin() + 24), hexBytes("0035 9c40"));
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 28, datagram.end() - 1),
            std::vector<uint8_t>(message.begin(), message.end() - 1));
  FakeVpnSocket& socket = *sockets.back();
  ASSERT_EQ(socket.sent.size(), 1u);
  std::vector<uint8_t> delivered(socket.sent[0]->begin(), socket.sent[0]->begin() + socket.sent[0]->length);
  std::vector<uint8_t> expected = framed;
  expected.back() = 0x99;
  EXPECT_EQ(delivered, expected) << "the application gets the clamped answer";
  // Later answers on the same connection are not looked at.
  EXPECT_EQ(receive(66, proxyDataMessage(0x61, 22, framed)), 0);
  EXPECT_EQ(snooped.size(), 1u);

  // A first message that holds only part of the answer is skipped, and so is
  // everything after it; other ports are never looked at.
  policy.onDnsClampTtl = nullptr;
  establishedFlow(0x62, 1460, 53);
  EXPECT_EQ(receive(66, proxyDataMessage(0x62, 0, std::vector<uint8_t>(framed.begin(), framed.end() - 1))), 0);
  EXPECT_EQ(receive(66, proxyDataMessage(0x62, 21, framed)), 0);
  establishedFlow(0x63, 1460, 443);
  EXPECT_EQ(receive(66, proxyDataMessage(0x63, 0, framed)), 0);
  EXPECT_EQ(snooped.size(), 1u);
}

TEST_F(RpcTcpProxyTest, FailedServerBufferAllocationClosesTheFlow) {
  auto flow = establishedFlow(0x52);
  sockets.back()->failAllocationAt = sockets.back()->allocations + 1;  // the second buffer
  std::vector<uint8_t> payload = hexBytes("0000 0000 52000000 00000000 00000000 d007");
  payload.resize(18 + 2000, 0xAB);
  EXPECT_EQ(receive(66, payload), 0);
  EXPECT_TRUE(sockets.back()->sent.empty());
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
  EXPECT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
}

TEST_F(RpcTcpProxyTest, ServerStatusCodesAreTranslated) {
  auto socket = std::make_shared<FakeVpnSocket>(0x53);
  socket->closeAtOnce = false;
  RpcTcpFlow::Outbound setup;
  setup.socket = socket;
  setup.remote = endpoint4(0xC6120001, 443);
  std::shared_ptr<RpcTcpFlow> flow;
  ASSERT_EQ(RpcTcpFlow::createOutbound(host, setup, &flow), 0);
  host.drain();
  uint64_t messageErrors = tcpCounters().s_flowMessageErrors.load();
  EXPECT_EQ(receive(63, hexBytes("0200 0280 53000000")), 0);
  EXPECT_EQ(tcpCounters().s_flowMessageErrors.load(), messageErrors + 1);
  ASSERT_EQ(socket->accepts.size(), 1u);
  EXPECT_EQ(socket->accepts[0].status, statusFromWireCode(0x8002));
  EXPECT_NE(socket->accepts[0].status, 0);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
}

TEST_F(RpcTcpProxyTest, FlowOnReachesEveryFlowAndFlowOffOnlySetsTheWord) {
  auto a = establishedFlow(0x61);
  auto b = establishedFlow(0x62);
  host.flowOn = 0;  // the flows read the word through the host
  for (auto* f : {a.get(), b.get()}) {
    TcpRecvBufferImpl* held = appSegment(10);
    EXPECT_EQ(f->socketReceiveEvent(held), makeStatus(0x80000020));
    delete held;
  }
  int scheduled = host.scheduled;
  EXPECT_EQ(rpcTcpSetSessionState(nullptr, 0), 0);
  EXPECT_EQ(vpnGetTunnelFlowState(), 0u);
  EXPECT_EQ(host.scheduled, scheduled) << "flow off posts nothing";

  host.flowOn = 1;
  EXPECT_EQ(rpcTcpSetSessionState(nullptr, 1), 0);
  EXPECT_EQ(vpnGetTunnelFlowState(), 1u);
  host.drain();
  for (auto& s : sockets) EXPECT_EQ(s->enables, 1);
}

TEST_F(RpcTcpProxyTest, VpnDisconnectClosesEveryFlowWithoutCloseRequests) {
  bool done = false;
  EXPECT_EQ(rpcTcpVpnDisconnect([&] { done = true; }), 0);
  host.drain();
  EXPECT_TRUE(done) << "an empty table signals at once";

  auto a = establishedFlow(0x71);
  auto b = establishedFlow(0x72);
  done = false;
  EXPECT_EQ(rpcTcpVpnDisconnect([&] { done = true; }), 0);
  host.drain();
  EXPECT_TRUE(done);
  EXPECT_EQ(a->state(), RpcTcpFlowState::Closing);
  EXPECT_EQ(b->state(), RpcTcpFlowState::Closing);
  EXPECT_TRUE(host.sent.empty());
}

TEST(RpcTcpSendRequestTest, SessionCoreSendAndItsFailures) {
  krv::testing::FakeSessionCore session;
  ClientDevice* device = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
  std::vector<uint8_t> payload = hexBytes("0000 0300 09000000");
  EXPECT_EQ(rpcTcpSendRequest(kRpcTcpMsgStatusRequest, payload, true, 0, nullptr, nullptr), kStatusInvalidState)
      << "no client session";
  session.currentDevice = device;
  uint64_t sentBefore = rpcCounters().s_rpcSegmentsSent.load();
  uint16_t sequence = 0;
  EXPECT_EQ(rpcTcpSendRequest(kRpcTcpMsgStatusRequest, payload, true, 0, nullptr, &sequence), 0);
  auto sent = session.sentMessages(kRpcTcpMsgStatusRequest);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, payload);
  EXPECT_EQ(sent[0].sequence, sequence);
  EXPECT_NE(sequence, 0);
  EXPECT_EQ(rpcCounters().s_rpcSegmentsSent.load(), sentBefore + 1);

  // A data message given as its head and the application's bytes is written
  // into the message in one piece.
  std::vector<uint8_t> head = hexBytes("0000 0000 09000000 00000000 00000000 0300");
  std::vector<uint8_t> data = {0xA1, 0xA2, 0xA3};
  EXPECT_EQ(rpcTcpSendRequest(kRpcTcpMsgData, RpcTcpPayload(head.data(), 18, data.data(), 3), false, 0, nullptr,
                              nullptr),
            0);
  auto dataSent = session.sentMessages(kRpcTcpMsgData);
  ASSERT_EQ(dataSent.size(), 1u);
  std::vector<uint8_t> joined = head;
  joined.insert(joined.end(), data.begin(), data.end());
  EXPECT_EQ(dataSent[0].payload, joined);

  // A failed send still answers 0, is counted and completes the request with
  // a failure.
  session.failSends = true;
  uint64_t errors = rpcCounters().s_rpcSendErrors.load();
  Status completed = 0;
  EXPECT_EQ(rpcTcpSendRequest(kRpcTcpMsgData, payload, true, 0, [&](Status s) { completed = s; }, nullptr), 0);
  EXPECT_EQ(rpcCounters().s_rpcSendErrors.load(), errors + 1);
  EXPECT_EQ(completed, kStatusFail);

  session.refuseMessages = true;
  EXPECT_EQ(rpcTcpSendRequest(kRpcTcpMsgData, payload, true, 0, nullptr, nullptr), kStatusNoMemory);
}

TEST(RpcTcpMaxPayloadTest, DerivedFromTheMessageSize) {
  EXPECT_EQ(rpcTcpMaxPayload(), (kRpcTcpDefaultMaxMessageSize - 26) & ~3u);
  EXPECT_EQ(rpcTcpMaxPayload() % 4, 0u);
}

}  // namespace rpc_tcp_proxy_test
}  // namespace vpn::proxy
