// The client's datagram policies against the test gateway's side, in
// memory: each 70 the client sends goes to the gateway, whose 71 and 73
// come back through the client's handlers; the gateway decodes what the
// client built with a codec of its own.
#include <gtest/gtest.h>

#include "policy/datagram/datagram_relay.h"
#include "session/rpc/rpc_messages.h"
#include "tests/policy/datagram/datagram_test_support.h"
#include "testing/gateway/gateway_datagram_policy.h"

namespace datagram_gateway_test {

using namespace datagram_test;
using krv::gateway::GatewayDatagramPolicyServer;
using krv::gateway::GwPolicyAnswer;

const SilSockAddress kLocal = v4(10, 8, 0, 2, 5000);
const SilSockAddress kRemote = v4(192, 0, 2, 7, 9000);

class DatagramGatewayTest : public DatagramEngineTest {
 protected:
  void SetUp() override {
    DatagramEngineTest::SetUp();
    gateway_ = std::make_unique<GatewayDatagramPolicyServer>([this](uint16_t type, Bytes payload) {
      replies_.emplace_back(type, std::move(payload));
    });
  }
  void TearDown() override {
    gateway_.reset();
    DatagramEngineTest::TearDown();
  }
  // Carries what the client sent to the gateway and the gateway's answers back.
  void exchange() {
    for (const auto& m : core_->sentMessages()) gateway_->onClientMessage(m.type, m.payload.data(), m.payload.size());
    core_->clearSentMessages();
    std::vector<std::pair<uint16_t, Bytes>> replies;
    replies.swap(replies_);
    for (auto& [type, payload] : replies) {
      Bytes message(8);
      message[0] = static_cast<uint8_t>(type);
      message[6] = static_cast<uint8_t>(payload.size());
      message.insert(message.end(), payload.begin(), payload.end());
      RpcHandlerContext context{nullptr, message.data(), message.data(), message.data() + message.size(),
                                static_cast<uint32_t>(message.size()), static_cast<uint32_t>(message.size())};
      if (type == 71) {
        EXPECT_EQ(rpcqzHandlePolicyReply(nullptr, &context), kStatusSuccess);
      }
      if (type == 73) {
        EXPECT_EQ(rpcqzHandleCancelReply(nullptr, &context), kStatusSuccess);
      }
    }
  }
  std::unique_ptr<GatewayDatagramPolicyServer> gateway_;
  std::vector<std::pair<uint16_t, Bytes>> replies_;
};

TEST_F(DatagramGatewayTest, AcceptedThenCancelledAndFreedOnSeventyThree) {
  engine_->setCachedName(kRemote, "media.corp");
  const uint32_t id = install(kLocal, kRemote, 17, params(1, 6, 4));
  exchange();
  EXPECT_EQ(stateOf(id), kDatagramPolicyAccepted);
  const auto policies = gateway_->policies();
  ASSERT_EQ(policies.count(id), 1u);
  const auto& p = policies.at(id);
  EXPECT_EQ(p.local.port, 5000);
  EXPECT_EQ(p.remote.port, 9000);
  EXPECT_EQ(p.parameters.at(6), 1u);
  EXPECT_EQ(p.parameters.at(9), 1u);  // the port id of the real-time flow
  EXPECT_EQ(p.hostName, "media.corp");
  EXPECT_EQ(p.resolved.port, 9000);
  rpcqzCancelDatagramPolicyNow(id);
  EXPECT_EQ(stateOf(id), kDatagramPolicyCancelling);
  exchange();
  EXPECT_EQ(datagramPolicyCounts().policies, 0u);
  EXPECT_EQ(gateway_->cancelled(), (std::vector<uint32_t>{id}));
}

TEST_F(DatagramGatewayTest, RefusedRealtimeReleasesThePortAndRefusedPoliciesStayRequested) {
  gateway_->setAnswer(GwPolicyAnswer::RefuseRealtime);
  const uint32_t rt = install(kLocal, kRemote, 17, params(1, 6, 4));
  exchange();
  EXPECT_EQ(stateOf(rt), kDatagramPolicyAccepted);
  EXPECT_EQ(copyOf(rt).params.fecToken, 0u);
  gateway_->setAnswer(GwPolicyAnswer::Refuse);
  const uint32_t refused = install(v4(10, 8, 0, 2, 5001), kRemote);
  exchange();
  EXPECT_EQ(stateOf(refused), kDatagramPolicyRequested);
}

TEST_F(DatagramGatewayTest, AWithheldSeventyThreeKeepsThePolicyAndItsWaiter) {
  const uint32_t first = install(kLocal, kRemote);
  exchange();
  const uint32_t second = install(kLocal, v4(192, 0, 2, 8, 9000));
  gateway_->setWithholdCancelReplies(true);
  rpcqzCancelDatagramPolicyNow(first);
  exchange();
  EXPECT_EQ(stateOf(first), kDatagramPolicyCancelling);
  EXPECT_EQ(stateOf(second), kDatagramPolicyWaiting);
  gateway_->releaseCancelReplies();
  exchange();
  EXPECT_EQ(stateOf(first), 0xFFu);
  EXPECT_EQ(stateOf(second), kDatagramPolicyUnsent);
}

// While the gateway keeps its 71 back, the policy's real-time flow is not
// acknowledged: a frame on it waits, and leaves once the 71 arrives.
TEST_F(DatagramGatewayTest, AWithheldSeventyOneHoldsTheFlowsFramesUntilItArrives) {
  gateway_->setWithholdPolicyReplies(true);
  const uint32_t id = install(kLocal, kRemote, 17, params(1, 0, 0));
  exchange();
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
  const uint32_t token = copyOf(id).params.fecToken;
  ASSERT_NE(token, 0u);
  krv::testing::RecordingCompletion sends;
  const Bytes datagram(20, 0x5A);
  ASSERT_EQ(rpcFecSend(krv::testing::rpcfec::makeDatagram(sends, kConnection, token, datagram)), kStatusSuccess);
  EXPECT_TRUE(wire_->frames().empty());
  gateway_->releasePolicyReplies();
  exchange();
  EXPECT_EQ(stateOf(id), kDatagramPolicyAccepted);
  const auto frames = wire_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Bytes(frames[0].bytes.begin() + 4, frames[0].bytes.end()), datagram);
  EXPECT_TRUE(sends.eachCompletedOnce());
}

}  // namespace datagram_gateway_test
