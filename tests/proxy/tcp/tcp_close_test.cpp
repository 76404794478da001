// Ending connections: RST, SYN and FIN arriving in each state, the owner's
// graceful and abortive disconnect, close in each state, and the release that
// removes the flow from the flow table.
#include <algorithm>
#include <functional>
#include <string>

#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

class TcpCloseTest : public TcpEndpointTest {
 protected:
  // Drives the passive test flow into `state`; the segments written on the
  // way are taken.
  void driveTo(uint32_t state) {
    if (state == ListenState) {
      ASSERT_EQ(sendSyn(1000), kStatusNoMemory);
      take();
      return;
    }
    if (state == SynReceivedState) {
      ASSERT_EQ(sendSyn(1000), kStatusNoMemory);
      acceptWith();
      iss = take().at(0).seq;
      return;
    }
    establish(1000);
    auto f = flow();
    switch (state) {
      case EstablishedState:
        break;
      case FinWait1State:
        f->disconnect(f, false);
        settle();
        break;
      case FinWait2State:
        f->disconnect(f, false);
        settle();
        deviceSend(ackOf(iss + 2));
        break;
      case CloseWaitState:
        deviceSend(finFromDevice(iss + 1));
        break;
      case LastAckState:
        deviceSend(finFromDevice(iss + 1));
        f->disconnect(f, false);
        settle();
        break;
      case ClosingState:
        f->disconnect(f, false);
        settle();
        deviceSend(finFromDevice(iss + 1));  // acknowledges the SYN-ACK only, not our FIN
        break;
      default:
        FAIL() << "no way to " << tcpStateName(state);
    }
    take();
    ASSERT_EQ(f->tcpState(), state);
  }
  Out ackOf(uint32_t ack) {
    Out o;
    o.seq = flow()->sequence().rcvNxt;
    o.ack = ack;
    return o;
  }
  Out finFromDevice(uint32_t ack) {
    Out o = ackOf(ack);
    o.flags = FIN | ACK;
    return o;
  }
};

TEST_F(TcpCloseTest, ResetInEachState) {
  struct Case {
    uint32_t state;
    const char* ownerSees;  // the event the reset gives the owner
  };
  const Case cases[] = {
      {ListenState, "peerReset"},
      {SynReceivedState, "peerReset"},
      {EstablishedState, "peerReset"},
      {FinWait1State, "disconnectComplete 80000021"},
      {FinWait2State, "peerReset"},
      {CloseWaitState, "peerReset"},
      {ClosingState, "disconnectComplete 80000021"},
      {LastAckState, "disconnectComplete 80000021"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tcpStateName(c.state));
    driveTo(c.state);
    Out rst;
    rst.flags = RST | ACK;
    rst.seq = flow()->sequence().rcvNxt;
    rst.ack = 0;
    EXPECT_EQ(deviceSend(rst), kStatusSuccess);
    EXPECT_EQ(flow()->tcpState(), ClosedState);
    EXPECT_TRUE(owner->hasEvent(c.ownerSees)) << owner->eventText();
    EXPECT_TRUE(take().empty()) << "a reset is not answered";
    closeFlow();
    EXPECT_TRUE(flow()->released());
    EXPECT_TRUE(take().empty()) << "no reset on the close of a closed flow";
    TearDown();
    SetUp();
  }
}

// A buffer the flow can no longer send is never dropped without a word: the
// owner hears of it as an error (and the device's connection is reset), a
// stream that lost bytes must not end in order; an owner that already knows
// the connection is over is not told again.
TEST_F(TcpCloseTest, ABufferThatCannotBeSentIsReportedToTheOwner) {
  struct Case {
    const char* name;
    uint32_t state;
    bool peerReset;  // the device reset the connection first
    bool reported;
  };
  const Case cases[] = {
      {"sent before the accept completed", ListenState, false, true},
      {"sent after the owner's own FIN", FinWait1State, false, true},
      {"sent after the device's reset", EstablishedState, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driveTo(c.state);
    if (c.peerReset) {
      Out rst;
      rst.flags = RST | ACK;
      rst.seq = flow()->sequence().rcvNxt;
      deviceSend(rst);
      take();
    }
    const size_t refusals = capture.count(EV_TCP_SEND_REFUSED);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(owner->sendNow(bytes, 5), kStatusSuccess);
    settle();
    EXPECT_EQ(capture.count(EV_TCP_SEND_REFUSED) - refusals, 1u);
    EXPECT_EQ(owner->hasEvent("error 80000008"), c.reported) << owner->eventText();
    const auto segs = take();
    if (c.reported) {
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].flags & RST, RST) << "the device's connection is reset";
      EXPECT_EQ(flow()->tcpState(), ClosedState);
    } else {
      EXPECT_TRUE(segs.empty());
    }
    for (const Seg& seg : segs) EXPECT_TRUE(seg.payload.empty());
    closeFlow();
    TearDown();
    SetUp();
  }
}

TEST_F(TcpCloseTest, ResetOutsideTheWindowOnlyGetsAnAck) {
  driveTo(EstablishedState);
  Out rst;
  rst.flags = RST;
  rst.seq = flow()->sequence().rcvNxt + 70000;
  EXPECT_EQ(deviceSend(rst), kStatusSuccess);
  EXPECT_EQ(flow()->tcpState(), EstablishedState);
  EXPECT_TRUE(take().empty()) << "an unacceptable reset is freed without an answer";
}

TEST_F(TcpCloseTest, SynOnASynchronizedConnectionIsAnError) {
  for (uint32_t state : {EstablishedState, FinWait1State, FinWait2State, CloseWaitState}) {
    SCOPED_TRACE(tcpStateName(state));
    driveTo(state);
    Out syn;
    syn.flags = SYN | ACK;
    syn.seq = flow()->sequence().rcvNxt;
    syn.ack = iss + 1;
    EXPECT_EQ(deviceSend(syn), kStatusSuccess);
    EXPECT_TRUE(owner->hasEvent("error 80000016")) << owner->eventText();
    auto segs = take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].flags, RST | ACK);
    EXPECT_EQ(flow()->tcpState(), ClosedState);
    EXPECT_FALSE(flow()->released()) << "the owner is expected to close";
    closeFlow();
    TearDown();
    SetUp();
  }
}

TEST_F(TcpCloseTest, FinInEachState) {
  struct Case {
    uint32_t state;
    uint32_t after;
    bool ownerToldOfFin;
  };
  const Case cases[] = {
      {SynReceivedState, CloseWaitState, true},
      {EstablishedState, CloseWaitState, true},
      {FinWait1State, ClosingState, true},
      {FinWait2State, ClosedState, true},  // no TIME-WAIT
      {CloseWaitState, CloseWaitState, false},
      {LastAckState, LastAckState, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tcpStateName(c.state));
    driveTo(c.state);
    const size_t before = owner->events().size();
    const uint32_t ackOfFin = c.state == FinWait2State ? iss + 2 : iss + 1;
    Out fin = finFromDevice(ackOfFin);
    if (c.state == CloseWaitState || c.state == LastAckState) fin.seq -= 1;  // the FIN again
    EXPECT_EQ(deviceSend(fin), kStatusSuccess);
    EXPECT_EQ(flow()->tcpState(), c.after);
    auto events = owner->events();
    const bool told = std::find(events.begin() + static_cast<long>(before), events.end(), "peerFin") != events.end();
    EXPECT_EQ(told, c.ownerToldOfFin) << owner->eventText();
    auto segs = take();
    ASSERT_GE(segs.size(), 1u);
    EXPECT_EQ(segs.back().flags, ACK);
    EXPECT_EQ(segs.back().ack, flow()->sequence().rcvNxt);
    closeFlow();
    TearDown();
    SetUp();
  }
}

TEST_F(TcpCloseTest, GracefulCloseByTheOwnerReleasesAfterBothFins) {
  driveTo(EstablishedState);
  auto f = flow();
  f->disconnect(f, false);
  settle();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, FIN | ACK);
  EXPECT_EQ(segs[0].seq, iss + 1);
  EXPECT_EQ(f->tcpState(), FinWait1State);
  deviceSend(ackOf(iss + 2));
  EXPECT_EQ(f->tcpState(), FinWait2State);
  EXPECT_TRUE(owner->hasEvent("disconnectComplete 00000000")) << owner->eventText();
  deviceSend(finFromDevice(iss + 2));
  EXPECT_EQ(f->tcpState(), ClosedState);
  EXPECT_TRUE(owner->peerFinSeen());
  EXPECT_FALSE(f->released()) << "released only after the owner's close";
  closeFlow();
  EXPECT_TRUE(f->released());
  EXPECT_TRUE(owner->hasEvent("closeComplete"));
  EXPECT_EQ(flowTable()->findFlow(key()), nullptr);
  auto rest = take();
  ASSERT_EQ(rest.size(), 1u) << "the ACK of the device's FIN, and no reset at the close";
  EXPECT_EQ(rest[0].flags, ACK);
}

TEST_F(TcpCloseTest, PeerClosesFirstThenTheOwnersFinGoesFromLastAck) {
  driveTo(CloseWaitState);
  auto f = flow();
  f->disconnect(f, false);
  settle();
  EXPECT_EQ(f->tcpState(), LastAckState);
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, FIN | ACK);
  deviceSend(ackOf(iss + 2));
  EXPECT_EQ(f->tcpState(), ClosedState);
  EXPECT_TRUE(owner->hasEvent("disconnectComplete 00000000")) << owner->eventText();
  closeFlow();
  EXPECT_TRUE(f->released());
  EXPECT_TRUE(take().empty());
}

TEST_F(TcpCloseTest, CloseSendsRstAckExceptFromClosedState) {
  struct Case {
    uint32_t state;
    bool reset;
  };
  const Case cases[] = {
      {ListenState, true},      {SynReceivedState, true}, {EstablishedState, true}, {FinWait1State, true},
      {FinWait2State, true},    {CloseWaitState, true},   {ClosingState, true},     {LastAckState, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tcpStateName(c.state));
    driveTo(c.state);
    closeFlow();
    auto segs = take();
    ASSERT_EQ(segs.size(), c.reset ? 1u : 0u);
    if (c.reset) {
      EXPECT_EQ(segs[0].flags, RST | ACK);
    }
    EXPECT_TRUE(flow()->released());
    EXPECT_EQ(flow()->tcpState(), ClosedState);
    EXPECT_EQ(flow()->socketState(), SocketClosed);
    EXPECT_TRUE(owner->hasEvent("closeComplete"));
    EXPECT_EQ(flowTable()->findFlow(key()), nullptr);
    TearDown();
    SetUp();
  }
}

TEST_F(TcpCloseTest, CloseOfAnActiveFlowBeforeItsSynSendsNoReset) {
  std::shared_ptr<TcpSocket> socket;
  ASSERT_NO_FATAL_FAILURE(connectActive(socket));
  closeFlow();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(flow()->released());
  EXPECT_EQ(flowTable()->flowCount(), 0u);
}

TEST_F(TcpCloseTest, CloseWhileConnectingCompletesTheConnectAsCancelled) {
  std::shared_ptr<TcpSocket> socket;
  ASSERT_NO_FATAL_FAILURE(startActiveOpen(socket));
  take();
  closeFlow();
  EXPECT_TRUE(take().empty()) << "SynSent closes without a reset";
  EXPECT_TRUE(owner->hasEvent("connect 80000002")) << owner->eventText();
  EXPECT_TRUE(owner->hasEvent("closeComplete"));
}

TEST_F(TcpCloseTest, AbortiveDisconnectResetsAndCompletes) {
  driveTo(EstablishedState);
  auto f = flow();
  f->disconnect(f, true);
  settle();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, RST | ACK);
  EXPECT_EQ(segs[0].seq, iss + 1);
  EXPECT_EQ(f->tcpState(), ClosedState);
  EXPECT_TRUE(owner->hasEvent("disconnectComplete 00000000")) << owner->eventText();
  EXPECT_EQ(f->socketState(), SocketDisconnected);
}

TEST_F(TcpCloseTest, DisconnectAfterAnErrorCompletesAsReset) {
  driveTo(EstablishedState);
  Out syn;
  syn.flags = SYN | ACK;
  syn.seq = flow()->sequence().rcvNxt;
  syn.ack = iss + 1;
  deviceSend(syn);  // a socket error leaves the socket state as it was
  auto f = flow();
  f->disconnect(f, false);
  settle();
  EXPECT_TRUE(owner->hasEvent("disconnectComplete 80000021")) << owner->eventText();
}

TEST_F(TcpCloseTest, RefusedDisconnectCompletesWith80000008UnlessOneIsPending) {
  driveTo(EstablishedState);
  auto f = flow();
  f->disconnect(f, false);
  f->disconnect(f, false);  // refused while the first is pending: no completion
  settle();
  EXPECT_EQ(owner->eventText(), "") << "the FIN is out, nothing completed yet";
  deviceSend(ackOf(iss + 2));
  EXPECT_EQ(owner->events(), std::vector<std::string>{"disconnectComplete 00000000"});
  f->disconnect(f, false);  // refused again, nothing pending now
  settle();
  EXPECT_TRUE(owner->hasEvent("disconnectComplete 80000008")) << owner->eventText();
  EXPECT_EQ(take().size(), 1u) << "only the FIN";
}

TEST_F(TcpCloseTest, SecondCloseIsCompletedWithoutAction) {
  driveTo(EstablishedState);
  closeFlow();
  take();
  closeFlow();
  int closes = 0;
  for (const std::string& e : owner->events()) closes += e == "closeComplete" ? 1 : 0;
  EXPECT_EQ(closes, 2) << "a refused close still completes: " << owner->eventText();
  EXPECT_TRUE(take().empty());
}

TEST_F(TcpCloseTest, FlowWhoseOwnerNeverClosesStays) {
  driveTo(EstablishedState);
  Out rst;
  rst.flags = RST;
  rst.seq = flow()->sequence().rcvNxt;
  deviceSend(rst);
  advance(5000);
  EXPECT_EQ(flow()->tcpState(), ClosedState);
  EXPECT_FALSE(flow()->released());
  EXPECT_NE(flowTable()->findFlow(key()), nullptr);
}

TEST_F(TcpCloseTest, UnknownSegmentForAFlowEntryWithoutTcpFlowIsReset) {
  Out data;
  data.flags = ACK | PSH;
  data.seq = 50;
  data.ack = 60;
  data.payload = {1, 2, 3};
  EXPECT_EQ(deviceSend(data), kStatusNotFound);
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].flags, RST);
  EXPECT_EQ(segs[0].seq, 60u);
  EXPECT_EQ(segs[0].window, 0);

  Out fin;
  fin.flags = FIN | ACK;
  fin.seq = 70;
  fin.ack = 80;
  EXPECT_EQ(deviceSend(fin), kStatusNotFound);
  Out bare;
  bare.flags = 0x40;  // ECE only: no SYN, ACK, FIN or RST
  bare.seq = 90;
  bare.payload = {9};
  EXPECT_EQ(deviceSend(bare), kStatusNotFound);
  segs = take();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].flags, RST);
  EXPECT_EQ(segs[0].seq, 80u);
  EXPECT_EQ(segs[1].flags, RST | ACK);
  EXPECT_EQ(segs[1].seq, 0u);
  EXPECT_EQ(segs[1].ack, 91u);

  Out rst;
  rst.flags = RST;
  EXPECT_EQ(deviceSend(rst), kStatusNotFound);
  EXPECT_TRUE(take().empty()) << "a reset is not answered";
}

TEST_F(TcpCloseTest, InvalidFlagCombinationsAreRefusedBeforeAnyFlow) {
  const uint8_t invalid[] = {FIN, PSH, URG, FIN | RST | ACK, SYN | FIN, SYN | RST, 0xFF, 0x00, FIN | PSH | URG};
  for (uint8_t flags : invalid) {
    SCOPED_TRACE(static_cast<int>(flags));
    Out o;
    o.flags = flags;
    EXPECT_EQ(deviceSend(o), kStatusCheckFailed);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(events->accepts, 0);
  EXPECT_FALSE(tcpFlagsInvalid(SYN));
  EXPECT_FALSE(tcpFlagsInvalid(ACK | PSH | FIN));
}

TEST_F(TcpCloseTest, FragmentedSegmentIsRefused) {
  Bytes t = krv::testing::tcpSegment(40000, 80, SYN);
  krv::testing::V4Options o;
  o.fragment = 0x2000;  // more fragments
  Bytes p = krv::testing::ipv4Packet(6, krv::testing::ip4("100.64.0.2"), krv::testing::ip4("198.18.0.1"), t, o);
  EXPECT_EQ(deviceSendRaw(p), kStatusCheckFailed);
  EXPECT_EQ(events->accepts, 0);
}

}  // namespace
}  // namespace tcptest
