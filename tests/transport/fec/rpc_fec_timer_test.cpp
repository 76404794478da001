// The flow timers of real-time flows on the virtual clock: each posts its
// work item to the engine thread "rpc" (the session core's double in thread
// mode), which sends the parity that waited for a data frame to ride on, or
// gives up on the blocks that cannot complete.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "tests/transport/fec/rpc_fec_test_support.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/timer_service_test.h"

namespace rpc_fec_timer_test {

using krv::testing::FakeSessionCore;
using krv::testing::FakeTunnelProtocol;
using krv::testing::RecordingCompletion;
using krv::testing::rpcfec::Bytes;
using krv::testing::rpcfec::DeliveryLog;
using krv::testing::rpcfec::FecTunnel;
using krv::testing::rpcfec::fecParameters;
using krv::testing::rpcfec::makeDatagram;
using krv::testing::rpcfec::makeIndication;
using krv::testing::rpcfec::numberedDatagram;
using krv::testing::rpcfec::WireFrame;

constexpr uint32_t kConnection = 3;
constexpr uint16_t kToken = 0x77;

class RpcFecTimerTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    tunnel_ = std::make_unique<FakeTunnelProtocol>();
    wire_ = std::make_unique<FecTunnel>(*tunnel_);
    core_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Thread);
    // The engine thread hands the work items to forward error correction,
    // which completes them; the double completes what it ran, so the item
    // goes over as a copy.
    core_->answer = [](RequestBlock* item) {
      if (item->requestCode != kFecWorkCoalesce && item->requestCode != kFecWorkReceive) return;
      RequestBlock* work = fecPlatformAllocRequest(item->requestCode, sizeof(FecWorkRecord));
      std::memcpy(work->data, item->data, sizeof(FecWorkRecord));
      if (item->requestCode == kFecWorkCoalesce) {
        rpcFecCoalesceTimeout(work);
      } else {
        rpcFecReceiveTimeout(work);
      }
      item->status = kStatusSuccess;
    };
    addService("fec", [] { return succeeded(rpcFecInit()); }, [] { rpcFecShutdown(); });
  }
  void TearDown() override {
    TimerServiceTest::TearDown();
    core_.reset();
    wire_.reset();
    tunnel_.reset();
  }
  void advance(uint64_t ms) {
    advanceMs(ms);
    ASSERT_TRUE(core_->settle());
  }

  std::unique_ptr<FakeTunnelProtocol> tunnel_;
  std::unique_ptr<FecTunnel> wire_;
  std::unique_ptr<FakeSessionCore> core_;
  RecordingCompletion sends_;
  RtaStatistics client_{};
  RtaStatistics device_{};
  RtaStatistics third_{};
  DeliveryLog log_;
};

TEST_F(RpcFecTimerTest, CoalesceTimerSendsTheParityNoDataFrameCarried) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecParityCoalesceTimeOut = 50;
  ASSERT_EQ(rpcFecCreateFlow(0, kConnection, 1, &p, &DeliveryLog::deliver, &client_, &device_, &third_),
            kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  for (uint32_t i = 0; i < 4; ++i) {
    rpcFecSend(makeDatagram(sends_, kConnection, kToken, numberedDatagram(i, 100)));
    advance(20);  // each send restarts the timer
  }
  EXPECT_EQ(wire_->frames().size(), 4u);
  EXPECT_EQ(third_.FECCoalescesTimouts, 0u);
  advance(40);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[4].bytes[1] & 3, 2);
  EXPECT_EQ(frames[5].bytes[1] & 3, 2);
  EXPECT_EQ(third_.FECCoalescesTimouts, 1u);
  advance(100);  // nothing more to send, no timer left
  EXPECT_EQ(wire_->frames().size(), 6u);
  EXPECT_EQ(third_.FECCoalescesTimouts, 1u);
}

TEST_F(RpcFecTimerTest, ReceiveTimerGivesUpAndDeliversWhatArrived) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecReceiveTimeOut = 100;
  ASSERT_EQ(rpcFecCreateFlow(0, kConnection, 1, &p, &DeliveryLog::deliver, &client_, &device_, &third_),
            kStatusSuccess);
  // The sender's side of the same flow on another connection makes the frames.
  const ServiceParameters sender = fecParameters(kToken, 6, 4);
  ASSERT_EQ(rpcFecCreateFlow(0, kConnection + 1, 1, &sender, &DeliveryLog::deliver, &client_, &device_, &third_),
            kStatusSuccess);
  rpcFecReleasePending(kConnection + 1, kToken);
  std::vector<Bytes> sent;
  for (uint32_t i = 0; i < 4; ++i) {
    sent.push_back(numberedDatagram(i, 100));
    rpcFecSend(makeDatagram(sends_, kConnection + 1, kToken, sent.back()));
  }
  const auto frames = wire_->takeFrames();
  ASSERT_EQ(frames.size(), 6u);
  for (size_t i = 1; i < 4; ++i) {  // the first source and both parity symbols are lost
    rpcFecReceive(makeIndication(nullptr, kConnection, &log_, frames[i].sequence, frames[i].bytes));
    advance(60);  // each frame restarts the timer
  }
  EXPECT_TRUE(log_.datagrams().empty());
  advance(60);
  EXPECT_EQ(log_.datagrams(), std::vector<Bytes>(sent.begin() + 1, sent.end()));
  EXPECT_EQ(third_.FECReceiveTimeouts, 1u);
  EXPECT_EQ(third_.FECDecodeFailures, 1u);
  advance(200);  // nothing left to give up
  EXPECT_EQ(third_.FECDecodeFailures, 1u);
}

TEST_F(RpcFecTimerTest, TimerOfAFlowThatIsGoneDoesNothing) {
  ServiceParameters p = fecParameters(kToken, 6, 4);
  p.fecParityCoalesceTimeOut = 50;
  ASSERT_EQ(rpcFecCreateFlow(0, kConnection, 1, &p, &DeliveryLog::deliver, &client_, &device_, &third_),
            kStatusSuccess);
  ASSERT_EQ(rpcFecReleasePending(kConnection, kToken), kStatusSuccess);
  for (uint32_t i = 0; i < 4; ++i) rpcFecSend(makeDatagram(sends_, kConnection, kToken, numberedDatagram(i, 100)));
  ASSERT_EQ(rpcFecDestroyFlow(kConnection, kToken), kStatusSuccess);
  advance(100);
  EXPECT_EQ(wire_->frames().size(), 4u);
  // A work item for a flow that never existed is completed too.
  RequestBlock* work = fecPlatformAllocRequest(kFecWorkReceive, sizeof(FecWorkRecord));
  const FecWorkRecord record{kConnection, 0x999};
  std::memcpy(work->data, &record, sizeof record);
  EXPECT_EQ(rpcFecReceiveTimeout(work), kStatusSuccess);
}

}  // namespace rpc_fec_timer_test
