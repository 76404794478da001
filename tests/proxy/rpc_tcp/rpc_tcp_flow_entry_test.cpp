// What an RPC TCP flow takes from its flow entry: the owner and rule name,
// the connector group, the snooped host name and, in ZTNA mode, the real
// remote address; the owner reported to the server; a missing entry; and the
// statistics a snapshot reads from the flow. The create requests are read
// back with the test gateway's own decoder.
#include <gtest/gtest.h>

#include <thread>

#include "proxy/flow/flow_snapshot.h"
#include "proxy/rpc_tcp/rpc_tcp_flow.h"
#include "proxy/rpc_tcp/rpc_tcp_trace_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "testing/gateway/gateway_rpc_tcp.h"
#include "tests/proxy/rpc_tcp/rpc_tcp_memory_host.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"

namespace vpn::proxy {
namespace rpc_tcp_flow_entry_test {

using krv::gateway::GwCreateRequest;
using krv::gateway::gwDecodeCreateRequest;
using krv::testing::FakeVpnSocket;
using namespace rpc_tcp_testing;

class RpcTcpFlowEntryTest : public ::testing::Test {
 protected:
  Status create(bool ztna = false, SilSockAddress remote = endpoint4(0xC6120001, 443)) {
    socket = std::make_shared<FakeVpnSocket>(0x42);
    socket->closeAtOnce = false;
    RpcTcpFlow::Outbound setup;
    setup.socket = socket;
    setup.local = endpoint4(0x64400002, 40000);
    setup.remote = remote;
    setup.connectParams.mss = 1460;
    setup.ztna = ztna;
    Status s = RpcTcpFlow::createOutbound(host, setup, &flow);
    if (s == 0) socket->owner = flow.get();
    host.drain();
    return s;
  }
  GwCreateRequest sentCreate() {
    GwCreateRequest r;
    EXPECT_EQ(host.types(), std::vector<uint16_t>{kRpcTcpMsgCreateRequest});
    if (!host.sent.empty()) {
      EXPECT_EQ(gwDecodeCreateRequest(host.sent[0].payload.data(), host.sent[0].payload.size(), &r), 0);
    }
    return r;
  }
  static std::vector<uint8_t> utf16(const std::u16string& s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
  }

  MemoryHost host;
  std::shared_ptr<FakeVpnSocket> socket;
  std::shared_ptr<RpcTcpFlow> flow;
};

TEST_F(RpcTcpFlowEntryTest, TheEntrysOwnerRuleGroupAndHostNameReachTheCreateRequest) {
  host.policyOf = [](const SilSockAddress&, const SilSockAddress& remote, RpcTcpFlowPolicy* out) {
    EXPECT_EQ(ntohs(remote.m_address.ipv4.port), 443);
    out->processId = 0x100001234ull;  // the message carries the low 32 bits
    out->ruleName = u"web";
    out->service.tcpForceFlush = true;
    out->service.qosPriority = 3;
    return Status{0};
  };
  host.connectorGroup = 7;
  host.hostName = "intranet.corp";
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(host.attached, std::vector<uint32_t>{0x42}) << "the flow is the entry's context";
  EXPECT_EQ(host.reported, std::vector<uint64_t>{0x1234}) << "the owner is reported before the request";
  GwCreateRequest r = sentCreate();
  EXPECT_EQ(r.processId, 0x1234u);
  EXPECT_EQ(r.connectorGroup, 7);
  EXPECT_EQ(r.tlvs[6], utf16(u"web"));
  EXPECT_EQ(r.tlvs.count(2), 1u);
  EXPECT_EQ(r.tlvs[3], (std::vector<uint8_t>{3, 0, 0, 0}));
  std::string name(r.tlvs[5].begin(), r.tlvs[5].end());
  EXPECT_EQ(name, std::string("intranet.corp") + '\0');
  EXPECT_EQ(r.tlvs.count(7), 0u) << "no ZTNA TLVs outside ZTNA mode";
}

TEST_F(RpcTcpFlowEntryTest, InZtnaModeTheRealRemoteAddressAndTheZtnaTlvsAreSent) {
  host.connectorGroup = 9;
  host.mapBack = [](const SilSockAddress& substitute) {
    SilSockAddress real = substitute;
    EXPECT_EQ(substitute.m_address.ipv4.addr, htonl(0x64500005));
    real.m_address.ipv4.addr = htonl(0x0A010203);
    return real;
  };
  ASSERT_EQ(create(true, endpoint4(0x64500005, 8443)), 0);
  GwCreateRequest r = sentCreate();
  EXPECT_EQ(r.remote.address[0], 10);
  EXPECT_EQ(r.remote.address[3], 3);
  EXPECT_EQ(r.remote.port, 8443);
  EXPECT_EQ(r.tlvs[7], (std::vector<uint8_t>{0xB4, 0x05, 0, 0})) << "the application's MSS 1460";
  EXPECT_EQ(r.tlvs[8], (std::vector<uint8_t>{9, 0}));
  EXPECT_EQ(flow->remoteEndpoint().m_address.ipv4.addr, htonl(0x64500005)) << "the flow keeps the substitute";
}

TEST_F(RpcTcpFlowEntryTest, WithoutAFlowEntryNoFlowIsMade) {
  host.policyOf = [](const SilSockAddress&, const SilSockAddress&, RpcTcpFlowPolicy*) { return kStatusNotFound; };
  EXPECT_EQ(create(), kStatusNotFound);
  EXPECT_FALSE(host.table().find(0x42));
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.attached.empty());
}

TEST_F(RpcTcpFlowEntryTest, AMissingConnectorGroupClosesWithoutAnyRequest) {
  host.connectorGroupStatus = kStatusNotFound;
  ASSERT_EQ(create(), 0);
  EXPECT_TRUE(host.sent.empty()) << "neither a create nor a close request";
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closing);
  EXPECT_EQ(socket->closes, 1);
  EXPECT_TRUE(host.reported.empty());
}

TEST_F(RpcTcpFlowEntryTest, AnOwnerFoundLateIsReadAgainAndReportedAndNoOwnerIsCounted) {
  int reads = 0;
  host.policyOf = [&reads](const SilSockAddress&, const SilSockAddress&, RpcTcpFlowPolicy* out) {
    out->processId = ++reads == 1 ? 2 : 4711;  // unknown at first, then found
    return Status{0};
  };
  host.ownerAppears = true;
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(host.policyReads, 2);
  EXPECT_EQ(host.reported, std::vector<uint64_t>{4711});
  EXPECT_EQ(sentCreate().processId, 4711u);

  // An entry without an owner is counted, not reported.
  MemoryHost other;
  other.policyOf = [](const SilSockAddress&, const SilSockAddress&, RpcTcpFlowPolicy* out) {
    out->processId = 0;
    return Status{0};
  };
  const uint64_t before = proxyStatistics().rpcProxy.s_tcp.s_flowsWithoutProcess.load();
  auto s = std::make_shared<FakeVpnSocket>(0x43);
  RpcTcpFlow::Outbound setup;
  setup.socket = s;
  std::shared_ptr<RpcTcpFlow> f;
  ASSERT_EQ(RpcTcpFlow::createOutbound(other, setup, &f), 0);
  other.drain();
  EXPECT_TRUE(other.reported.empty());
  EXPECT_EQ(proxyStatistics().rpcProxy.s_tcp.s_flowsWithoutProcess.load(), before + 1);
}

TEST_F(RpcTcpFlowEntryTest, ASnapshotReadsTheFlowsStatisticsInItsOwnWork) {
  ASSERT_EQ(create(), 0);
  flow->postCreateResponse(0, 0, endpoint4(0x0A000001, 9000));
  host.drain();
  ASSERT_EQ(flow->state(), RpcTcpFlowState::Established);
  ASSERT_EQ(flow->socketReceiveEvent(appSegment(100)), 0);
  host.drain();

  FlowSnapshot snapshot{};
  Status got = kStatusFail;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    got = flow->getFlowStatistics(snapshot);
    done = true;
  });
  // The statistics come from the flow's work: the worker has to run it.
  while (!done) {
    host.drain();
    std::this_thread::yield();
  }
  reader.join();
  ASSERT_EQ(got, 0);
  const auto& r = snapshot.s_tcp.s_rpc;
  EXPECT_EQ(r.s_state, static_cast<uint32_t>(RpcTcpFlowState::Established));
  EXPECT_EQ(r.s_krsLocal, htonl(0x0A000001));
  EXPECT_EQ(r.s_sendSegments, 1u);
  EXPECT_EQ(r.s_sendBytes, 100u);
  EXPECT_EQ(r.s_nextSendSeqNumber, 100u);
  EXPECT_EQ(r.s_startSystemUpTime, 5'000'000u);

  // Once the flow has left the table there is nothing to ask.
  flow->postClose(0, true);
  host.drain();
  flow->socketCloseCompleteEvent();
  host.drain();
  EXPECT_FALSE(host.table().find(0x42));
  EXPECT_EQ(flow->getFlowStatistics(snapshot), kStatusNoMemory);
}

TEST(RpcTcpTraces, TheTableIsWellFormedAndAFlowsLifeIsTraced) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kRpcTcpEvents));
  krv::testing::EventCapture events;
  MemoryHost host;
  auto socket = std::make_shared<FakeVpnSocket>(0x44);
  RpcTcpFlow::Outbound setup;
  setup.socket = socket;
  std::shared_ptr<RpcTcpFlow> flow;
  ASSERT_EQ(RpcTcpFlow::createOutbound(host, setup, &flow), 0);
  socket->owner = flow.get();
  host.drain();
  EXPECT_TRUE(events.reported(EV_RPCTCP_STATE, 0x44u, "StartState", "ConnectingState", "CreateRequestEvent")) << events.dump();
  EXPECT_EQ(events.count(EV_RPCTCP_CREATE_REQUEST), 1u);
  // Each segment the application offers is traced: refused while the flow
  // is off (control category), accepted once established (data category).
  flow->postCreateResponse(0, 0, endpoint4(0x0A000001, 9000));
  host.drain();
  host.flowOn = 0;
  TcpRecvBufferImpl* held = appSegment(100);
  const uint32_t heldStart = held->sequenceStart(), heldEnd = held->sequenceEnd();
  EXPECT_EQ(flow->socketReceiveEvent(held), makeStatus(0x80000020));
  delete held;
  EXPECT_TRUE(events.reportedIn(kRpcTcpControlCategory, EV_RPCTCP_SEGMENT_OFFERED, 0x44u, uint16_t{0}, uint16_t{0},
                                100u, heldStart, heldEnd, "refused"))
      << events.dump();
  host.flowOn = 1;
  TcpRecvBufferImpl* taken = appSegment(200);
  const uint32_t takenStart = taken->sequenceStart(), takenEnd = taken->sequenceEnd();
  ASSERT_EQ(flow->socketReceiveEvent(taken), 0);
  host.drain();
  EXPECT_TRUE(events.reportedIn(kRpcTcpDataCategory, EV_RPCTCP_SEGMENT_OFFERED, 0x44u, uint16_t{0}, uint16_t{0}, 200u,
                                takenStart, takenEnd, "accepted"))
      << events.dump();
  EXPECT_EQ(events.count(EV_RPCTCP_SEGMENT_OFFERED), 2u);
  flow->postClose(0, false);
  flow->postClose(0, false);  // refused by the state machine, and traced
  host.drain();
  EXPECT_TRUE(events.reported(EV_RPCTCP_BAD_EVENT, 0x44u, "ClosingState", "CloseEvent")) << events.dump();
  EXPECT_EQ(events.count(EV_RPCTCP_CLOSE_REQUEST), 1u);
  EXPECT_EQ(events.count(EV_RPCTCP_CLOSED), 1u) << "the close summary once the endpoint has closed";
}

}  // namespace rpc_tcp_flow_entry_test
}  // namespace vpn::proxy
