// The gateway's transport against hand-written client frames: the
// Established answer field by field, ordering, acknowledgements, resends,
// heartbeats, Mortis and Abort, each pinned by bytes worked out by hand.
#include "testing/gateway/gateway_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "transport/frame/hvx_control_block.h"
#include "transport/frame/hvx_frame_validate.h"
#include "transport/frame/hvx_rt_frame.h"
#include "transport/frame/hvx_wire.h"
#include "testing/gateway/gateway_responders.h"
#include "tests/testing/gateway/gateway_test_frames.h"

namespace krv::gateway {
namespace {

using gwtest::Bytes;
using gwtest::fromHex;
using gwtest::text;
using gwtest::toHex;

constexpr uint16_t kClientFlags = 0x0101;   // client, source id
constexpr uint16_t kUrgent = 0x0105;        // ... and congestion: acknowledge at once

class CaptureOutput final : public GatewayOutput {
 public:
  void sendDatagram(const GatewayPeer&, std::vector<uint8_t> bytes) override { sent.push_back(std::move(bytes)); }
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    out.swap(sent);
    return out;
  }
  std::vector<Bytes> sent;
};

class RecordingControl final : public ControlResponder {
 public:
  void onControlItem(GatewaySession&, const HvxControlItem& item) override {
    items.push_back({item.type, item.shortValue});
  }
  std::vector<std::pair<uint16_t, uint16_t>> items;
};

// The configuration of the golden Established frame.
GatewayConfig goldenConfig() {
  GatewayConfig c;
  c.selectiveAck = false;  // the golden acknowledgements carry no bitmap
  std::memcpy(c.identity, gwtest::kGatewayIdentity.data(), 32);
  c.inactivityTimeoutMinutes = 0x0102;
  c.delayAckMs = 100;
  c.fixedConnectionId = gwtest::kGatewayIdValue;
  c.fixedInitialSequence = gwtest::kGatewayIsn;
  c.seed = 7;
  return c;
}

class GatewayTransportTest : public ::testing::Test {
 protected:
  explicit GatewayTransportTest(GatewayConfig config = goldenConfig()) : config_(config) {}

  GatewayTransport& transport() {
    if (!transport_) transport_ = std::make_unique<GatewayTransport>(config_, responders_, out_);
    return *transport_;
  }
  void receive(Bytes frame, uint64_t atMs = 0) { transport().onDatagram(frame.data(), frame.size(), peer_, now_ + atMs); }
  // The golden Sync answered by the golden Established.
  void connect() {
    receive(gwtest::kGoldenSync);
    const std::vector<Bytes> answers = out_.take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(toHex(answers[0]), toHex(gwtest::kGoldenEstablished));
  }
  // A client connected by the golden Sync with a window of `frames`: its id.
  uint32_t connectWithWindow(uint16_t frames) {
    Bytes sync = gwtest::kGoldenSync;
    gwtest::put16(sync, 38, frames);
    gwtest::seal(sync, gwtest::kClientIdentity.data());
    receive(sync);
    out_.take();
    return transport().clientIds().at(0);
  }
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& r : rpc_.records()) out.emplace_back(r.payload.begin(), r.payload.end());
    return out;
  }

  GatewayConfig config_;
  RecordingRpcResponder rpc_;
  RecordingControl control_;
  GatewayResponders responders_{nullptr, &rpc_, &control_, nullptr, nullptr};
  CaptureOutput out_;
  GatewayPeer peer_;
  uint64_t now_ = 1000;
  std::unique_ptr<GatewayTransport> transport_;
};

TEST_F(GatewayTransportTest, TheTestBuilderWritesTheGoldenClientFrame) {
  EXPECT_EQ(toHex(gwtest::clientData(0x1001, 0x20000001, kClientFlags, text("ping"))),
            toHex(gwtest::kGoldenDataPing));
}

TEST_F(GatewayTransportTest, EstablishedAnswersTheSyncFieldByFieldAndAResentSyncGetsTheSameBytes) {
  receive(gwtest::kGoldenSync);
  std::vector<Bytes> answers = out_.take();
  ASSERT_EQ(answers.size(), 1u);
  const Bytes e = answers[0];
  EXPECT_EQ(toHex(e), toHex(gwtest::kGoldenEstablished));
  // The same bytes, named.
  EXPECT_EQ(gwtest::get16(e, 0), 104);
  EXPECT_EQ(e[2], 'J');
  EXPECT_EQ(e[3], 0);                                                 // first transmission
  EXPECT_EQ(gwtest::get32(e, 4), gwtest::kGatewayIsn);               // nonzero ISN
  EXPECT_EQ(gwtest::get32(e, 8), gwtest::kClientIsn + 1);            // the client's ISN + 1
  EXPECT_EQ(Bytes(e.begin() + 12, e.begin() + 16), gwtest::kClientId);  // its id verbatim
  EXPECT_EQ(gwtest::get16(e, 16), 0x0100);                            // exactly: no client bit
  EXPECT_EQ(Bytes(e.begin() + 20, e.begin() + 24), gwtest::kGatewayId);
  EXPECT_EQ(e[24], 104);
  EXPECT_EQ(gwtest::get16(e, 28), 0x42);                              // fragments and roaming
  EXPECT_EQ(e[48], 0x02);                                             // 0x0102 in the gateway's own order
  EXPECT_EQ(e[49], 0x01);
  EXPECT_EQ(Bytes(e.begin() + 52, e.begin() + 84), gwtest::kGatewayIdentity);
  EXPECT_EQ(std::string(e.begin() + 86, e.begin() + 92), "3.2QOR");
  EXPECT_TRUE(gwtest::checkHolds(e, gwtest::kGatewayIdentity.data()));

  // The client resends its Sync (second transmission): the answer is byte for byte the same.
  Bytes resent = gwtest::kGoldenSync;
  resent[3] = 1;
  gwtest::seal(resent, gwtest::kClientIdentity.data());
  receive(resent, 500);
  answers = out_.take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], e);
  EXPECT_EQ(transport().counters().establishedSent, 1u);
  EXPECT_EQ(transport().counters().establishedResent, 1u);
  EXPECT_EQ(transport().clientCount(), 1u);
}

TEST_F(GatewayTransportTest, ASyncTheChecksRefuseGetsNoAnswer) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    bool reseal;
  };
  const Case cases[] = {
      {"bad check", 19, 0x00, false},
      {"no client flag", 17, 0x00, true},       // flags 0x0100
      {"no source id flag", 16, 0x00, true},    // flags 0x0001
      {"header length not 104", 24, 100, true},
      {"invalid identity", 52, 'g', true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sync = gwtest::kGoldenSync;
    sync[c.offset] = c.value;
    if (c.reseal) gwtest::seal(sync, sync.data() + 52);
    const uint64_t dropped = transport().counters().framesDropped;
    receive(sync);
    EXPECT_TRUE(out_.take().empty());
    EXPECT_EQ(transport().counters().framesDropped, dropped + 1);
  }
  EXPECT_EQ(transport().clientCount(), 0u);
}

TEST_F(GatewayTransportTest, DataWithAGapIsDeliveredInOrderOnceFilledAndAcknowledgedCumulatively) {
  connect();
  receive(gwtest::kGoldenDataPing);  // 0x1001, no urgency: the acknowledgement waits
  EXPECT_TRUE(out_.take().empty());
  receive(gwtest::clientData(0x1003, 0x20000001, kUrgent, text("c")));  // 0x1002 missing
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(gwtest::kGoldenAck1002));  // still 0x1002 expected
  EXPECT_EQ(delivered(), (std::vector<std::string>{"ping"}));

  receive(gwtest::clientData(0x1003, 0x20000001, kClientFlags, text("c"), 1));  // resent while held
  receive(gwtest::clientData(0x1002, 0x20000001, kClientFlags, text("b")));     // the gap filled
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);  // a filled gap is acknowledged at once
  EXPECT_EQ(gwtest::get16(sent[0], 16), 0x0108);
  EXPECT_EQ(gwtest::get32(sent[0], 4), gwtest::kGatewayIsn + 1);  // unsequenced: last used + 1
  EXPECT_EQ(gwtest::get32(sent[0], 8), 0x1004u);
  EXPECT_TRUE(gwtest::checkHolds(sent[0], gwtest::kGatewayIdentity.data()));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"ping", "b", "c"}));

  receive(gwtest::clientData(0x1001, 0x20000001, kClientFlags, text("ping"), 1));  // an old one again
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);  // its sender missed our acknowledgement: again at once
  EXPECT_EQ(gwtest::get32(sent[0], 8), 0x1004u);

  // Refused by the checks: neither delivered nor acknowledged.
  Bytes badCheck = gwtest::clientData(0x1004, 0x20000001, kUrgent, text("x"));
  badCheck[19] ^= 0x01;
  Bytes notClient = gwtest::clientData(0x1004, 0x20000001, 0x0104, text("y"));
  Bytes wrongSource = gwtest::clientData(0x1004, 0x20000001, kUrgent, text("z"));
  wrongSource[23] ^= 0x01;
  gwtest::seal(wrongSource, gwtest::kClientIdentity.data());
  Bytes otherIdentity = gwtest::clientData(0x1004, 0x20000001, kUrgent, text("w"));
  gwtest::seal(otherIdentity, gwtest::kGatewayIdentity.data());
  for (Bytes* f : {&badCheck, &notClient, &wrongSource, &otherIdentity}) receive(*f);
  EXPECT_TRUE(out_.take().empty());

  const GatewayCounters& c = transport().counters();
  EXPECT_EQ(c.delivered, 3u);
  EXPECT_EQ(c.outOfOrder, 1u);
  EXPECT_EQ(c.duplicates, 2u);
  EXPECT_EQ(c.framesDropped, 4u);
  EXPECT_EQ(delivered().size(), 3u);
}

TEST_F(GatewayTransportTest, AcknowledgementsWaitTheDelayUnlessUrgentOrOwedForManyFrames) {
  connect();
  receive(gwtest::kGoldenDataPing);
  EXPECT_EQ(transport().nextTimerMs(), now_ + 100);
  transport().onTimer(now_ + 99);
  EXPECT_TRUE(out_.take().empty());
  transport().onTimer(now_ + 100);
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(gwtest::kGoldenAck1002));
  EXPECT_EQ(transport().nextTimerMs(), UINT64_MAX);

  // A window of 64 acknowledges every 16 frames at once.
  for (uint32_t i = 0; i < 16; ++i) receive(gwtest::clientData(0x1002 + i, 0x20000001, kClientFlags, text("d")), 200);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(gwtest::get32(sent[0], 8), 0x1012u);
}

TEST_F(GatewayTransportTest, HeartbeatsAreAnsweredAtOnce) {
  connect();
  receive(gwtest::clientData(0x1001, 0x20000001, 0x0119, {}));  // unsequenced heartbeat
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(gwtest::get16(sent[0], 16), 0x0108);
  EXPECT_EQ(gwtest::get32(sent[0], 8), 0x1001u);  // nothing sequenced arrived yet
  EXPECT_EQ(transport().counters().heartbeatsIn, 1u);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(GatewayTransportTest, AnUnacknowledgedFrameIsResentWithDoublingWaitsUpToTheCapAndCountRaised) {
  connect();
  ASSERT_EQ(transport().sendData(transport().clientIds().at(0), text("pong").data(), 4, now_), kStatusSuccess);
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(gwtest::kGoldenPong));

  // Waits 200, 400, 800, 1600, then 3000 ms each.
  const uint64_t resendAt[] = {200, 600, 1400, 3000, 6000, 9000};
  uint8_t transmission = 0;
  for (uint64_t at : resendAt) {
    transport().onTimer(now_ + at - 1);
    EXPECT_TRUE(out_.take().empty()) << "early at " << at;
    transport().onTimer(now_ + at);
    sent = out_.take();
    ASSERT_EQ(sent.size(), 1u) << "at " << at;
    EXPECT_EQ(sent[0][3], ++transmission);
    EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), text("pong"));
    EXPECT_TRUE(gwtest::checkHolds(sent[0], gwtest::kGatewayIdentity.data()));
  }
  EXPECT_EQ(transport().counters().retransmits, 6u);

  // The client acknowledges it: no more resends.
  receive(gwtest::clientData(0x1001, 0x20000002, 0x0109, {}), 9001);
  transport().onTimer(now_ + 20000);
  EXPECT_TRUE(out_.take().empty());
  EXPECT_EQ(transport().nextTimerMs(), UINT64_MAX);
}

TEST_F(GatewayTransportTest, TheGatewayKeepsToTheClientsWindow) {
  const uint32_t client = connectWithWindow(8);  // the client takes 8 frames
  for (int i = 0; i < 20; ++i) transport().sendData(client, text("x").data(), 1, now_);
  EXPECT_EQ(out_.take().size(), 7u);  // the Established is still unacknowledged
  // Acknowledging up to ISN + 5 frees five places: the Established and four Data frames.
  receive(gwtest::clientData(0x1001, gwtest::kGatewayIsn + 5, 0x0109, {}));
  EXPECT_EQ(out_.take().size(), 5u);
}

// A name server's answer (an urgent payload) does not wait behind the data
// queued for the client's window: it goes in the next frame that may leave,
// urgent ones in the order they came, and the data that waited follows.
TEST_F(GatewayTransportTest, AnUrgentPayloadGoesAheadOfTheDataWaitingForTheWindow) {
  const uint32_t client = connectWithWindow(8);
  for (int i = 0; i < 20; ++i) transport().sendData(client, text("x").data(), 1, now_);
  EXPECT_EQ(out_.take().size(), 7u);
  EXPECT_EQ(transport().sendData(client, text("dns1").data(), 4, now_, true), kStatusSuccess);
  EXPECT_EQ(transport().sendData(client, text("y").data(), 1, now_), kStatusSuccess);
  EXPECT_EQ(transport().sendData(client, text("dns2").data(), 4, now_, true), kStatusSuccess);
  EXPECT_TRUE(out_.take().empty()) << "the window is full";
  // Three places free: the two answers, then the first data that waited.
  receive(gwtest::clientData(0x1001, gwtest::kGatewayIsn + 3, 0x0109, {}));
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 3u);
  auto carries = [](const Bytes& frame, const std::string& what) {
    return std::search(frame.begin(), frame.end(), what.begin(), what.end()) != frame.end();
  };
  EXPECT_TRUE(carries(sent[0], "dns1"));
  EXPECT_TRUE(carries(sent[1], "dns2"));
  EXPECT_FALSE(carries(sent[2], "dns"));
  for (size_t k = 1; k < sent.size(); ++k) EXPECT_EQ(gwtest::get32(sent[k], 4), gwtest::get32(sent[k - 1], 4) + 1);
}

// A pushed window multiplier: the gateway keeps to the client's window as
// negotiated until the client carries a payload, then sends the multiplier
// (a settings record in control item 0x8006) and scales both its windows.
class GatewayMultiplierTest : public GatewayTransportTest {
 protected:
  static GatewayConfig multiplied() {
    GatewayConfig c = goldenConfig();
    c.windowMultiplier = 4;
    return c;
  }
  GatewayMultiplierTest() : GatewayTransportTest(multiplied()) {}
};

TEST_F(GatewayMultiplierTest, TheMultiplierGoesOutWithTheFirstPayloadAndScalesBothWindows) {
  const uint32_t client = connectWithWindow(8);
  for (int i = 0; i < 40; ++i) transport().sendData(client, text("x").data(), 1, now_);
  EXPECT_EQ(out_.take().size(), 7u) << "the negotiated window of 8, the Established unacknowledged";
  // 300 frames ahead of the expected one: beyond four of the client's windows of 64.
  receive(gwtest::clientData(0x1001 + 300, gwtest::kGatewayIsn, kClientFlags, text("far")));
  EXPECT_EQ(transport().counters().beyondWindow, 1u);
  out_.take();

  // The client's first payload (and acknowledgement of the Established).
  receive(gwtest::clientData(0x1001, gwtest::kGatewayIsn + 1, kClientFlags, text("rpc")));
  const std::vector<Bytes> sent = out_.take();
  const std::vector<uint8_t> record = gatewaySettingsRecord({{kGatewaySettingWindowMultiplier, 4}});
  std::vector<uint32_t> sequences;
  std::vector<uint32_t> carrying;  // the sequences of frames with the record
  for (const Bytes& f : sent) {
    if (f.size() > 24) sequences.push_back(gwtest::get32(f, 4));
    if (std::search(f.begin(), f.end(), record.begin(), record.end()) != f.end()) carrying.push_back(sequences.back());
  }
  // Frames 1 to 7 still unacknowledged in a window of 8 x 4: 25 more go. The
  // acknowledgement's room lets frame 8 out before the payload is delivered;
  // the multiplier goes next, ahead of the data that waited.
  ASSERT_EQ(sequences.size(), 25u);
  for (uint32_t k = 0; k < 25; ++k) EXPECT_EQ(sequences[k], gwtest::kGatewayIsn + 8 + k) << k;
  EXPECT_EQ(carrying, std::vector<uint32_t>{gwtest::kGatewayIsn + 9});
  receive(gwtest::clientData(0x1002 + 300, gwtest::kGatewayIsn + 1, kClientFlags, text("held")));
  EXPECT_EQ(transport().counters().beyondWindow, 1u) << "within four windows of 64 x 4";
  // A second payload pushes nothing more.
  receive(gwtest::clientData(0x1002, gwtest::kGatewayIsn + 1, kClientFlags, text("more")));
  for (const Bytes& f : out_.take()) {
    EXPECT_EQ(std::search(f.begin(), f.end(), record.begin(), record.end()), f.end());
  }
}

// Pushed base windows travel in the multiplier's record; the connection they
// reach keeps its negotiated windows (a client takes them only before its
// Sync), scaled by the multiplier alone.
class GatewayPushedWindowTest : public GatewayTransportTest {
 protected:
  static GatewayConfig pushing() {
    GatewayConfig c = goldenConfig();
    c.window = 512;
    c.windowMultiplier = 2;
    c.pushedWindow = 512;
    return c;
  }
  GatewayPushedWindowTest() : GatewayTransportTest(pushing()) {}
};

TEST_F(GatewayPushedWindowTest, TheBaseWindowsGoWithTheMultiplierAndLeaveTheNegotiatedWindow) {
  const uint32_t client = connectWithWindow(8);
  for (int i = 0; i < 40; ++i) transport().sendData(client, text("x").data(), 1, now_);
  out_.take();
  receive(gwtest::clientData(0x1001, gwtest::kGatewayIsn + 1, kClientFlags, text("rpc")));
  const std::vector<uint8_t> record = gatewaySettingsRecord(
      {{kGatewaySettingWindowMultiplier, 2}, {kGatewaySettingReceiveWindow, 512}, {kGatewaySettingTransmitWindow, 512}});
  size_t carrying = 0, data = 0;
  for (const Bytes& f : out_.take()) {
    if (f.size() > 24) ++data;
    if (std::search(f.begin(), f.end(), record.begin(), record.end()) != f.end()) ++carrying;
  }
  EXPECT_EQ(carrying, 1u);
  // Frames 1 to 7 unacknowledged in the negotiated 8 scaled by 2: 9 more go, not 512's worth.
  EXPECT_EQ(data, 9u);
}

// The gateway's own close: its Mortis is numbered behind the data queued
// before it (data the client's window still holds back included), refuses
// data after it, and is resent until the client answers.
TEST_F(GatewayTransportTest, TheGatewaysMortisFollowsItsQueuedDataInSequenceAndIsResentUntilAnswered) {
  const uint32_t client = connectWithWindow(8);  // the client takes 8 frames
  for (int i = 0; i < 10; ++i) ASSERT_EQ(transport().sendData(client, text("x").data(), 1, now_), kStatusSuccess);
  ASSERT_EQ(transport().closeClient(client, 35, 0, now_), kStatusSuccess);
  EXPECT_EQ(transport().sendData(client, text("y").data(), 1, now_), kStatusHvxConnectionEnding);
  EXPECT_EQ(out_.take().size(), 7u) << "the window holds the rest and the Mortis back";
  EXPECT_EQ(transport().counters().mortisSent, 0u);
  // The client takes everything sent so far: the last data, then the Mortis.
  receive(gwtest::clientData(0x1001, gwtest::kGatewayIsn + 8, 0x0109, {}));
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3][2], 'M');
  EXPECT_EQ(gwtest::get32(sent[3], 4), gwtest::get32(sent[2], 4) + 1) << "numbered right behind the data";
  EXPECT_EQ(gwtest::get32(sent[3], 28), 35u);
  EXPECT_EQ(transport().counters().mortisSent, 1u);
  // The data acknowledged and the Mortis unanswered, it goes again.
  receive(gwtest::clientData(0x1001, gwtest::get32(sent[3], 4), 0x0109, {}));
  out_.take();
  transport().onTimer(now_ + 60000);
  sent = out_.take();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Bytes& b) { return b[2] == 'M' && b[3] > 0; }))
      << "resent with its transmission count raised";
}

TEST_F(GatewayTransportTest, MortisIsAnsweredWithPostMortemAgainForAResentMortis) {
  connect();
  receive(gwtest::kGoldenDataPing);
  receive(gwtest::kGoldenMortis);
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(gwtest::kGoldenPostMortem));
  EXPECT_TRUE(transport().clientIds().empty());

  Bytes resent = gwtest::kGoldenMortis;
  resent[3] = 1;
  gwtest::seal(resent, gwtest::kClientIdentity.data());
  receive(resent, 300);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(gwtest::kGoldenPostMortem));
  // Forgotten after a while.
  transport().onTimer(now_ + GatewayTransport::kClosedLingerMs);
  EXPECT_EQ(transport().clientCount(), 0u);
}

TEST_F(GatewayTransportTest, AbortOnRequestCarriesBothChecks) {
  connect();
  transport().abortAll(69, 0, now_);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(gwtest::kGoldenAbort69));
  EXPECT_TRUE(gwtest::abortOwnCheckHolds(sent[0]));
  EXPECT_TRUE(gwtest::checkHolds(sent[0], gwtest::kGatewayIdentity.data()));
  EXPECT_EQ(transport().clientCount(), 0u);
  // Later frames of that client name no connection.
  receive(gwtest::kGoldenDataPing);
  EXPECT_EQ(transport().counters().unknownConnection, 1u);
  EXPECT_EQ(out_.take().size(), 1u);  // answered as any stray frame (below)
}

// A gateway started again under a client of its previous run: a frame of the
// unknown connection that names its source is answered with an Abort of
// reason 69 (status 0x80030008): the frame's acknowledgement as sequence,
// its sequence + 1 as acknowledgement, its source id as destination, no
// source id, both checks valid with the gateway's identity, sent back to the
// frame's sender. An Abort and a frame without a source id get no answer;
// nothing is connected.
TEST_F(GatewayTransportTest, AFrameOfAnUnknownConnectionIsAnsweredWithAnAbort69) {
  const Bytes kAbort69ToPing = fromHex(
      "00 24 4f 00 20 00 00 01 00 00 10 02 c1 1e 47 01 01 00 5a a5 00 00 00 00 24 00 b5 c4 00 00 00 45"
      "80 03 00 08");
  receive(gwtest::kGoldenDataPing);
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(kAbort69ToPing));
  EXPECT_TRUE(gwtest::abortOwnCheckHolds(sent[0]));
  EXPECT_TRUE(gwtest::checkHolds(sent[0], gwtest::kGatewayIdentity.data()));
  EXPECT_EQ(transport().counters().unknownConnection, 1u);
  EXPECT_EQ(transport().counters().unknownConnectionAborts, 1u);
  EXPECT_EQ(transport().clientCount(), 0u);

  Bytes noSource(gwtest::kGoldenDataPing.begin(), gwtest::kGoldenDataPing.begin() + 20);
  gwtest::put16(noSource, 0, 20);
  gwtest::put16(noSource, 16, 0x0001);
  gwtest::seal(noSource, gwtest::kClientIdentity.data());
  Bytes abort(36, 0);
  gwtest::put16(abort, 0, 36);
  abort[2] = 'O';
  std::memcpy(&abort[12], gwtest::kGatewayId.data(), 4);
  gwtest::put16(abort, 16, 0x0101);
  std::memcpy(&abort[20], gwtest::kClientId.data(), 4);
  abort[24] = 36;
  gwtest::put16(abort, 26, gwtest::fletcher(abort, nullptr));
  gwtest::seal(abort, gwtest::kClientIdentity.data());
  for (const Bytes& quiet : {noSource, abort}) {
    receive(quiet);
    EXPECT_TRUE(out_.take().empty()) << toHex(quiet);
  }
  EXPECT_EQ(transport().counters().unknownConnectionAborts, 1u);
}

TEST_F(GatewayTransportTest, AClientAbortEndsItsConnection) {
  connect();
  Bytes abort(36, 0);
  gwtest::put16(abort, 0, 36);
  abort[2] = 'O';
  gwtest::put32(abort, 4, 0x1001);
  gwtest::put32(abort, 8, 0x20000001);
  std::memcpy(&abort[12], gwtest::kGatewayId.data(), 4);
  gwtest::put16(abort, 16, 0x0101);
  std::memcpy(&abort[20], gwtest::kClientId.data(), 4);
  abort[24] = 36;
  gwtest::put32(abort, 28, 2);
  gwtest::put16(abort, 26, gwtest::fletcher(abort, nullptr));
  gwtest::seal(abort, gwtest::kClientIdentity.data());
  receive(abort);
  EXPECT_EQ(transport().counters().abortsIn, 1u);
  EXPECT_EQ(transport().clientCount(), 0u);
}

TEST_F(GatewayTransportTest, AControlBlockGoesToItsResponderAndTheRestToRpc) {
  connect();
  // Item 5 (peer MTU 1400), L = 4, P = 0, then the RPC bytes.
  receive(gwtest::clientData(0x1001, 0x20000001, 0x1101, fromHex("00 04 00 00 00 05 05 78 72 70 63")));
  ASSERT_EQ(control_.items.size(), 1u);
  EXPECT_EQ(control_.items[0], (std::pair<uint16_t, uint16_t>{5, 1400}));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"rpc"}));
  // L runs past the payload: the block is refused, nothing delivered, the frame still counted in order.
  receive(gwtest::clientData(0x1002, 0x20000001, 0x1105, fromHex("00 40 00 00 00 05 05 78")));
  EXPECT_EQ(transport().counters().controlErrors, 1u);
  EXPECT_EQ(delivered().size(), 1u);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(gwtest::get32(sent.back(), 8), 0x1003u);
}

class GatewayTrailerTest : public GatewayTransportTest {
 protected:
  GatewayTrailerTest() : GatewayTransportTest([] {
    GatewayConfig c = goldenConfig();
    c.markerTrailer = true;
    return c;
  }()) {
    responders_.binding = &trailer_;
  }
  PassThroughBindingResponder trailer_{true};
};

TEST_F(GatewayTrailerTest, TheTrailerIsCutFromReceivedPayloadsAndAddedToSentOnes) {
  connect();
  receive(gwtest::clientData(0x1001, 0x20000001, kClientFlags, fromHex("70 69 6e 67 00 00 00 00")));
  receive(gwtest::clientData(0x1002, 0x20000001, kClientFlags, fromHex("70 69 6e 67 00 01 00 00")));  // bad padding
  EXPECT_EQ(delivered(), (std::vector<std::string>{"ping"}));
  EXPECT_EQ(transport().counters().bindingRefused, 1u);
  out_.take();
  transport().sendData(transport().clientIds().at(0), text("pong").data(), 4, now_);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), fromHex("70 6f 6e 67 00 00 00 00"));
}

TEST(GatewayTransportIds, DrawnIdsAndSequencesAreNonzeroAndTheEstablishedStillChecks) {
  GatewayConfig config;  // identity all zero, ids drawn
  config.seed = 99;
  CaptureOutput out;
  GatewayTransport transport(config, {}, out);
  Bytes sync = gwtest::kGoldenSync;
  transport.onDatagram(sync.data(), sync.size(), GatewayPeer{}, 1);
  ASSERT_EQ(out.sent.size(), 1u);
  const Bytes& e = out.sent[0];
  EXPECT_NE(gwtest::get32(e, 4), 0u);
  EXPECT_NE(gwtest::get32(e, 20), 0u);
  EXPECT_EQ(gwtest::get32(e, 8), gwtest::kClientIsn + 1);
  EXPECT_EQ(Bytes(e.begin() + 52, e.begin() + 84), Bytes(32, 0));
  EXPECT_TRUE(gwtest::checkHolds(e, e.data() + 52));
}


// The client's path: a power-down heartbeat, an Abort that passes only its
// own check, a control record with a value, and answers that follow a client
// whose address moved.
TEST_F(GatewayTransportTest, PathFramesForTheClientCarryWhatItsChecksExpect) {
  peer_.address.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in&>(peer_.address).sin_port = htons(1234);
  peer_.length = sizeof(sockaddr_in);
  connect();
  const uint32_t client = transport().clientIds().at(0);
  ASSERT_EQ(transport().sendHeartbeat(client, true, now_), kStatusSuccess);
  ASSERT_EQ(transport().sendAddressAbort(client, 71, now_), kStatusSuccess);
  ASSERT_EQ(transport().sendControlRecord(client, 0x8008, {10, 201, 0, 1}, now_), kStatusSuccess);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 3u);
  // The heartbeat: unsequenced, heartbeat and power-down, sealed with the gateway's identity.
  EXPECT_EQ(sent[0][2], 'L');
  EXPECT_EQ(gwtest::get16(sent[0], 16) & 0x0038, 0x0038);
  EXPECT_TRUE(gwtest::checkHolds(sent[0], gwtest::kGatewayIdentity.data()));
  // The Abort: source id 0, reason 71, only its own check holds.
  EXPECT_EQ(sent[1][2], 'O');
  EXPECT_EQ(gwtest::get32(sent[1], 20), 0u);
  EXPECT_EQ(gwtest::get32(sent[1], 28), 71u);
  EXPECT_TRUE(gwtest::abortOwnCheckHolds(sent[1]));
  EXPECT_FALSE(gwtest::checkHolds(sent[1], gwtest::kGatewayIdentity.data()));
  EXPECT_EQ(transport().clientCount(), 1u) << "the gateway keeps its client";
  // The control record: a Data frame whose control block names 0x8008 and its value.
  EXPECT_EQ(sent[2][2], 'L');
  EXPECT_TRUE(gwtest::get16(sent[2], 16) & 0x1000);
  const std::string bytes(sent[2].begin(), sent[2].end());
  EXPECT_NE(bytes.find(std::string("\x80\x08\x00\x04\x0a\xc9\x00\x01", 8)), std::string::npos);
  EXPECT_EQ(transport().counters().heartbeatsSent, 1u);
  EXPECT_EQ(transport().counters().addressAbortsSent, 1u);
  EXPECT_EQ(transport().sendHeartbeat(client ^ 1, false, now_), kStatusNotFound);
  // The client's frames from a new address: counted, and answers go there.
  GatewayPeer moved = peer_;
  moved.address.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in&>(moved.address).sin_port = htons(4321);
  moved.length = sizeof(sockaddr_in);
  Bytes ping = gwtest::kGoldenDataPing;
  transport().onDatagram(ping.data(), ping.size(), moved, now_);
  EXPECT_EQ(transport().counters().clientMoves, 1u);
  GatewayPeer seen;
  ASSERT_TRUE(transport().clientAddress(client, &seen));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(seen.address).sin_port, htons(4321));
}

}  // namespace
}  // namespace krv::gateway

namespace krv::gateway {
namespace {

// The gateway's binding message as the client's frame checks read it: a
// sequenced Data frame with the binding-message block, whole, and no payload;
// resent like any Data frame until acknowledged.
TEST_F(GatewayTransportTest, ABindingMessageTravelsAsTheBindingBlockOfADataFrameOfItsOwn) {
  connect();
  const uint32_t client = transport().clientIds().at(0);
  const Bytes header = {0, 0, 0x10, 0, 0, 0, 3, 0, 8, 0, 4, 0, 'a', 'b'};
  ASSERT_EQ(transport().sendBindingMessage(client, header.data(), header.size(), now_), kStatusSuccess);
  std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(gwtest::checkHolds(sent[0], gwtest::kGatewayIdentity.data()));
  Bytes frame = sent[0];
  HvxPeerView client_view{};
  std::memcpy(&client_view.handle, gwtest::kClientId.data(), 4);
  client_view.usNCState = 16;
  std::memcpy(client_view.sPeerPermanentId, gwtest::kGatewayIdentity.data(), 32);
  std::memcpy(&client_view.ulNCDestinationAddress, gwtest::kGatewayId.data(), 4);
  client_view.ulWindowSizeTx = 64;
  HvxReceivedFrame parsed{};
  hvxValidateFrame(frame.data(), frame.size(), &client_view, &parsed, HvxFrameReceiver::kClient);
  ASSERT_EQ(parsed.verdict, HvxFrameVerdict::kAccept) << static_cast<int>(parsed.verdict);
  ASSERT_NE(parsed.bindingMessage, nullptr);
  EXPECT_EQ(Bytes(parsed.bindingMessage, parsed.bindingMessage + parsed.bindingDataLength), header);
  EXPECT_EQ(parsed.payloadLength, 0u);
  // Unacknowledged, it is sent again with the same block.
  transport().onTimer(now_ + 200);
  sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][3], 1);
  // Refusals.
  EXPECT_EQ(transport().sendBindingMessage(client, header.data(), 0, now_), kStatusInvalidArg);
  EXPECT_EQ(transport().sendBindingMessage(client + 1, header.data(), header.size(), now_), kStatusNotFound);
}

// A real-time responder's frame leaves as built, to the client's address and
// unsealed; anything that is not one whole real-time frame for this client
// is refused and nothing leaves.
TEST_F(GatewayTransportTest, ARealtimeFrameLeavesAsBuiltAndOthersAreRefused) {
  connect();
  const uint32_t client = hvxGetOpaque32(gwtest::kClientId.data());
  EXPECT_EQ(transport().session(client + 1), nullptr);
  GatewaySession* session = transport().session(client);
  ASSERT_NE(session, nullptr);
  const Bytes payload{0xEF, 0x04, 0x31, 0x31};
  const auto build = [&](uint32_t destination) {
    Bytes frame(64);
    size_t length = 0;
    EXPECT_EQ(hvxBuildRtFrame(destination, 9, false, 0, payload.data(), payload.size(), frame.data(), frame.size(),
                              &length),
              kStatusSuccess);
    frame.resize(length);
    return frame;
  };
  const Bytes good = build(client);
  ASSERT_EQ(session->sendRealtime(good.data(), good.size()), kStatusSuccess);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0]), toHex(good));

  struct Bad {
    const char* name;
    Bytes frame;
  };
  Bytes notRealtime = good;
  notRealtime[2] = 'D';
  Bytes longer = good;
  longer.push_back(0);
  const Bad cases[] = {
      {"another client's", build(client + 1)},
      {"not a real-time frame", notRealtime},
      {"length field unlike the frame", longer},
      {"header only", Bytes(good.begin(), good.begin() + kHvxRtHeaderLength)},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session->sendRealtime(c.frame.data(), c.frame.size()), kStatusInvalidArg);
  }
  EXPECT_TRUE(out_.take().empty());
}

// One client's orderly close: a Mortis with the reason to that client only;
// an unknown client is refused and nothing is sent.
TEST_F(GatewayTransportTest, OneClientIsClosedWithAMortisOfItsReason) {
  connect();
  uint32_t client = 0;
  std::memcpy(&client, gwtest::kClientId.data(), 4);
  EXPECT_EQ(transport().closeClient(client + 1, 161, 0, now_), kStatusNotFound);
  EXPECT_TRUE(out_.take().empty());
  ASSERT_EQ(transport().closeClient(client, 161, 0, now_), kStatusSuccess);
  const std::vector<Bytes> sent = out_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][2], 'M');
  ASSERT_GE(sent[0].size(), 32u);
  EXPECT_EQ(gwtest::get32(sent[0], 28), 161u);  // the reason
  EXPECT_EQ(transport().counters().mortisSent, 1u);
}

}  // namespace
}  // namespace krv::gateway

namespace krv::gateway {
namespace {

// A keyed binding's view of the frames: the facts of each opened and each
// sealed frame, and its answer to the first client frame a binding message
// made once its frame is numbered.
class FactsBinding final : public BindingResponder {
 public:
  struct Seen {
    uint32_t sequence;
    Bytes record;
  };
  Status openFrame(GatewaySession&, const uint8_t*, size_t, uint8_t*, size_t*) override { return kStatusSuccess; }
  Status openFrameAt(GatewaySession& session, const GatewayFrameFacts& facts, const uint8_t*, size_t, uint8_t*,
                     size_t*) override {
    opened.push_back({facts.sequence, Bytes(facts.protection, facts.protection + facts.protectionLength)});
    if (opened.size() == 1) {
      session.sendBindingMessageAt([this](uint32_t sequence) {
        madeAt.push_back(sequence);
        return Bytes{0, 0, 'm', 's', 'g', '!', 0, 0};
      });
    }
    return kStatusSuccess;
  }
  Status sealFrame(GatewaySession&, std::vector<uint8_t>*) override { return kStatusSuccess; }
  size_t sealOverhead(GatewaySession&, size_t) override { return 4; }
  Status sealFrameAt(GatewaySession&, const GatewayFrameFacts& facts, uint8_t* payload, size_t length,
                     size_t total) override {
    sealed.push_back({facts.sequence, Bytes(facts.protection, facts.protection + facts.protectionLength)});
    std::memset(payload + length, 0xEE, total - length);
    return kStatusSuccess;
  }
  std::vector<Seen> opened, sealed;
  std::vector<uint32_t> madeAt;
};

// What the client's frame check gives for a gateway frame is what the
// binding sealed it with: the frame's sequence number and its protection
// record; a message made at framing time gets its frame's number.
TEST_F(GatewayTransportTest, AKeyedBindingSealsWithTheFactsTheClientsCheckGives) {
  FactsBinding binding;
  responders_.binding = &binding;
  connect();
  receive(gwtest::clientData(0x1001, 0x20000001, kClientFlags, text("ping")));
  ASSERT_EQ(binding.opened.size(), 1u);
  EXPECT_EQ(binding.opened[0].sequence, 0x1001u);
  EXPECT_EQ(binding.opened[0].record.size(), 9u) << "no binding block: 9 bytes";
  const uint32_t client = transport().clientIds().at(0);
  ASSERT_EQ(transport().sendData(client, text("pong").data(), 4, now_), kStatusSuccess);
  std::vector<Bytes> sent;
  for (Bytes& b : out_.take())
    if (b.size() > 24) sent.push_back(std::move(b));  // not the acknowledgements
  ASSERT_EQ(sent.size(), 2u);
  HvxPeerView view{};
  std::memcpy(&view.handle, gwtest::kClientId.data(), 4);
  view.usNCState = 16;
  std::memcpy(view.sPeerPermanentId, gwtest::kGatewayIdentity.data(), 32);
  std::memcpy(&view.ulNCDestinationAddress, gwtest::kGatewayId.data(), 4);
  view.ulWindowSizeTx = 64;
  HvxReceivedFrame message{}, data{};
  hvxValidateFrame(sent[0].data(), sent[0].size(), &view, &message, HvxFrameReceiver::kClient);
  hvxValidateFrame(sent[1].data(), sent[1].size(), &view, &data, HvxFrameReceiver::kClient);
  ASSERT_EQ(message.verdict, HvxFrameVerdict::kAccept);
  ASSERT_EQ(data.verdict, HvxFrameVerdict::kAccept);
  ASSERT_EQ(binding.madeAt.size(), 1u);
  EXPECT_EQ(binding.madeAt[0], message.header.sequence);
  ASSERT_NE(message.bindingMessage, nullptr);
  EXPECT_EQ(Bytes(message.bindingMessage, message.bindingMessage + message.bindingDataLength),
            (Bytes{0, 0, 'm', 's', 'g', '!', 0, 0}));
  ASSERT_EQ(binding.sealed.size(), 1u);
  EXPECT_EQ(binding.sealed[0].sequence, data.header.sequence);
  EXPECT_EQ(binding.sealed[0].record, Bytes(data.protection, data.protection + data.protectionLength));
  EXPECT_EQ(Bytes(data.payload, data.payload + data.payloadLength), fromHex("70 6f 6e 67 ee ee ee ee"));
}

// A keyed binding that seals each payload with four 0xEE bytes.
class TamperSealingBinding final : public BindingResponder {
 public:
  Status openFrame(GatewaySession&, const uint8_t*, size_t, uint8_t*, size_t*) override { return kStatusSuccess; }
  Status sealFrame(GatewaySession&, std::vector<uint8_t>*) override { return kStatusSuccess; }
  size_t sealOverhead(GatewaySession&, size_t) override { return 4; }
  Status sealFrameAt(GatewaySession&, const GatewayFrameFacts&, uint8_t* payload, size_t length,
                     size_t total) override {
    std::memset(payload + length, 0xEE, total - length);
    return kStatusSuccess;
  }
};

// A tampered frame passes the client's frame check with one byte of its
// sealed payload changed; only as many frames as asked are tampered with,
// and the resend of a tampered frame carries the clean bytes.
TEST_F(GatewayTransportTest, TamperedFramesPassTheFrameCheckWithOneSealedByteChangedAndResendClean) {
  TamperSealingBinding binding;
  responders_.binding = &binding;
  connect();
  const uint32_t client = transport().clientIds().at(0);
  HvxPeerView view{};
  std::memcpy(&view.handle, gwtest::kClientId.data(), 4);
  view.usNCState = 16;
  std::memcpy(view.sPeerPermanentId, gwtest::kGatewayIdentity.data(), 32);
  std::memcpy(&view.ulNCDestinationAddress, gwtest::kGatewayId.data(), 4);
  view.ulWindowSizeTx = 64;
  // The sealed payloads of the Data frames sent, by sequence number.
  const auto sealedPayloads = [&] {
    std::vector<std::pair<uint32_t, Bytes>> out;
    for (Bytes& b : out_.take()) {
      HvxReceivedFrame frame{};
      hvxValidateFrame(b.data(), b.size(), &view, &frame, HvxFrameReceiver::kClient);
      EXPECT_EQ(frame.verdict, HvxFrameVerdict::kAccept) << toHex(b);
      if (frame.payloadLength) out.emplace_back(frame.header.sequence, Bytes(frame.payload, frame.payload + frame.payloadLength));
    }
    return out;
  };
  const Bytes clean = fromHex("70 6f 6e 67 2d 31 ee ee ee ee");  // "pong-1" sealed

  transport().tamperSealedFrames(1);
  ASSERT_EQ(transport().sendData(client, text("pong-1").data(), 6, now_), kStatusSuccess);
  ASSERT_EQ(transport().sendData(client, text("pong-1").data(), 6, now_), kStatusSuccess);
  const auto first = sealedPayloads();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].second.size(), clean.size());
  size_t changed = 0;
  for (size_t i = 0; i < clean.size(); ++i) changed += first[0].second[i] != clean[i];
  EXPECT_EQ(changed, 1u) << toHex(first[0].second);
  EXPECT_EQ(first[1].second, clean) << "only the frames asked for are tampered with";
  EXPECT_EQ(transport().counters().tamperedOut, 1u);

  // Nothing acknowledged: the resends carry the clean bytes.
  transport().onTimer(now_ + 10'000);
  const auto resent = sealedPayloads();
  ASSERT_FALSE(resent.empty());
  for (const auto& [sequence, payload] : resent) EXPECT_EQ(payload, clean) << sequence;
  EXPECT_EQ(transport().counters().tamperedOut, 1u);
}

}  // namespace
}  // namespace krv::gateway
