// Real-time flows through the tunnel engine and the test gateway in the
// namespace bed, with the null binding: the client's datagrams leave as
// real-time frames in the tunnel's request layout, the gateway's echo
// rebuilds them with its own erasure code and echoes them as a flow of its
// own, withholding chosen symbols of every block, and the echo comes back
// through the engine's real-time indications to the flow's callback.
#include <set>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "testing/gateway/gateway_control.h"
#include "testing/gateway/realtime_echo_responder.h"
#include "tests/transport/fec/rpc_fec_test_support.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

namespace rpc_fec_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;
using krv::gateway::RealtimeEchoCounters;
using krv::gateway::RealtimeEchoOptions;
using krv::testing::rpcfec::Bytes;
using krv::testing::rpcfec::DeliveryLog;
using krv::testing::rpcfec::fecParameters;
using krv::testing::rpcfec::makeDatagram;
using krv::testing::rpcfec::numberedDatagram;

constexpr uint16_t kToken = 0x3131;

// Rows 4 and 5 of the systematic (6, 4) generator (the gateway's own copy of
// the code the client's flows use).
const std::vector<std::vector<uint8_t>> kBedParityRows = {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};

class RpcFecBedTest : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The session core's thread hands real-time indications and the flow
    // timers' work items to forward error correction. The double completes
    // each block it ran, so they go over as copies.
    session_->answer = [this](RequestBlock* block) {
      if (block->requestCode == HVX_IND_RECEIVED_REALTIME) {
        rpcFecReceive(copyOf(block, fastHeap()));
        block->status = kStatusSuccess;
      } else if (block->requestCode == kFecWorkCoalesce || block->requestCode == kFecWorkReceive) {
        RequestBlock* work = copyOf(block, utilityHeap());
        if (block->requestCode == kFecWorkCoalesce) {
          rpcFecCoalesceTimeout(work);
        } else {
          rpcFecReceiveTimeout(work);
        }
        block->status = kStatusSuccess;
      } else {
        onIndication(block);
      }
    };
    ASSERT_EQ(rpcFecInit(), kStatusSuccess);
    fecStarted_ = true;
    openContext_ = reinterpret_cast<uint64_t>(&log_);  // what the flow's callback is handed
  }

  void TearDown() override {
    if (flowLive_) {
      EXPECT_EQ(rpcFecDestroyFlow(handle_, kToken), kStatusSuccess);
    }
    if (session_) session_->settle();
    if (fecStarted_) rpcFecShutdown();
    HvxBedTest::TearDown();
  }

  static RequestBlock* copyOf(const RequestBlock* block, NamedHeap* heap) {
    auto* copy = static_cast<RequestBlock*>(heapAlloc(heap, sizeof(RequestBlock) + block->length, 0));
    std::memset(copy, 0, sizeof(RequestBlock));
    copy->requestCode = block->requestCode;
    copy->data = reinterpret_cast<uint8_t*>(copy + 1);
    copy->length = block->length;
    std::memcpy(copy->data, block->data, block->length);
    return copy;
  }

  // The gateway with its echo, the engine, an established connection and a
  // flow on it, acknowledged unless `held`.
  void connect(const RealtimeEchoOptions& echo, const ServiceParameters& p, bool held = false) {
    krv::gateway::GatewayConfig config;
    config.echoRealtime = true;
    config.realtimeEcho = echo;
    gateway_ = bed_->startGateway(config);
    ASSERT_NE(gateway_, nullptr) << bed_->problem();
    startEngine();
    handle_ = open();
    ASSERT_NE(handle_, 0u);
    ASSERT_TRUE(eventually([&] { return stateOf(handle_) == kHvxStateEstablished; })) << stateOf(handle_);
    ASSERT_EQ(rpcFecCreateFlow(0, handle_, 1, &p, &DeliveryLog::deliver, &client_, &device_, &third_),
              kStatusSuccess);
    flowLive_ = true;
    if (!held) {
      ASSERT_EQ(rpcFecReleasePending(handle_, kToken), kStatusSuccess);
    }
  }

  std::vector<Bytes> send(uint32_t count, size_t length) {
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(numberedDatagram(next_++, length));
      EXPECT_EQ(rpcFecSend(makeDatagram(sends_, handle_, kToken, out.back())), kStatusSuccess);
    }
    return out;
  }

  RealtimeEchoCounters echo() { return gateway_->realtimeEcho()->counters(); }
  uint32_t clientId() {
    const auto ids = gateway_->clients();
    return ids.size() == 1 ? ids[0] : 0;
  }
  std::string command(const std::string& line) {
    std::string answer;
    gateway_->runOnLoop([&] { answer = krv::gateway::runGatewayControlCommand(*gateway_, line, nullptr); });
    return answer;
  }

  static RealtimeEchoOptions protectedEcho(std::set<uint8_t> drop) {
    RealtimeEchoOptions o;
    o.echoN = 6;
    o.echoK = 4;
    o.parityRows = kBedParityRows;
    o.dropIndexes = std::move(drop);
    return o;
  }

  krv::gateway::TestGateway* gateway_ = nullptr;
  uint32_t handle_ = 0;
  bool fecStarted_ = false;
  bool flowLive_ = false;
  krv::testing::RecordingCompletion sends_;
  RtaStatistics client_{};
  RtaStatistics device_{};
  RtaStatistics third_{};
  DeliveryLog log_;
  uint32_t next_ = 0;
};

// One symbol of every echoed block withheld: the client rebuilds one datagram
// per block and the callback sees each datagram once, in order. The echo's
// frames carry the integrity extension, over the gateway's id.
TEST_F(RpcFecBedTest, OneSymbolWithheldPerBlockEveryDatagramArrivesOnceInOrder) {
  RealtimeEchoOptions o = protectedEcho({1});
  o.integrity = true;
  connect(o, fecParameters(kToken, 6, 4));
  const std::vector<Bytes> sent = send(20, 1200);
  ASSERT_TRUE(eventually([&] { return log_.datagrams().size() >= sent.size(); }))
      << log_.datagrams().size() << " of " << sent.size() << ", echoed " << echo().datagramsEchoed;
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_TRUE(log_.wellFormed());
  EXPECT_EQ(third_.FECRecoveredPackets, 5u);
  EXPECT_EQ(echo().rebuilt, 0u);
  EXPECT_EQ(echo().refused, 0u);
  EXPECT_EQ(echo().symbolsByN.at(6), 30u);  // five blocks of four sources and two parity
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

// An integrity value computed over another id: the engine drops every echoed
// frame as a real-time header error and nothing reaches the flow.
TEST_F(RpcFecBedTest, EchoedFramesWithAForeignIntegrityValueAreDropped) {
  RealtimeEchoOptions o;
  o.integrity = true;
  o.ownId = 0x0BADBEEF;
  connect(o, fecParameters(kToken, 0, 0));
  const std::vector<Bytes> sent = send(3, 300);
  HvxConnection* c = hvxLookupConnection(handle_, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return c->sHvxMib.rtqorHeaderErrors >= sent.size(); })) << c->sHvxMib.rtqorHeaderErrors;
  EXPECT_EQ(echo().datagramsEchoed, sent.size());
  EXPECT_EQ(third_.TotalReceivePackets, 0u);
  EXPECT_TRUE(log_.datagrams().empty());
}

// Three of every echoed block withheld: a block is given up when the one two
// ahead shows up, and its received sources still arrive, in order.
TEST_F(RpcFecBedTest, ThreeWithheldPerBlockGiveTheBlockUpAndItsSourcesArriveInOrder) {
  connect(protectedEcho({0, 2, 4}), fecParameters(kToken, 6, 4));
  const std::vector<Bytes> sent = send(12, 1200);
  ASSERT_TRUE(eventually([&] { return echo().datagramsEchoed == sent.size(); })) << echo().datagramsEchoed;
  ASSERT_TRUE(eventually([&] { return log_.datagrams().size() >= 4; }));
  ASSERT_TRUE(session_->settle());
  EXPECT_EQ(log_.datagrams(), (std::vector<Bytes>{sent[1], sent[3], sent[5], sent[7]}));
  EXPECT_GE(third_.FECDecodeFailures, 1u);
  EXPECT_EQ(third_.FECRecoveredPackets, 0u);
}

// The same, with a receive timeout: the timer gives up the last block too,
// so its received sources arrive without a later block.
TEST_F(RpcFecBedTest, TheReceiveTimerDeliversWhatTheLastBlockHas) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecReceiveTimeOut = 200;
  connect(protectedEcho({0, 2, 4}), p);
  const std::vector<Bytes> sent = send(12, 1200);
  ASSERT_TRUE(eventually([&] { return log_.datagrams().size() >= 6; })) << log_.datagrams().size();
  EXPECT_EQ(log_.datagrams(), (std::vector<Bytes>{sent[1], sent[3], sent[5], sent[7], sent[9], sent[11]}));
}

// Frames wait for the server's acknowledgement of the flow, then leave in
// their original order.
TEST_F(RpcFecBedTest, FramesBeforeTheAcknowledgementWaitAndThenLeaveInOrder) {
  ServiceParameters p = fecParameters(kToken, 0, 0);
  p.expiryTime = 60'000;
  connect(RealtimeEchoOptions{}, p, true);
  const std::vector<Bytes> sent = send(6, 700);
  // Held frames never reached the tunnel: it has sent no real-time frame.
  HvxConnection* c = hvxLookupConnection(handle_, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sHvxMib.ulOutRTQORPackets, 0u);
  EXPECT_EQ(sends_.calls(), 0u);
  ASSERT_EQ(rpcFecReleasePending(handle_, kToken), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return log_.datagrams().size() >= sent.size(); })) << log_.datagrams().size();
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_EQ(c->sHvxMib.ulOutRTQORPackets, sent.size());
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

// The gateway's feedback moves the client's rate: none of 0x08 and 0x10
// lowers it to 5 of 4, 0x08 raises it back to 6 of 4.
TEST_F(RpcFecBedTest, TheGatewaysFeedbackMovesTheRateDownAndUp) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecDynamicEncodingRate = 1;
  // A plain echo: the protected flow does not take it, so only the feedback
  // frames speak of the rate.
  RealtimeEchoOptions o;
  o.parityRows = kBedParityRows;
  connect(o, p);
  const auto received = [&] { return third_.TotalReceivePackets; };

  send(16, 100);
  ASSERT_TRUE(eventually([&] { return received() == 16; })) << received();
  ASSERT_EQ(gateway_->sendRealtimeFeedback(clientId(), kToken, 0), kStatusSuccess);  // lower
  ASSERT_TRUE(eventually([&] { return received() == 17; })) << received();
  const auto before = echo().symbolsByN;
  send(16, 100);
  ASSERT_TRUE(eventually([&] { return received() == 33; })) << received();
  auto after = echo().symbolsByN;
  EXPECT_EQ(after[6], before.at(6));
  EXPECT_EQ(after[5], 20u);  // four blocks of four sources and one parity

  EXPECT_EQ(command("rt-feedback 0x3131 0x08"), "ok");  // raise
  ASSERT_TRUE(eventually([&] { return received() == 34; })) << received();
  send(4, 100);
  ASSERT_TRUE(eventually([&] { return received() == 38; })) << received();
  const auto raised = echo().symbolsByN;
  EXPECT_EQ(raised.at(6), after[6] + 6);
  EXPECT_EQ(raised.at(5), after[5]);
  EXPECT_EQ(echo().refused, 0u);
}

}  // namespace rpc_fec_bed_test
