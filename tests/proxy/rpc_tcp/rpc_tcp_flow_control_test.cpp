#include "proxy/rpc_tcp/rpc_tcp_flow_control.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/rpc_tcp/rpc_tcp_timing.h"

namespace vpn::proxy {
namespace rpc_tcp_flow_control_test {

constexpr uint32_t kWindow = 65536;
constexpr uint32_t kThreshold = 4096;
constexpr Status kOrderError = static_cast<Status>(0x80000006u);

// Reserves and sends n bytes as one data message.
void sendBytes(RpcTcpFlowControl& fc, uint32_t n, uint32_t window = kWindow) {
  ASSERT_TRUE(fc.reserveSend(n, window));
  fc.takeSendOffsets(n);
  fc.releasePending(n);
}

TEST(RpcTcpFlowControlTest, RefusedReservationIsRecordedAndAnAckResumes) {
  RpcTcpFlowControl fc;
  sendBytes(fc, 60000);
  EXPECT_EQ(rpcTcpSendRoom(fc.snapshot(), kWindow), 5536u);
  EXPECT_FALSE(fc.reserveSend(5537, kWindow));
  EXPECT_EQ(fc.snapshot().s_lastFailedSendWindowsReservation, 5537u);
  EXPECT_EQ(fc.snapshot().s_pendingSendQueueBytes, 0u);
  EXPECT_FALSE(fc.resumeCheck(kWindow));

  EXPECT_EQ(fc.acceptReceive(0, 0, 10000), 0);
  EXPECT_EQ(fc.snapshot().s_nextRecvAckNumber, 10000u);
  EXPECT_TRUE(fc.resumeCheck(kWindow));
  EXPECT_EQ(fc.snapshot().s_lastFailedSendWindowsReservation, 0u);
  EXPECT_FALSE(fc.resumeCheck(kWindow)) << "one resume per refusal";
  EXPECT_TRUE(fc.reserveSend(5537, kWindow));
}

TEST(RpcTcpFlowControlTest, InFlightAboveTheWindowGivesRoomZero) {
  RpcTcpFlowControl fc;
  sendBytes(fc, 60000);
  EXPECT_EQ(rpcTcpSendRoom(fc.snapshot(), 50000), 0u);
  EXPECT_FALSE(fc.reserveSend(1, 50000));
  EXPECT_EQ(fc.snapshot().s_lastFailedSendWindowsReservation, 1u);
  // Pending bytes count as in flight too.
  EXPECT_TRUE(fc.reserveSend(5000, kWindow));
  EXPECT_EQ(rpcTcpSendRoom(fc.snapshot(), kWindow), 536u);
}

TEST(RpcTcpFlowControlTest, ReleasingPendingNeverGoesBelowZero) {
  RpcTcpFlowControl fc;
  ASSERT_TRUE(fc.reserveSend(100, kWindow));
  fc.releasePending(300);
  EXPECT_EQ(fc.snapshot().s_pendingSendQueueBytes, 0u);
}

TEST(RpcTcpFlowControlTest, ReceiveOrderAndAcknowledgementChecks) {
  struct Case {
    const char* name;
    uint32_t offset, n, ack;
    Status expected;
  };
  // The flow has sent 1000 bytes and received 500; the server acknowledged 200.
  const Case cases[] = {
      {"in order, new ack", 500, 100, 700, 0},
      {"in order, ack equal to the last one", 500, 100, 200, 0},
      {"in order, ack of everything sent", 500, 0, 1000, 0},
      {"in order, ack one byte beyond what was sent", 500, 10, 1001, kOrderError},
      {"ack behind the last one", 500, 10, 199, kOrderError},
      {"one byte ahead", 501, 10, 200, kOrderError},
      {"repeat of old data", 400, 100, 200, kOrderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcTcpFlowControl fc;
    sendBytes(fc, 1000);
    ASSERT_EQ(fc.acceptReceive(0, 500, 200), 0);
    EXPECT_EQ(fc.acceptReceive(c.offset, c.n, c.ack), c.expected);
    RpcTcpFlowControlValues v = fc.snapshot();
    if (c.expected == 0) {
      EXPECT_EQ(v.s_nextRecvPendingSeqNumber, 500 + c.n);
      EXPECT_EQ(v.s_nextRecvAckNumber, c.ack);
    } else {
      EXPECT_EQ(v.s_nextRecvAckNumber, 200u);
    }
  }
}

TEST(RpcTcpFlowControlTest, AcknowledgementBecomesDueOnceAtTheCrossing) {
  RpcTcpFlowControl fc;
  ASSERT_EQ(fc.acceptReceive(0, 8000, 0), 0);
  EXPECT_FALSE(fc.consume(4000, kThreshold));
  EXPECT_FALSE(fc.ackDue(kThreshold));
  EXPECT_TRUE(fc.consume(100, kThreshold));
  EXPECT_TRUE(fc.ackDue(kThreshold));
  EXPECT_FALSE(fc.consume(100, kThreshold));
  EXPECT_EQ(fc.snapshot().largestReceiveBacklog, 8000u);

  // A message sent carries the consumed count and resets the amount.
  RpcTcpSendOffsets sent = fc.takeSendOffsets(0);
  EXPECT_EQ(sent.acknowledgement, 4200u);
  EXPECT_EQ(sent.sendOffset, 0u);
  EXPECT_FALSE(fc.ackDue(kThreshold));
  EXPECT_FALSE(fc.consume(4095, kThreshold));
  EXPECT_TRUE(fc.consume(1, kThreshold));
}

TEST(RpcTcpFlowControlTest, OffsetsWrapPastTwoToThe32) {
  RpcTcpFlowControl fc;
  // Move every offset close to the wrap: 4 GiB - 3000 bytes each way.
  constexpr uint32_t kChunk = 60000;
  uint64_t total = 0;
  uint32_t received = 0;
  while (total < (1ull << 32) - 3000) {
    auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, (1ull << 32) - 3000 - total));
    sendBytes(fc, n);
    ASSERT_EQ(fc.acceptReceive(received, n, static_cast<uint32_t>(total + n)), 0);
    fc.consume(n, kThreshold);
    received += n;
    total += n;
  }
  // Across the wrap in both directions.
  sendBytes(fc, 5000);
  uint32_t sentEnd = static_cast<uint32_t>(total + 5000);
  EXPECT_LT(sentEnd, 5000u);
  EXPECT_EQ(fc.acceptReceive(received, 5000, sentEnd), 0);
  EXPECT_EQ(fc.snapshot().s_nextRecvPendingSeqNumber, received + 5000u);
  EXPECT_EQ(rpcTcpSendRoom(fc.snapshot(), kWindow), kWindow);
  EXPECT_EQ(fc.acceptReceive(received + 5000, 10, sentEnd + 1), kOrderError);
}

TEST(RpcTcpFlowControlTest, FlowOffRefusesAndFlowOnResumes) {
  RpcTcpFlowControl fc;
  EXPECT_FALSE(fc.updateFlowState(1)) << "flows start on";
  EXPECT_TRUE(fc.updateFlowState(0));
  EXPECT_FALSE(fc.updateFlowState(0));
  EXPECT_EQ(fc.snapshot().flowOffCount, 1u);
  EXPECT_FALSE(fc.reserveSend(100, kWindow));
  EXPECT_EQ(fc.snapshot().s_lastFailedSendWindowsReservation, 100u);
  EXPECT_FALSE(fc.resumeCheck(kWindow));
  EXPECT_TRUE(fc.updateFlowState(1));
  EXPECT_TRUE(fc.resumeCheck(kWindow));
  EXPECT_TRUE(fc.reserveSend(100, kWindow));
  EXPECT_TRUE(fc.updateFlowState(0));
  EXPECT_EQ(fc.snapshot().flowOffCount, 2u);
}

TEST(RpcTcpFlowControlTest, SendBlockedRefusesWithoutRecording) {
  RpcTcpFlowControl fc;
  fc.setSendBlocked(true);
  EXPECT_FALSE(fc.reserveSend(100, kWindow));
  EXPECT_EQ(fc.snapshot().s_lastFailedSendWindowsReservation, 0u);
  fc.setSendBlocked(false);
  EXPECT_TRUE(fc.reserveSend(100, kWindow));
}

TEST(RpcTcpTimingTest, TimerDelaysAndCloseLifetime) {
  RpcTcpTimings t;
  EXPECT_EQ(rpcTcpTimerDelayMs(1000, t.statusRequestAfterMs, 1000), 30000u);
  EXPECT_EQ(rpcTcpTimerDelayMs(1000, t.statusTimeoutAfterMs, 21000), 30000u);
  EXPECT_EQ(rpcTcpTimerDelayMs(1000, t.statusRequestAfterMs, 31000), 1u) << "due now: at least 1 ms";
  EXPECT_EQ(rpcTcpTimerDelayMs(1000, t.statusRequestAfterMs, 90000), 1u);

  // Create request outstanding, sent at T = 5000.
  EXPECT_EQ(rpcTcpCloseLifetimeMs(5000, 5000, t), 300200u);
  EXPECT_EQ(rpcTcpCloseLifetimeMs(5000, 105000, t), 5000u - 105000u + 300200u);
  EXPECT_EQ(rpcTcpCloseLifetimeMs(5000, 5000 + 300000 - 1001, t), 1201u);
  EXPECT_EQ(rpcTcpCloseLifetimeMs(5000, 5000 + 300000 - 1000, t), 0u) << "less than a second left";
  EXPECT_EQ(rpcTcpCloseLifetimeMs(0, 5000, t), 0u) << "no create request outstanding";
}

}  // namespace rpc_tcp_flow_control_test
}  // namespace vpn::proxy
