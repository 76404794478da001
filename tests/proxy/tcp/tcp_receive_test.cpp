// The receive side: reassembly of out-of-order segments, trimming to the
// window, the FIN room, the ACK rule, back-pressure from the owner, the cap
// on queued segments, urgent data and data after the peer's FIN.
#include <algorithm>
#include <string>

#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

class TcpReceiveTest : public TcpEndpointTest {
 protected:
  void SetUp() override {
    TcpEndpointTest::SetUp();
    if (HasFatalFailure()) return;
    establish(1000);
    base = 1001;
  }
  // Payload bytes [from, to) of the reference stream 'A' + offset % 26.
  static Bytes bytes(uint32_t from, uint32_t to) {
    Bytes b;
    for (uint32_t i = from; i < to; ++i) b.push_back(static_cast<uint8_t>('A' + i % 26));
    return b;
  }
  // Sends stream bytes [from, to) in segments of at most 1400 bytes.
  Status chunks(uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to; at += 1400) {
      const Status s = data(at, std::min(to, at + 1400));
      if (s != kStatusSuccess) return s;
    }
    return kStatusSuccess;
  }
  // Sends stream bytes [from, to) as one segment.
  Status data(uint32_t from, uint32_t to, uint8_t flags = ACK) {
    Out o;
    o.flags = flags;
    o.seq = base + from;
    o.ack = iss + 1;
    o.payload = bytes(from, to);
    return deviceSend(o);
  }
  std::string receivedText() {
    const Bytes r = owner->received();
    return std::string(r.begin(), r.end());
  }
  std::string expectedText(uint32_t n) {
    const Bytes b = bytes(0, n);
    return std::string(b.begin(), b.end());
  }
  uint32_t base = 0;
};

TEST_F(TcpReceiveTest, InOrderSegmentsAreDeliveredAndAckedByTheRule) {
  // Two full-size segments (peer MSS 1400, announced 1460): the ACK follows
  // once RCV.NXT moved by 2 x 1400.
  ASSERT_EQ(data(0, 1400), kStatusSuccess);
  EXPECT_TRUE(take().empty()) << "one segment: below the ACK rule";
  ASSERT_EQ(data(1400, 2800), kStatusSuccess);
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].ack, base + 2800);
  EXPECT_EQ(segs[0].window, 65535) << "the owner took both: the window is whole again";
  EXPECT_EQ(receivedText(), expectedText(2800));
  // PSH forces the ACK.
  ASSERT_EQ(data(2800, 2810, ACK | PSH), kStatusSuccess);
  segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].ack, base + 2810);
}

TEST_F(TcpReceiveTest, ReassemblyCases) {
  struct Piece {
    uint32_t from, to;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;  // sent in this order; the stream is [0, total)
    uint32_t total;
  };
  const std::vector<Case> cases = {
      {"gap filled between two runs", {{100, 200}, {300, 400}, {200, 300}, {0, 100}}, 400},
      {"covering retransmission replaces a run", {{100, 150}, {150, 200}, {50, 250}, {0, 50}}, 250},
      {"segment inside a run is freed", {{100, 300}, {150, 200}, {0, 100}}, 300},
      {"overlap at a run's start is cut at its back", {{200, 300}, {150, 250}, {0, 150}}, 300},
      {"overlap at a run's end is cut at its front", {{100, 200}, {150, 260}, {0, 100}}, 260},
      {"same start, shorter: freed", {{100, 200}, {100, 150}, {0, 100}}, 200},
      {"same start, longer: replaces and merges", {{100, 150}, {200, 250}, {100, 220}, {0, 100}}, 250},
      {"runs in reverse order", {{300, 400}, {200, 300}, {100, 200}, {0, 100}}, 400},
      {"replacement swallows later runs", {{100, 110}, {120, 130}, {140, 150}, {95, 200}, {0, 95}}, 200},
      {"old bytes again are trimmed", {{0, 100}, {50, 150}, {0, 150}}, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Piece& p : c.pieces) ASSERT_EQ(data(p.from, p.to), kStatusSuccess);
    EXPECT_EQ(receivedText(), expectedText(c.total));
    EXPECT_EQ(flow()->sequence().rcvNxt, base + c.total);
    EXPECT_EQ(flow()->reassemblySegmentCount(), 0u);
    EXPECT_EQ(flow()->sequence().rcvWnd, 65535u);
    TearDown();
    SetUp();
  }
}

TEST_F(TcpReceiveTest, FillingTheGapMakesTheWholeRunInOrderAtOnce) {
  ASSERT_EQ(data(100, 200), kStatusSuccess);
  ASSERT_EQ(data(200, 300), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvNxt, base);
  auto segs = take();
  ASSERT_EQ(segs.size(), 2u) << "out-of-order segments are acknowledged at once";
  EXPECT_EQ(segs[0].ack, base);
  EXPECT_EQ(segs[1].ack, base);
  owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusWouldBlock; };
  ASSERT_EQ(data(0, 100), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvNxt, base + 300) << "RCV.NXT jumps to the run's end";
  EXPECT_EQ(flow()->sequence().rcvWnd, 65535u - 300);
}

TEST_F(TcpReceiveTest, OwnerBackPressureHoldsDataUntilReceiveEventsAreEnabled) {
  owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusWouldBlock; };
  ASSERT_EQ(data(0, 500, ACK | PSH), kStatusSuccess);
  EXPECT_FALSE(flow()->receiveEventsEnabled());
  EXPECT_TRUE(receivedText().empty());
  ASSERT_EQ(data(500, 1000, ACK | PSH), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvWnd, 65535u - 1000) << "held data stays charged to the window";
  auto segs = take();
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().window, 65535 - 1000);
  int refusals = 0;
  for (const std::string& e : owner->events()) refusals += e == "receive refused 80000020" ? 1 : 0;
  EXPECT_EQ(refusals, 1) << "nothing more is offered while receive events are off";

  owner->receiveAnswer = nullptr;
  auto f = flow();
  ASSERT_EQ(f->enableReceiveEvents(f), kStatusSuccess);
  settle();
  EXPECT_EQ(receivedText(), expectedText(1000));
  EXPECT_EQ(f->sequence().rcvWnd, 65535u);
  segs = take();
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().window, 65535) << "the window update reaches the peer";
}

TEST_F(TcpReceiveTest, AResetWaitsUntilTheOwnerHasTakenTheBytesItHeldBack) {
  // The owner holds back bytes the endpoint acknowledged; the peer then
  // resets (a peer that closed answers our next segment so). The owner still
  // gets every byte, and a FIN among them, before it hears of the reset; when
  // our own FIN was acknowledged too, the connection ended in order and no
  // reset is left to report.
  struct Case {
    const char* name;
    bool ourFinAcknowledged;
    bool finHeld;
    const char* ownerEvents;  // after the bytes
  };
  const Case cases[] = {
      {"both FINs: the peer closed after our FIN", true, true, "peerFin"},
      {"the peer's FIN, then its reset", false, true, "peerFin; peerReset"},
      {"a reset in mid-stream", false, false, "peerReset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = flow();
    if (c.ourFinAcknowledged) {
      f->disconnect(f, false);
      settle();
      Out ack;
      ack.seq = base;
      ack.ack = iss + 2;
      ASSERT_EQ(deviceSend(ack), kStatusSuccess);
      ASSERT_EQ(f->tcpState(), FinWait2State);
    }
    owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusWouldBlock; };
    ASSERT_EQ(data(0, 1400), kStatusSuccess);
    ASSERT_EQ(data(1400, 2000, c.finHeld ? ACK | PSH | FIN : ACK | PSH), kStatusSuccess);
    EXPECT_EQ(f->sequence().rcvNxt, base + 2000 + (c.finHeld ? 1 : 0)) << "held bytes are acknowledged";
    take();
    const size_t before = owner->events().size();
    Out rst;
    rst.flags = RST;
    rst.seq = f->sequence().rcvNxt;
    rst.ack = 0;
    ASSERT_EQ(deviceSend(rst), kStatusSuccess);
    EXPECT_EQ(owner->events().size(), before) << "nothing while the owner holds acknowledged bytes";
    EXPECT_TRUE(take().empty()) << "nothing more goes to a peer that reset";

    owner->receiveAnswer = nullptr;
    ASSERT_EQ(f->enableReceiveEvents(f), kStatusSuccess);
    settle();
    EXPECT_EQ(receivedText(), expectedText(2000));
    const std::vector<std::string> all = owner->events();
    std::string after;
    for (size_t i = before; i < all.size(); ++i) after += (after.empty() ? "" : "; ") + all[i];
    EXPECT_EQ(after, c.ownerEvents) << owner->eventText();
    EXPECT_EQ(f->reassemblySegmentCount(), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(TcpReceiveTest, OwnerFailureEndsTheConnection) {
  owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusFail; };
  ASSERT_EQ(data(0, 10, ACK | PSH), kStatusSuccess);
  EXPECT_TRUE(owner->hasEvent("error 80000002")) << owner->eventText();
  EXPECT_EQ(flow()->tcpState(), ClosedState);
  auto segs = take();
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().flags, RST | ACK);
}

TEST_F(TcpReceiveTest, AtMost256SegmentsWaitOutOfOrder) {
  // 300 one-byte segments, each out of order and alone: the last 44 are dropped.
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(data(10 + 2 * i, 11 + 2 * i), kStatusSuccess);
  EXPECT_EQ(flow()->reassemblySegmentCount(), 256u);
  ASSERT_EQ(data(11, 12), kStatusSuccess);
  EXPECT_EQ(flow()->reassemblySegmentCount(), 256u) << "a full queue takes nothing more out of order";
  ASSERT_EQ(data(0, 10), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvNxt, base + 11);
  // The peer sends again what was dropped.
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(data(11 + 2 * i, 12 + 2 * i), kStatusSuccess);
  for (uint32_t i = 256; i < 300; ++i) ASSERT_EQ(data(10 + 2 * i, 11 + 2 * i), kStatusSuccess);
  EXPECT_EQ(receivedText(), expectedText(610));
  EXPECT_EQ(flow()->reassemblySegmentCount(), 0u);
}

TEST_F(TcpReceiveTest, BytesHeldForTheOwnerLeaveRoomForOutOfOrderSegments) {
  // A slow owner holds back 260 small in-order segments (52,000 bytes, inside
  // the window); then one segment is lost and the rest of the window arrives
  // behind the hole. Held bytes are acknowledged already and do not count
  // against the out-of-order queue: the retransmission of the hole alone
  // brings RCV.NXT to the end, and the owner gets every byte in order.
  owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusWouldBlock; };
  for (uint32_t at = 0; at < 52000; at += 200) ASSERT_EQ(data(at, at + 200), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvNxt, base + 52000);
  EXPECT_EQ(flow()->reassemblySegmentCount(), 0u) << "held bytes are not out of order";
  for (uint32_t at = 52200; at < 64000; at += 200) ASSERT_EQ(data(at, at + 200), kStatusSuccess);
  EXPECT_EQ(flow()->reassemblySegmentCount(), 59u);
  take();
  ASSERT_EQ(data(52000, 52200), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvNxt, base + 64000) << "one retransmission fills the hole";
  EXPECT_EQ(flow()->reassemblySegmentCount(), 0u);
  auto segs = take();
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().ack, base + 64000);

  owner->receiveAnswer = nullptr;
  auto f = flow();
  ASSERT_EQ(f->enableReceiveEvents(f), kStatusSuccess);
  settle();
  EXPECT_EQ(receivedText(), expectedText(64000));
  EXPECT_EQ(f->sequence().rcvWnd, 65535u);
}

TEST_F(TcpReceiveTest, UrgentDataIsDeliveredInLine) {
  Out o;
  o.flags = ACK | URG | PSH;
  o.seq = base;
  o.ack = iss + 1;
  o.urgent = 2;
  o.payload = bytes(0, 5);
  ASSERT_EQ(deviceSend(o), kStatusSuccess);
  // A non-zero urgent pointer without URG, and URG with a pointer beyond the payload.
  o.flags = ACK | PSH;
  o.seq = base + 5;
  o.payload = bytes(5, 10);
  o.urgent = 1;
  ASSERT_EQ(deviceSend(o), kStatusSuccess);
  o.flags = ACK | URG;
  o.seq = base + 10;
  o.payload = bytes(10, 12);
  o.urgent = 7;
  ASSERT_EQ(deviceSend(o), kStatusSuccess);
  EXPECT_EQ(receivedText(), expectedText(12));
}

TEST_F(TcpReceiveTest, FinBeyondTheWindowEdgeGetsRoomOnce) {
  owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusWouldBlock; };
  ASSERT_EQ(chunks(0, 65000), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvWnd, 535u);
  // 535 bytes fill the window exactly; its FIN lies one beyond the edge.
  ASSERT_EQ(data(65000, 65535, ACK | FIN), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvNxt, base + 65536) << "the FIN was taken in order";
  EXPECT_EQ(flow()->sequence().rcvWndMax, 65536u);
}

TEST_F(TcpReceiveTest, FinCutOffByTrimmingIsLost) {
  owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusWouldBlock; };
  ASSERT_EQ(chunks(0, 65035), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvWnd, 500u);
  // Bytes already taken, 500 new ones, then more and a FIN beyond the edge:
  // a FIN segment that starts before RCV.NXT gets no room, so it is cut to
  // the window at both ends and its FIN dropped.
  ASSERT_EQ(data(65000, 65600, ACK | FIN), kStatusSuccess);
  EXPECT_EQ(flow()->sequence().rcvNxt, base + 65535);
  EXPECT_EQ(flow()->tcpState(), EstablishedState);
}

TEST_F(TcpReceiveTest, DataAfterThePeersFinIsAnError) {
  ASSERT_EQ(data(0, 10, ACK | FIN), kStatusSuccess);
  EXPECT_EQ(flow()->tcpState(), CloseWaitState);
  ASSERT_EQ(data(11, 20), kStatusSuccess);
  EXPECT_EQ(receivedText(), expectedText(10));
  EXPECT_EQ(flow()->counters().badSegmentsReceived, 1u);
}

TEST_F(TcpReceiveTest, QueuedSegmentsAreFreedWhenTheFinArrivesInOrder) {
  owner->receiveAnswer = [](TcpRecvBufferImpl*) { return kStatusWouldBlock; };
  ASSERT_EQ(data(0, 100), kStatusSuccess);    // held by the owner
  ASSERT_EQ(data(100, 200, ACK | FIN), kStatusSuccess);
  EXPECT_EQ(flow()->tcpState(), EstablishedState) << "the FIN waits behind the held data";
  owner->receiveAnswer = nullptr;
  auto f = flow();
  f->enableReceiveEvents(f);
  settle();
  EXPECT_EQ(f->tcpState(), CloseWaitState);
  EXPECT_EQ(receivedText(), expectedText(200));
  EXPECT_TRUE(owner->peerFinSeen());
}

TEST_F(TcpReceiveTest, PureAckSendsNoAckBelowTheRule) {
  Out o;
  o.seq = base;
  o.ack = iss + 1;
  ASSERT_EQ(deviceSend(o), kStatusSuccess);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(flow()->counters().controlSegmentsReceived, 3u) << "the SYN, the handshake's ACK and this one";
}

TEST_F(TcpReceiveTest, SegmentOutsideTheWindowIsAnsweredWithAnAck) {
  Out o;
  o.seq = base + 70000;
  o.ack = iss + 1;
  o.payload = bytes(0, 10);
  ASSERT_EQ(deviceSend(o), kStatusSuccess);
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].ack, base);
  EXPECT_TRUE(receivedText().empty());
}

}  // namespace
}  // namespace tcptest
