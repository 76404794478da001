// The frame paths against a scripted server in the namespace bed: a plain
// UDP socket at the service address answers the client's Sync with a
// hand-built Established and then sends the frames each case needs (out of
// order, twice, in pieces, from an unknown connection, old Established),
// reading what the client sends back. Timers run on the virtual clock.
#include <algorithm>
#include <optional>

#include "common/hvx/hvx_frame.h"
#include "common/hvx/hvx_frame_builder.h"
#include "common/hvx/hvx_frame_validate.h"
#include "common/hvx/hvx_rt_frame.h"
#include "common/hvx/hvx_version.h"
#include "common/hvx/hvx_wire.h"
#include "tests/common/hvx/engine/privileged/hvx_bed_fixture.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace hvx_scripted_server_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;
using krv::gwtest::UdpTestPeer;

// A frame from the client, its header in host order.
struct Seen {
  std::vector<uint8_t> bytes;  // as they came
  HvxFrameHeader header{};
  uint32_t sourceId = 0;
};

std::optional<Seen> decode(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHvxCommonHeaderLength) return std::nullopt;
  Seen s;
  s.bytes = bytes;
  std::vector<uint8_t> copy = bytes;
  if (failed(hvxFrameConvertByteOrder(copy.data(), copy.size()))) return std::nullopt;
  std::memcpy(&s.header, copy.data(), sizeof s.header);
  if (bytes.size() >= 24) s.sourceId = hvxGetOpaque32(bytes.data() + 20);
  return s;
}

class HvxScriptedServerTest : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed_->runInGw([&] { server_ = std::make_unique<UdpTestPeer>(krv::testing::kBedServiceAddress, 5008); });
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    server_.reset();
    HvxBedTest::TearDown();
  }

  // The next frame from the client that passes `want` (others skipped).
  std::optional<Seen> next(const std::function<bool(const Seen&)>& want = nullptr, int waitMs = 3000) {
    for (int i = 0; i < 200; ++i) {
      uint16_t port = 0;
      auto bytes = server_->receive(waitMs, &port);
      if (!bytes) return std::nullopt;
      clientPort_ = port;
      auto seen = decode(*bytes);
      if (seen && !(seen->header.flags & kHvxFlagUnsequenced) && seen->header.type != kHvxFrameAbort &&
          (!seenSequenced_ || static_cast<int32_t>(seen->header.sequence + 1 - clientNext_) > 0)) {
        clientNext_ = seen->header.sequence + 1;
        seenSequenced_ = true;
      }
      if (seen && (!want || want(*seen))) return seen;
    }
    return std::nullopt;
  }

  void toClient(std::vector<uint8_t> bytes) {
    ASSERT_EQ(server_->sendTo(krv::testing::kBedDevAddressA, clientPort_, bytes), 0);
  }

  std::vector<uint8_t> established(uint32_t sequence, uint16_t window = 64, uint16_t heartbeatSeconds = 0,
                                   uint8_t multiple = 3) {
    HvxSyncFrame e{};
    e.header = {0, kHvxFrameEstablished, 0, sequence, clientIsn_ + 1, clientId_, kHvxFlagSourceId, 0};
    e.sourceId = kServerId;
    e.headerLength = kHvxSyncHeaderLength;
    e.heartBeatMultiple = multiple;
    e.heartBeatSeconds = heartbeatSeconds;
    e.options = 0x40;
    e.mtu = e.mtuCopy = 1400;
    e.windowSizeTx = e.windowSizeRx = window;
    e.minRetransmitCount = 10;
    e.minRetransmitTimeout = 600;
    e.delayAckTime = 100;
    std::memcpy(e.identity, serverIdentity_, sizeof serverIdentity_);
    e.versionLength = 6;
    std::memcpy(e.version, "3.2QOR", 6);
    std::vector<uint8_t> out(kHvxSyncHeaderLength);
    size_t length = 0;
    hvxEncodeFrame(e, nullptr, 0, out.data(), out.size(), &length);
    hvxSealFrame(out.data(), out.size(), out.data() + offsetof(HvxSyncFrame, identity));
    return out;
  }

  // A sequenced Data frame of the server, unsealed when `seal` is false.
  std::vector<uint8_t> data(uint32_t sequence, const std::vector<uint8_t>& payload, uint16_t flags = kHvxFlagSourceId,
                            uint32_t destination = 0, uint32_t ack = 0) {
    HvxDataFrameParts parts{};
    parts.header = {0, kHvxFrameData, 0, sequence, ack ? ack : clientIsn_ + 1, destination ? destination : clientId_,
                    flags, 0};
    parts.sourceId = kServerId;
    parts.payload = payload.empty() ? nullptr : payload.data();
    parts.payloadLength = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> out(64 + payload.size());
    size_t length = 0;
    hvxBuildDataFrame(parts, out.data(), out.size(), &length);
    out.resize(length);
    hvxSealFrame(out.data(), out.size(), serverIdentity_);
    return out;
  }

  // A fragment of `whole` (a frame in wire order) at `offset`.
  std::vector<uint8_t> piece(const std::vector<uint8_t>& whole, uint16_t offset, uint16_t length, uint16_t total) {
    std::vector<uint8_t> out(kHvxFragmentHeaderLength + length);
    std::memcpy(out.data(), whole.data(), 16);
    hvxPutBe16(out.data(), static_cast<uint16_t>(out.size()));
    out[2] = kHvxFrameFragment;
    hvxPutBe16(out.data() + 16, 0x0140);
    hvxPutOpaque32(out.data() + 20, kServerId);
    hvxPutBe16(out.data() + 24, total);
    hvxPutBe16(out.data() + 26, offset);
    for (uint16_t i = 0; i < length; ++i) out[kHvxFragmentHeaderLength + i] = offset + i < whole.size() ? whole[offset + i] : 0;
    hvxSealFrame(out.data(), out.size(), serverIdentity_);
    return out;
  }

  // Opens a connection and answers its Sync; the handle once established.
  uint32_t establish(uint16_t window = 64, uint16_t heartbeatSeconds = 0, uint8_t multiple = 3) {
    const uint32_t handle = open();
    auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
    EXPECT_TRUE(sync.has_value());
    if (!sync) return 0;
    clientIsn_ = sync->header.sequence;
    clientId_ = sync->sourceId;
    EXPECT_EQ(clientId_, handle) << "the Sync names the connection by its handle";
    toClient(established(kServerIsn, window, heartbeatSeconds, multiple));
    EXPECT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
    EXPECT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
    return handle;
  }

  HvxMib mibOf(uint32_t handle) {
    HvxMib m{};
    ::hvxGetConnectionMib(handle, &m);
    return m;
  }

  static constexpr uint32_t kServerId = 0x5EEDF00D;
  static constexpr uint32_t kServerIsn = 1000;
  uint8_t serverIdentity_[32] = {'F', 'E', 'D', 'C', 'B', 'A', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};
  std::unique_ptr<UdpTestPeer> server_;
  uint16_t clientPort_ = 0;
  uint32_t clientIsn_ = 0;
  uint32_t clientId_ = 0;
  uint32_t clientNext_ = 0;  // the client's next sequence as far as seen
  bool seenSequenced_ = false;
};

TEST_F(HvxScriptedServerTest, FramesAheadWaitAndAreReleasedInOrderAndTheSameOneTwiceIsADuplicate) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);

  toClient(data(kServerIsn + 2, rpcMessage(5, 2, 0)));
  toClient(data(kServerIsn + 2, rpcMessage(5, 2, 0)));
  ASSERT_TRUE(eventually([&] { return mibOf(handle).ulDuplicateFramesIn == 1; }))
      << mibOf(handle).ulDuplicateFramesIn;
  EXPECT_TRUE(receivedCopy().empty()) << "one ahead: held";
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0)));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 2; }));
  const auto messages = splitMessages(receivedCopy());
  uint32_t first = 0, second = 0;
  std::memcpy(&first, messages[0].data() + 8, 4);
  std::memcpy(&second, messages[1].data() + 8, 4);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(mibOf(handle).ulOutOfOrderFramesIn, 2u);
}

TEST_F(HvxScriptedServerTest, TheEstablishedWindowSetsTheAutomaticAcknowledgement) {
  startEngine();
  const struct {
    uint16_t window;
    uint32_t autoAck;
  } cases[] = {{12, 3}, {100, 16}, {8, 0}};
  for (const auto& c : cases) {
    const uint32_t handle = establish(c.window);
    ASSERT_NE(handle, 0u);
    HvxConnection* record = hvxLookupConnection(handle, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ulAutoAck, c.autoAck) << "window " << c.window;
  }
}

TEST_F(HvxScriptedServerTest, AFrameOfNoConnectionIsAnsweredWithAbort69OnlyWhenItNamesItsSource) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  toClient(data(kServerIsn + 1, {1, 2, 3, 4}, 0, handle ^ 0x00FF0000));
  EXPECT_FALSE(next([](const Seen& s) { return s.header.type == kHvxFrameAbort; }, 300).has_value());
  toClient(data(kServerIsn + 1, {1, 2, 3, 4}, kHvxFlagSourceId, handle ^ 0x00FF0000));
  auto abort = next([](const Seen& s) { return s.header.type == kHvxFrameAbort; });
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(hvxGetBe32(abort->bytes.data() + 28), 69u);
  EXPECT_EQ(hvxGetOpaque32(abort->bytes.data() + 12), kServerId) << "sent to the frame's source";
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished) << "the live connection is untouched";
}

TEST_F(HvxScriptedServerTest, AReplayedOldEstablishedIsAnsweredWithAbort95) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  toClient(established(kServerIsn - 500));
  auto abort = next([](const Seen& s) { return s.header.type == kHvxFrameAbort; });
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(hvxGetBe32(abort->bytes.data() + 28), 95u);
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{95}; }));
}

TEST_F(HvxScriptedServerTest, FragmentsAreReassembledWithinTheWindowAndOverlapsCounted) {
  startEngine();
  const uint32_t handle = establish(16);
  ASSERT_NE(handle, 0u);
  const std::vector<uint8_t> whole = data(kServerIsn + 1, rpcMessage(9, 77, 200));
  const uint16_t total = static_cast<uint16_t>(whole.size());
  // Two pieces overlapping by 10 bytes.
  toClient(piece(whole, 0, 110, total));
  toClient(piece(whole, 100, static_cast<uint16_t>(total - 100), total));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
  EXPECT_EQ(mibOf(handle).ullDuplicateBytesIn, 10u);
  EXPECT_EQ(mibOf(handle).ulReasmOKs, 1u);
  // At expected + window the piece is kept (a chain starts); one beyond it is not.
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  const uint32_t window = record->ulWindowSizeRx;
  const uint32_t expected = kServerIsn + 2;
  const std::vector<uint8_t> far = data(expected + window, rpcMessage(9, 1, 10));
  const std::vector<uint8_t> farther = data(expected + window + 1, rpcMessage(9, 1, 10));
  const uint32_t before = mibOf(handle).ulInDiscards;
  toClient(piece(far, 0, 10, static_cast<uint16_t>(far.size())));
  toClient(piece(farther, 0, 10, static_cast<uint16_t>(farther.size())));
  toClient(data(expected, rpcMessage(9, 2, 0)));  // a marker frame behind them
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 2; }));
  EXPECT_EQ(mibOf(handle).ulInDiscards - before, 1u) << "only the piece beyond the window is dropped";
}

TEST_F(HvxScriptedServerTest, PiecesBeyondTheTotalEndTheConnectionWithReason2) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  const std::vector<uint8_t> bytes = data(kServerIsn + 1, std::vector<uint8_t>(580, 0x11));
  ASSERT_EQ(bytes.size(), 604u);
  // 257 one-byte pieces of a 604-byte frame, none overlapping.
  for (uint16_t i = 0; i < 257; ++i) toClient(piece(bytes, static_cast<uint16_t>(2 * i), 1, 604));
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{2}; }));
}

TEST_F(HvxScriptedServerTest, AHeartbeatLeavesAfterTheHeartbeatTimeOfSendSilence) {
  auto& clock = useVirtualClock();
  startEngine();
  // The client's own heartbeat time comes from its settings: 30 s by default.
  const uint32_t handle = establish(64, 30, 3);
  ASSERT_NE(handle, 0u);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  if (record->ulHeartBeatTime != 30000) GTEST_SKIP() << "heartbeat time " << record->ulHeartBeatTime;
  while (next(nullptr, 200)) {
  }  // the client's frames so far, then acknowledged
  toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
  ASSERT_TRUE(eventually([&] { return record->ulLastSeqNumAckedByPeer == clientNext_; }))
      << record->ulLastSeqNumAckedByPeer << " " << clientNext_ << " next " << record->ulNextSeqNum << " hdr "
      << mibOf(handle).ulInHdrErrors << " disc " << mibOf(handle).ulInDiscards << " acks " << record->ulTotalAcksReceived;
  const uint32_t lastTx = record->ulLastPacketTimeStampTx;
  const uint32_t now = static_cast<uint32_t>(clock.monotonicMs());
  ASSERT_LT(now - lastTx, 29850u);
  clock.advanceMs(29850 - (now - lastTx));
  tmrSettle();
  EXPECT_FALSE(next([](const Seen& s) { return s.header.flags & kHvxFlagHeartbeat; }, 200).has_value());
  clock.advanceMs(100);
  tmrSettle();
  auto heartbeat = next([](const Seen& s) { return s.header.flags & kHvxFlagHeartbeat; });
  ASSERT_TRUE(heartbeat.has_value()) << record->ulTotalHeartBeatTx << " tx " << record->ulLastPacketTimeStampTx
                                     << " now " << static_cast<uint32_t>(clock.monotonicMs()) << " flags " << std::hex
                                     << record->ulFlags << " pending timers " << tmrPendingCount();
  EXPECT_TRUE(heartbeat->header.flags & kHvxFlagUnsequenced);
}

TEST_F(HvxScriptedServerTest, ACloseCompletesAgainstASilentServer) {
  auto& clock = useVirtualClock();
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
  const uint32_t words[4] = {handle, 0, 7, 0};
  std::memcpy(close->data, words, sizeof words);
  ASSERT_GE(::hvxDispatchRequest(close), 0);
  ASSERT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFrameMortis; }).has_value());
  EXPECT_EQ(recorder_.timesCompleted(close), 0) << "kept until the close ends";
  for (int i = 0; i < 40 && recorder_.timesCompleted(close) == 0; ++i) {
    clock.advanceMs(500);
    tmrSettle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(close) == 1; }));
  EXPECT_EQ(recorder_.statusOf(close), kStatusSuccess);
  heapFree(close);
  EXPECT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFramePostMortem; }).has_value());
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

TEST_F(HvxScriptedServerTest, ANumberedFrameTheBindingRefusesEndsTheConnectionWithReason2) {
  krv::testing::NullBindingOptions options;
  // The Sync, the acknowledgement of the Established, then the numbered
  // frame with the open record's control items is refused.
  options.refuseTransmit = 3;
  binding_.reset();
  binding_ = std::make_unique<krv::testing::NullBinding>(sink_, options);
  startEngine();
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  toClient(established(kServerIsn));
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{2}; }));
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  // Nothing numbered beyond the Sync reached the server.
  while (auto seen = next(nullptr, 200)) {
    if (seen->header.type == kHvxFrameData) EXPECT_TRUE(seen->header.flags & kHvxFlagUnsequenced);
  }
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// Timers against a server that stops sending, on the virtual clock.
class HvxScriptedTimersTest : public HvxScriptedServerTest {
 protected:
  // Established, the client's frames so far acknowledged, then quiet.
  HvxConnection* quietConnection(uint32_t* handleOut) {
    const uint32_t handle = establish();
    *handleOut = handle;
    HvxConnection* record = handle ? hvxLookupConnection(handle, 0) : nullptr;
    if (!record) return nullptr;
    while (next(nullptr, 200)) {
    }
    toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
    eventually([&] { return record->ulLastSeqNumAckedByPeer == clientNext_; });
    return record;
  }
  // Moves the virtual clock to `ms` after the client's last transmission.
  void toSendSilence(HvxConnection* record, uint32_t ms) {
    auto& clock = *virtualClock_;
    const uint32_t since = static_cast<uint32_t>(clock.monotonicMs()) - record->ulLastPacketTimeStampTx;
    if (ms > since) clock.advanceMs(ms - since);
    tmrSettle();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends a connection at once (close, mode abort) and forgets its frames.
  void endConnection(uint32_t handle) {
    RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
    const uint32_t words[4] = {handle, kHvxCloseAbort, 1, 0};
    std::memcpy(close->data, words, sizeof words);
    ASSERT_GE(::hvxDispatchRequest(close), 0);
    ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(close) == 1; }));
    heapFree(close);
    ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
    while (next(nullptr, 100)) {
    }
    seenSequenced_ = false;
    clientNext_ = 0;
  }
  std::optional<Seen> heartbeat(int waitMs = 300) {
    return next([](const Seen& s) { return (s.header.flags & kHvxFlagHeartbeat) != 0; }, waitMs);
  }
  void SetUp() override {
    HvxScriptedServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    virtualClock_ = &useVirtualClock();
    startEngine();
    // The timer service's first pass only takes its bearings.
    virtualClock_->advanceMs(kTimerCycleMs);
    tmrSettle();
  }
  krv::testing::VirtualClock* virtualClock_ = nullptr;
};

TEST_F(HvxScriptedTimersTest, AMultipleOf0Or1ActsAs2ForTheAnswerAtOnceFlag) {
  const struct {
    uint16_t multiple;
    bool answerAtOnce;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}};
  for (const auto& k : cases) {
    uint32_t handle = 0;
    HvxConnection* record = quietConnection(&handle);
    ASSERT_NE(record, nullptr);
    if (record->ulHeartBeatTime != 30000) GTEST_SKIP() << "heartbeat time " << record->ulHeartBeatTime;
    record->usHeartBeatMultiple = k.multiple;
    toSendSilence(record, 29900);
    auto beat = heartbeat(1000);
    ASSERT_TRUE(beat.has_value()) << "multiple " << k.multiple << " tx " << record->ulLastPacketTimeStampTx << " now "
                                  << static_cast<uint32_t>(virtualClock_->monotonicMs()) << " hb "
                                  << record->ulHeartBeatTime << " beats " << record->ulTotalHeartBeatTx << " acked "
                                  << record->ulLastSeqNumAckedByPeer << " next " << record->ulNextSeqNum;
    EXPECT_EQ((beat->header.flags & kHvxFlagCongestion) != 0, k.answerAtOnce) << "multiple " << k.multiple;
    endConnection(handle);
  }
}

TEST_F(HvxScriptedTimersTest, AHeartbeatTimeOf0SendsNoHeartbeat) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  record->ulHeartBeatTime = 0;
  toSendSilence(record, 120000);
  EXPECT_FALSE(heartbeat().has_value());
}

TEST_F(HvxScriptedTimersTest, AKeepAliveFollowsOnlyFromAPeriodAbove600000WithOption0x20) {
  const struct {
    uint32_t period;
    uint32_t keepAlives;
  } cases[] = {{600000, 0}, {600001, 1}};
  for (const auto& k : cases) {
    uint32_t handle = 0;
    HvxConnection* record = quietConnection(&handle);
    ASSERT_NE(record, nullptr);
    record->ulHeartBeatTime = k.period;
    record->usOptions |= 0x20;
    toSendSilence(record, k.period - 100);
    ASSERT_TRUE(heartbeat(1000).has_value()) << k.period;
    virtualClock_->advanceMs(10000);
    tmrSettle();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hvxKeepAlivesFired(handle), k.keepAlives) << k.period;
    endConnection(handle);
  }
}

TEST_F(HvxScriptedTimersTest, TheIncompleteSessionTimerEndsAnEstablishedConnectionTheSessionNeverTook) {
  openContext_ = 0;  // the session layer does not hold the connection
  const uint32_t handle = open();
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  record->ulIncompleteConnectionTimeout = 5000;
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  toClient(established(kServerIsn));
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  virtualClock_->advanceMs(5100);
  tmrSettle();
  // Established: the peer knows the connection, so it is told (no 0x4000).
  auto abort = next([](const Seen& s) { return s.header.type == kHvxFrameAbort; });
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(hvxGetBe32(abort->bytes.data() + 28), 113u);
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

TEST_F(HvxScriptedTimersTest, AFrameAboveTheMtuGoesInPiecesThatShrinkFromTheSixthTransmission) {
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  EXPECT_LE(sync->bytes.size(), 1472u) << "a Sync is never cut";
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  std::vector<uint8_t> e = established(kServerIsn);
  hvxPutBe16(e.data() + 32, 1472);  // the server's MTU, then sealed again
  e[18] = e[19] = 0;
  hvxSealFrame(e.data(), e.size(), e.data() + offsetof(HvxSyncFrame, identity));
  toClient(e);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  while (next(nullptr, 200)) {
  }
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->usCurrentMTU, 1472);
  // One RPC message of 1476 bytes: a Data frame of 1500 bytes.
  send(handle, rpcMessage(7, 1, 1464));
  const auto pieces = [&] {
    std::vector<Seen> out;
    while (auto seen = next([](const Seen& s) { return s.header.type == kHvxFrameFragment; }, 300)) {
      out.push_back(*seen);
      if (out.size() == 2) break;
    }
    return out;
  };
  virtualClock_->advanceMs(kHvxTickMs);
  tmrSettle();
  auto first = pieces();
  ASSERT_EQ(first.size(), 2u);
  size_t bytes = 0;
  for (const Seen& p : first) {
    EXPECT_LE(p.bytes.size() - kHvxFragmentHeaderLength, 1444u);
    bytes += p.bytes.size() - kHvxFragmentHeaderLength;
    EXPECT_EQ(hvxGetBe16(p.bytes.data() + 24), 1500u) << "the whole frame's length";
  }
  EXPECT_EQ(bytes, 1500u);
  // Unacknowledged, the frame is sent again; from the sixth transmission the
  // MTU is min(548, 1472 / 2) for IPv4.
  size_t largest = 0;
  size_t sixthPieces = 0;
  for (int step = 0; step < 2000 && sixthPieces < 3; ++step) {
    virtualClock_->advanceMs(kHvxTickMs * 4);
    tmrSettle();
    while (auto piece = next([](const Seen& s) { return s.header.type == kHvxFrameFragment; }, 20)) {
      if (piece->header.transmissionCount < 5) continue;  // the first five transmissions
      largest = std::max(largest, piece->bytes.size());
      ++sixthPieces;
    }
  }
  ASSERT_GE(sixthPieces, 3u) << "1500 bytes in pieces of at most 520";
  EXPECT_LE(largest, 548u);
  EXPECT_GT(largest, 400u);
}

TEST_F(HvxScriptedServerTest, AnAbortOfAConnectionStillInSyncSentIsNotSent) {
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFrameSync; }).has_value());
  RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
  const uint32_t words[4] = {handle, kHvxCloseAbort, 3, 0};
  std::memcpy(close->data, words, sizeof words);
  ASSERT_GE(::hvxDispatchRequest(close), 0);
  ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(close) == 1; }));
  heapFree(close);
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  EXPECT_FALSE(next([](const Seen& s) { return s.header.type == kHvxFrameAbort; }, 300).has_value());
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

std::vector<uint8_t> realTimeFrame(uint32_t destination, uint64_t flowTag, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(kHvxRtHeaderLength + kHvxRtIntegrityLength + payload.size());
  size_t length = 0;
  hvxBuildRtFrame(destination, flowTag, false, 0, payload.data(), payload.size(), out.data(), out.size(), &length);
  out.resize(length);
  return out;
}

TEST_F(HvxScriptedServerTest, RealTimeFramesTravelBothWaysWithTheirFlowTag) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  // Client to server: a real-time send request.
  RequestBlock* r = sendRecorder_.newBlock(HVX_REQ_SEND_REALTIME, sizeof(HvxRealTimeSendParameters) + 5);
  HvxRealTimeSendParameters p{handle, 0, 5, 0, 0x1122334455667788ull};
  std::memcpy(r->data, &p, sizeof p);
  std::memcpy(r->data + sizeof p, "hello", 5);
  ASSERT_GE(::hvxDispatchRequest(r), 0);
  uint16_t port = 0;
  std::optional<std::vector<uint8_t>> frame;
  for (int i = 0; i < 20 && !frame; ++i) {
    auto bytes = server_->receive(1000, &port);
    if (bytes && bytes->size() > 2 && (*bytes)[2] == kHvxFrameRealTime) frame = bytes;
  }
  ASSERT_TRUE(frame.has_value());
  HvxRtFrameView v{};
  HvxPeerView none{};
  none.usNCState = kHvxStateEstablished;
  hvxValidateRtFrame(frame->data(), frame->size(), &none, &v);
  EXPECT_EQ(v.flowTag, 0x1122334455667788ull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.payload), v.payloadLength), "hello");
  EXPECT_EQ(hvxGetOpaque32(frame->data() + 4), kServerId) << "named by the server's id";
  // Server to client: delivered as 0x1003 with the flow tag first.
  toClient(realTimeFrame(handle, 0xA1B2C3D4E5F60718ull, {9, 8, 7}));
  ASSERT_TRUE(eventually([&] { return realtimeCopy().size() == 1; }));
  const auto got = realtimeCopy()[0];
  ASSERT_EQ(got.size(), 11u);
  uint64_t tag = 0;
  std::memcpy(&tag, got.data(), 8);
  EXPECT_EQ(tag, 0xA1B2C3D4E5F60718ull);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(HvxScriptedTimersTest, ARealTimeFrameKeepsThePeerReachable) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  if (record->ulHeartBeatTime != 30000) GTEST_SKIP() << "heartbeat time " << record->ulHeartBeatTime;
  record->usHeartBeatMultiple = 2;  // the answer-at-once flag from 29 900 ms of receive silence
  toSendSilence(record, 20000);
  toClient(realTimeFrame(handle, 1, {1}));
  ASSERT_TRUE(eventually([&] { return realtimeCopy().size() == 1; }));
  toSendSilence(record, 29900);
  auto beat = heartbeat(1000);
  ASSERT_TRUE(beat.has_value());
  EXPECT_FALSE(beat->header.flags & kHvxFlagCongestion) << "heard from 10 s ago: no hurry";
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

TEST_F(HvxScriptedServerTest, AFullWindowHoldsFramesBackUntilTheServerAcknowledges) {
  startEngine();
  const uint32_t handle = establish(8);
  ASSERT_NE(handle, 0u);
  // Messages of a frame each: one more than the window.
  for (uint32_t i = 0; i < 9; ++i) send(handle, rpcMessage(5, i, 1300));
  std::vector<uint32_t> sequences;
  while (auto seen = next(nullptr, 500)) {
    if (seen->header.type == kHvxFrameData && !(seen->header.flags & kHvxFlagUnsequenced)) {
      if (std::find(sequences.begin(), sequences.end(), seen->header.sequence) == sequences.end()) {
        sequences.push_back(seen->header.sequence);
      }
    }
  }
  // The control-record frame and seven messages fill the window of 8.
  EXPECT_EQ(sequences.size(), 8u);
  toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
  bool more = false;
  while (auto seen = next(nullptr, 500)) {
    if (seen->header.type == kHvxFrameData && !(seen->header.flags & kHvxFlagUnsequenced) &&
        std::find(sequences.begin(), sequences.end(), seen->header.sequence) == sequences.end()) {
      more = true;
    }
  }
  EXPECT_TRUE(more) << "the acknowledgement opens the window again";
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

TEST_F(HvxScriptedServerTest, AnEstablishedWhoseIdentityDiffersFromTheHeldOneEndsWithReason5) {
  startEngine();
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  std::memcpy(record->sPeerPermanentId, "0011223344556677", 16);  // held from an earlier attempt
  toClient(established(kServerIsn));
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{5}; }));
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

TEST_F(HvxScriptedServerTest, PeerControlItemsPauseAndResumeRpcAndSetTheMtu) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  uint32_t serverSequence = kServerIsn + 1;
  const auto controlFrame = [&](uint16_t type, uint16_t value) {
    uint8_t block[16];
    HvxControlBlockWriter writer(block, sizeof block);
    EXPECT_EQ(writer.addShort(type, value), kStatusSuccess);
    size_t length = 0;
    EXPECT_EQ(writer.finish(&length), kStatusSuccess);
    HvxDataFrameParts parts{};
    parts.header = {0, kHvxFrameData, 0, serverSequence++, clientIsn_ + 1, clientId_, kHvxFlagSourceId, 0};
    parts.sourceId = kServerId;
    parts.controlBlock = block;
    parts.controlBlockLength = static_cast<uint32_t>(length);
    std::vector<uint8_t> out(128);
    size_t total = 0;
    EXPECT_EQ(hvxBuildDataFrame(parts, out.data(), out.size(), &total), kStatusSuccess);
    out.resize(total);
    hvxSealFrame(out.data(), out.size(), serverIdentity_);
    return out;
  };
  const auto rpcFrames = [&] {
    size_t n = 0;
    while (auto seen = next(nullptr, 300)) {
      if (seen->header.type == kHvxFrameData && seen->bytes.size() > 40 && !(seen->header.flags & kHvxFlagUnsequenced)) {
        ++n;
      }
    }
    return n;
  };
  while (next(nullptr, 200)) {
  }
  toClient(controlFrame(kHvxControlPeerMtu, 600));
  ASSERT_TRUE(eventually([&] { return record->usPeerMTU == 600; }));
  EXPECT_EQ(record->usCurrentMTU, 600);
  toClient(controlFrame(kHvxControlXoff, 0));
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagPeerXoff) != 0; }));
  send(handle, rpcMessage(3, 1, 100));
  EXPECT_EQ(rpcFrames(), 0u) << "paused by the peer";
  toClient(controlFrame(kHvxControlXon, 0));
  EXPECT_GE(rpcFrames(), 1u) << "sent once the peer resumes";
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

TEST_F(HvxScriptedTimersTest, ASyncWithoutAnswerForTheWholeRetransmissionTimeEndsWithReason6) {
  const uint32_t handle = open();
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  record->ulMaxTotalRetxTimeout = 10000;
  ASSERT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFrameSync; }).has_value());
  for (int i = 0; i < 200 && disconnectsCopy().empty(); ++i) {
    virtualClock_->advanceMs(500);
    tmrSettle();
    while (next(nullptr, 5)) {
    }
  }
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{6}; }));
  EXPECT_FALSE(next([](const Seen& s) { return s.header.type == kHvxFrameAbort; }, 200).has_value())
      << "the server never knew the connection";
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// An Abort that passes only its own check (sealed with another identity).
std::vector<uint8_t> unauthenticatedAbort(uint32_t destination, uint32_t reason) {
  HvxAbortFrame a{};
  a.header = {0, kHvxFrameAbort, 0, 1, 1, destination, kHvxFlagSourceId, 0};
  a.sourceId = 0;
  a.headerLength = kHvxCloseHeaderLength;
  a.reason = reason;
  std::vector<uint8_t> out(kHvxCloseHeaderLength);
  size_t length = 0;
  hvxEncodeFrame(a, nullptr, 0, out.data(), out.size(), &length);
  const uint8_t stranger[32] = {'9', '9', '9', '9'};
  hvxSealFrame(out.data(), out.size(), stranger);
  return out;
}

TEST_F(HvxScriptedServerTest, AnUnauthenticatedAbort69FromTheOnlyServerAddressEndsTheConnection) {
  startEngine();
  openFlags_ = 0x1;  // unauthenticated Aborts 69 and 71 steer the server address
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  toClient(unauthenticatedAbort(handle, 70));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished) << "any other reason is discarded";
  toClient(unauthenticatedAbort(handle, 69));
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{69}; }));
}

}  // namespace hvx_scripted_server_test
