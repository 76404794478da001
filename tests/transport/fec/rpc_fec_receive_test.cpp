// The receive side of real-time flows, fed by the send side of another flow
// in memory: one connection's protected flow sends, its frames (some dropped
// on the way) arrive as indications on a second connection's flow, which
// rebuilds, gives up and delivers in block order; feedback frames move the
// sender's rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/rpc_fec.h"
#include "tests/transport/fec/rpc_fec_test_support.h"
#include "tests/fixtures/engine_test.h"

namespace rpc_fec_receive_test {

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

constexpr uint32_t kSender = 1;
constexpr uint32_t kReceiver = 2;
constexpr uint16_t kToken = 9;

struct Symbol {
  uint8_t type;
  uint32_t blockId;
  uint8_t n;
  uint8_t index;
};

Symbol symbolOf(const Bytes& frame) {
  if (frame.size() < 12) return {0, 0, 0, 0};
  const uint16_t packed = le16(frame, 8);
  return {static_cast<uint8_t>(frame[1] & 3), le32(frame, 4), fecPackedN(packed), fecPackedIndex(packed)};
}

class RpcFecReceiveTest : public krv::testing::EngineTest {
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

  void createPair(const ServiceParameters& sender, const ServiceParameters& receiver) {
    ASSERT_EQ(rpcFecCreateFlow(0, kSender, 1, &sender, &DeliveryLog::deliver, &client_, &device_, &senderStats_),
              kStatusSuccess);
    ASSERT_EQ(rpcFecCreateFlow(0, kReceiver, 2, &receiver, &DeliveryLog::deliver, &client_, &device_,
                               &receiverStats_),
              kStatusSuccess);
    ASSERT_EQ(rpcFecReleasePending(kSender, kToken), kStatusSuccess);
    ASSERT_EQ(rpcFecReleasePending(kReceiver, kToken), kStatusSuccess);
  }

  std::vector<Bytes> sendDatagrams(uint32_t count, size_t length) {
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(numberedDatagram(next_++, length));
      EXPECT_EQ(rpcFecSend(makeDatagram(sends_, kSender, kToken, out.back())), kStatusSuccess);
    }
    return out;
  }

  // The sender's frames so far reach the receiver, except those `drop` names
  // (block id, symbol index); the frames the receiver sends are returned.
  std::vector<WireFrame> carry(const std::set<std::pair<uint32_t, uint8_t>>& drop = {}) {
    std::vector<WireFrame> back;
    for (const WireFrame& f : wire_->takeFrames()) {
      if (f.connectionId != kSender) {
        back.push_back(f);
        continue;
      }
      const Symbol s = symbolOf(f.bytes);
      if (drop.count({s.blockId, s.index})) continue;
      rpcFecReceive(makeIndication(nullptr, kReceiver, &log_, f.sequence, f.bytes));
    }
    for (const WireFrame& f : wire_->takeFrames()) back.push_back(f);
    return back;
  }

  std::unique_ptr<FakeTunnelProtocol> tunnel_;
  std::unique_ptr<FecTunnel> wire_;
  RecordingCompletion sends_;
  RtaStatistics client_{};
  RtaStatistics device_{};
  RtaStatistics senderStats_{};
  RtaStatistics receiverStats_{};
  DeliveryLog log_;
  uint32_t next_ = 0;
  uint64_t peerSequence_ = 0;
};

TEST_F(RpcFecReceiveTest, OneLostSymbolPerBlockIsRebuiltAndDeliveredInOrder) {
  createPair(fecParameters(kToken, 6, 4), fecParameters(kToken, 6, 4));
  const auto sent = sendDatagrams(12, 1200);
  carry({{1, 1}, {2, 3}, {3, 0}});
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_TRUE(log_.wellFormed());
  EXPECT_EQ(receiverStats_.FECRecoveredPackets, 3u);
  EXPECT_EQ(receiverStats_.FECDecodeSuccesses, 3u);
  EXPECT_EQ(receiverStats_.FECReceiveDataPackets, 9u);
  EXPECT_EQ(receiverStats_.FECReceiveParityPackets, 6u);
  EXPECT_EQ(receiverStats_.TotalReceivePackets, 15u);
  EXPECT_TRUE(sends_.eachCompletedOnce());
}

TEST_F(RpcFecReceiveTest, LostParityLeavesNothingToRebuild) {
  createPair(fecParameters(kToken, 6, 4), fecParameters(kToken, 6, 4));
  const auto sent = sendDatagrams(8, 300);
  carry({{1, 4}, {1, 5}, {2, 5}});
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_EQ(receiverStats_.FECRecoveredPackets, 0u);
}

TEST_F(RpcFecReceiveTest, BlockGivenUpStillDeliversItsReceivedSourcesInOrder) {
  createPair(fecParameters(kToken, 6, 4), fecParameters(kToken, 6, 4));
  const auto sent = sendDatagrams(12, 1200);
  carry({{1, 0}, {1, 2}, {1, 4}});
  std::vector<Bytes> expected{sent[1], sent[3]};
  expected.insert(expected.end(), sent.begin() + 4, sent.end());
  EXPECT_EQ(log_.datagrams(), expected);
  EXPECT_GE(receiverStats_.FECDecodeFailures, 1u);
  EXPECT_EQ(receiverStats_.FECRecoveredPackets, 0u);
}

TEST_F(RpcFecReceiveTest, CombinedFramesFeedTwoSymbols) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecParityCoalesceTimeOut = 50;
  createPair(p, fecParameters(kToken, 6, 4));
  const auto sent = sendDatagrams(8, 200);
  // Block 1's data frame 2 is lost; its parity rides on block 2's first two frames.
  carry({{1, 2}});
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_EQ(receiverStats_.FECReceiveDataAndParityPackets, 2u);
  EXPECT_EQ(receiverStats_.FECRecoveredPackets, 1u);
}

TEST_F(RpcFecReceiveTest, PlainFlowDeliversEachFrame) {
  createPair(fecParameters(kToken, 0, 0), fecParameters(kToken, 0, 0));
  const auto sent = sendDatagrams(3, 10);
  carry();
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_TRUE(log_.wellFormed());
  EXPECT_EQ(receiverStats_.RTQORReceivePackets, 3u);
  EXPECT_EQ(receiverStats_.TotalPeerSendPackets, 3u);
}

// Feedback frames from the receiver's side: without 0x08 or 0x10 the rate
// goes down one step per four blocks sent, with 0x08 back up.
TEST_F(RpcFecReceiveTest, FeedbackMovesTheRateLadder) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecDynamicEncodingRate = 1;
  createPair(p, fecParameters(kToken, 6, 4));
  const auto feedback = [&](uint8_t bits) {
    RequestBlock* ind = makeIndication(nullptr, kSender, &log_, ++peerSequence_,
                                       {0xEF, static_cast<uint8_t>(0x04 | bits), kToken, 0});
    EXPECT_EQ(rpcFecReceive(ind), kStatusSuccess);
  };
  const auto blockN = [&]() {
    std::set<uint8_t> ns;
    for (const WireFrame& f : wire_->takeFrames()) {
      if (f.connectionId == kSender && (f.bytes[1] & 3) == 1) ns.insert(symbolOf(f.bytes).n);
    }
    return ns;
  };
  sendDatagrams(16, 100);
  EXPECT_EQ(blockN(), (std::set<uint8_t>{6}));
  feedback(0);  // four blocks since the last look: lower
  sendDatagrams(16, 100);
  EXPECT_EQ(blockN(), (std::set<uint8_t>{5}));
  feedback(0x10);  // the peer rebuilt packets: stay
  sendDatagrams(16, 100);
  EXPECT_EQ(blockN(), (std::set<uint8_t>{5}));
  feedback(0x08);  // decode failures rise: raise
  sendDatagrams(8, 100);
  EXPECT_EQ(blockN(), (std::set<uint8_t>{6}));
  feedback(0);  // fewer than four blocks since: nothing
  sendDatagrams(4, 100);
  EXPECT_EQ(blockN(), (std::set<uint8_t>{6}));
}

// At the bottom of the ladder parity goes off: coalesced data frames say so
// with 0x20 and no parity leaves; the receiver still delivers every datagram.
TEST_F(RpcFecReceiveTest, ParityOffIsFlaggedOnCoalescedDataFrames) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecDynamicEncodingRate = 1;
  p.fecParityCoalesceTimeOut = 50;
  createPair(p, fecParameters(kToken, 6, 4));
  const auto feedback = [&](uint8_t bits) {
    rpcFecReceive(makeIndication(nullptr, kSender, &log_, ++peerSequence_,
                                 {0xEF, static_cast<uint8_t>(0x04 | bits), kToken, 0}));
  };
  sendDatagrams(16, 100);
  feedback(0);  // n 5
  sendDatagrams(16, 100);
  feedback(0);  // below n 5: parity off
  carry();
  const auto sent = sendDatagrams(8, 100);
  uint32_t flagged = 0;
  uint32_t parity = 0;
  for (const WireFrame& f : wire_->frames()) {
    if (f.connectionId != kSender) continue;
    if (f.bytes[1] & 0x20) ++flagged;
    if ((f.bytes[1] & 3) != 1) ++parity;
  }
  EXPECT_GE(flagged, 4u);
  EXPECT_EQ(parity, 1u);  // the last parity of the n = 5 blocks rides on the first data frame
  carry();
  const auto got = log_.datagrams();
  ASSERT_GE(got.size(), sent.size());
  EXPECT_EQ(std::vector<Bytes>(got.end() - static_cast<long>(sent.size()), got.end()), sent);
  EXPECT_GT(senderStats_.FECBlocksWithoutParity, 0u);
}

TEST_F(RpcFecReceiveTest, ReceiverReportsRebuiltPacketsInItsFeedback) {
  auto& clock = useVirtualClock();
  ServiceParameters dynamic = fecParameters(kToken, 6, 4);
  dynamic.fecDynamicEncodingRate = 1;
  createPair(fecParameters(kToken, 6, 4), dynamic);
  sendDatagrams(4, 100);
  auto back = carry({{1, 0}});  // rebuilt when the first parity arrives
  ASSERT_EQ(back.size(), 1u);   // one feedback frame: a quarter second has not passed since
  EXPECT_EQ(back[0].bytes, (Bytes{0xEF, 0x04, kToken, 0}));
  clock.advanceMs(300);
  sendDatagrams(1, 100);
  back = carry();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].bytes, (Bytes{0xEF, 0x14, kToken, 0}));
  EXPECT_EQ(log_.datagrams().size(), 5u);
}

TEST_F(RpcFecReceiveTest, LateAndDuplicateFramesAreNotDeliveredTwice) {
  createPair(fecParameters(kToken, 6, 4), fecParameters(kToken, 6, 4));
  const auto sent = sendDatagrams(8, 64);
  const auto frames = wire_->takeFrames();
  for (const WireFrame& f : frames) {
    rpcFecReceive(makeIndication(nullptr, kReceiver, &log_, f.sequence, f.bytes));
    rpcFecReceive(makeIndication(nullptr, kReceiver, &log_, f.sequence, f.bytes));
  }
  EXPECT_EQ(log_.datagrams(), sent);
  EXPECT_GT(receiverStats_.FECOutOfWindowDiscards, 0u);
}

}  // namespace rpc_fec_receive_test
