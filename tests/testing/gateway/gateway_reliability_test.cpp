// The gateway's selective acknowledgement (sent for a client's frames out of
// order, honoured when a client asks), its compression both ways against
// hand-written raw-deflate payloads, the client's XOFF/XON pacing, and the
// replayed Established of an older connection.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/frame/hvx_control_block.h"
#include "testing/gateway/gateway_compression.h"
#include "testing/gateway/gateway_responders.h"
#include "testing/gateway/gateway_transport.h"
#include "tests/testing/gateway/gateway_test_frames.h"

namespace gateway_reliability_test {

using namespace krv::gateway;
using krv::gwtest::Bytes;
using krv::gwtest::fromHex;
using krv::gwtest::get16;
using krv::gwtest::get32;
using krv::gwtest::text;

constexpr uint16_t kFlags = 0x0101;           // client, source id
constexpr uint16_t kSelack = 0x0509;          // ... unsequenced, with a bitmap
constexpr uint32_t kFirstGatewayData = krv::gwtest::kGatewayIsn + 1;

class Capture final : public GatewayOutput {
 public:
  void sendDatagram(const GatewayPeer&, std::vector<uint8_t> bytes) override { sent.push_back(std::move(bytes)); }
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    out.swap(sent);
    return out;
  }
  std::vector<Bytes> sent;
};

class Recorder final : public RpcResponder {
 public:
  void onRpcData(GatewaySession&, const uint8_t* payload, size_t length) override {
    payloads.emplace_back(payload, payload + length);
  }
  std::vector<std::string> payloads;
};

GatewayConfig reliabilityConfig() {
  GatewayConfig c;
  std::memcpy(c.identity, krv::gwtest::kGatewayIdentity.data(), 32);
  c.inactivityTimeoutMinutes = 0x0102;
  c.fixedConnectionId = krv::gwtest::kGatewayIdValue;
  c.fixedInitialSequence = krv::gwtest::kGatewayIsn;
  c.seed = 7;
  return c;
}

class GatewayReliabilityTest : public ::testing::Test {
 protected:
  void start(GatewayConfig config) {
    config_ = config;
    transport_ = std::make_unique<GatewayTransport>(config_, responders_, out_);
    receive(krv::gwtest::kGoldenSync);
    ASSERT_EQ(out_.take().size(), 1u) << "the Established";
    client_ = transport_->clientIds().at(0);
  }
  void receive(Bytes frame, uint64_t atMs = 0) { transport_->onDatagram(frame.data(), frame.size(), peer_, now_ + atMs); }
  // One payload of the gateway's to the client, atMs after now_.
  void send(const char* payload, uint64_t atMs) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload);
    ASSERT_EQ(transport_->sendData(client_, bytes, std::strlen(payload), now_ + atMs), kStatusSuccess);
  }
  // The frames sent with a bitmap (unsequenced, flag 0x0400).
  static std::vector<Bytes> selacks(const std::vector<Bytes>& frames) {
    std::vector<Bytes> out;
    for (const Bytes& f : frames) {
      if ((get16(f, 16) & 0x0408) == 0x0408) out.push_back(f);
    }
    return out;
  }

  GatewayConfig config_;
  Recorder rpc_;
  PassThroughBindingResponder trailer_{true};
  GatewayResponders responders_{nullptr, &rpc_, nullptr, nullptr, nullptr};
  Capture out_;
  GatewayPeer peer_;
  uint64_t now_ = 1000;
  uint32_t client_ = 0;
  std::unique_ptr<GatewayTransport> transport_;
};

TEST_F(GatewayReliabilityTest, FramesOutOfOrderGetABitmapOfWhatIsMissingThatAcknowledgesToo) {
  start(reliabilityConfig());
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData, kFlags, text("a")));
  out_.take();
  receive(krv::gwtest::clientData(0x1003, kFirstGatewayData, kFlags, text("c")));
  std::vector<Bytes> sent = selacks(out_.take());
  ASSERT_EQ(sent.size(), 1u);
  // 24-byte header, then the bitmap: (64 - 1) / 8 rounded down to 4, plus 4 = 8 bytes.
  ASSERT_EQ(sent[0].size(), 32u);
  EXPECT_EQ(get32(sent[0], 8), 0x1002u) << "based at the frame expected";
  EXPECT_EQ(get32(sent[0], 24), 0x1u) << "0x1002 missing";
  EXPECT_EQ(get32(sent[0], 28), 0u);
  EXPECT_TRUE(krv::gwtest::checkHolds(sent[0], krv::gwtest::kGatewayIdentity.data()));

  // Another gap at once: held back while the first one stands.
  receive(krv::gwtest::clientData(0x1005, kFirstGatewayData, kFlags, text("e")));
  EXPECT_TRUE(selacks(out_.take()).empty());
  // A moment later the next frame out of order names both gaps.
  receive(krv::gwtest::clientData(0x1006, kFirstGatewayData, kFlags, text("f")), 20);
  sent = selacks(out_.take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get32(sent[0], 24), 0x5u) << "0x1002 and 0x1004";
  // The first gap filled: the bitmap of what is still missing goes.
  receive(krv::gwtest::clientData(0x1002, kFirstGatewayData, kFlags, text("b")), 40);
  sent = selacks(out_.take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get32(sent[0], 8), 0x1004u);
  EXPECT_EQ(get32(sent[0], 24), 0x1u);
  receive(krv::gwtest::clientData(0x1004, kFirstGatewayData, kFlags, text("d")), 60);
  EXPECT_TRUE(selacks(out_.take()).empty()) << "nothing missing";
  EXPECT_EQ(rpc_.payloads, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(transport_->counters().sacksSent, 3u);
}

// The resend a bitmap asked for can be lost as well; a client whose window is
// full then sends nothing that would bring out another bitmap, so the
// gateway asks again once the hold has passed, from its timer alone.
TEST_F(GatewayReliabilityTest, AGapStillOpenWhenTheHoldEndsIsAskedForAgainFromTheTimer) {
  start(reliabilityConfig());
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData, kFlags, text("a")));
  receive(krv::gwtest::clientData(0x1003, kFirstGatewayData, kFlags, text("c")));
  ASSERT_EQ(selacks(out_.take()).size(), 1u);
  const uint64_t due = transport_->nextTimerMs();
  ASSERT_LE(due, now_ + 10) << "the hold's end is a timer of its own";
  transport_->onTimer(now_ + 5);
  EXPECT_TRUE(selacks(out_.take()).empty()) << "not within the hold";
  transport_->onTimer(now_ + 10);
  std::vector<Bytes> sent = selacks(out_.take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get32(sent[0], 8), 0x1002u);
  EXPECT_EQ(get32(sent[0], 24), 0x1u) << "0x1002 still missing";
  // Filled: nothing is asked for any more, whatever the timer does.
  receive(krv::gwtest::clientData(0x1002, kFirstGatewayData, kFlags, text("b")), 12);
  out_.take();
  transport_->onTimer(now_ + 40);
  EXPECT_TRUE(selacks(out_.take()).empty());
  EXPECT_EQ(rpc_.payloads, (std::vector<std::string>{"a", "b", "c"}));
}

// A client's bare acknowledgement carries its last sequence sent plus one:
// ahead of what the gateway expects, the frames up to it were lost, with
// nothing behind them that would bring out a bitmap. They are asked for at
// once; the client would wait its retransmission timeout (600 ms or more).
TEST_F(GatewayReliabilityTest, ABareAcknowledgementAheadOfTheExpectedFrameHasTheLostLastFramesAskedFor) {
  start(reliabilityConfig());
  constexpr uint16_t kBareAck = 0x0109;
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData, kFlags, text("a")));
  out_.take();
  // Nothing lost: the client's next sequence is the one expected.
  receive(krv::gwtest::clientData(0x1002, kFirstGatewayData, kBareAck, {}));
  EXPECT_TRUE(selacks(out_.take()).empty());
  // 0x1002 and 0x1003 were sent and lost.
  receive(krv::gwtest::clientData(0x1004, kFirstGatewayData, kBareAck, {}), 1);
  std::vector<Bytes> sent = selacks(out_.take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get32(sent[0], 8), 0x1002u);
  EXPECT_EQ(get32(sent[0], 24), 0x3u) << "0x1002 and 0x1003";
  EXPECT_EQ(transport_->counters().tailGapsSeen, 1u);
  // Asked again once the hold ends, while the gap stands.
  transport_->onTimer(now_ + 11);
  sent = selacks(out_.take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get32(sent[0], 24), 0x3u);
  // Far beyond the window: no sequence of this connection's.
  receive(krv::gwtest::clientData(0x1001 + 4 * 64, kFirstGatewayData, kBareAck, {}), 30);
  EXPECT_TRUE(selacks(out_.take()).empty());
  receive(krv::gwtest::clientData(0x1002, kFirstGatewayData, kFlags, text("b")), 31);
  receive(krv::gwtest::clientData(0x1003, kFirstGatewayData, kFlags, text("c")), 32);
  out_.take();
  transport_->onTimer(now_ + 100);
  EXPECT_TRUE(selacks(out_.take()).empty()) << "nothing missing, nothing asked";
  EXPECT_EQ(rpc_.payloads, (std::vector<std::string>{"a", "b", "c"}));
}

// After a bitmap the next waits until the expected frame reached what it
// covered or a quarter of the measured round trip passed (at least 7 ms
// before the quarter), as the client holds its own: on a short path a
// fixed 10 ms held every later gap for many round trips.
TEST_F(GatewayReliabilityTest, TheHoldAfterABitmapIsAQuarterOfTheMeasuredRoundTrip) {
  struct HoldCase {
    const char* name;
    uint64_t roundTripMs;  // 0: nothing measured
    uint64_t holdMs;
  };
  const HoldCase cases[] = {{"short path", 2, 1}, {"long path", 40, 10}, {"nothing measured", 0, 10}};
  for (const HoldCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    start(reliabilityConfig());
    const uint64_t at = tc.roundTripMs;
    uint32_t ack = kFirstGatewayData;
    if (tc.roundTripMs) {
      send("zero", 0);
      ASSERT_EQ(out_.take().size(), 1u);
      ack = kFirstGatewayData + 1;
      receive(krv::gwtest::clientData(0x1001, ack, 0x0109, {}), at);  // sent once: the first sample
    }
    receive(krv::gwtest::clientData(0x1001, ack, kFlags, text("a")), at);
    receive(krv::gwtest::clientData(0x1003, ack, kFlags, text("c")), at);
    ASSERT_EQ(selacks(out_.take()).size(), 1u);
    EXPECT_EQ(transport_->nextTimerMs(), now_ + at + tc.holdMs) << "the hold's end";
    receive(krv::gwtest::clientData(0x1005, ack, kFlags, text("e")), at + tc.holdMs - 1);
    EXPECT_TRUE(selacks(out_.take()).empty()) << "within the hold";
    receive(krv::gwtest::clientData(0x1006, ack, kFlags, text("f")), at + tc.holdMs);
    const std::vector<Bytes> sent = selacks(out_.take());
    ASSERT_EQ(sent.size(), 1u) << "once the hold passed";
    EXPECT_EQ(get32(sent[0], 24), 0x5u) << "0x1002 and 0x1004";
  }
}

TEST_F(GatewayReliabilityTest, AClientsBitmapHasTheFramesItAsksForResentAtOnceButNotTwiceInAMoment) {
  start(reliabilityConfig());
  for (const char* p : {"one", "two", "three"}) transport_->sendData(client_, reinterpret_cast<const uint8_t*>(p), std::strlen(p), now_);
  ASSERT_EQ(out_.take().size(), 3u);
  // Bit 1 and 2: the second and third frame; nothing acknowledged yet.
  const Bytes bitmap = fromHex("00 00 00 06 00 00 00 00");
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData, kSelack, bitmap));
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(get32(sent[0], 4), kFirstGatewayData + 1);
  EXPECT_EQ(get32(sent[1], 4), kFirstGatewayData + 2);
  EXPECT_EQ(sent[0][3], 1u) << "the transmission count goes up";
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData, kSelack, bitmap), 5);
  EXPECT_TRUE(out_.take().empty()) << "resent a moment ago";
  // With the first frame acknowledged, the bitmap is based one later.
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData + 1, kSelack, fromHex("00 00 00 01 00 00 00 00")), 30);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get32(sent[0], 4), kFirstGatewayData + 1);
  // A bitmap based before what was acknowledged is stale.
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData, kSelack, bitmap), 60);
  EXPECT_TRUE(out_.take().empty());
  EXPECT_EQ(transport_->counters().sackResends, 3u);
  EXPECT_EQ(transport_->counters().sacksIn, 4u);
}

// A bitmap shows which frames arrived as well as which did not: those below
// the last one asked for whose bits are clear are passed by the resend
// timer, which resends only the oldest frame not known to have arrived. A
// frame the bitmap asks for again goes again once its resend had a round
// trip to arrive (measured on a frame acknowledged after one transmission;
// at most 20 ms), not after a fixed 20 ms on a short path.
TEST_F(GatewayReliabilityTest, FramesABitmapShowsArrivedAreNotResentAndAskedFramesGoAgainAfterARoundTrip) {
  start(reliabilityConfig());
  send("zero", 0);
  ASSERT_EQ(out_.take().size(), 1u);
  // Acknowledged after 4 ms: the round trip is 4 ms.
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData + 1, 0x0109, {}), 4);
  for (const char* p : {"a", "b", "c", "d", "e"}) send(p, 4);
  ASSERT_EQ(out_.take().size(), 5u);
  const uint32_t a = kFirstGatewayData + 1;
  // a and c missing, b arrived; d and e lie beyond the last frame asked for.
  const Bytes bitmap = fromHex("00 00 00 05 00 00 00 00");
  receive(krv::gwtest::clientData(0x1001, a, kSelack, bitmap), 6);
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(get32(sent[0], 4), a);
  EXPECT_EQ(get32(sent[1], 4), a + 2);
  // Asked again 3 ms later: within the round trip, the resends may still be
  // on their way.
  receive(krv::gwtest::clientData(0x1001, a, kSelack, bitmap), 9);
  EXPECT_TRUE(out_.take().empty());
  // 4 ms after the resends: lost as well, they go again.
  receive(krv::gwtest::clientData(0x1001, a, kSelack, bitmap), 10);
  EXPECT_EQ(out_.take().size(), 2u);
  EXPECT_EQ(transport_->counters().sackResends, 4u);
  // The timers: the first wait (200 ms) passes for every frame, and only
  // the oldest frame goes again (the frames behind it wait for the
  // acknowledgement or a bitmap).
  const auto resent = [&] {
    std::vector<uint32_t> sequences;
    for (const Bytes& f : out_.take()) sequences.push_back(get32(f, 4));
    return sequences;
  };
  transport_->onTimer(now_ + 1000);
  EXPECT_EQ(resent(), (std::vector<uint32_t>{a}));
  // The acknowledgement reaches c, whose wait passed long ago: it goes at
  // once, d and e still wait.
  receive(krv::gwtest::clientData(0x1001, a + 2, 0x0109, {}), 1001);
  transport_->onTimer(now_ + 1001);
  EXPECT_EQ(resent(), (std::vector<uint32_t>{a + 2}));
  // With c acknowledged the timer watches d, whose wait passed as well.
  receive(krv::gwtest::clientData(0x1001, a + 3, 0x0109, {}), 1002);
  transport_->onTimer(now_ + 1002);
  EXPECT_EQ(resent(), (std::vector<uint32_t>{a + 3}));
}

// A long path's window queues up behind a client that takes it in more
// slowly than it came: the first resend of a frame waits the measured round
// trip and four variances when that is longer than the configured wait, so
// a queue longer than that wait does not have the whole window resent.
TEST_F(GatewayReliabilityTest, AFramesFirstResendWaitsForTheMeasuredRoundTripWhenLongerThanTheConfiguredWait) {
  start(reliabilityConfig());
  send("zero", 0);
  ASSERT_EQ(out_.take().size(), 1u);
  // Acknowledged after 300 ms (sent once): smoothed 300, variance 150.
  receive(krv::gwtest::clientData(0x1001, kFirstGatewayData + 1, 0x0109, {}), 300);
  send("one", 300);
  ASSERT_EQ(out_.take().size(), 1u);
  EXPECT_EQ(transport_->nextTimerMs(), now_ + 300 + 300 + 4 * 150);
  transport_->onTimer(now_ + 300 + 899);
  EXPECT_TRUE(out_.take().empty()) << "not after the configured 200 ms";
  transport_->onTimer(now_ + 300 + 900);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get32(sent[0], 4), kFirstGatewayData + 1);
  EXPECT_EQ(sent[0][3], 1u);
}

// Compression: the payloads below are raw deflate written by hand (stored
// blocks: a header byte, LEN, ~LEN, the bytes), in the 4-byte envelope,
// then the trailer {marker 0x08, 0, 0, 0}.
struct InflateCase {
  const char* name;
  uint8_t type;
  std::vector<std::string> payloads;  // hex, one frame each
  std::vector<std::string> delivered;
  uint64_t errors;
};

class GatewayInflateTest : public GatewayReliabilityTest, public ::testing::WithParamInterface<InflateCase> {};

TEST_P(GatewayInflateTest, CompressedPayloadsAreInflatedInOrderOrRefusedWhole) {
  const InflateCase& t = GetParam();
  GatewayConfig c = reliabilityConfig();
  c.markerTrailer = true;
  c.compression = t.type;
  responders_.binding = &trailer_;
  start(c);
  uint32_t sequence = 0x1001;
  for (const std::string& hex : t.payloads) {
    receive(krv::gwtest::clientData(sequence++, kFirstGatewayData, kFlags, fromHex(hex)));
  }
  EXPECT_EQ(rpc_.payloads, t.delivered);
  EXPECT_EQ(transport_->counters().decompressErrors, t.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, GatewayInflateTest,
    ::testing::Values(
        InflateCase{"PerFrameFinalStoredBlocks", 1,
                    {"00 00 00 05 01 05 00 fa ff 68 65 6c 6c 6f 08 00 00 00",
                     "00 00 00 03 01 03 00 fc ff 61 62 63 08 00 00 00", "70 6c 61 69 6e 00 00 00 00"},
                    {"hello", "abc", "plain"},
                    0},
        InflateCase{"StreamingBlocksThatGoOn", 2,
                    {"00 00 00 05 00 05 00 fa ff 68 65 6c 6c 6f 08 00 00 00",
                     "00 00 00 03 00 03 00 fc ff 61 62 63 08 00 00 00"},
                    {"hello", "abc"},
                    0},
        InflateCase{"StatedLengthLongerThanTheData", 1,
                    {"00 00 00 06 01 05 00 fa ff 68 65 6c 6c 6f 08 00 00 00"}, {}, 1},
        InflateCase{"StatedLengthShorterThanTheData", 1,
                    {"00 00 00 04 01 05 00 fa ff 68 65 6c 6c 6f 08 00 00 00"}, {}, 1},
        InflateCase{"StatedLengthAbove65535", 1, {"00 01 00 00 01 05 00 fa ff 68 65 6c 6c 6f 08 00 00 00"}, {}, 1},
        InflateCase{"ShorterThanTheEnvelope", 1, {"00 00 00 08 00 00 00"}, {}, 1},
        InflateCase{"BytesAfterTheLastBlock", 1,
                    {"00 00 00 05 01 05 00 fa ff 68 65 6c 6c 6f 99 08 00 00 00"}, {}, 1},
        InflateCase{"BrokenStoredLength", 2, {"00 00 00 05 00 05 00 fb ff 68 65 6c 6c 6f 08 00 00 00"}, {}, 1}),
    [](const ::testing::TestParamInfo<InflateCase>& i) { return std::string(i.param.name); });

// The gateway's own compressed payloads, inflated here with zlib directly.
std::string inflateRaw(const Bytes& payload, int windowBits, bool reset, z_stream* z) {
  if (reset) inflateReset(z);
  const uint32_t stated = get32(payload, 0);
  std::string out(stated, '\0');
  z->next_in = const_cast<Bytef*>(payload.data() + 4);
  z->avail_in = static_cast<uInt>(payload.size() - 4);
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = stated;
  const int r = inflate(z, Z_SYNC_FLUSH);
  (void)windowBits;
  if ((r != Z_OK && r != Z_STREAM_END) || z->avail_in || z->avail_out) return "<error>";
  return out;
}

TEST_F(GatewayReliabilityTest, TheGatewayCompressesWhatIsWorthItWithTheClientsWindowBothTypes) {
  for (const uint8_t type : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(type);
    GatewayConfig c = reliabilityConfig();
    c.markerTrailer = true;
    c.compression = type;
    c.compressionWindowBits = 10;
    responders_.binding = &trailer_;
    start(c);
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -10), Z_OK);
    const std::string repetitive(300, 'q');
    const std::string again = "qqqq" + std::string(60, 'r');
    const std::string small = "short";  // below 32 bytes: plain
    for (const std::string* p : {&repetitive, &again, &small}) {
      transport_->sendData(client_, reinterpret_cast<const uint8_t*>(p->data()), p->size(), now_);
      std::vector<Bytes> sent = out_.take();
      ASSERT_EQ(sent.size(), 1u);
      Bytes payload(sent[0].begin() + 24, sent[0].end() - 4);
      const Bytes trailer(sent[0].end() - 4, sent[0].end());
      if (p == &small) {
        EXPECT_EQ(trailer, fromHex("00 00 00 00"));
        EXPECT_EQ(std::string(payload.begin(), payload.end()), small);
        continue;
      }
      EXPECT_EQ(trailer, fromHex("08 00 00 00")) << "marked compressed";
      EXPECT_LT(payload.size(), p->size());
      EXPECT_EQ(inflateRaw(payload, 10, type == 1, &z), *p);
    }
    inflateEnd(&z);
    EXPECT_EQ(transport_->counters().compressedOut, 2u);
  }
}

TEST(GatewayCompressionStreams, WindowBitsOutsideNineToFifteenMakeNoStreams) {
  for (const int bits : {8, 16, 0}) {
    GatewayCompression z(GatewayCompressionType::kPerFrame, bits, 0);
    EXPECT_FALSE(z.ok()) << bits;
  }
  EXPECT_TRUE(GatewayCompression(GatewayCompressionType::kStreaming, 9, 6).ok());
}

TEST_F(GatewayReliabilityTest, AClientsXoffHoldsTheGatewaysRpcDataUntilItsXon) {
  start(reliabilityConfig());
  const auto controlFrame = [](uint32_t sequence, uint16_t item) {
    uint8_t block[16];
    HvxControlBlockWriter writer(block, sizeof block);
    size_t length = 0;
    EXPECT_EQ(writer.addShort(item, 0), kStatusSuccess);
    EXPECT_EQ(writer.finish(&length), kStatusSuccess);
    return krv::gwtest::clientData(sequence, kFirstGatewayData, 0x1101, Bytes(block, block + length));
  };
  receive(controlFrame(0x1001, kHvxControlXoff));
  out_.take();
  EXPECT_EQ(transport_->sendData(client_, text("held").data(), 4, now_), kStatusSuccess);
  EXPECT_EQ(transport_->sendControlItem(client_, 5, 1300, now_), kStatusSuccess);
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u) << "control items still go";
  EXPECT_EQ(get16(sent[0], 16) & 0x1000, 0x1000);
  receive(controlFrame(0x1002, kHvxControlXon));
  sent = out_.take();
  bool released = false;
  for (const Bytes& f : sent) released |= std::string(f.begin() + 24, f.end()) == "held";
  EXPECT_TRUE(released);
  EXPECT_EQ(transport_->counters().xoffsIn, 1u);
}

TEST_F(GatewayReliabilityTest, AStaleEstablishedCarriesAnOldSequenceAndStillChecks) {
  start(reliabilityConfig());
  ASSERT_EQ(transport_->sendStaleEstablished(client_, now_), kStatusSuccess);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), krv::gwtest::kGoldenEstablished.size());
  EXPECT_EQ(get32(sent[0], 4), krv::gwtest::kGatewayIsn - 100000);
  EXPECT_TRUE(krv::gwtest::checkHolds(sent[0], krv::gwtest::kGatewayIdentity.data()));
  EXPECT_EQ(transport_->sendStaleEstablished(0x12345, now_), kStatusNotFound);
}

}  // namespace gateway_reliability_test
