// The client's real-time flows against the test gateway's echo responder, in
// memory: the client's frames travel as RTQOR frames (with and without the
// integrity extension) to the responder, whose own erasure code (ISA-L over
// the generator rows written out below) rebuilds and re-encodes them, and
// its echo comes back as indications. Losses on either way are rebuilt by
// the other side; the responder's feedback moves the client's rate.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/rpc_fec.h"
#include "transport/frame/hvx_rt_frame.h"
#include "testing/gateway/gateway_options.h"
#include "testing/gateway/realtime_echo_responder.h"
#include "testing/gateway/test_gateway.h"
#include "tests/transport/fec/rpc_fec_test_support.h"
#include "tests/fixtures/engine_test.h"

namespace rpc_fec_gateway_test {

using krv::gateway::RealtimeEchoOptions;
using krv::gateway::RealtimeEchoResponder;
using krv::testing::FakeTunnelProtocol;
using krv::testing::RecordingCompletion;
using krv::testing::rpcfec::Bytes;
using krv::testing::rpcfec::DeliveryLog;
using krv::testing::rpcfec::FecTunnel;
using krv::testing::rpcfec::fecParameters;
using krv::testing::rpcfec::le16;
using krv::testing::rpcfec::le32;
using krv::testing::rpcfec::makeDatagram;
using krv::testing::rpcfec::makeIndication;
using krv::testing::rpcfec::numberedDatagram;
using krv::testing::rpcfec::WireFrame;

constexpr uint32_t kConnection = 5;
constexpr uint16_t kToken = 0x3131;
constexpr uint32_t kClientId = 0x4242;
constexpr uint32_t kGatewayId = 0x7373;

// Rows 4 and 5 of the systematic (6, 4) generator over GF(2^8) with
// x^8 + x^4 + x^3 + x^2 + 1 (the Vandermonde rows of the points 0, 1, 2, 4,
// 8, 16 times the inverse of the top four).
const std::vector<std::vector<uint8_t>> kParityRows64 = {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};

class MemorySession final : public krv::gateway::GatewaySession {
 public:
  uint32_t clientId() const override { return kClientId; }
  const uint8_t* clientIdentity() const override { return identity_; }
  Status sendData(const uint8_t*, size_t, bool) override { return kStatusFail; }
  Status sendRealtime(const uint8_t* frame, size_t length) override {
    frames.emplace_back(frame, frame + length);
    return kStatusSuccess;
  }
  std::vector<Bytes> frames;

 private:
  uint8_t identity_[32] = {};
};

class RpcFecGatewayTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    tunnel_ = std::make_unique<FakeTunnelProtocol>();
    wire_ = std::make_unique<FecTunnel>(*tunnel_);
    addService("fec", [] { return succeeded(rpcFecInit()); }, [] { rpcFecShutdown(); });
  }
  void TearDown() override {
    EngineTest::TearDown();
    wire_.reset();
    tunnel_.reset();
  }

  void start(const ServiceParameters& p, RealtimeEchoOptions options) {
    options.integrity = integrity_;
    options.ownId = kGatewayId;
    gateway_ = std::make_unique<RealtimeEchoResponder>(options);
    ASSERT_EQ(rpcFecCreateFlow(0, kConnection, 1, &p, &DeliveryLog::deliver, &client_, &device_, &third_),
              kStatusSuccess);
    ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  }

  std::vector<Bytes> send(uint32_t count, size_t length) {
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(numberedDatagram(next_++, length));
      EXPECT_EQ(rpcFecSend(makeDatagram(sends_, kConnection, kToken, out.back())), kStatusSuccess);
    }
    return out;
  }

  // The client's frames go up (those of `drop` by block id and index lost),
  // the gateway's come back; repeated until both sides are quiet.
  void exchange(const std::set<std::pair<uint32_t, uint8_t>>& drop = {}) {
    for (int round = 0; round < 8; ++round) {
      const auto up = wire_->takeFrames();
      for (const WireFrame& f : up) {
        if (f.bytes.size() >= 12 && f.bytes[0] == 0xEF &&
            drop.count({le32(f.bytes, 4), static_cast<uint8_t>(fecPackedIndex(le16(f.bytes, 8)))})) {
          continue;
        }
        Bytes frame(f.bytes.size() + 32);
        size_t length = 0;
        ASSERT_EQ(hvxBuildRtFrame(kGatewayId, f.sequence, integrity_, kClientId, f.bytes.data(), f.bytes.size(),
                                  frame.data(), frame.size(), &length),
                  kStatusSuccess);
        gateway_->onRealtimeFrame(session_, frame.data(), length);
      }
      std::vector<Bytes> down;
      down.swap(session_.frames);
      for (Bytes& frame : down) deliverDown(frame);
      if (up.empty() && down.empty()) return;
    }
  }

  void deliverDown(Bytes& frame) {
    HvxRtLayout layout{};
    ASSERT_EQ(hvxRtWalkExtensions(frame.data(), frame.size(), static_cast<uint16_t>(frame.size()), &layout),
              kStatusSuccess);
    EXPECT_EQ(layout.checkValueOffset != 0, integrity_);
    if (layout.checkValueOffset) {
      EXPECT_TRUE(hvxRtIntegrityMatches(frame.data(), static_cast<uint16_t>(frame.size()), layout.checkValueOffset,
                                        kGatewayId));
    }
    uint64_t tag = 0;
    for (int i = 0; i < 8; ++i) tag = tag << 8 | frame[8 + i];
    const Bytes payload(frame.begin() + layout.headerLength, frame.end());
    rpcFecReceive(makeIndication(nullptr, kConnection, &log_, tag, payload));
  }

  bool integrity_ = true;
  std::unique_ptr<FakeTunnelProtocol> tunnel_;
  std::unique_ptr<FecTunnel> wire_;
  std::unique_ptr<RealtimeEchoResponder> gateway_;
  MemorySession session_;
  RecordingCompletion sends_;
  RtaStatistics client_{};
  RtaStatistics device_{};
  RtaStatistics third_{};
  DeliveryLog log_;
  uint32_t next_ = 0;
};

TEST_F(RpcFecGatewayTest, OneSymbolLostPerBlockEachWayArrivesOnceAndInOrder) {
  RealtimeEchoOptions o;
  o.echoN = 6;
  o.echoK = 4;
  o.parityRows = kParityRows64;
  o.dropIndexes = {1};
  start(fecParameters(kToken, 6, 4), o);
  std::vector<Bytes> sent;
  std::set<std::pair<uint32_t, uint8_t>> drop;
  for (uint32_t block = 1; block <= 5; ++block) {
    const auto more = send(4, 1200);
    sent.insert(sent.end(), more.begin(), more.end());
    drop.insert({block, static_cast<uint8_t>(block % 4)});
  }
  exchange(drop);
  EXPECT_EQ(gateway_->counters().rebuilt, 5u);
  EXPECT_EQ(gateway_->counters().refused, 0u);
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_TRUE(log_.wellFormed());
  EXPECT_EQ(third_.FECRecoveredPackets, 5u);
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

TEST_F(RpcFecGatewayTest, ThreeLostSymbolsGiveTheBlockUpAndItsSourcesStillArriveInOrder) {
  integrity_ = false;
  RealtimeEchoOptions o;
  o.echoN = 6;
  o.echoK = 4;
  o.parityRows = kParityRows64;
  o.dropIndexes = {0, 2, 4};  // three of every echoed block
  start(fecParameters(kToken, 6, 4), o);
  const auto sent = send(12, 1200);
  exchange();
  // Blocks 1 and 2 are given up when block 3 shows up; the last waits for
  // a later block or the receive timer.
  EXPECT_EQ(log_.datagrams(), (std::vector<Bytes>{sent[1], sent[3], sent[5], sent[7]}));
  EXPECT_GE(third_.FECDecodeFailures, 1u);
  EXPECT_EQ(third_.FECRecoveredPackets, 0u);
}

TEST_F(RpcFecGatewayTest, PlainFlowEchoesPlain) {
  integrity_ = false;
  start(fecParameters(kToken, 0, 0), RealtimeEchoOptions{});
  const auto sent = send(5, 500);
  exchange();
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_EQ(gateway_->counters().datagramsEchoed, 5u);
}

TEST_F(RpcFecGatewayTest, PlainEchoOnAProtectedFlowIsNotDelivered) {
  RealtimeEchoOptions o;
  o.parityRows = kParityRows64;
  start(fecParameters(kToken, 6, 4), o);
  // The client's flow is protected: a plain echo on it is not for it.
  send(4, 100);
  exchange();
  EXPECT_TRUE(log_.datagrams().empty());
  EXPECT_EQ(gateway_->counters().datagramsEchoed, 4u);
}

TEST_F(RpcFecGatewayTest, FeedbackFromTheGatewayMovesTheRate) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecDynamicEncodingRate = 1;
  // The echo is plain, which the protected flow refuses: only the feedback
  // frames speak of the rate (a protected echo's data frames would too).
  RealtimeEchoOptions o;
  o.parityRows = kParityRows64;
  start(p, o);
  send(16, 100);
  exchange();
  gateway_->sendFeedback(session_, kToken, 0);  // lower
  exchange();
  send(16, 100);
  std::set<uint8_t> ns;
  for (const WireFrame& f : wire_->frames()) {
    if (f.bytes[0] == 0xEF && (f.bytes[1] & 3) == 1) ns.insert(fecPackedN(le16(f.bytes, 8)));
  }
  EXPECT_EQ(ns, (std::set<uint8_t>{5}));
  exchange();
  gateway_->sendFeedback(session_, kToken, 0x08);  // raise
  exchange();
  send(4, 100);
  ns.clear();
  for (const WireFrame& f : wire_->frames()) {
    if (f.bytes[0] == 0xEF && (f.bytes[1] & 3) == 1) ns.insert(fecPackedN(le16(f.bytes, 8)));
  }
  EXPECT_EQ(ns, (std::set<uint8_t>{6}));
  exchange();
  EXPECT_EQ(gateway_->counters().refused, 0u);
  EXPECT_EQ(gateway_->counters().datagramsEchoed, 36u);
}

TEST_F(RpcFecGatewayTest, FrameWithABadIntegrityValueIsRefused) {
  start(fecParameters(kToken, 0, 0), RealtimeEchoOptions{});
  const Bytes payload{0xEE, 0x00, 0x31, 0x31, 1, 2, 3, 4};
  Bytes frame(64);
  size_t length = 0;
  ASSERT_EQ(hvxBuildRtFrame(kGatewayId, 1, true, kClientId + 1, payload.data(), payload.size(), frame.data(),
                            frame.size(), &length),
            kStatusSuccess);
  gateway_->onRealtimeFrame(session_, frame.data(), length);
  EXPECT_EQ(gateway_->counters().refused, 1u);
  EXPECT_TRUE(session_.frames.empty());
}

TEST_F(RpcFecGatewayTest, GatewayRefusesMalformedPayloads) {
  RealtimeEchoOptions o;
  o.echoN = 6;
  o.echoK = 4;
  o.parityRows = kParityRows64;
  start(fecParameters(kToken, 6, 4), o);
  const auto data = [](uint16_t packed, uint16_t length, size_t bytes) {
    Bytes f{0xEF, 0x01, 0x31, 0x31, 1, 0, 0, 0, static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8),
            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    f.resize(f.size() + bytes, 0x11);
    return f;
  };
  struct Case {
    const char* name;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {"three bytes", {0xEE, 0x00, 0x31}},
      {"neither kind", {0xED, 0x00, 0x31, 0x31, 1}},
      {"L unlike the length", data(fecPack(6, 4, 0), 9, 8)},
      {"k of 0", data(fecPack(6, 0, 0), 8, 8)},
      {"n = k", data(fecPack(4, 4, 0), 8, 8)},
      {"index n", data(fecPack(6, 4, 6), 8, 8)},
      {"more parity than rows", data(fecPack(7, 4, 0), 8, 8)},
      {"feedback of five bytes", {0xEF, 0x04, 0x31, 0x31, 0}},
      {"type 0 without 0x04", {0xEF, 0x00, 0x31, 0x31}},
      {"combined cut short", {0xEF, 0x03, 0x31, 0x31, 1, 0, 0, 0, 0x86, 0, 0, 0, 0x86, 0x10}},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame(c.payload.size() + 32);
    size_t length = 0;
    ASSERT_EQ(hvxBuildRtFrame(kGatewayId, 1, true, kClientId, c.payload.data(), c.payload.size(), frame.data(),
                              frame.size(), &length),
              kStatusSuccess);
    gateway_->onRealtimeFrame(session_, frame.data(), length);
    EXPECT_EQ(gateway_->counters().refused, ++refused);
  }
  Bytes notRealtime(40, 0);
  notRealtime[1] = 40;
  gateway_->onRealtimeFrame(session_, notRealtime.data(), notRealtime.size());
  EXPECT_EQ(gateway_->counters().refused, ++refused);
  EXPECT_TRUE(session_.frames.empty());
  EXPECT_EQ(gateway_->counters().datagramsEchoed, 0u);
}

TEST(RealtimeEchoOptionsTest, TextFormsParseOrAreRefused) {
  RealtimeEchoOptions o;
  std::string why;
  ASSERT_TRUE(krv::gateway::parseRealtimeEchoOptions("n=6,k=4,rows=7740380E/C7A70D6C,drop=1:4,integrity=1", &o, &why))
      << why;
  EXPECT_EQ(o.echoN, 6);
  EXPECT_EQ(o.echoK, 4);
  EXPECT_EQ(o.parityRows, kParityRows64);
  EXPECT_EQ(o.dropIndexes, (std::set<uint8_t>{1, 4}));
  EXPECT_TRUE(o.integrity);
  ASSERT_TRUE(krv::gateway::parseRealtimeEchoOptions("plain", &o, &why));
  EXPECT_EQ(o.echoN, 0);
  for (const char* bad : {"n=6,k=4", "n=4,k=4,rows=", "n=6,k=4,rows=7740380E/C7A70D", "n=6,k=4,rows=7740380E/C7A70D6X",
                          "n=6,k=4,rows=7740380E/C7A70D6C,drop=32", "n=40,k=4", "k=4", "n6", "n=6,k=4,x=1",
                          "n=6,k=4,rows=7740380E/C7A70D6C,integrity=2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(krv::gateway::parseRealtimeEchoOptions(bad, &o, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(RealtimeEchoOptionsTest, ProgramOptionInstallsTheEcho) {
  krv::gateway::GatewayProgramOptions options;
  std::string error;
  ASSERT_TRUE(krv::gateway::parseGatewayOptions({"--echo-realtime", "n=6,k=4,rows=7740380E/C7A70D6C"}, &options,
                                                &error))
      << error;
  EXPECT_TRUE(options.config.echoRealtime);
  EXPECT_FALSE(krv::gateway::parseGatewayOptions({"--echo-realtime", "n=6"}, &options, &error));
  options.config.listen = {"127.0.0.1:0"};
  krv::gateway::TestGateway gateway(options.config);
  ASSERT_NE(gateway.realtimeEcho(), nullptr);
  krv::gateway::TestGateway without(krv::gateway::GatewayConfig{});
  EXPECT_EQ(without.realtimeEcho(), nullptr);
}

}  // namespace rpc_fec_gateway_test
