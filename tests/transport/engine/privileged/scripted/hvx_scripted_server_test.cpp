// The frame paths against a scripted server in the namespace bed: a plain
// UDP socket at the service address answers the client's Sync with a
// hand-built Established and then sends the frames each case needs (out of
// order, twice, in pieces, from an unknown connection, old Established),
// reading what the client sends back. Timers run on the virtual clock.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_frame_validate.h"
#include "transport/frame/hvx_rt_frame.h"
#include "transport/frame/hvx_version.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_redirect.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_settings.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "config/config_store.h"
#include "tests/fixtures/event_capture.h"
#include "services/policy/system_events.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"
#include "tests/testing/gateway/udp_test_peer.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::loadBe32;
using krv::packetbytes::storeBe16;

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

  // The next frame from the client that passes `want` (others skipped);
  // by default waits up to the test wait bound for each frame.
  std::optional<Seen> next(const std::function<bool(const Seen&)>& want = nullptr,
                           int waitMs = krv::testing::kTestWaitBoundMs) {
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
    ++datagramsToEngine_;
  }

  std::vector<uint8_t> established(uint32_t sequence, uint16_t window = 64, uint16_t heartbeatSeconds = 0,
                                   uint8_t multiple = 3) {
    HvxSyncFrame e{};
    e.header = {0, kHvxFrameEstablished, 0, sequence, clientIsn_ + 1, clientId_, kHvxFlagSourceId, 0};
    e.sourceId = kServerId;
    e.headerLength = kHvxSyncHeaderLength;
    e.heartBeatMultiple = multiple;
    e.heartBeatSeconds = heartbeatSeconds;
    e.options = establishedOptions_;
    e.mtu = e.mtuCopy = 1400;
    e.windowSizeTx = e.windowSizeRx = window;
    e.minRetransmitCount = 10;
    e.minRetransmitTimeout = 600;
    e.delayAckTime = 100;
    std::memcpy(e.identity, serverIdentity_, sizeof serverIdentity_);
    e.versionLength = establishedVersionLength_;
    std::memcpy(e.version, establishedVersion_, sizeof e.version);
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

  // The server's Mortis (sequenced, like its Data) with a reason.
  std::vector<uint8_t> mortis(uint32_t sequence, uint32_t reason) {
    HvxCloseFrame m{};
    m.header = {0, kHvxFrameMortis, 0, sequence, clientIsn_ + 1, clientId_, kHvxFlagSourceId, 0};
    m.sourceId = kServerId;
    m.headerLength = kHvxCloseHeaderLength;
    m.terminateReason = reason;
    std::vector<uint8_t> out(kHvxCloseHeaderLength);
    size_t length = 0;
    hvxEncodeFrame(m, nullptr, 0, out.data(), out.size(), &length);
    hvxSealFrame(out.data(), out.size(), serverIdentity_);
    return out;
  }

  // A Data frame whose control block pushes the window multiplier (0x102d).
  std::vector<uint8_t> multiplierFrame(uint32_t sequence, uint16_t multiplier) {
    const std::vector<uint8_t> settings = oneSetting(0x102d, multiplier);
    uint8_t block[64];
    HvxControlBlockWriter writer(block, sizeof block);
    EXPECT_EQ(writer.addValue(kHvxControlSettings, settings.data(), static_cast<uint16_t>(settings.size())),
              kStatusSuccess);
    size_t length = 0;
    EXPECT_EQ(writer.finish(&length), kStatusSuccess);
    return controlData(sequence, clientIsn_ + 1, block, length);
  }

  // A Data frame whose control block pushes the options setting (0x1008)
  // and names the server's point of presence (0x8008): the service address.
  std::vector<uint8_t> trackingFrame(uint32_t sequence, uint16_t options) {
    const std::vector<uint8_t> settings = oneSetting(0x1008, options);
    SilSockAddress pop{};
    pop.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, krv::testing::kBedServiceAddress, &pop.m_address.ipv4.addr);
    pop.m_address.ipv4.port = htons(5008);
    uint8_t block[128];
    HvxControlBlockWriter writer(block, sizeof block);
    EXPECT_EQ(writer.addValue(kHvxControlSettings, settings.data(), static_cast<uint16_t>(settings.size())),
              kStatusSuccess);
    EXPECT_EQ(writer.addValue(kHvxControlPopAddress, reinterpret_cast<const uint8_t*>(&pop), sizeof pop),
              kStatusSuccess);
    size_t length = 0;
    EXPECT_EQ(writer.finish(&length), kStatusSuccess);
    return controlData(sequence, clientIsn_ + 1, block, length);
  }

  // A sequenced Data frame of the server carrying only a control block.
  std::vector<uint8_t> controlData(uint32_t sequence, uint32_t ack, const uint8_t* block, size_t length) {
    HvxDataFrameParts parts{};
    parts.header = {0, kHvxFrameData, 0, sequence, ack, clientId_, kHvxFlagSourceId, 0};
    parts.sourceId = kServerId;
    parts.controlBlock = block;
    parts.controlBlockLength = static_cast<uint32_t>(length);
    std::vector<uint8_t> out(64 + length);
    size_t total = 0;
    EXPECT_EQ(hvxBuildDataFrame(parts, out.data(), out.size(), &total), kStatusSuccess);
    out.resize(total);
    hvxSealFrame(out.data(), out.size(), serverIdentity_);
    return out;
  }

  // The server's bare acknowledgement of `base` with a bitmap asking for
  // the frames at the given offsets from it.
  std::vector<uint8_t> selackFrame(uint32_t base, const std::vector<uint32_t>& asked) {
    std::vector<uint8_t> bitmap(hvxSackBitmapBytes(64), 0);
    for (const uint32_t d : asked) {
      EXPECT_TRUE(hvxSackMarkMissing(bitmap.data(), static_cast<uint32_t>(bitmap.size()), d));
    }
    HvxDataFrameParts parts{};
    parts.header = {0, kHvxFrameData, 0, kServerIsn + 1, base, clientId_, kHvxFlagSourceId | kHvxFlagUnsequenced, 0};
    parts.sourceId = kServerId;
    parts.sackBitmap = bitmap.data();
    parts.sackBytes = static_cast<uint32_t>(bitmap.size());
    std::vector<uint8_t> out(128);
    size_t length = 0;
    EXPECT_EQ(hvxBuildDataFrame(parts, out.data(), out.size(), &length), kStatusSuccess);
    out.resize(length);
    hvxSealFrame(out.data(), out.size(), serverIdentity_);
    return out;
  }

  // A fragment of `whole` (a frame in wire order) at `offset`.
  std::vector<uint8_t> piece(const std::vector<uint8_t>& whole, uint16_t offset, uint16_t length, uint16_t total) {
    std::vector<uint8_t> out(kHvxFragmentHeaderLength + length);
    std::memcpy(out.data(), whole.data(), 16);
    storeBe16(out.data(), static_cast<uint16_t>(out.size()));
    out[2] = kHvxFrameFragment;
    storeBe16(out.data() + 16, 0x0140);
    hvxPutOpaque32(out.data() + 20, kServerId);
    storeBe16(out.data() + 24, total);
    storeBe16(out.data() + 26, offset);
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

  // Reads the client's frames until every sequenced frame it has sent so far
  // has come (its next sequence seen), so that an acknowledgement of
  // clientNext_ covers them all; waits the test bound for each frame, never
  // a stretch of silence, which a loaded machine can stretch past a frame.
  bool seeEverythingSent(const HvxConnection* record) {
    while (!seenSequenced_ || clientNext_ != record->ulNextSeqNum) {
      if (!next()) {
        ADD_FAILURE() << "the client's frames up to " << record->ulNextSeqNum << " never came; seen up to "
                      << clientNext_;
        return false;
      }
    }
    return true;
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
  uint16_t establishedOptions_ = 0x40;  // the server's options (0x2: the client may roam)
  char establishedVersion_[6] = {'3', '.', '2', 'Q', 'O', 'R'};  // the server's version text and its length
  uint16_t establishedVersionLength_ = 6;
  uint32_t clientIsn_ = 0;
  uint32_t clientId_ = 0;
  uint32_t clientNext_ = 0;  // the client's next sequence as far as seen
  bool seenSequenced_ = false;

  // Before a table row's own connection: nothing received or ended yet, and
  // no client sequence seen.
  void startRow() {
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.clear();
      disconnects_.clear();
    }
    seenSequenced_ = false;
    clientNext_ = 0;
  }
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

// Two frames lost in one window (N + 1 and N + 3): the resend of N + 1
// releases the frames held behind it up to the next gap only, and the resend
// of N + 3 the rest; every message once and in order.
TEST_F(HvxScriptedServerTest, TwoGapsInOneWindowDrainUpToEachGapOnceAndInOrder) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  const uint32_t n = kServerIsn + 1;
  const auto counters = [&] { return messageCounters(receivedCopy()); };
  for (uint32_t i : {0u, 2u, 4u, 5u}) toClient(data(n + i, rpcMessage(5, i, 0)));
  ASSERT_TRUE(eventually([&] { return mibOf(handle).ulOutOfOrderFramesIn == 3; }));
  ASSERT_TRUE(eventually([&] { return counters() == std::vector<uint32_t>{0}; }));
  toClient(data(n + 1, rpcMessage(5, 1, 0)));
  ASSERT_TRUE(eventually([&] { return counters().size() == 3; }));
  settle();
  EXPECT_EQ(counters(), (std::vector<uint32_t>{0, 1, 2})) << "up to the second gap";
  toClient(data(n + 3, rpcMessage(5, 3, 0)));
  ASSERT_TRUE(eventually([&] { return counters().size() == 6; }));
  settle();
  EXPECT_EQ(counters(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mibOf(handle).ulDuplicateFramesIn, 0u);
}

TEST_F(HvxScriptedServerTest, AMortisAheadOfAGapClosesOnlyAfterTheFramesBeforeItAreDelivered) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  // N + 1, the Mortis N + 2, then N: the Mortis waits its turn.
  toClient(data(kServerIsn + 2, rpcMessage(5, 2, 0)));
  toClient(mortis(kServerIsn + 3, 35));
  settle();
  EXPECT_TRUE(disconnectsCopy().empty()) << "the frame before the Mortis is missing";
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0)));
  ASSERT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{35}; }));
  const auto messages = splitMessages(receivedCopy());
  ASSERT_EQ(messages.size(), 2u);
  uint32_t first = 0, second = 0;
  std::memcpy(&first, messages[0].data() + 8, 4);
  std::memcpy(&second, messages[1].data() + 8, 4);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(receivedAtDisconnectCopy(), std::vector<size_t>{receivedCopy().size()}) << "both messages, then the close";
  auto postMortem = next([](const Seen& s) { return s.header.type == kHvxFramePostMortem; });
  ASSERT_TRUE(postMortem.has_value());
  EXPECT_EQ(postMortem->header.acknowledgement, kServerIsn + 4) << "the Mortis acknowledged with what came before it";
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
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

// The server's version text in its six bytes gives the binary version, and
// from 2.6 on a window multiplier the server pushes scales both windows and
// the queue limits; a length past the six bytes gives 0 (no scaling).
TEST_F(HvxScriptedServerTest, TheEstablishedVersionTextDecidesWhetherThePushedMultiplierScalesTheWindows) {
  startEngine();
  const struct {
    const char* text;
    uint16_t length;
    uint32_t version;
    uint16_t multiplier;  // after the server pushes 8
  } cases[] = {{"3.2QOR", 6, 0x30002, 8}, {"2.6", 3, 0x20006, 8}, {"2.5", 3, 0x20005, 1}, {"3.2QOR", 7, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " length " + std::to_string(c.length));
    startRow();
    std::memset(establishedVersion_, 0, sizeof establishedVersion_);
    std::memcpy(establishedVersion_, c.text, std::strlen(c.text));
    establishedVersionLength_ = c.length;
    const uint32_t handle = establish();
    ASSERT_NE(handle, 0u);
    HvxConnection* record = hvxLookupConnection(handle, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ulPeerBinaryHvxVersion, c.version);
    toClient(multiplierFrame(kServerIsn + 1, 8));
    ASSERT_TRUE(eventually([&] { return mibOf(handle).ulInDataFrames >= 1; }));
    // The engine's thread sets the multiplier first, then the windows and
    // the queue limits: none is read before all are in place (or the wait
    // ran out, and the checks below show which is not).
    EXPECT_TRUE(eventually([&] {
      return record->usWindowMultiplier == c.multiplier && record->ulMaxScalableWindowTx == 64u * c.multiplier &&
             record->ulMaxScalableWindowRx == 64u * c.multiplier &&
             hvxQueue(record, kHvxFOUQ)->limit == 2u * 64 * c.multiplier + 1 &&
             hvxQueue(record, kHvxOUTQ)->limit == 2u * 64 * c.multiplier;
    })) << record->usWindowMultiplier;
    EXPECT_EQ(record->ulMaxScalableWindowTx, 64u * c.multiplier);
    EXPECT_EQ(record->ulMaxScalableWindowRx, 64u * c.multiplier);
    EXPECT_EQ(hvxQueue(record, kHvxFOUQ)->limit, 2u * 64 * c.multiplier + 1);
    EXPECT_EQ(hvxQueue(record, kHvxOUTQ)->limit, 2u * 64 * c.multiplier);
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
  EXPECT_EQ(loadBe32(abort->bytes.data() + 28), 69u);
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
  EXPECT_EQ(loadBe32(abort->bytes.data() + 28), 95u);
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

// With a pushed multiplier the receive window is the scaled one for pieces
// as for whole frames: a frame in pieces far beyond the base window behind
// a gap is kept and delivered once the gap fills (its pieces were thrown
// away, and the peer had to send every such frame again).
TEST_F(HvxScriptedServerTest, PiecesWithinAScaledWindowAreKeptBeyondTheBaseWindow) {
  startEngine();
  const uint32_t handle = establish(16);
  ASSERT_NE(handle, 0u);
  toClient(multiplierFrame(kServerIsn + 1, 8));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(eventually([&] { return record->ulMaxScalableWindowRx == 16u * 8; }));
  const uint32_t expected = kServerIsn + 2;  // missing: the gap
  const uint32_t before = mibOf(handle).ulInDiscards;
  const auto inPieces = [&](uint32_t sequence, uint32_t counter) {
    const std::vector<uint8_t> whole = data(sequence, rpcMessage(9, counter, 200));
    const uint16_t total = static_cast<uint16_t>(whole.size());
    toClient(piece(whole, 0, 100, total));
    toClient(piece(whole, 100, static_cast<uint16_t>(total - 100), total));
  };
  inPieces(expected + 100, 100);  // beyond the base window of 16, within 128
  inPieces(expected + 127, 127);  // the last sequence the scaled window takes
  ASSERT_TRUE(eventually([&] { return mibOf(handle).ulReasmOKs == 2; }))
      << "discards " << mibOf(handle).ulInDiscards - before << ", pieces " << mibOf(handle).ulReasmReqds
      << ", made whole " << mibOf(handle).ulReasmOKs;
  EXPECT_EQ(mibOf(handle).ulInDiscards - before, 0u);
  for (uint32_t s = expected; s < expected + 100; ++s) toClient(data(s, rpcMessage(9, s - expected, 0)));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 101; }))
      << splitMessages(receivedCopy()).size();
}

// A piece is what its checked length covers: bytes appended to its datagram
// are no part of it. A frame made whole from pieces that is itself a piece
// is refused (pieces do not nest).
TEST_F(HvxScriptedServerTest, PiecesAreTheirCheckedLengthAndDoNotNest) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  const struct {
    const char* name;
    bool nested;
    size_t tail;  // bytes appended to the second piece's datagram
    bool delivered;
  } cases[] = {
      {"a tail behind the second piece", false, 7, true},
      {"a piece made of pieces", true, 0, false},
  };
  uint32_t sequence = kServerIsn + 1;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const size_t messagesBefore = splitMessages(receivedCopy()).size();
    const uint32_t failsBefore = mibOf(handle).ulReasmFails;
    std::vector<uint8_t> whole = data(sequence, rpcMessage(9, sequence, 200));
    if (row.nested) whole = piece(whole, 0, static_cast<uint16_t>(whole.size()), static_cast<uint16_t>(whole.size()));
    const uint16_t total = static_cast<uint16_t>(whole.size());
    std::vector<uint8_t> second = piece(whole, 100, static_cast<uint16_t>(total - 100), total);
    second.insert(second.end(), row.tail, 0xEE);
    toClient(piece(whole, 0, 100, total));
    toClient(second);
    if (row.delivered) {
      ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == messagesBefore + 1; }));
      ++sequence;
    } else {
      ASSERT_TRUE(eventually([&] { return mibOf(handle).ulReasmFails == failsBefore + 1; }));
      toClient(data(sequence, rpcMessage(9, sequence, 0)));  // the frame's own resend, whole
      ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == messagesBefore + 1; }));
      ++sequence;
    }
    EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
  }
}

// Frames held out of order and fragment chains count against the
// connection's bound: beyond it a new frame or chain is dropped without
// being acknowledged, and the server's resends bring it once the bound has
// room again; every message arrives once and in order.
TEST_F(HvxScriptedServerTest, HeldFramesAndChainsStayWithinTheirByteBound) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  hvxSetHeldBytesLimitForTest(4000);
  struct RestoreLimit {
    ~RestoreLimit() { hvxSetHeldBytesLimitForTest(0); }
  } restore;
  const uint32_t n = kServerIsn + 1;
  const auto frameOf = [&](uint32_t i) { return data(n + i, rpcMessage(9, i, 1000)); };
  const auto counters = [&] { return messageCounters(receivedCopy()); };
  // Six frames behind a gap: only some fit.
  const uint32_t discardsBefore = mibOf(handle).ulInDiscards;
  for (uint32_t i = 1; i <= 6; ++i) toClient(frameOf(i));
  ASSERT_TRUE(eventually([&] { return mibOf(handle).ulOutOfOrderFramesIn == 6; }));
  EXPECT_GT(mibOf(handle).ulInDiscards, discardsBefore) << "beyond the bound";
  // A frame whose pieces add up to more than the bound starts no chain.
  const std::vector<uint8_t> big = data(n + 7, rpcMessage(9, 7, 4200));
  const uint16_t bigTotal = static_cast<uint16_t>(big.size());
  toClient(piece(big, 0, 1000, bigTotal));
  toClient(frameOf(0));  // the gap
  ASSERT_TRUE(eventually([&] { return !counters().empty(); }));
  settle();
  const size_t first = counters().size();
  EXPECT_GE(first, 2u) << "the gap and at least one held frame";
  EXPECT_LT(first, 7u) << "not all six behind it were held";
  hvxSetHeldBytesLimitForTest(0);
  // The server resends what it has not seen acknowledged.
  for (uint32_t i = 1; i <= 6; ++i) toClient(frameOf(i));
  for (uint16_t at = 0; at < bigTotal; at += 1000) {
    toClient(piece(big, at, static_cast<uint16_t>(std::min<int>(1000, bigTotal - at)), bigTotal));
  }
  ASSERT_TRUE(eventually([&] { return counters().size() == 8; })) << counters().size();
  EXPECT_EQ(counters(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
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
  settle();
  ASSERT_TRUE(seeEverythingSent(record));  // the client's frames so far, then acknowledged
  toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
  ASSERT_TRUE(eventually([&] { return record->ulLastSeqNumAckedByPeer == clientNext_; }))
      << record->ulLastSeqNumAckedByPeer << " " << clientNext_ << " next " << record->ulNextSeqNum << " hdr "
      << mibOf(handle).ulInHdrErrors << " disc " << mibOf(handle).ulInDiscards << " acks " << record->ulTotalAcksReceived;
  settle();
  const uint32_t lastTx = record->ulLastPacketTimeStampTx;
  const uint32_t now = static_cast<uint32_t>(clock.monotonicMs());
  ASSERT_LT(now - lastTx, 29850u);
  advanceClock(29850 - (now - lastTx));
  EXPECT_FALSE(next([](const Seen& s) { return s.header.flags & kHvxFlagHeartbeat; }, 200).has_value());
  advanceClock(100);
  auto heartbeat = next([](const Seen& s) { return s.header.flags & kHvxFlagHeartbeat; });
  ASSERT_TRUE(heartbeat.has_value()) << record->ulTotalHeartBeatTx << " tx " << record->ulLastPacketTimeStampTx
                                     << " now " << static_cast<uint32_t>(clock.monotonicMs()) << " flags " << std::hex
                                     << record->ulFlags << " pending timers " << tmrPendingCount();
  EXPECT_TRUE(heartbeat->header.flags & kHvxFlagUnsequenced);
}

TEST_F(HvxScriptedServerTest, ACloseCompletesAgainstASilentServer) {
  useVirtualClock();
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
    advanceClock(500);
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
    if (seen->header.type == kHvxFrameData) {
      EXPECT_TRUE(seen->header.flags & kHvxFlagUnsequenced);
    }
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
    settle();  // every frame the client had to send is sent
    if (!seeEverythingSent(record)) return nullptr;
    // Acknowledged in full: a frame left outstanding would be resent when
    // the clock moves on, and a resend is no silence.
    toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
    settle();
    if (record->ulLastSeqNumAckedByPeer != clientNext_) {
      ADD_FAILURE() << "acknowledged " << record->ulLastSeqNumAckedByPeer << ", sent up to " << clientNext_;
      return nullptr;
    }
    return record;
  }
  // Moves the virtual clock to `ms` after the client's last transmission,
  // with the engine quiet before and after: the last transmission read is
  // the last one, and what falls due at the new time has been sent.
  void toSendSilence(HvxConnection* record, uint32_t ms) {
    settle();
    const uint32_t since = static_cast<uint32_t>(virtualClock_->monotonicMs()) - record->ulLastPacketTimeStampTx;
    if (ms > since) advanceClock(ms - since);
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
  // A heartbeat that must come waits the test bound (kTestWaitBoundMs);
  // the short default is for checks that none comes.
  std::optional<Seen> heartbeat(int waitMs = 300) {
    return next([](const Seen& s) { return (s.header.flags & kHvxFlagHeartbeat) != 0; }, waitMs);
  }
  void SetUp() override {
    HvxScriptedServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    virtualClock_ = &useVirtualClock();
    startEngine();
    // The timer service's first pass only takes its bearings.
    advanceClock(kTimerCycleMs);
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
    auto beat = heartbeat(krv::testing::kTestWaitBoundMs);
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
    ASSERT_TRUE(heartbeat(krv::testing::kTestWaitBoundMs).has_value()) << k.period;
    advanceClock(10000);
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
  advanceClock(5100);
  // Established: the peer knows the connection, so it is told (no 0x4000).
  auto abort = next([](const Seen& s) { return s.header.type == kHvxFrameAbort; });
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(loadBe32(abort->bytes.data() + 28), 113u);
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
  storeBe16(e.data() + 32, 1472);  // the server's MTU, then sealed again
  e[18] = e[19] = 0;
  hvxSealFrame(e.data(), e.size(), e.data() + offsetof(HvxSyncFrame, identity));
  toClient(e);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  while (next(nullptr, 200)) {
  }
  // Everything sent so far acknowledged: the timer resends only the oldest
  // outstanding frame, which is to be the large one.
  toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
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
  advanceClock(kHvxTickMs);
  auto first = pieces();
  ASSERT_EQ(first.size(), 2u);
  size_t bytes = 0;
  for (const Seen& p : first) {
    EXPECT_LE(p.bytes.size() - kHvxFragmentHeaderLength, 1444u);
    bytes += p.bytes.size() - kHvxFragmentHeaderLength;
    EXPECT_EQ(loadBe16(p.bytes.data() + 24), 1500u) << "the whole frame's length";
  }
  EXPECT_EQ(bytes, 1500u);
  // Unacknowledged, the frame is sent again; from the sixth transmission the
  // MTU is min(548, 1472 / 2) for IPv4.
  size_t largest = 0;
  size_t sixthPieces = 0;
  for (int step = 0; step < 2000 && sixthPieces < 3; ++step) {
    advanceClock(kHvxTickMs * 4);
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

// --- received frames that cannot be queued for delivery ---------------------------------------

// Heaps whose memory the test can refuse: armed, the next allocation of at
// least `atLeast` bytes on the engine thread fails.
struct RefusingAllocator {
  static std::atomic<bool> armed;
  static std::atomic<size_t> atLeast;
  static void* allocate(size_t alignment, size_t bytes) {
    if (bytes >= atLeast.load() && hvxOnEngineThread() && armed.exchange(false)) return nullptr;
    return alignment > 8 ? std::aligned_alloc(alignment, bytes) : std::malloc(bytes);
  }
  static void release(void* memory, size_t) { std::free(memory); }
};
std::atomic<bool> RefusingAllocator::armed{false};
std::atomic<size_t> RefusingAllocator::atLeast{SIZE_MAX};

class HvxScriptedDeliveryTest : public HvxScriptedServerTest {
 protected:
  void SetUp() override {
    const HeapSystemAllocator allocator{RefusingAllocator::allocate, RefusingAllocator::release};
    heapSetSystemAllocator(&allocator);  // the engine's heaps, made now, keep it
    HvxScriptedServerTest::SetUp();
    heapSetSystemAllocator(nullptr);
    if (IsSkipped() || HasFatalFailure()) return;
    // The received work the connection holds while delivery is paused: 4 payloads.
    const uint8_t four[4] = {0, 0, 0, 4};
    ASSERT_EQ(krv::configSetBinary(four, 4, "00001013", kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings),
              kStatusSuccess);
  }
  void TearDown() override {
    RefusingAllocator::armed = false;
    HvxScriptedServerTest::TearDown();
  }
  // The client's acknowledgement: once one of its frames carries `expected`
  // or more (waited for up to the wait bound; 0: no wait), as its frames of
  // a further 400 ms carry it, so that one acknowledging more shows.
  uint32_t settledAck(uint32_t expected = 0) {
    uint32_t ack = 0;
    bool reached = expected == 0;
    const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    auto quietEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < giveUp && (!reached || std::chrono::steady_clock::now() < quietEnd)) {
      const auto seen = next(nullptr, 100);
      if (!seen) continue;
      ack = seen->header.acknowledgement;
      sawBitmap_ = sawBitmap_ || (seen->header.flags & kHvxFlagSack) != 0;
      if (!reached && static_cast<int32_t>(ack - expected) >= 0) {
        reached = true;
        quietEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
      }
    }
    return ack;
  }
  void pauseDelivery(uint32_t handle, bool pause) {
    RequestBlock* r = recorder_.newBlock(pause ? HVX_REQ_RECEIVE_OFF : HVX_REQ_RECEIVE_ON, 4);
    std::memcpy(r->data, &handle, 4);
    ASSERT_GE(::hvxDispatchRequest(r), 0);
    ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(r) == 1; }));
    heapFree(r);  // kept by the recorder
  }
  std::vector<uint32_t> counters() { return messageCounters(receivedCopy()); }
  bool sawBitmap_ = false;  // a frame settledAck saw carried a selective-acknowledgement bitmap
};

// A received frame in order whose payload cannot be queued for the session
// core is not acknowledged: the server's resend brings it once. When the
// session core refuses it for good, the connection ends with reason 2 and
// an Error event, never silently. A reliable frame behind more real-time
// frames than the secured-frame queue's limit is delivered like any other
// (the queue counts past its limit and refuses nothing).
TEST_F(HvxScriptedDeliveryTest, AFrameThatCannotBeQueuedIsNotAcknowledgedOrEndsTheConnection) {
  startEngine();
  enum class Fault { kAllocation, kPostingRefused, kRealTimeBurst };
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"no memory for the indication", Fault::kAllocation},
      {"the session core refuses the posting", Fault::kPostingRefused},
      {"real-time frames beyond the secured queue's limit", Fault::kRealTimeBurst},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    startRow();
    const uint32_t handle = establish();
    ASSERT_NE(handle, 0u);
    const uint32_t n = kServerIsn + 1;
    const std::vector<uint8_t> message = rpcMessage(5, 1, 1000);
    settledAck();
    krv::testing::EventCapture events;
    switch (row.fault) {
      case Fault::kAllocation: {
        RefusingAllocator::atLeast = message.size();
        RefusingAllocator::armed = true;
        toClient(data(n, message));
        ASSERT_TRUE(eventually([&] { return !RefusingAllocator::armed.load(); }));
        EXPECT_EQ(settledAck(n), n) << "not acknowledged";
        EXPECT_TRUE(receivedCopy().empty());
        toClient(data(n, message));  // the server's resend
        ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
        EXPECT_EQ(settledAck(n + 1), n + 1);
        EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
        break;
      }
      case Fault::kPostingRefused:
        session_->refuseNextCode = HVX_IND_RECEIVED;
        toClient(data(n, message));
        ASSERT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{2}; }));
        EXPECT_EQ(events.count(EV_HVX_PROCESSING_FRAME), 1u);
        EXPECT_TRUE(receivedCopy().empty());
        break;
      case Fault::kRealTimeBurst: {
        HvxConnection* record = hvxLookupConnection(handle, 0);
        ASSERT_NE(record, nullptr);
        const uint32_t limit = hvxQueue(record, kHvxSECR)->limit;
        for (uint32_t i = 0; i < limit + 32; ++i) toClient(realTimeFrame(handle, i, {1, 2, 3}));
        toClient(data(n, message));
        ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
        EXPECT_EQ(settledAck(n + 1), n + 1);
        break;
      }
    }
    EXPECT_LE(splitMessages(receivedCopy()).size(), 1u) << "never twice";
  }
}

// The session core paused delivery and the server ignores the XOFF: the
// connection holds four payloads (its work-queue size), takes nothing more,
// acknowledges nothing more and asks for nothing again (a resend would be
// taken back too); once delivery resumes, the server's resends bring the
// rest, every message once and in order.
TEST_F(HvxScriptedDeliveryTest, APeerIgnoringXoffGetsNothingAcknowledgedBeyondTheHeldWork) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  settledAck();
  pauseDelivery(handle, true);
  const uint32_t n = kServerIsn + 1;
  for (uint32_t i = 0; i < 7; ++i) toClient(data(n + i, rpcMessage(5, i, 40)));
  sawBitmap_ = false;
  EXPECT_EQ(settledAck(n + 4), n + 4) << "the held work's four frames only";
  EXPECT_FALSE(sawBitmap_) << "no bitmap asks for frames that would be taken back again";
  EXPECT_TRUE(receivedCopy().empty()) << "paused";
  pauseDelivery(handle, false);
  ASSERT_TRUE(eventually([&] { return counters().size() == 4; }));
  for (uint32_t i = 4; i < 7; ++i) toClient(data(n + i, rpcMessage(5, i, 40)));  // the server's resends
  ASSERT_TRUE(eventually([&] { return counters().size() == 7; }));
  EXPECT_EQ(counters(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(settledAck(n + 7), n + 7);
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
}

// With a window the server scaled, a pause holds what is in flight when the
// XOFF leaves (up to twice the scaled window, not the work-queue size): every
// frame is acknowledged, none is taken back and dropped, no bitmap asks for
// frames that arrived, and all are delivered once, in order, on resume.
TEST_F(HvxScriptedDeliveryTest, APauseWithAScaledWindowHoldsWhatIsInFlightAndAsksForNothing) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  toClient(multiplierFrame(kServerIsn + 1, 8));
  ASSERT_TRUE(eventually([&] { return record->ulMaxScalableWindowRx == 64u * 8; }));
  settledAck(kServerIsn + 2);
  pauseDelivery(handle, true);
  const uint32_t discards = mibOf(handle).ulInDiscards;
  const uint32_t n = kServerIsn + 2;
  constexpr uint32_t kInFlight = 40;  // ten times the work-queue size, within the scaled window
  for (uint32_t i = 0; i < kInFlight; ++i) toClient(data(n + i, rpcMessage(5, i, 40)));
  bool asked = false;
  uint32_t ack = 0;
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (ack != n + kInFlight && std::chrono::steady_clock::now() < giveUp) {
    const auto seen = next(nullptr, 100);
    if (!seen) continue;
    ack = seen->header.acknowledgement;
    asked = asked || (seen->header.flags & kHvxFlagSack) != 0;
  }
  EXPECT_EQ(ack, n + kInFlight) << "every frame in flight is held and acknowledged";
  EXPECT_EQ(mibOf(handle).ulInDiscards, discards) << "none taken back";
  EXPECT_FALSE(asked) << "no bitmap for frames that arrived";
  EXPECT_TRUE(receivedCopy().empty()) << "paused";
  pauseDelivery(handle, false);
  ASSERT_TRUE(eventually([&] { return counters().size() == kInFlight; }));
  std::vector<uint32_t> order(kInFlight);
  for (uint32_t i = 0; i < kInFlight; ++i) order[i] = i;
  EXPECT_EQ(counters(), order) << "each once, in order, without a resend";
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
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
  const std::optional<Seen> beat = heartbeat(krv::testing::kTestWaitBoundMs);
  ASSERT_TRUE(beat.has_value()) << "send silence "
                                << static_cast<uint32_t>(virtualClock_->monotonicMs()) -
                                       record->ulLastPacketTimeStampTx;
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
  // A sequenced Data frame not seen before (resends of the held ones are not).
  const auto isNew = [&](const Seen& s) {
    return s.header.type == kHvxFrameData && !(s.header.flags & kHvxFlagUnsequenced) &&
           std::find(sequences.begin(), sequences.end(), s.header.sequence) == sequences.end();
  };
  // The control-record frame and seven messages fill the window of 8: each
  // waited for within the test bound, then no ninth while the window is full.
  while (sequences.size() < 8) {
    auto seen = next(isNew);
    ASSERT_TRUE(seen.has_value()) << sequences.size() << " frames came";
    sequences.push_back(seen->header.sequence);
  }
  while (auto seen = next(isNew, 300)) sequences.push_back(seen->header.sequence);
  EXPECT_EQ(sequences.size(), 8u) << "frames beyond the window";
  toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
  EXPECT_TRUE(next(isNew).has_value()) << "the acknowledgement opens the window again";
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// The frames of one pass leave together (one send the system cuts into
// datagrams): each still arrives as a datagram of its own, whole, in
// sequence order, and a shorter frame amid full ones ends one run without
// taking bytes of the next. The clock stands still, so no frame is resent
// while they are read: any frame twice is the pass's own.
TEST_F(HvxScriptedServerTest, APassOfFramesArrivesAsWholeDatagramsInSequenceOrder) {
  useVirtualClock();
  startEngine();
  const uint32_t handle = establish(64);
  ASSERT_NE(handle, 0u);
  const std::vector<uint16_t> paddings = {1300, 1300, 1300, 200, 1300, 1300, 40, 1300, 1300};
  for (uint32_t i = 0; i < paddings.size(); ++i) send(handle, rpcMessage(5, i, paddings[i]));
  // The last message fills a frame of its own: that frame ends with it.
  const std::vector<uint8_t> last = rpcMessage(5, static_cast<uint32_t>(paddings.size() - 1), paddings.back());
  const auto endsWithLast = [&](const Seen& s) {
    return s.bytes.size() >= last.size() && std::equal(last.begin(), last.end(), s.bytes.end() - last.size());
  };
  std::vector<Seen> frames;
  bool lastSeen = false;
  // Every frame up to the last message (each within the test bound), then
  // whatever else comes while the client is quiet.
  while (auto seen = next(nullptr, lastSeen ? 300 : krv::testing::kTestWaitBoundMs)) {
    if (seen->header.type == kHvxFrameData && !(seen->header.flags & kHvxFlagUnsequenced)) {
      frames.push_back(*seen);
      lastSeen = lastSeen || endsWithLast(*seen);
    }
  }
  ASSERT_TRUE(lastSeen) << frames.size() << " frames came, the last message not among them";
  // Requests taken in one batch may share a frame: what counts is that the
  // frames carry every message, in order (each whole within one frame).
  std::vector<uint8_t> stream;
  for (const Seen& f : frames) stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
  auto from = stream.begin();
  for (uint32_t i = 0; i < paddings.size(); ++i) {
    const std::vector<uint8_t> message = rpcMessage(5, i, paddings[i]);
    from = std::search(from, stream.end(), message.begin(), message.end());
    ASSERT_NE(from, stream.end()) << "message " << i << " in order, in " << frames.size() << " frames";
    from += static_cast<std::ptrdiff_t>(message.size());
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes.size(), frames[i].header.length) << "frame " << i << " arrived whole";
    if (i > 0) {
      EXPECT_EQ(frames[i].header.sequence, frames[i - 1].header.sequence + 1) << "in order, none twice";
    }
  }
  // Shorter frames came amid full ones (the runs were cut there).
  size_t shorterThenLonger = 0;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    if (frames[i].bytes.size() < frames[i - 1].bytes.size() && frames[i + 1].bytes.size() > frames[i].bytes.size()) {
      ++shorterThenLonger;
    }
  }
  EXPECT_GE(shorterThenLonger, 1u);
}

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
    // Everything the client sent so far is acknowledged: an unacknowledged
    // frame would come again and pass for the paused message.
    return controlData(serverSequence++, clientNext_, block, length);
  };
  // A sequenced Data frame numbered from `from` on: a frame the client had
  // not sent before (a resent older one is no message of the pause).
  const auto isNew = [](const Seen& seen, uint32_t from) {
    return seen.header.type == kHvxFrameData && !(seen.header.flags & kHvxFlagUnsequenced) &&
           static_cast<int32_t>(seen.header.sequence - from) >= 0;
  };
  const auto newFrames = [&](uint32_t from) {
    size_t n = 0;
    while (auto seen = next(nullptr, 300)) {
      if (isNew(*seen, from)) ++n;
    }
    return n;
  };
  while (next(nullptr, 200)) {
  }
  toClient(controlFrame(kHvxControlPeerMtu, 600));
  // The engine thread sets the peer's MTU, then the current one.
  EXPECT_TRUE(eventually([&] { return record->usPeerMTU == 600 && record->usCurrentMTU == 600; }))
      << record->usPeerMTU << " " << record->usCurrentMTU;
  toClient(controlFrame(kHvxControlXoff, 0));
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagPeerXoff) != 0; }));
  while (next(nullptr, 200)) {
  }
  const uint32_t first = clientNext_;
  send(handle, rpcMessage(3, 1, 100));
  EXPECT_EQ(newFrames(first), 0u) << "paused by the peer";
  toClient(controlFrame(kHvxControlXon, 0));
  EXPECT_TRUE(next([&](const Seen& seen) { return isNew(seen, first); }).has_value()) << "sent once the peer resumes";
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
    advanceClock(500);
    while (next(nullptr, 5)) {
    }
  }
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{6}; }));
  EXPECT_FALSE(next([](const Seen& s) { return s.header.type == kHvxFrameAbort; }, 200).has_value())
      << "the server never knew the connection";
}

TEST_F(HvxScriptedTimersTest, FramesASelectiveAcknowledgementAsksForAreResentAtOnce) {
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  toClient(established(kServerIsn));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  while (next(nullptr, 200)) {
  }
  toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
  // Three RPC frames, one at a time, none acknowledged.
  std::vector<uint32_t> sequences;
  for (uint32_t i = 0; i < 3; ++i) {
    send(handle, rpcMessage(11, i + 1, 200));
    advanceClock(kHvxTickMs);
    auto frame = next([](const Seen& s) {
      return s.header.type == kHvxFrameData && !(s.header.flags & kHvxFlagUnsequenced) && s.bytes.size() > 40;
    });
    ASSERT_TRUE(frame.has_value());
    sequences.push_back(frame->header.sequence);
  }
  // The server asks for the first and the third (sent once, a moment ago).
  const uint32_t base = sequences[0];
  const std::vector<uint8_t> out = selackFrame(base, {0, sequences[2] - base});
  toClient(out);
  // No clock advance: the resends come from the acknowledgement itself.
  std::vector<uint32_t> resent;
  while (auto seen = next(nullptr, 300)) {
    if (seen->header.type == kHvxFrameData && seen->header.transmissionCount == 1) resent.push_back(seen->header.sequence);
  }
  EXPECT_EQ(resent, (std::vector<uint32_t>{sequences[0], sequences[2]}));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->sHvxMib.ulRetransmitFramesOut, 2u);
  // A bitmap based before what was already acknowledged is ignored.
  toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, sequences[1]));
  toClient(out);
  EXPECT_FALSE(next([](const Seen& s) { return s.header.type == kHvxFrameData && s.header.transmissionCount == 2; }, 300)
                   .has_value());
}

TEST_F(HvxScriptedTimersTest, ASilentPeerEndsTheConnectionWithReason6OnlyOnceItIsNoLongerSuspended) {
  constexpr uint32_t kSuspendedFlag = 0x40000000;
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  toClient(established(kServerIsn));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  record->ulMaxTotalRetxTimeout = 10000;
  record->ulFlags |= kSuspendedFlag;
  send(handle, rpcMessage(9, 1, 100));
  const auto silentFor = [&](int steps) {
    for (int i = 0; i < steps && disconnectsCopy().empty(); ++i) {
      advanceClock(500);
      while (next(nullptr, 5)) {
      }
    }
  };
  silentFor(60);  // 30 s, three times the limit
  EXPECT_TRUE(disconnectsCopy().empty()) << "the limit never fires while suspended";
  record->ulFlags &= ~kSuspendedFlag;
  silentFor(60);
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{6}; }));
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
  settle();
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished) << "any other reason is discarded";
  toClient(unauthenticatedAbort(handle, 69));
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{69}; }));
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// Reachability of the peer, its power-down and the device's sleep, on the
// virtual clock against the scripted server.
class HvxScriptedReachabilityTest : public HvxScriptedTimersTest {
 protected:
  // The policy engine's notices since the last clearNotices: every one asks
  // the session core to check the connection; a reachable peer's address
  // also reaches diagnostics.
  size_t notices(bool reachable) {
    const size_t addresses = diags_.peerAddressChanges().size() - addressesBefore_;
    const size_t checks = session_->connectionChecks().size() - checksBefore_;
    return reachable ? addresses : checks - addresses;
  }
  void clearNotices() {
    addressesBefore_ = diags_.peerAddressChanges().size();
    checksBefore_ = session_->connectionChecks().size();
  }
  size_t addressesBefore_ = 0;
  size_t checksBefore_ = 0;
  // Moves the virtual clock in steps of at most 5 s, the engine quiet
  // between them, until `ms` passed since the client last heard the server;
  // the client's frames are drained on the way.
  void toReceiveSilence(HvxConnection* record, uint32_t ms) {
    for (int i = 0; i < 1000; ++i) {
      settle();
      const uint32_t since = static_cast<uint32_t>(virtualClock_->monotonicMs()) - record->ulLastPacketTimeStampRx;
      if (since >= ms) break;
      advanceClock(std::min<uint32_t>(ms - since, 5000));
      while (next(nullptr, 5)) {
      }
    }
  }
  // The server's acknowledgement of everything the client sent.
  std::vector<uint8_t> ack(uint16_t flags = 0) {
    return data(kServerIsn + 1, {}, static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagUnsequenced | flags), 0,
                clientNext_);
  }
  krv::testing::FakeDiagsNotifications diags_;
};

TEST_F(HvxScriptedReachabilityTest, ASilentServerIsUnreachableAfterPTimesMAndItsNextFrameMakesItReachable) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  ASSERT_FALSE(record->ulFlags & kHvxFlagUnreachable) << "reachable once established";
  record->ulHeartBeatTime = 30000;
  record->usHeartBeatMultiple = 3;
  clearNotices();
  const size_t before = reachabilityCopy().size();
  krv::testing::EventCapture events;
  toReceiveSilence(record, 89900);
  EXPECT_FALSE(record->ulFlags & kHvxFlagUnreachable) << "not before P x M";
  toReceiveSilence(record, 90000);
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) != 0; }));
  toReceiveSilence(record, 150000);  // more silence tells nothing more
  EXPECT_EQ(events.count(EV_HVX_SESSION_UNREACHABLE), 1u);
  EXPECT_EQ(notices(false), 1u);
  EXPECT_EQ(hvxGetConnectionStatus(handle), 1u) << "the session core sees an unreachable connection";
  ASSERT_TRUE(eventually([&] { return reachabilityCopy().size() == before + 1; }));
  EXPECT_EQ(reachabilityCopy().back(), HVX_IND_UNREACHABLE);
  // The server is heard again.
  toClient(ack());
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) == 0; }));
  ASSERT_TRUE(eventually([&] { return reachabilityCopy().size() == before + 2; }));
  EXPECT_EQ(reachabilityCopy().back(), HVX_IND_REACHABLE);
  EXPECT_EQ(notices(true), 1u);
  EXPECT_EQ(events.count(EV_HVX_SESSION_REACHABLE), 1u);
  EXPECT_EQ(hvxGetConnectionStatus(handle), 0u);
}

TEST_F(HvxScriptedReachabilityTest, APowerDownHeartbeatHoldsTheConnectionUntilTheServersNextFrame) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  toClient(ack(kHvxFlagHeartbeat | kHvxFlagPowerDown));
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStatePeerSuspended; }));
  EXPECT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) != 0; }));
  // A message waits while the server sleeps.
  send(handle, rpcMessage(9, 1, 10));
  EXPECT_FALSE(next([](const Seen& s) { return s.header.type == kHvxFrameData && s.bytes.size() > 40; }, 300));
  // Its next frame wakes the connection, and the message goes.
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0), kHvxFlagSourceId, 0, clientNext_));
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  EXPECT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) == 0; }));
  EXPECT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFrameData && s.bytes.size() > 40; }));
  EXPECT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
}

TEST_F(HvxScriptedReachabilityTest, AFrameSentBeforeATwoHourSleepIsNotTimedOutRightAfterWake) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  record->ulMaxTotalRetxTimeout = 10000;
  send(handle, rpcMessage(9, 1, 100));
  advanceClock(kHvxTickMs);  // a send waits for the next engine tick
  ASSERT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFrameData && s.bytes.size() > 40; }));
  systemEventNotify(0);  // the system sleeps
  advanceClock(2u * 3600u * 1000u);
  systemEventNotify(1);  // and wakes
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagEngineSuspended) == 0; }));
  const auto silentFor = [&](int steps) {
    for (int i = 0; i < steps && disconnectsCopy().empty(); ++i) {
      advanceClock(500);
      while (next(nullptr, 5)) {
      }
    }
  };
  silentFor(10);  // 5 s after the wake
  EXPECT_TRUE(disconnectsCopy().empty()) << "the retransmission limit counts from the wake";
  silentFor(60);
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{6}; }));
}

TEST_F(HvxScriptedServerTest, ARoamEventDuringARetransmissionHoldResendsAtOnce) {
  useVirtualClock();  // no timer-driven resend: the clock stands still
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  send(handle, rpcMessage(9, 1, 100));
  auto first = next([](const Seen& s) { return s.header.type == kHvxFrameData && s.bytes.size() > 40; });
  ASSERT_TRUE(first.has_value());
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  rtLockAcquire(&record->sConnectionLock);
  record->ulFlags |= kHvxFlagRetransmitHeld;
  rtLockRelease(&record->sConnectionLock);
  RequestBlock* r = recorder_.newBlock(HVX_REQ_ROAM_SIGNAL, sizeof(HvxRoamSignalData));
  const HvxRoamSignalData d{handle, 1, reinterpret_cast<uintptr_t>(record->pInterfaceRegistration)};
  std::memcpy(r->data, &d, sizeof d);
  ASSERT_GE(::hvxDispatchRequest(r), 0);
  const uint32_t sequence = first->header.sequence;
  auto again = next([&](const Seen& s) { return s.header.type == kHvxFrameData && s.header.sequence == sequence; }, 1000);
  ASSERT_TRUE(again.has_value()) << "resent without waiting for the retransmission timer";
  EXPECT_GT(again->header.transmissionCount, first->header.transmissionCount);
  settle();  // the signal's route calculation too
  EXPECT_FALSE(record->ulFlags & kHvxFlagRetransmitHeld);
  EXPECT_TRUE(eventually([&] { return recorder_.timesCompleted(r) == 1; }));
  heapFree(r);  // kept by the recorder
}

// Which frames from the server's other port move the peer there. The peer
// follows only a connection that tracks its address (option 0x10, pushed as
// a setting) once the server announced its point of presence (item 0x8008),
// only while roaming is allowed, and only with a new frame in the window
// that passed every check, the binding's included. Everything else leaves
// the peer where it is.
TEST_F(HvxScriptedServerTest, OnlyANewInWindowFrameThatPassedEveryCheckMovesThePeerToItsSource) {
  const std::vector<uint8_t> refusedPrefix = {0xBA, 0xD0, 0xBA, 0xD0};
  krv::testing::NullBindingOptions options;
  options.refuseReceivedPrefix = refusedPrefix;
  binding_.reset();
  binding_ = std::make_unique<krv::testing::NullBinding>(sink_, options);
  startEngine();
  std::unique_ptr<UdpTestPeer> other;
  bed_->runInGw([&] { other = std::make_unique<UdpTestPeer>(krv::testing::kBedServiceAddress, 5009); });
  ASSERT_TRUE(other->ok());

  enum class Kind { kNew, kDuplicateOfHeld, kReplayOfDelivered, kAtTheWindowsEnd, kOld, kRefusedByBinding };
  enum class Outcome { kMoves, kUsedInPlace, kRefused, kDropped, kConnectionEnds };
  const struct Case {
    const char* name;
    bool tracked;   // option 0x10 and the announced point of presence
    bool roaming;   // the server allows roaming (0x2)
    Kind kind;
    Outcome outcome;
  } cases[] = {
      {"a new frame, not tracked", false, true, Kind::kNew, Outcome::kUsedInPlace},
      {"a duplicate of a held frame", true, true, Kind::kDuplicateOfHeld, Outcome::kDropped},
      {"a replay of a delivered frame", true, true, Kind::kReplayOfDelivered, Outcome::kDropped},
      {"a frame a whole window ahead", true, true, Kind::kAtTheWindowsEnd, Outcome::kDropped},
      {"a frame the binding refuses", true, true, Kind::kRefusedByBinding, Outcome::kConnectionEnds},
      {"a new frame in the window", true, true, Kind::kNew, Outcome::kMoves},
      // (The pushed options are kept as the client's settings: these come last.)
      {"a new frame, no roaming", true, false, Kind::kNew, Outcome::kRefused},
      {"an old frame, no roaming", true, false, Kind::kOld, Outcome::kDropped},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    establishedOptions_ = row.roaming ? 0x42 : 0x40;
    startRow();
    const uint32_t handle = establish();
    ASSERT_NE(handle, 0u);
    HvxConnection* record = hvxLookupConnection(handle, 0);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ((record->usOptions & kHvxOptionRoaming) != 0, row.roaming) << "as both sides allow";
    uint32_t sequence = kServerIsn + 1;
    if (row.tracked) {
      // The server asks the client to track its address and names its point of presence.
      toClient(trackingFrame(sequence++, static_cast<uint16_t>(record->usOptions | kHvxOptionPeerTracking)));
      ASSERT_TRUE(eventually([&] {
        return (record->usOptions & kHvxOptionPeerTracking) && (record->ulFlags & kHvxFlagPopReceived);
      }));
    }
    const uint32_t window = record->ulMaxScalableWindowRx;
    ASSERT_GT(window, 0u);
    const auto fromOther = [&](const std::vector<uint8_t>& frame) {
      ASSERT_EQ(other->sendTo(krv::testing::kBedDevAddressA, clientPort_, frame), 0);
    };
    std::vector<uint8_t> frame;
    switch (row.kind) {
      case Kind::kNew:
        frame = data(sequence, rpcMessage(5, 1, 0));
        break;
      case Kind::kDuplicateOfHeld:
        toClient(data(sequence + 1, rpcMessage(5, 2, 0)));
        ASSERT_TRUE(eventually([&] { return mibOf(handle).ulOutOfOrderFramesIn == 1; }));
        frame = data(sequence + 1, rpcMessage(5, 2, 0));
        break;
      case Kind::kReplayOfDelivered:
        toClient(data(sequence, rpcMessage(5, 1, 0)));
        ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
        frame = data(sequence, rpcMessage(5, 1, 0));
        break;
      case Kind::kAtTheWindowsEnd:
        frame = data(sequence + window, rpcMessage(5, 9, 0));
        break;
      case Kind::kOld:
        frame = data(sequence - window - 10, rpcMessage(5, 9, 0));
        break;
      case Kind::kRefusedByBinding: {
        std::vector<uint8_t> payload = refusedPrefix;
        payload.resize(16, 0);
        frame = data(sequence, payload);
        break;
      }
    }
    krv::testing::EventCapture events;
    const HvxMib before = mibOf(handle);
    fromOther(frame);
    switch (row.outcome) {
      case Outcome::kMoves:
      case Outcome::kUsedInPlace:
        ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
        break;
      case Outcome::kRefused:
        ASSERT_TRUE(eventually([&] { return mibOf(handle).ulInAddrErrors == before.ulInAddrErrors + 1; }));
        break;
      case Outcome::kDropped:
        ASSERT_TRUE(eventually([&] { return mibOf(handle).ulDuplicateFramesIn == before.ulDuplicateFramesIn + 1; }));
        EXPECT_EQ(mibOf(handle).ulInAddrErrors, before.ulInAddrErrors) << "not refused for its address";
        if (row.kind != Kind::kDuplicateOfHeld) {
          EXPECT_EQ(mibOf(handle).ulOutOfOrderFramesIn, before.ulOutOfOrderFramesIn) << "not held either";
        }
        break;
      case Outcome::kConnectionEnds:
        ASSERT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{54}; }));
        break;
    }
    // A frame from the service port behind it shows the connection took the
    // other port's frame as far as it ever will (behind a duplicate of a
    // held frame, that frame comes out too).
    if (row.outcome != Outcome::kConnectionEnds) {
      const bool tookOne = row.kind == Kind::kReplayOfDelivered || row.outcome == Outcome::kMoves ||
                           row.outcome == Outcome::kUsedInPlace;
      const uint32_t marker = tookOne ? sequence + 1 : sequence;
      const size_t want = splitMessages(receivedCopy()).size() + (row.kind == Kind::kDuplicateOfHeld ? 2 : 1);
      if (row.outcome == Outcome::kMoves) {
        fromOther(data(marker, rpcMessage(5, 7, 0)));
      } else {
        toClient(data(marker, rpcMessage(5, 7, 0)));
      }
      ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == want; }));
    }
    // (An ended connection's record is gone: only its events tell.)
    const auto peerPort = [&] { return ntohs(record->sPeerAddress.m_address.ipv4.port); };
    if (row.outcome == Outcome::kMoves) {
      EXPECT_EQ(peerPort(), 5009) << "the peer is the other port";
      EXPECT_EQ(events.count(EV_HVX_ROAMING_EVENT), 1u);
      // The client now talks to the new address.
      send(handle, rpcMessage(9, 2, 10));
      uint16_t port = 0;
      EXPECT_TRUE(other->receive(3000, &port).has_value());
    } else {
      if (row.outcome != Outcome::kConnectionEnds) {
        EXPECT_EQ(peerPort(), 5008) << "the peer stays";
      }
      EXPECT_EQ(events.count(EV_HVX_ROAMING_EVENT), 0u);
    }
  }
}

// An unauthenticated Abort (source id 0, sealed with another identity).
std::vector<uint8_t> addressAbort(uint32_t destination, uint32_t reason) {
  HvxAbortFrame a{};
  a.header = {0, kHvxFrameAbort, 0, 1, 1, destination, kHvxFlagSourceId, 0};
  a.sourceId = 0;
  a.headerLength = kHvxCloseHeaderLength;
  a.reason = reason;
  std::vector<uint8_t> out(kHvxCloseHeaderLength);
  size_t length = 0;
  hvxEncodeFrame(a, nullptr, 0, out.data(), out.size(), &length);
  const uint8_t stranger[32] = {'7'};
  hvxSealFrame(out.data(), out.size(), stranger);
  return out;
}

class HvxScriptedAddressListTest : public HvxScriptedServerTest {
 protected:
  void SetUp() override {
    HvxScriptedServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed_->runInGw([&] { second_ = std::make_unique<UdpTestPeer>(krv::testing::kBedGwAddressA, 5008); });
    ASSERT_TRUE(second_->ok());
    openFlags_ = 0x1;  // unauthenticated Aborts 69 and 71 steer the server address
    startEngine();
  }
  // The server's addresses given to the connection: the service address, then the second.
  void giveList(uint32_t handle) {
    SilSockAddress service{}, second{};
    service.m_address.ipv4.addr_family = second.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, krv::testing::kBedServiceAddress, &service.m_address.ipv4.addr);
    inet_pton(AF_INET, krv::testing::kBedGwAddressA, &second.m_address.ipv4.addr);
    service.m_address.ipv4.port = second.m_address.ipv4.port = htons(5008);
    RequestBlock* r = recorder_.newBlock(HVX_REQ_UPDATE_PEER_ADDRESS, sizeof(HvxPeerAddressUpdate) + 2 * sizeof service);
    HvxPeerAddressUpdate u{handle, service, 2};
    std::memcpy(r->data, &u, sizeof u);
    std::memcpy(r->data + sizeof u, &service, sizeof service);
    std::memcpy(r->data + sizeof u + sizeof service, &second, sizeof second);
    ASSERT_GE(::hvxDispatchRequest(r), 0);
    ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(r) == 1; }));
    EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
    heapFree(r);  // kept by the recorder
  }
  std::unique_ptr<UdpTestPeer> second_;
};

TEST_F(HvxScriptedAddressListTest, AnAbort71WhileConnectingSendsTheSyncToTheNextServerAddress) {
  const uint32_t handle = open();
  ASSERT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFrameSync; }).has_value());
  giveList(handle);
  toClient(addressAbort(handle, 71));
  uint16_t port = 0;
  std::optional<Seen> sync;
  for (int i = 0; i < 10 && !sync; ++i) {
    auto bytes = second_->receive(3000, &port);
    if (!bytes) break;
    auto seen = decode(*bytes);
    if (seen && seen->header.type == kHvxFrameSync) sync = seen;
  }
  ASSERT_TRUE(sync.has_value()) << "the Sync went to the second address";
  EXPECT_EQ(sync->sourceId, handle);
  EXPECT_LT(stateOf(handle), kHvxStateDying) << "the connection lives on";
}

TEST_F(HvxScriptedAddressListTest, AnAbort69RemovesOnlyTheSendersAddressUntilNoneIsLeft) {
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  giveList(handle);
  toClient(addressAbort(handle, 69));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(eventually([&] {
    return record->sPeerAddress.m_address.ipv4.addr == inet_addr(krv::testing::kBedGwAddressA);
  })) << "the peer moved to the address that is left";
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
  EXPECT_TRUE(disconnectsCopy().empty());
  ASSERT_EQ(second_->sendTo(krv::testing::kBedDevAddressA, clientPort_, addressAbort(handle, 69)), 0);
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{69}; }));
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

TEST_F(HvxScriptedReachabilityTest, FramesUnansweredForTheUnreachableTimeMakeThePeerUnreachable) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  record->ulUnreachableTime = 3000;
  record->usMinRetransmitCount = 1;
  record->ulMaxTotalRetxTimeout = 600000;
  record->ulHeartBeatTime = 0;  // only the retransmitter speaks here
  clearNotices();
  krv::testing::EventCapture events;
  send(handle, rpcMessage(9, 1, 100));
  advanceClock(kHvxTickMs);
  ASSERT_TRUE(next([](const Seen& s) { return s.header.type == kHvxFrameData && s.bytes.size() > 40; }));
  for (int i = 0; i < 40 && !(record->ulFlags & kHvxFlagUnreachable); ++i) {
    advanceClock(500);
    while (next(nullptr, 5)) {
    }
  }
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) != 0; }));
  EXPECT_TRUE(eventually([&] { return notices(false) == 1; }));
  EXPECT_EQ(events.count(EV_HVX_SESSION_UNREACHABLE), 1u);
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished) << "unreachable is not the end";
  // The server acknowledges: reachable again.
  toClient(ack());
  EXPECT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) == 0; }));
  EXPECT_TRUE(disconnectsCopy().empty());
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// The binding verifies a received frame with the frame's binding-message
// block (its security header) and the record the protection covers, not
// with the tunnel's own frame header.
TEST_F(HvxScriptedServerTest, AReceivedBindingMessageReachesTheBindingAsItsSecurityHeader) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  const std::vector<uint8_t> securityHeader = {0x00, 0x0C, 0x30, 0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  const std::vector<uint8_t> payload = {'h', 'i'};
  HvxDataFrameParts parts{};
  parts.header = {0, kHvxFrameData, 0, kServerIsn + 1, clientIsn_ + 1, clientId_, kHvxFlagSourceId, 0};
  parts.sourceId = kServerId;
  parts.bindingMessage = securityHeader.data();
  parts.bindingLength = static_cast<uint32_t>(securityHeader.size());
  parts.payload = payload.data();
  parts.payloadLength = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame(128);
  size_t length = 0;
  ASSERT_EQ(hvxBuildDataFrame(parts, frame.data(), frame.size(), &length), kStatusSuccess);
  frame.resize(length);
  hvxSealFrame(frame.data(), frame.size(), serverIdentity_);
  toClient(frame);
  ASSERT_TRUE(eventually([&] { return binding_->lastRxSecurityHeader() == securityHeader; }))
      << "the binding got " << binding_->lastRxSecurityHeader().size() << " header bytes";
  EXPECT_EQ(binding_->lastRxAssociatedLength(), 13u) << "the protected record with the block's first four bytes";
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// The client's own selective acknowledgements: a frame ahead of a gap gets an
// unsequenced acknowledgement with the bitmap of what is missing; another
// gap right after it waits until a quarter round trip passed; with the gap
// filled the next acknowledgement carries no bitmap.
TEST_F(HvxScriptedTimersTest, AFrameAheadOfAGapIsAnsweredWithABitmapOfTheMissingFramesHeldBackAMoment) {
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  toClient(established(kServerIsn));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  while (next(nullptr, 200)) {
  }
  const auto selack = [](const Seen& s) { return (s.header.flags & kHvxFlagSack) != 0; };
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0)));
  toClient(data(kServerIsn + 3, rpcMessage(5, 3, 0)));
  auto first = next(selack);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->header.flags & kHvxFlagUnsequenced);
  EXPECT_TRUE(first->header.flags & kHvxFlagTimestamp);
  EXPECT_EQ(first->header.acknowledgement, kServerIsn + 2);
  // Header 24, timestamp 8, then the bitmap for a window of 64: 8 bytes.
  ASSERT_EQ(first->bytes.size(), 40u);
  EXPECT_EQ(loadBe32(first->bytes.data() + 32), 0x1u) << "only the frame expected is missing";
  EXPECT_EQ(loadBe32(first->bytes.data() + 36), 0u);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);

  // A second gap at once: held back while the first bitmap stands.
  toClient(data(kServerIsn + 5, rpcMessage(5, 5, 0)));
  EXPECT_FALSE(next(selack, 300).has_value());
  // A quarter round trip later the next frame ahead names both gaps.
  advanceClock(std::max<uint32_t>(record->SmoothedRTT, 7) / 4 + 1);
  toClient(data(kServerIsn + 6, rpcMessage(5, 6, 0)));
  auto second = next(selack);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(loadBe32(second->bytes.data() + 32), 0x5u) << "the second and the fourth";

  // Both gaps filled: everything is delivered in order, no more bitmaps.
  toClient(data(kServerIsn + 2, rpcMessage(5, 2, 0)));
  toClient(data(kServerIsn + 4, rpcMessage(5, 4, 0)));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 6; }));
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t counter = 0;
    std::memcpy(&counter, splitMessages(receivedCopy())[i].data() + 8, 4);
    EXPECT_EQ(counter, i + 1);
  }
  EXPECT_FALSE(next(selack, 300).has_value());
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// A frame acknowledging frames the client never sent is a header error: it
// is neither delivered nor does it release anything.
TEST_F(HvxScriptedServerTest, AnAcknowledgementBeyondWhatWasSentIsAHeaderErrorThatChangesNothing) {
  startEngine();
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  while (next(nullptr, 200)) {
  }
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  const uint32_t errorsBefore = mibOf(handle).ulInHdrErrors;
  const uint32_t ackedBefore = record->ulLastSeqNumAckedByPeer;
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0), kHvxFlagSourceId, 0, record->ulNextSeqNum + 3));
  ASSERT_TRUE(eventually([&] { return mibOf(handle).ulInHdrErrors == errorsBefore + 1; }));
  EXPECT_TRUE(receivedCopy().empty());
  EXPECT_EQ(record->ulLastSeqNumAckedByPeer, ackedBefore);
  // The same frame with a sound acknowledgement is taken.
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0), kHvxFlagSourceId, 0, record->ulNextSeqNum));
  EXPECT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// The idle-window check: every 60 s until the connection has sent two
// windows of data frames, then link selection's failover attempts are reset.
TEST_F(HvxScriptedTimersTest, TwoWindowsOfDataLetTheIdleWindowCheckResetTheFailoverAttempts) {
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  toClient(established(kServerIsn, 8));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->pLinkSelection, nullptr);
  ASSERT_EQ(record->ulWindowSizeTx, 8u);
  record->pLinkSelection->failoverAttempts = 4;
  advanceClock(60000 + kHvxTickMs);
  EXPECT_EQ(record->pLinkSelection->failoverAttempts, 4u) << "too few data frames yet";
  // Sixteen data frames, each acknowledged.
  while (next(nullptr, 100)) {
  }
  while (record->sHvxMib.ulOutDataFrames < 16) {
    send(handle, rpcMessage(6, record->sHvxMib.ulOutDataFrames, 8));
    advanceClock(kHvxTickMs);
    auto frame = next([](const Seen& s) { return s.header.type == kHvxFrameData && !(s.header.flags & kHvxFlagUnsequenced); });
    ASSERT_TRUE(frame.has_value());
    toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, frame->header.sequence + 1));
  }
  advanceClock(60000 + kHvxTickMs);
  EXPECT_TRUE(eventually([&] { return record->pLinkSelection->failoverAttempts == 0; }));
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// A gap the server does not fill (the resend it was asked for was lost too,
// and nothing newer comes): the client asks again once the bitmap's hold
// ended, without waiting for another frame; with the gap filled it stops.
// A bare acknowledgement whose sequence is ahead (the server's last frame
// was lost) is answered with a bitmap as well.
TEST_F(HvxScriptedTimersTest, AGapStillOpenWhenTheHoldEndsIsAskedForAgainAndATailLossIsAskedFor) {
  const uint32_t handle = open();
  auto sync = next([](const Seen& s) { return s.header.type == kHvxFrameSync; });
  ASSERT_TRUE(sync.has_value());
  clientIsn_ = sync->header.sequence;
  clientId_ = sync->sourceId;
  toClient(established(kServerIsn));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  while (next(nullptr, 200)) {
  }
  const auto selack = [](const Seen& s) { return (s.header.flags & kHvxFlagSack) != 0; };
  const auto passMs = [&](uint32_t ms) {
    for (uint32_t at = 0; at < ms; at += kTimerCycleMs) {
      advanceClock(kTimerCycleMs);
    }
  };
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0)));
  toClient(data(kServerIsn + 3, rpcMessage(5, 3, 0)));
  auto first = next(selack);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(loadBe32(first->bytes.data() + 32), 0x1u);
  EXPECT_FALSE(next(selack, 200).has_value()) << "held back while the clock stands";
  passMs(100);
  auto again = next(selack);
  ASSERT_TRUE(again.has_value()) << "asked again with no frame arriving";
  EXPECT_EQ(again->header.acknowledgement, kServerIsn + 2);
  EXPECT_EQ(loadBe32(again->bytes.data() + 32), 0x1u);
  toClient(data(kServerIsn + 2, rpcMessage(5, 2, 0)));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 3; }));
  while (next(nullptr, 200)) {
  }
  passMs(200);
  EXPECT_FALSE(next(selack, 200).has_value()) << "nothing missing, nothing asked";

  // The server's frame 5 is lost and it has nothing more to send: its bare
  // acknowledgement carries its next sequence, 6.
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  toClient(data(kServerIsn + 4, rpcMessage(5, 4, 0)));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 4; }));
  toClient(data(kServerIsn + 6, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, clientNext_));
  ASSERT_TRUE(eventually([&] { return record->ulPeerHighestSeqRecv == kServerIsn + 6; }));
  passMs(record->usNCDelayAckTime + 2 * kHvxTickMs);  // with the delayed acknowledgement
  auto tail = next(selack);
  ASSERT_TRUE(tail.has_value()) << "the tail loss is asked for";
  EXPECT_EQ(tail->header.acknowledgement, kServerIsn + 5);
  EXPECT_EQ(loadBe32(tail->bytes.data() + 32), 0x1u);
  toClient(data(kServerIsn + 5, rpcMessage(5, 5, 0)));
  EXPECT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 5; }));
}

// The other way round: the client's bare acknowledgement carries its last
// sequence sent plus one, so that a server can tell a lost last frame from
// silence and ask for it at once (it carried the Sync's plus one for ever).
TEST_F(HvxScriptedTimersTest, ABareAcknowledgementCarriesTheSequenceAfterTheLastFrameSent) {
  const uint32_t handle = establish();
  ASSERT_NE(handle, 0u);
  while (next(nullptr, 200)) {
  }
  const auto bareAck = [](const Seen& s) {
    return s.header.type == kHvxFrameData && (s.header.flags & (kHvxFlagUnsequenced | kHvxFlagHeartbeat)) ==
                                                  kHvxFlagUnsequenced;
  };
  const auto isData = [](const Seen& s) {
    return s.header.type == kHvxFrameData && !(s.header.flags & kHvxFlagUnsequenced) && s.bytes.size() > 40;
  };
  uint32_t last = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    send(handle, rpcMessage(11, i + 1, 200));
    advanceClock(kHvxTickMs);
    auto frame = next(isData);
    ASSERT_TRUE(frame.has_value());
    last = frame->header.sequence;
  }
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->ulNextSeqNum, last + 1) << "every frame numbered has gone";
  // A frame of the server marked congested is acknowledged at once; the
  // client has nothing to carry it, so it goes bare. The server's
  // acknowledgement leaves the client's frames outstanding (the last one
  // lost, as far as the server knows).
  toClient(data(kServerIsn + 1, rpcMessage(5, 1, 0), kHvxFlagSourceId | kHvxFlagCongestion, 0, last));
  auto ack = next(bareAck);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->header.acknowledgement, kServerIsn + 2);
  EXPECT_EQ(ack->header.sequence, last + 1) << "the Sync's sequence plus one is " << clientIsn_ + 1;
}

}  // namespace hvx_scripted_server_test

#include "transport/engine/hvx_reliability_events.h"
#include "transport/engine/hvx_socket_manager.h"

namespace hvx_scripted_server_test {

// Resends to an unreachable server reopen the source's socket once per
// episode; the frames go on through the new socket and the server's answer
// ends the episode.
TEST_F(HvxScriptedReachabilityTest, AResendWhileUnreachableReopensTheSocketOncePerEpisode) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  record->ulUnreachableTime = 3000;
  record->usMinRetransmitCount = 1;
  record->ulMaxTotalRetxTimeout = 600000;
  record->ulHeartBeatTime = 0;  // only the retransmitter speaks here
  krv::testing::EventCapture events;
  // The transmissions of the message that reach the server, by their count.
  std::set<uint32_t> transmissions;
  const auto isMessage = [](const Seen& s) { return s.header.type == kHvxFrameData && s.bytes.size() > 40; };
  const auto drain = [&](int waitMs) {
    size_t messages = 0;
    while (auto seen = next(nullptr, waitMs)) {
      if (!isMessage(*seen)) continue;
      transmissions.insert(seen->header.transmissionCount);
      ++messages;
    }
    return messages;
  };
  send(handle, rpcMessage(9, 1, 100));
  advanceClock(kHvxTickMs);
  const auto first = next(isMessage);
  ASSERT_TRUE(first.has_value());
  transmissions.insert(first->header.transmissionCount);
  uint64_t reachableAt = 0;  // the clock when the peer was last seen reachable
  for (int i = 0; i < 40 && !(record->ulFlags & kHvxFlagUnreachable); ++i) {
    reachableAt = virtualClock_->monotonicMs();
    advanceClock(500);
    drain(5);
  }
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) != 0; }));
  const uint64_t before = hvxSockets()->findSocketIdByAddress(&record->sSourceAddress);
  // Several resends of the episode.
  size_t resends = 0;
  for (int i = 0; i < 40 && resends < 3; ++i) {
    advanceClock(500);  // what falls due is sent before the frames are read
    resends += drain(20);
  }
  ASSERT_GE(resends, 3u) << "the resends still reach the server";
  // None was lost to the reopen: the resend that reopened the socket went
  // through the new one.
  std::string seen;
  for (const uint32_t t : transmissions) seen += std::to_string(t) + " ";
  EXPECT_EQ(transmissions.size(), *transmissions.rbegin() - *transmissions.begin() + 1u)
      << "every transmission reaches the server; seen " << seen;
  EXPECT_EQ(events.count(EV_HVX_UNREACHABLE_SOCKET_REOPEN), 1u) << events.dump();
  EXPECT_TRUE(events.reported(EV_HVX_UNREACHABLE_SOCKET_REOPEN, handle, record->sSourceAddress));
  EXPECT_TRUE(record->ulFlags2 & kHvxFlag2ReopenedUnreachable);
  const uint32_t age = hvxSockets()->socketAgeById(before);
  ASSERT_GT(age, 0u) << "open";
  EXPECT_GT(virtualClock_->monotonicMs() - age, reachableAt) << "the socket was opened again in the episode";
  toClient(ack());
  EXPECT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagUnreachable) == 0; }));
  EXPECT_FALSE(record->ulFlags2 & kHvxFlag2ReopenedUnreachable) << "the next episode may reopen again";
  EXPECT_TRUE(disconnectsCopy().empty());
}

}  // namespace hvx_scripted_server_test

namespace hvx_scripted_server_test {

// A resend makes every frame then outstanding useless as a round-trip
// sample (its acknowledgement could answer either transmission); a frame
// sent after it gives one again.
TEST_F(HvxScriptedTimersTest, FramesOutWhenAResendWasMadeGiveNoRoundTripSample) {
  uint32_t handle = 0;
  HvxConnection* record = quietConnection(&handle);
  ASSERT_NE(record, nullptr);
  const auto isData = [](const Seen& s) {
    return s.header.type == kHvxFrameData && !(s.header.flags & kHvxFlagUnsequenced) && s.bytes.size() > 40 &&
           s.header.transmissionCount == 0;
  };
  const auto sendOne = [&](uint32_t counter) -> uint32_t {
    send(handle, rpcMessage(11, counter, 200));
    advanceClock(kHvxTickMs);
    auto frame = next(isData);
    EXPECT_TRUE(frame.has_value());
    return frame ? frame->header.sequence : 0;
  };
  const auto acknowledge = [&](uint32_t next) {
    toClient(data(kServerIsn + 1, {}, kHvxFlagSourceId | kHvxFlagUnsequenced, 0, next));
    EXPECT_TRUE(eventually([&] { return record->ulLastSeqNumAckedByPeer == next; }));
  };
  const uint32_t first = sendOne(1);
  const uint32_t second = sendOne(2);
  ASSERT_EQ(second, first + 1);
  const uint32_t sampled = record->SampledRTT;
  // The server asks for the first: resent while the second is out.
  advanceClock(40);
  toClient(selackFrame(first, {0}));
  ASSERT_TRUE(next([&](const Seen& s) {
                return s.header.type == kHvxFrameData && s.header.sequence == first && s.header.transmissionCount == 1;
              }).has_value());
  // Both acknowledged 300 ms later: no sample of 300 ms.
  advanceClock(300);
  acknowledge(second + 1);
  EXPECT_EQ(record->SampledRTT, sampled);
  // A frame sent after the resend gives a sample again.
  const uint32_t third = sendOne(3);
  ASSERT_EQ(third, second + 1);
  advanceClock(30);
  acknowledge(third + 1);
  EXPECT_GE(record->SampledRTT, 30u);
  EXPECT_LE(record->SampledRTT, 30u + kHvxTickMs);
}

}  // namespace hvx_scripted_server_test
