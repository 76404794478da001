// One RPC TCP flow against an in-memory host: a manual worker, timers on a
// virtual millisecond clock, and the messages the flow hands to the session
// core recorded as they are sent.
#include "proxy/rpc_tcp/rpc_tcp_flow.h"

#include <gtest/gtest.h>

#include "proxy/statistics/proxy_statistics.h"
#include "tests/proxy/rpc_tcp/rpc_tcp_memory_host.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"

namespace vpn::proxy {
namespace rpc_tcp_flow_test {

using krv::testing::FakeVpnSocket;
using namespace rpc_tcp_testing;

class RpcTcpFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = std::make_shared<FakeVpnSocket>(0x42);
    socket->closeAtOnce = false;
  }

  void create(RpcTcpServiceParameters service = {}) {
    RpcTcpFlow::Outbound setup;
    setup.socket = socket;
    setup.local = endpoint4(0x64400002, 40000);
    setup.remote = endpoint4(0xC6120001, 443);
    setup.service = service;
    ASSERT_EQ(RpcTcpFlow::createOutbound(host, setup, &flow), 0);
    socket->owner = flow.get();
    host.drain();
  }
  void establish(uint16_t limit = 0) {
    create();
    flow->postCreateResponse(0, limit, endpoint4(0x0A000001, 9000));
    host.drain();
    ASSERT_EQ(flow->state(), RpcTcpFlowState::Established);
    host.sent.clear();
  }
  // The endpoint reports the close the flow asked for.
  void completeClose() {
    ASSERT_GE(socket->closes, 1);
    flow->socketCloseCompleteEvent();
    host.drain();
  }
  uint64_t stateErrors() { return proxyStatistics().rpcProxy.s_tcp.s_flowStateErrors.load(); }

 public:
  MemoryHost host;
  std::shared_ptr<FakeVpnSocket> socket;
  std::shared_ptr<RpcTcpFlow> flow;
};

TEST_F(RpcTcpFlowTest, CreateRequestThenResponseCompletesTheApplicationsConnection) {
  create();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Connecting);
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCreateRequest});
  EXPECT_TRUE(host.sent[0].flush);
  EXPECT_EQ(host.sent[0].lifetime, 300000u);
  EXPECT_EQ(flow->createRequestTime(), host.now);
  EXPECT_EQ(host.table().find(0x42), flow);

  flow->postCreateResponse(0, 1200, endpoint4(0x0A000001, 9000));
  host.drain();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Established);
  ASSERT_EQ(socket->accepts.size(), 1u);
  EXPECT_EQ(socket->accepts[0].status, 0);
  EXPECT_EQ(socket->accepts[0].params.mss, 1200u);
  EXPECT_EQ(socket->accepts[0].params.headerSize, 274u);
  EXPECT_TRUE(host.timers.empty()) << "both timers stopped";
}

TEST_F(RpcTcpFlowTest, SegmentSizeKeepsTheMaximumPayloadWithoutALimit) {
  establish(0);
  ASSERT_EQ(socket->accepts.size(), 1u);
  EXPECT_EQ(socket->accepts[0].params.mss, 1400u);
}

TEST_F(RpcTcpFlowTest, StatusRequestAt30sAndTimeoutAt50sThenALateResponseResumes) {
  create();
  host.advance(29999);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Connecting);
  host.advance(1);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::ConnectingStatusPending);
  ASSERT_EQ(host.types(), (std::vector<uint16_t>{kRpcTcpMsgCreateRequest, kRpcTcpMsgStatusRequest}));
  EXPECT_EQ(host.sent[1].lifetime, 50005u);

  host.advance(19999);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::ConnectingStatusPending);
  host.advance(1);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::ConnectingStatusTimeout);
  ASSERT_EQ(socket->accepts.size(), 1u) << "the application's connection is completed now";
  EXPECT_EQ(socket->accepts[0].status, 0);

  // Data is held while the server has not answered.
  TcpRecvBufferImpl* held = appSegment(100);
  EXPECT_EQ(flow->socketReceiveEvent(held), makeStatus(0x80000020));
  delete held;

  flow->postCreateResponse(0, 0, endpoint4(0x0A000001, 9000));
  host.drain();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Established);
  EXPECT_EQ(socket->accepts.size(), 1u) << "not completed a second time";
  EXPECT_EQ(socket->enables, 1);
  EXPECT_FALSE(flow->flowControl().sendBlocked);
}

// Whether the application's connection was completed on the server's word
// or by the flow alone, as the tunnel transport asks once it is connected.
TEST_F(RpcTcpFlowTest, TheConnectOutcomeSaysWhoCompletedTheApplicationsConnection) {
  create();
  EXPECT_EQ(flow->connectOutcome(), RpcTcpFlow::ConnectOutcome::kPending);
  host.advance(50000);  // the status request went unanswered
  ASSERT_EQ(socket->accepts.size(), 1u);
  EXPECT_EQ(flow->connectOutcome(), RpcTcpFlow::ConnectOutcome::kCompletedLocally);
  flow->postCreateResponse(0, 0, endpoint4(0x0A000001, 9000));
  host.drain();
  EXPECT_EQ(flow->connectOutcome(), RpcTcpFlow::ConnectOutcome::kServerConnected);

  MemoryHost otherHost;
  auto otherSocket = std::make_shared<FakeVpnSocket>(0x44);
  RpcTcpFlow::Outbound setup;
  setup.socket = otherSocket;
  setup.remote = endpoint4(0xC6120001, 443);
  std::shared_ptr<RpcTcpFlow> answered;
  ASSERT_EQ(RpcTcpFlow::createOutbound(otherHost, setup, &answered), 0);
  otherSocket->owner = answered.get();
  otherHost.drain();
  answered->postCreateResponse(0, 0, endpoint4(0x0A000001, 9000));
  otherHost.drain();
  EXPECT_EQ(answered->connectOutcome(), RpcTcpFlow::ConnectOutcome::kServerConnected);
}

TEST_F(RpcTcpFlowTest, StatusResponseZeroStopsBothTimers) {
  create();
  host.advance(30000);
  flow->postStatusResponse(0);
  host.drain();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::ConnectingStatusComplete);
  EXPECT_TRUE(host.timers.empty());
  host.advance(600000);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::ConnectingStatusComplete);
  EXPECT_TRUE(socket->accepts.empty());
}

TEST_F(RpcTcpFlowTest, CreateErrorRefusesTheApplicationBeforeTheTimeoutAndOnlyClosesAfter) {
  for (bool afterTimeout : {false, true}) {
    SCOPED_TRACE(afterTimeout ? "after the status time-out" : "before it");
    MemoryHost localHost;
    auto sock = std::make_shared<FakeVpnSocket>(0x43);
    sock->closeAtOnce = false;
    RpcTcpFlow::Outbound setup;
    setup.socket = sock;
    setup.remote = endpoint4(0xC6120001, 443);
    std::shared_ptr<RpcTcpFlow> f;
    ASSERT_EQ(RpcTcpFlow::createOutbound(localHost, setup, &f), 0);
    localHost.drain();
    if (afterTimeout) localHost.advance(50000);
    size_t acceptsBefore = sock->accepts.size();
    localHost.sent.clear();
    f->postCreateResponse(makeStatus(0x80000000), 0, SilSockAddress{});
    localHost.drain();
    EXPECT_EQ(f->state(), RpcTcpFlowState::Closing);
    if (afterTimeout) {
      EXPECT_EQ(sock->accepts.size(), acceptsBefore);
    } else {
      ASSERT_EQ(sock->accepts.size(), 1u);
      EXPECT_EQ(sock->accepts[0].status, makeStatus(0x80000000));
    }
    EXPECT_TRUE(localHost.sent.empty()) << "no close request after a create error";
    EXPECT_EQ(sock->closes, 1);
  }
}

TEST_F(RpcTcpFlowTest, CloseLifetimeOutlivesAnOutstandingCreateAndASecondCloseIsRefused) {
  create();
  uint64_t t = host.now;
  host.advance(100000);
  host.sent.clear();
  flow->terminate();
  host.drain();
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
  EXPECT_EQ(host.sent[0].lifetime, t - host.now + 300200);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);

  uint64_t errors = stateErrors();
  flow->postClose(0, false);
  host.drain();
  EXPECT_EQ(stateErrors(), errors + 1);
  EXPECT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(socket->closes, 1);

  completeClose();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closed);
  EXPECT_EQ(host.table().find(0x42), nullptr);
}

TEST_F(RpcTcpFlowTest, CloseAfterTheCreateCompletedHasLifetimeZero) {
  create();
  host.sent[0].completion(0);
  host.drain();
  EXPECT_EQ(flow->createRequestTime(), 0u);
  host.sent.clear();
  flow->terminate();
  host.drain();
  ASSERT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
  EXPECT_EQ(host.sent[0].lifetime, 0u);
}

TEST_F(RpcTcpFlowTest, CreateRequestTimeoutClosesWithoutCloseRequest) {
  create();
  auto completion = host.sent[0].completion;
  host.sent.clear();
  completion(makeStatus(0x8003000A));
  host.drain();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(RpcTcpFlowTest, ApplicationDataIsChunkedAndFlushedOnTheLastChunk) {
  struct Case {
    const char* name;
    uint32_t n;
    bool forceFlush;
    std::vector<uint32_t> chunks;
    std::vector<bool> flushes;
  };
  const Case cases[] = {
      {"exactly the maximum payload", 1400, false, {1400}, {true}},
      {"one byte more", 1401, false, {1400, 1}, {false, true}},
      {"one byte more, forced flush", 1401, true, {1400, 1}, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost localHost;
    localHost.maxPayloadValue = 1400;
    auto sock = std::make_shared<FakeVpnSocket>(7);
    RpcTcpFlow::Outbound setup;
    setup.socket = sock;
    setup.remote = endpoint4(0xC6120001, 443);
    setup.service.tcpForceFlush = c.forceFlush;
    std::shared_ptr<RpcTcpFlow> f;
    ASSERT_EQ(RpcTcpFlow::createOutbound(localHost, setup, &f), 0);
    localHost.drain();
    f->postCreateResponse(0, 0, SilSockAddress{});
    localHost.drain();
    localHost.sent.clear();
    ASSERT_EQ(f->socketReceiveEvent(appSegment(c.n)), 0);
    localHost.drain();
    std::vector<uint32_t> chunks;
    std::vector<bool> flushes;
    uint32_t offset = 0;
    for (const auto& m : localHost.sent) {
      ASSERT_EQ(m.type, kRpcTcpMsgData);
      RpcTcpReceived r = m.decoded();
      EXPECT_EQ(r.sendOffset, offset);
      offset += r.dataLength;
      chunks.push_back(r.dataLength);
      flushes.push_back(m.flush);
      EXPECT_EQ(m.lifetime, 0u);
      EXPECT_TRUE(m.completion) << "stream data always carries a completion";
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(flushes, c.flushes);
    EXPECT_EQ(f->flowControl().s_pendingSendQueueBytes, 0u);
    EXPECT_EQ(f->flowControl().s_nextSendSeqNumber, c.n);
    f->terminate();
    localHost.drain();
  }
}

TEST_F(RpcTcpFlowTest, FailedDataSendResetsTheApplicationAndClosesWithARequest) {
  establish();
  ASSERT_EQ(flow->socketReceiveEvent(appSegment(500)), 0);
  host.drain();
  ASSERT_EQ(host.sent.size(), 1u);
  auto completion = host.sent[0].completion;
  host.sent.clear();
  completion(makeStatus(0x8003000A));
  host.drain();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
  EXPECT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
  EXPECT_EQ(socket->closes, 1) << "the endpoint's close resets the application";

  // The completion names the flow by id: reported again once the flow has
  // left the table (the object itself still alive), it finds nothing to close.
  completeClose();
  ASSERT_EQ(host.table().find(flow->flowId()), nullptr);
  host.sent.clear();
  completion(makeStatus(0x8003000A));
  host.drain();
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(socket->closes, 1);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closed);
}

TEST_F(RpcTcpFlowTest, ServerDataInOrderReachesTheEndpointOutOfOrderCloses) {
  establish();
  auto buffer = [&](uint32_t n) {
    TcpSendBuffer* b = nullptr;
    EXPECT_EQ(socket->allocateSendBuffer(socket, nullptr, n, &b), 0);
    return b;
  };
  flow->postReceive({buffer(1000), buffer(500)}, 1500, 0, 0, 0);
  host.drain();
  EXPECT_EQ(socket->sentLengths(), (std::vector<uint32_t>{1000, 500}));
  EXPECT_EQ(flow->flowControl().s_nextRecvPendingSeqNumber, 1500u);
  EXPECT_EQ(flow->s_receiveBytes.load(), 1500u);

  flow->postReceive({buffer(10)}, 10, 1501, 0, 0);
  host.drain();
  EXPECT_EQ(socket->sentLengths().size(), 2u) << "nothing of an out-of-order message reaches the application";
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
  EXPECT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
}

// A server that ignores the window: at most 2 MiB received and not yet
// consumed by the application, or the window when that is larger (a long
// path's scaled window lets a server keep more unacknowledged); past that
// the flow is reset both ways (the server gets a close request, the
// application's connection is closed, which resets it) and the reset is
// counted.
struct BacklogCase {
  const char* name;
  uint32_t window;
  uint32_t bound;
};
class RpcTcpFlowBacklogTest : public RpcTcpFlowTest, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(RpcTcpFlowBacklogTest, AReceiveBacklogAboveTheLargerOf2MiBAndTheWindowResetsTheFlowBothWays) {
  const BacklogCase& c = GetParam();
  {
    host.window = c.window;
    establish();
    const uint64_t resets = proxyStatistics().bounds.s_rpcTcpBacklogResets.load();
    uint32_t offset = 0;
    const uint32_t chunk = 64 * 1024;
    while (offset < c.bound - chunk) {
      flow->postReceive({}, chunk, offset, 0, 0);
      offset += chunk;
    }
    host.drain();
    flow->socketSendCompleteEvent(chunk);  // the application consumed one chunk
    host.drain();
    flow->postReceive({}, 2 * chunk, offset, 0, 0);  // at the bound exactly
    host.drain();
    offset += 2 * chunk;
    EXPECT_EQ(flow->flowControl().s_nextRecvPendingSeqNumber - flow->flowControl().s_nextRecvCompleteSeqNumber,
              c.bound);
    EXPECT_EQ(flow->state(), RpcTcpFlowState::Established);
    EXPECT_EQ(socket->closes, 0);
    EXPECT_EQ(proxyStatistics().bounds.s_rpcTcpBacklogResets.load() - resets, 0u);

    host.sent.clear();
    flow->postReceive({}, 1, offset, 0, 0);  // past it
    host.drain();
    EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
    EXPECT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
    EXPECT_EQ(socket->closes, 1);
    EXPECT_EQ(proxyStatistics().bounds.s_rpcTcpBacklogResets.load() - resets, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, RpcTcpFlowBacklogTest,
                         ::testing::Values(BacklogCase{"below2MiB", 256 * 1024, kRpcTcpReceiveBacklogLimit},
                                           BacklogCase{"scaledTo4MiB", 4u * 1024 * 1024, 4u * 1024 * 1024}),
                         [](const ::testing::TestParamInfo<BacklogCase>& info) { return info.param.name; });

TEST_F(RpcTcpFlowTest, ConsumedBytesAreAcknowledgedOnceAtTheThreshold) {
  establish();
  flow->postReceive({}, 0, 0, 0, 0);
  host.drain();
  flow->socketSendCompleteEvent(4000);
  host.drain();
  EXPECT_TRUE(host.sent.empty());
  int passes = host.scheduled;
  flow->socketSendCompleteEvent(100);
  EXPECT_EQ(host.scheduled, passes + 1) << "the crossing schedules a pass";
  host.drain();
  ASSERT_EQ(host.sent.size(), 1u);
  RpcTcpReceived ack = host.sent[0].decoded();
  EXPECT_EQ(ack.dataLength, 0);
  EXPECT_EQ(ack.acknowledgement, 4100u);
  EXPECT_TRUE(host.sent[0].flush);
  flow->socketSendCompleteEvent(100);
  host.drain();
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(RpcTcpFlowTest, FlowOffRefusesThenFlowOnResumesTheEndpoint) {
  establish();
  host.flowOn = 0;
  TcpRecvBufferImpl* b = appSegment(100);
  EXPECT_EQ(flow->socketReceiveEvent(b), makeStatus(0x80000020));
  delete b;
  EXPECT_EQ(flow->flowControl().flowOffCount, 1u);
  host.drain();
  EXPECT_EQ(socket->enables, 0);
  host.flowOn = 1;
  flow->postFlowState(1);
  host.drain();
  EXPECT_EQ(socket->enables, 1);
  EXPECT_EQ(flow->socketReceiveEvent(appSegment(100)), 0);
  host.drain();
}

TEST_F(RpcTcpFlowTest, PassesYieldAfterEightTurnsWhileConnected) {
  establish();
  host.drain();
  // 20 items on one queue: passes of 8, 8 and 4.
  for (int i = 0; i < 20; ++i) flow->postStatusResponse(0);
  ASSERT_EQ(host.passes.size(), 1u);
  std::vector<uint64_t> perPass;
  auto& deleted = proxyStatistics().rpcProxy.s_work.s_itemsDeleted;
  while (!host.passes.empty()) {
    uint64_t before = deleted.load();
    auto pass = std::move(host.passes.front());
    host.passes.pop_front();
    pass();
    perPass.push_back(deleted.load() - before);
  }
  EXPECT_EQ(perPass, (std::vector<uint64_t>{8, 8, 4}));

  // While disconnected a pass drains its queues at once.
  host.connection = kVpnDisconnected;
  for (int i = 0; i < 20; ++i) flow->postStatusResponse(0);
  uint64_t before = deleted.load();
  host.passes.front()();
  EXPECT_EQ(deleted.load() - before, 20u);
  host.passes.pop_front();
  EXPECT_TRUE(host.passes.empty());
}

TEST_F(RpcTcpFlowTest, OrderlyCloseBothOrdersAndResets) {
  struct Case {
    const char* name;
    std::function<void(RpcTcpFlowTest&)> steps;
    bool disconnectSent;
  };
  const Case cases[] = {
      {"application first",
       [](RpcTcpFlowTest& t) {
         t.flow->socketDisconnectEvent(false);
         t.host.drain();
         EXPECT_EQ(t.flow->state(), RpcTcpFlowState::LocalShutdown);
         t.flow->postRemoteDisconnect(false);
         t.host.drain();
         EXPECT_EQ(t.socket->disconnects, std::vector<bool>{false});
         t.flow->socketDisconnectCompleteEvent(0);
         t.host.drain();
       },
       true},
      {"server first",
       [](RpcTcpFlowTest& t) {
         t.flow->postRemoteDisconnect(false);
         t.host.drain();
         EXPECT_EQ(t.flow->state(), RpcTcpFlowState::RemoteShutdown);
         t.flow->socketDisconnectCompleteEvent(0);
         t.host.drain();
         EXPECT_EQ(t.flow->state(), RpcTcpFlowState::RemoteShutdown);
         t.flow->socketDisconnectEvent(false);
         t.host.drain();
       },
       true},
      {"server reset",
       [](RpcTcpFlowTest& t) {
         t.flow->postRemoteDisconnect(true);
         t.host.drain();
         EXPECT_EQ(t.socket->disconnects, std::vector<bool>{true});
         t.flow->socketDisconnectCompleteEvent(0);
         t.host.drain();
       },
       false},
      {"application reset",
       [](RpcTcpFlowTest& t) {
         t.flow->socketDisconnectEvent(true);
         t.host.drain();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.table().clear();
    socket = std::make_shared<FakeVpnSocket>(0x42);
    socket->closeAtOnce = false;
    establish();
    c.steps(*this);
    EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
    std::vector<uint16_t> expected;
    if (c.disconnectSent) expected.push_back(kRpcTcpMsgDisconnect);
    expected.push_back(kRpcTcpMsgCloseRequest);
    EXPECT_EQ(host.types(), expected);
    completeClose();
    EXPECT_EQ(flow->state(), RpcTcpFlowState::Closed);
  }
}

TEST_F(RpcTcpFlowTest, ApplicationClosingWhileConnectingSendsNoDisconnect) {
  create();
  host.sent.clear();
  flow->socketDisconnectEvent(false);
  host.drain();
  EXPECT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCloseRequest});
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
}

TEST_F(RpcTcpFlowTest, CreationNeedsAConnectedVpnAndAFreeId) {
  host.connection = kVpnDisconnected;
  RpcTcpFlow::Outbound setup;
  setup.socket = socket;
  std::shared_ptr<RpcTcpFlow> f;
  EXPECT_EQ(RpcTcpFlow::createOutbound(host, setup, &f), kStatusInvalidState);
  host.connection = kVpnConnected;
  ASSERT_EQ(RpcTcpFlow::createOutbound(host, setup, &f), 0);
  setup.socket = std::make_shared<FakeVpnSocket>(0x42);
  EXPECT_EQ(RpcTcpFlow::createOutbound(host, setup, nullptr), kStatusAlreadyExists);
  host.drain();
}

}  // namespace rpc_tcp_flow_test
}  // namespace vpn::proxy
