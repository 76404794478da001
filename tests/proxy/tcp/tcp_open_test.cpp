// Opening connections: the passive accept and its refusals, the SYN-ACK's
// bytes, the active and the simultaneous open, a repeated SYN and payload
// carried by a SYN.
#include <cstring>

#include "proxy/flow/flow_snapshot.h"
#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

using TcpOpenTest = TcpEndpointTest;

TEST_F(TcpOpenTest, PassiveAcceptAnswersWithSynAckAndEstablishesOnTheAck) {
  ASSERT_EQ(sendSyn(1000, 7), kStatusNoMemory);  // the SYN made a new flow
  EXPECT_EQ(events->accepts, 1);
  EXPECT_TRUE(take().empty()) << "nothing before the owner accepts";
  EXPECT_EQ(flow()->tcpState(), ListenState);
  EXPECT_EQ(flow()->socketState(), SocketLocalAccept);
  // The owner learns the peer's MSS (capped for the largest send buffer) and
  // the header size of the family.
  EXPECT_EQ(events->acceptParams.mss, 1400u);
  EXPECT_EQ(events->acceptParams.headerSize, 40u);

  acceptWith(kStatusSuccess, {1460, 24, 7});
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  const Seg& synAck = segs[0];
  EXPECT_EQ(synAck.flags, SYN | ACK);
  EXPECT_EQ(synAck.ack, 1001u);
  EXPECT_EQ(synAck.window, 65535);
  EXPECT_EQ(synAck.ttl, 112);
  EXPECT_EQ(synAck.sport, 80);
  EXPECT_EQ(synAck.dport, 40000);
  // MSS, then the window scale (shift 0) padded with one NOP: the peer's SYN had one.
  EXPECT_EQ(synAck.options, (Bytes{2, 4, 0x05, 0xB4, 1, 3, 3, 0}));
  EXPECT_EQ(flow()->tcpState(), SynReceivedState);
  iss = synAck.seq;

  Out ack;
  ack.seq = 1001;
  ack.ack = iss + 1;
  EXPECT_EQ(deviceSend(ack), kStatusSuccess);
  EXPECT_EQ(flow()->tcpState(), EstablishedState);
  EXPECT_EQ(flow()->socketState(), SocketEstablished);
  EXPECT_TRUE(flow()->receiveEventsEnabled());
  EXPECT_EQ(flow()->sequence().sndWnd, 65535u << 7) << "the scaled window of the ACK";
}

TEST_F(TcpOpenTest, SynAckCarriesNoWindowScaleWhenTheSynHadNone) {
  ASSERT_EQ(sendSyn(5), kStatusNoMemory);
  acceptWith();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].options, (Bytes{2, 4, 0x05, 0xB4}));
}

TEST_F(TcpOpenTest, WindowScaleAbove14IsTakenAs14AndTheSynWindowLosesItsLowBits) {
  Out syn;
  syn.flags = SYN;
  syn.seq = 77;
  syn.window = 0x1234;
  syn.options = {1, 3, 3, 15};
  ASSERT_EQ(deviceSend(syn), kStatusNoMemory);
  const auto seq = flow()->sequence();
  EXPECT_EQ(seq.peerShift, 14);
  EXPECT_EQ(seq.sndWnd, 0u) << "0x1234 >> 14 << 14";
  EXPECT_EQ(seq.peerMss, 1352u) << "no MSS option: the IPv4 default";
}

TEST_F(TcpOpenTest, Ipv6DefaultsWithoutMssOption) {
  ipv6 = true;
  Out syn;
  syn.flags = SYN;
  syn.seq = 9;
  ASSERT_EQ(deviceSend(syn), kStatusNoMemory);
  EXPECT_EQ(flow()->sequence().peerMss, 1332u);
  EXPECT_EQ(events->acceptParams.headerSize, 60u);
  acceptWith();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, SYN | ACK);
  EXPECT_EQ(segs[0].ttl, 112) << "the hop limit";
}

TEST_F(TcpOpenTest, RefusedAcceptsAnswerWithRstAckAndRemoveTheFlow) {
  struct Case {
    const char* name;
    Status acceptStatus;
    bool ownerReturned;
  };
  const Case cases[] = {
      {"owner says no", kStatusAccessDenied, true},
      {"status 0 but no owner", kStatusSuccess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events->acceptStatus = c.acceptStatus;
    events->acceptOwner = c.ownerReturned ? owner : nullptr;
    ASSERT_EQ(sendSyn(500), kStatusNoMemory);
    auto segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].flags, RST | ACK);
    EXPECT_EQ(segs[0].ack, 501u);
    EXPECT_TRUE(flow()->released());
    EXPECT_EQ(flowTable()->findFlow(key()), nullptr) << "the flow left the table";
    const Status expected = c.ownerReturned ? c.acceptStatus : kStatusInvalidArg;
    EXPECT_TRUE(capture.reported(EV_TCP_ACCEPT_REFUSED, flow()->getFlowId(), expected)) << capture.dump();
    std::lock_guard<std::mutex> g(events->mu);
    events->accepted.reset();
  }
}

TEST_F(TcpOpenTest, OwnerFailingTheAcceptCompletionResetsAndReleases) {
  ASSERT_EQ(sendSyn(500), kStatusNoMemory);
  acceptWith(kStatusFail);
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, RST | ACK);
  EXPECT_TRUE(flow()->released());
  EXPECT_EQ(flow()->socketState(), SocketClosed);
}

TEST_F(TcpOpenTest, RepeatedSynBeforeTheAcceptIsFreedWithoutASecondAccept) {
  ASSERT_EQ(sendSyn(300), kStatusNoMemory);
  Out again;
  again.flags = SYN;
  again.seq = 300;
  EXPECT_EQ(deviceSend(again), kStatusSuccess) << "the SYN goes to the existing flow";
  EXPECT_EQ(events->accepts, 1);
  EXPECT_TRUE(take().empty());
  acceptWith();
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(TcpOpenTest, PayloadOnTheSynIsConsumedButNotDelivered) {
  ASSERT_EQ(sendSyn(300, -1, Bytes{'a', 'b', 'c'}), kStatusNoMemory);
  EXPECT_EQ(flow()->sequence().rcvNxt, 304u) << "RCV.NXT moved past the payload";
  EXPECT_EQ(flow()->sequence().rcvWnd, 65535u) << "the window was restored";
  EXPECT_TRUE(take().empty()) << "no ACK before the SYN-ACK";
  acceptWith();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].ack, 304u);
  EXPECT_TRUE(owner->received().empty());
}

TEST_F(TcpOpenTest, ActiveOpenSendsSynAndCompletesOnTheSynAck) {
  std::shared_ptr<TcpSocket> socket;
  ASSERT_NO_FATAL_FAILURE(connectActive(socket));
  ASSERT_EQ(flow()->tcpState(), ConnectState);
  ASSERT_EQ(socket->connect(socket, VPN_FLOW_PARAMS{1200, 0, 0}), kStatusSuccess);
  settle();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, SYN);
  EXPECT_EQ(segs[0].ack, 0u);
  EXPECT_EQ(segs[0].options, (Bytes{2, 4, 0x04, 0xB0, 1, 3, 3, 0}));
  EXPECT_EQ(segs[0].sport, 80);
  iss = segs[0].seq;
  EXPECT_EQ(flow()->tcpState(), SynSentState);

  Out synAck;
  synAck.flags = SYN | ACK;
  synAck.seq = 7000;
  synAck.ack = iss + 1;
  synAck.window = 1000;
  synAck.options = {2, 4, 0x05, 0xB4, 1, 3, 3, 5};
  EXPECT_EQ(deviceSend(synAck), kStatusSuccess);
  segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, ACK);
  EXPECT_EQ(segs[0].seq, iss + 1);
  EXPECT_EQ(segs[0].ack, 7001u);
  EXPECT_EQ(flow()->tcpState(), EstablishedState);
  EXPECT_EQ(flow()->sequence().sndWnd, 1000u) << "the window of a SYN is not scaled";
  EXPECT_TRUE(owner->hasEvent("connect 00000000")) << owner->eventText();
  EXPECT_EQ(owner->params().mss, 1460u);
  EXPECT_EQ(owner->params().headerSize, 40u);
}

TEST_F(TcpOpenTest, SimultaneousOpenGoesThroughSynReceived) {
  std::shared_ptr<TcpSocket> socket;
  ASSERT_NO_FATAL_FAILURE(startActiveOpen(socket));
  iss = take().at(0).seq;
  Out syn;
  syn.flags = SYN;
  syn.seq = 4000;
  EXPECT_EQ(deviceSend(syn), kStatusSuccess);
  EXPECT_EQ(flow()->tcpState(), SynReceivedState);
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, SYN | ACK);
  EXPECT_EQ(segs[0].seq, iss);
  EXPECT_EQ(segs[0].ack, 4001u);
  Out ack;
  ack.seq = 4001;
  ack.ack = iss + 1;
  EXPECT_EQ(deviceSend(ack), kStatusSuccess);
  EXPECT_EQ(flow()->tcpState(), EstablishedState);
  EXPECT_TRUE(owner->hasEvent("connect 00000000")) << owner->eventText();
  EXPECT_EQ(flow()->retransmitQueueCount(), 0) << "the SYN and the SYN-ACK are both acknowledged";
}

TEST_F(TcpOpenTest, SynSentRejectsAnUnacceptableAckWithAReset) {
  std::shared_ptr<TcpSocket> socket;
  ASSERT_NO_FATAL_FAILURE(startActiveOpen(socket));
  iss = take().at(0).seq;
  // SEG.ACK at or below ISS, or beyond SND.NXT (ISS + 1).
  for (const uint32_t badAck : {iss, iss - 1, iss + 5}) {
    SCOPED_TRACE("ack iss" + std::to_string(static_cast<int32_t>(badAck - iss)));
    Out bad;
    bad.flags = SYN | ACK;
    bad.seq = 9;
    bad.ack = badAck;
    EXPECT_EQ(deviceSend(bad), kStatusSuccess);
    auto segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].flags, RST);
    EXPECT_EQ(segs[0].seq, badAck);
    EXPECT_EQ(flow()->tcpState(), SynSentState);
  }

  Out reset;
  reset.flags = RST | ACK;
  reset.seq = 0;
  reset.ack = iss + 1;
  EXPECT_EQ(deviceSend(reset), kStatusSuccess);
  EXPECT_TRUE(owner->hasEvent("connect 80000021")) << owner->eventText();
  EXPECT_TRUE(owner->hasEvent("error 80000021")) << owner->eventText();
  EXPECT_EQ(flow()->tcpState(), ClosedState);
  EXPECT_TRUE(take().empty()) << "no reset answers a reset";
}

TEST_F(TcpOpenTest, ConnectWithoutOwnerIsRefused) {
  std::shared_ptr<TcpSocket> socket;
  FlowKey k = key();
  EXPECT_EQ(proxy->connect(&socket, k.local, k.remote, nullptr), kStatusInvalidArg);
  EXPECT_EQ(flowTable()->flowCount(), 0u);
}

TEST_F(TcpOpenTest, OperationsWithAnEmptyPointerAreRefused) {
  establish();
  auto f = flow();
  const std::shared_ptr<TcpSocket> none;
  EXPECT_EQ(f->acceptComplete(none, {}), kStatusNotFound);
  EXPECT_EQ(f->connect(none, {}), kStatusNotFound);
  EXPECT_EQ(f->disconnect(none, false), kStatusNotFound);
  EXPECT_EQ(f->close(none), kStatusNotFound);
  EXPECT_EQ(f->enableReceiveEvents(none), kStatusNotFound);
  TcpSendBuffer* b = nullptr;
  EXPECT_EQ(f->allocateSendBuffer(none, "x", 1, &b), kStatusInvalidArg);
  EXPECT_EQ(b, nullptr);
  // send does not test the pointer: the work is dropped unrun, the buffer freed.
  ASSERT_EQ(f->allocateSendBuffer(f, "x", 1, &b), kStatusSuccess);
  EXPECT_EQ(f->send(none, b, false), kStatusSuccess);
  settle();
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace tcptest

namespace tcptest {
namespace {

using TcpSnapshotTest = TcpEndpointTest;

TEST_F(TcpSnapshotTest, TheFlowTablesEnumerationCarriesTheTcpPart) {
  establish(1000);
  std::vector<uint8_t> buffer(10 * sizeof(FlowSnapshot));
  uint64_t used = 0;
  FlowCursor cursor{0, 0};
  const Status s = flowTable()->enumerateFlows(buffer.data(), buffer.size(), &used, &cursor);
  ASSERT_TRUE(s == kStatusSuccess || s == kStatusEndOfData) << statusName(s);
  ASSERT_EQ(used, sizeof(FlowSnapshot));
  const auto* snapshot = reinterpret_cast<const FlowSnapshot*>(buffer.data());
  const FlowSnapshotTcp& t = snapshot->s_tcp;
  EXPECT_EQ(t.s_isValid, 1);
  EXPECT_EQ(t.s_isPassive, 1);
  EXPECT_STREQ(t.s_tcpState, "EstablishedState");
  EXPECT_STREQ(t.s_socketState, "EstablishedState");
  EXPECT_EQ(t.s_mss, 1400u);
  EXPECT_EQ(t.s_rcv_irs, 1000u);
  EXPECT_EQ(t.s_rcv_nxt, 1001u);
  EXPECT_EQ(t.s_snd_iss, iss);
  EXPECT_EQ(t.s_snd_una, iss + 1);
  EXPECT_EQ(t.s_rcv_wnd, 65535u);
}

TEST_F(TcpSnapshotTest, SendBuffersFollowTheClassesAndTheLargestPayloadPerFamily) {
  establish(1000);
  auto f = flow();
  TcpSendBuffer* b = nullptr;
  ASSERT_EQ(f->allocateSendBuffer(f, nullptr, 1792, &b), kStatusSuccess) << "IPv4: 1792 + 40 + 216 = 2048";
  EXPECT_EQ(static_cast<TcpSendBufferImpl*>(b)->blockSize(), 2048u);
  EXPECT_EQ(b->offset, 40u);
  delete b;
  EXPECT_EQ(f->allocateSendBuffer(f, nullptr, 1793, &b), kStatusNoMemory);
  ASSERT_EQ(f->allocateSendBuffer(f, nullptr, 256, &b), kStatusSuccess);
  EXPECT_EQ(static_cast<TcpSendBufferImpl*>(b)->blockSize(), 512u);
  EXPECT_EQ(b->length, 0u) << "a null source copies nothing";
  delete b;
  uint32_t calls = 0;
  auto copy = [](void* context, uint8_t* out, uint32_t n) -> uint32_t {
    ++*static_cast<uint32_t*>(context);
    std::memset(out, 'z', n / 2);
    return n / 2;
  };
  ASSERT_EQ(f->allocateSendBuffer(f, 100, copy, &calls, &b), kStatusSuccess);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(b->length, 50u) << "the length is what the copy wrote";
  delete b;
  ASSERT_EQ(f->allocateSendBuffer(f, 0, copy, &calls, &b), kStatusSuccess);
  EXPECT_EQ(calls, 1u) << "no call for length 0";
  delete b;
}

}  // namespace
}  // namespace tcptest
