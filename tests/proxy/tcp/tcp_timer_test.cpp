// The endpoint's timers on the virtual clock: the retransmission backoff,
// the give-up limits, fast retransmit, the persist probe of a closed window,
// and the id-keyed timer contexts.
#include <vector>

#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

class TcpTimerTest : public TcpEndpointTest {
 protected:
  // Advances in timer cycles until `total` ms passed, noting the virtual time
  // of every data segment written meanwhile.
  std::vector<uint64_t> watchData(uint64_t total) {
    std::vector<uint64_t> times;
    const uint64_t start = nowMs();
    while (nowMs() - start < total) {
      advance(kTimerCycleMs);
      for (const Seg& s : take()) {
        if (!s.payload.empty()) times.push_back(nowMs());
      }
    }
    return times;
  }
  void sendBytes(uint32_t n, uint8_t fill = 'x') {
    std::vector<uint8_t> bytes(n, fill);
    ASSERT_EQ(owner->sendNow(bytes.data(), n), kStatusSuccess);
    settle();
  }
  // SYN, accept and the device's ACK offering `window`: established.
  void establishWithWindow(uint16_t window) {
    ASSERT_EQ(sendSyn(1000), kStatusNoMemory);
    acceptWith();
    iss = take().at(0).seq;
    deviceSend(ackFromDevice(iss + 1, window));
  }
  Out ackFromDevice(uint32_t ack, uint16_t window = 65535) {
    Out o;
    o.seq = flow()->sequence().rcvNxt;
    o.ack = ack;
    o.window = window;
    return o;
  }
};

TEST_F(TcpTimerTest, RetransmissionBacksOffFrom250MsDoublingUpTo16s) {
  establish();
  const uint64_t sent = nowMs();
  sendBytes(100);
  ASSERT_EQ(take().size(), 1u);
  const std::vector<uint64_t> times = watchData(70000);
  const uint64_t expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 16000, 16000};
  ASSERT_GE(times.size(), 8u);
  uint64_t previous = sent;
  for (size_t i = 0; i < 8; ++i) {
    const uint64_t gap = times[i] - previous;
    EXPECT_GE(gap + TcpEndpointLimits::kTimerSlackMs, expected[i]) << "retransmission " << i;
    EXPECT_LE(gap, expected[i] + 2 * kTimerCycleMs) << "retransmission " << i;
    previous = times[i];
  }
  EXPECT_EQ(flow()->counters().segmentsRetransmitted, times.size());
  EXPECT_EQ(flow()->tcpState(), EstablishedState);
}

TEST_F(TcpTimerTest, GivesUpAfter120sWithTimeout) {
  establish();
  const uint64_t sent = nowMs();
  sendBytes(10);
  uint64_t gaveUp = 0;
  while (nowMs() - sent < 125000 && gaveUp == 0) {
    advance(kTimerCycleMs);
    if (owner->hasEvent("error 80000004")) gaveUp = nowMs();
  }
  ASSERT_NE(gaveUp, 0u) << owner->eventText();
  EXPECT_GE(gaveUp - sent + TcpEndpointLimits::kTimerSlackMs, 120000u);
  EXPECT_LE(gaveUp - sent, 120000u + 250u);
  EXPECT_EQ(flow()->tcpState(), ClosedState);
  auto segs = take();
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().flags, RST | ACK) << "the connection is reset";
}

TEST_F(TcpTimerTest, SynSentGivesUpAfter15s) {
  std::shared_ptr<TcpSocket> socket;
  ASSERT_NO_FATAL_FAILURE(startActiveOpen(socket));
  const uint64_t sent = nowMs();
  int syns = 0;
  uint64_t gaveUp = 0;
  while (nowMs() - sent < 16000 && gaveUp == 0) {
    advance(kTimerCycleMs);
    for (const Seg& s : take()) syns += s.flags == SYN ? 1 : 0;
    if (owner->hasEvent("connect 80000004")) gaveUp = nowMs();
  }
  ASSERT_NE(gaveUp, 0u) << owner->eventText();
  EXPECT_GE(gaveUp - sent + TcpEndpointLimits::kTimerSlackMs, 15000u);
  EXPECT_LE(gaveUp - sent, 15000u + 250u);
  EXPECT_TRUE(owner->hasEvent("error 80000004"));
  EXPECT_EQ(syns, 6) << "the SYN, and again after 0.25, 0.75, 1.75, 3.75 and 7.75 s";
}

TEST_F(TcpTimerTest, FastRetransmitOnlyOnTheThirdDuplicate) {
  establish();
  sendBytes(100, 'a');
  sendBytes(100, 'b');
  sendBytes(100, 'c');
  ASSERT_EQ(take().size(), 3u);
  const uint32_t first = iss + 1;  // acknowledged already by the handshake's ACK
  for (int dup = 1; dup <= 5; ++dup) {
    deviceSend(ackFromDevice(first));
    auto segs = take();
    if (dup == 3) {
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].seq, first);
      EXPECT_EQ(segs[0].payload, Bytes(100, 'a'));
    } else {
      EXPECT_TRUE(segs.empty()) << "duplicate " << dup;
    }
  }
  // The next ACK that moves resets the count.
  deviceSend(ackFromDevice(first + 100));
  for (int dup = 1; dup <= 3; ++dup) deviceSend(ackFromDevice(first + 100));
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].payload, Bytes(100, 'b'));
}

TEST_F(TcpTimerTest, WindowUpdatesAreNotDuplicateAcks) {
  establish();
  sendBytes(100, 'a');
  sendBytes(100, 'b');
  sendBytes(100, 'c');
  ASSERT_EQ(take().size(), 3u);
  const uint32_t first = iss + 1;
  // Three ACKs of SND.UNA, each with another window: window updates.
  for (const uint16_t window : {60000, 50000, 40000}) deviceSend(ackFromDevice(first, window));
  EXPECT_TRUE(take().empty()) << "no fast retransmit";
  EXPECT_EQ(flow()->counters().segmentsRetransmitted, 0u);
  // The count starts with the last of them: three true duplicates retransmit.
  for (int dup = 1; dup <= 3; ++dup) deviceSend(ackFromDevice(first, 40000));
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].payload, Bytes(100, 'a'));
}

// A device whose window stays below one segment (a small receive buffer
// read at once, offered from its SYN on) gets the stream in parts of the
// window.
TEST_F(TcpTimerTest, A500ByteWindowTakes1460ByteBuffersInPartsAndDeliversTheStream) {
  irs = 1000;
  Out syn;
  syn.flags = SYN;
  syn.seq = irs;
  syn.window = 500;
  syn.options = {2, 4, 0x05, 0xB4};  // MSS 1460
  ASSERT_EQ(deviceSend(syn), kStatusNoMemory);
  acceptWith();
  iss = take().at(0).seq;
  deviceSend(ackFromDevice(iss + 1, 500));
  Bytes stream(8 * 1460);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (size_t at = 0; at < stream.size(); at += 1460) {
    ASSERT_EQ(owner->sendNow(stream.data() + at, 1460), kStatusSuccess);
  }
  settle();
  Bytes got;
  uint32_t next = iss + 1;
  for (int round = 0; round < 100 && got.size() < stream.size(); ++round) {
    for (const Seg& s : take()) {
      if (s.payload.empty()) continue;
      EXPECT_LE(s.payload.size(), 500u) << "never beyond the window";
      ASSERT_EQ(s.seq, next) << "in order, nothing resent";
      got.insert(got.end(), s.payload.begin(), s.payload.end());
      next += static_cast<uint32_t>(s.payload.size());
    }
    deviceSend(ackFromDevice(next, 500));  // read at once: the window is 500 again
  }
  EXPECT_TRUE(got == stream) << got.size() << " of " << stream.size() << " bytes";
  EXPECT_EQ(owner->ackedBytes(), stream.size());
  EXPECT_EQ(owner->errors(), 0);
}

// An open window smaller than a segment and than half the largest one the
// peer offered waits for the window to open, or for the persist timer,
// which then sends what fits.
TEST_F(TcpTimerTest, AWindowHeldBackAsTooSmallIsFilledWhenThePersistTimerFires) {
  ASSERT_NO_FATAL_FAILURE(establishWithWindow(8000));
  sendBytes(1400, 'a');
  ASSERT_EQ(take().size(), 1u);
  deviceSend(ackFromDevice(iss + 1401, 300));  // the peer's buffer holds what it got, unread
  sendBytes(1400, 'b');
  EXPECT_TRUE(take().empty()) << "300 bytes is below a segment and half of 8000";
  advance(TcpEndpointLimits::kBaseRetransmitMs + kTimerCycleMs);
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].seq, iss + 1401);
  EXPECT_EQ(segs[0].payload, Bytes(300, 'b'));
  deviceSend(ackFromDevice(iss + 1701, 8000));
  segs = take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].payload, Bytes(1100, 'b'));
  EXPECT_EQ(owner->errors(), 0);
}

TEST_F(TcpTimerTest, PartialAckFreesNothingAndTheWholeSegmentIsResent) {
  establish();
  sendBytes(100);
  take();
  deviceSend(ackFromDevice(iss + 1 + 50));
  EXPECT_EQ(owner->ackedBytes(), 0u);
  EXPECT_EQ(flow()->retransmitQueueCount(), 1);
  const std::vector<uint64_t> times = watchData(400);
  ASSERT_EQ(times.size(), 1u);
  auto all = written();
  EXPECT_EQ(all.back().payload.size(), 100u);
  EXPECT_EQ(all.back().seq, iss + 1);
}

TEST_F(TcpTimerTest, NoTimerWithNothingOutstanding) {
  establish();
  const uint32_t pending = tmrPendingCount();
  advance(1000);
  EXPECT_TRUE(take().empty());
  EXPECT_LE(tmrPendingCount(), pending);
}

TEST_F(TcpTimerTest, ClosedWindowIsProbedUntilThePeerOpensIt) {
  ASSERT_NO_FATAL_FAILURE(establishWithWindow(0));  // established with a closed window
  sendBytes(300);
  EXPECT_TRUE(take().empty()) << "the buffer waits for the window";
  // Probes: bare ACKs with sequence SND.UNA - 1, 250 ms apart and doubling.
  std::vector<uint64_t> probes;
  const uint64_t start = nowMs();
  while (nowMs() - start < 4000) {
    advance(kTimerCycleMs);
    for (const Seg& s : take()) {
      ASSERT_TRUE(s.payload.empty()) << "no data into a closed window";
      EXPECT_EQ(s.flags, ACK);
      EXPECT_EQ(s.seq, iss);
      probes.push_back(nowMs() - start);
      deviceSend(ackFromDevice(iss + 1, 0));  // the peer restates its closed window
    }
  }
  ASSERT_GE(probes.size(), 3u);
  EXPECT_NEAR(static_cast<double>(probes[0]), 250, 45);
  EXPECT_NEAR(static_cast<double>(probes[1] - probes[0]), 500, 45);
  EXPECT_NEAR(static_cast<double>(probes[2] - probes[1]), 1000, 45);
  // Only after the next probe does the peer tell of an open window.
  bool sentData = false;
  while (!sentData && nowMs() - start < 20000) {
    advance(kTimerCycleMs);
    for (const Seg& s : take()) {
      if (!s.payload.empty()) {
        sentData = true;
        EXPECT_EQ(s.payload.size(), 300u);
      } else {
        deviceSend(ackFromDevice(iss + 1, 4000));
      }
    }
  }
  EXPECT_TRUE(sentData);
  EXPECT_EQ(owner->errors(), 0);
}

TEST_F(TcpTimerTest, APeerThatAnswersProbesIsNeverGivenUp) {
  ASSERT_NO_FATAL_FAILURE(establishWithWindow(0));
  sendBytes(10);
  const uint64_t start = nowMs();
  while (nowMs() - start < 130000) {
    advance(100);
    for (const Seg& s : take()) {
      if (s.payload.empty()) deviceSend(ackFromDevice(iss + 1, 0));
    }
  }
  EXPECT_EQ(owner->errors(), 0) << owner->eventText();
  EXPECT_EQ(flow()->tcpState(), EstablishedState);
}

TEST_F(TcpTimerTest, GracefulDisconnectWaitsForTheQueueAndTheWindow) {
  ASSERT_NO_FATAL_FAILURE(establishWithWindow(150));
  sendBytes(100, 'a');
  sendBytes(100, 'b');
  auto f = flow();
  f->disconnect(f, false);
  settle();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u) << "the 50 bytes left of the window are too few to split the second buffer for";
  EXPECT_EQ(f->tcpState(), EstablishedState);
  deviceSend(ackFromDevice(iss + 101, 150));
  segs = take();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].payload, Bytes(100, 'b'));
  EXPECT_EQ(segs[1].flags, FIN | ACK);
  EXPECT_EQ(segs[1].seq, iss + 201);
  EXPECT_EQ(f->tcpState(), FinWait1State);
}

using TessaruTimerTest = krv::testing::TimerServiceTest;

struct TimerTarget {
  void fired(uint32_t id, std::shared_ptr<TcpSocket>) { ids.push_back(id); }
  std::vector<uint32_t> ids;
};
using TargetTimer = TessaruTimer<TcpSocket, TimerTarget>;

TEST_F(TessaruTimerTest, StartCancelAndStatuses) {
  TimerTarget target;
  uint32_t a = 0, b = 0;
  ASSERT_EQ(TargetTimer::create(nullptr, &target, &TimerTarget::fired, &a), kStatusSuccess);
  ASSERT_EQ(TargetTimer::create(nullptr, &target, &TimerTarget::fired, &b), kStatusSuccess);
  EXPECT_NE(a, b);
  EXPECT_EQ(TargetTimer::start(a, 100), kStatusSuccess);
  EXPECT_EQ(TargetTimer::start(b, 100), kStatusSuccess);
  EXPECT_EQ(TargetTimer::cancel(b), kStatusSuccess);
  EXPECT_EQ(TargetTimer::cancel(b), kStatusNotFound);
  EXPECT_EQ(TargetTimer::start(b, 100), kStatusNotFound);
  advanceMs(200);
  EXPECT_EQ(target.ids, std::vector<uint32_t>{a}) << "the cancelled timer never fires";
  EXPECT_EQ(TargetTimer::start(a, 40), kStatusSuccess) << "one-shot, started again";
  EXPECT_EQ(TargetTimer::start(a, 60), kStatusSuccess) << "moves the pending timer";
  advanceMs(40);
  EXPECT_EQ(target.ids.size(), 1u);
  advanceMs(40);
  EXPECT_EQ(target.ids.size(), 2u);
  EXPECT_EQ(TargetTimer::cancel(a), kStatusSuccess);
  EXPECT_EQ(TargetTimer::count(), 0u);
}

TEST_F(TessaruTimerTest, IdentifiersSkipZeroWhenTheyWrap) {
  TimerTarget target;
  TargetTimer::restartIdentifiersAfter(0xFFFFFFFEu);
  uint32_t ids[3] = {};
  for (uint32_t& id : ids) ASSERT_EQ(TargetTimer::create(nullptr, &target, &TimerTarget::fired, &id), kStatusSuccess);
  EXPECT_EQ(ids[0], 0xFFFFFFFFu);
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], 2u);
  for (uint32_t id : ids) TargetTimer::cancel(id);
}

}  // namespace
}  // namespace tcptest
