// The tunnel engine against the test gateway in the namespace bed: the open
// reaches state 16 with the open record's control records at the gateway,
// RPC messages travel both ways in order and exactly once, a peer Abort ends
// the connection with one 0x1001, and an orderly close completes.
#include <algorithm>

#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

namespace hvx_tunnel_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;

// Control items the gateway received, kept for the test.
class RecordingControl final : public krv::gateway::ControlResponder {
 public:
  void onControlItem(krv::gateway::GatewaySession&, const HvxControlItem& item) override {
    std::lock_guard<std::mutex> g(mu);
    items.push_back({item.type, std::vector<uint8_t>(item.value, item.value ? item.value + item.valueLength : nullptr)});
  }
  struct Item {
    uint16_t type;
    std::vector<uint8_t> value;
  };
  std::mutex mu;
  std::vector<Item> items;
};

class HvxTunnelBedTest : public HvxBedTest {
 protected:
  krv::gateway::TestGateway* startGateway(krv::gateway::GatewayConfig config = {}) {
    config.echoRpc = true;
    config.recordRpc = true;
    krv::gateway::GatewayResponders responders;
    responders.control = &control_;
    return bed_->startGateway(config, responders);
  }
  RecordingControl control_;
};

TEST_F(HvxTunnelBedTest, TheClientReachesEstablishedAndTheGatewayGetsTheOpenRecords) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; })) << stateOf(handle);
  EXPECT_EQ(gateway->stats().transport.syncs, 1u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(control_.mu);
    return control_.items.size() >= 2;
  }));
  std::lock_guard<std::mutex> g(control_.mu);
  EXPECT_EQ(control_.items[0].type, 0x8002);
  EXPECT_EQ(control_.items[0].value, (std::vector<uint8_t>{'d', 'e', 'v'}));
  EXPECT_EQ(control_.items[1].type, 0x8001);
  EXPECT_EQ(control_.items[1].value, (std::vector<uint8_t>{'v', '1', '.', '0'}));
  EXPECT_EQ(hvxGetConnectionStatus(handle), 0u) << "RPC data allowed by the binding";
  // The session core learns the message sizes: the gateway's MTU of 1400
  // less the Data header, nothing for the null binding's protection. A first
  // indication can come before the binding's block sizes are in (the
  // real-time size then less a MAC the null binding does not add); the one
  // that follows holds.
  ASSERT_TRUE(eventually([&] {
    const std::vector<HvxMessageSizeIndication> all = messageSizesCopy();
    return !all.empty() && all.back().realtimeMaxMessageSize == 1384u;
  })) << "posted to the session core's thread";
  const HvxMessageSizeIndication sizes = messageSizesCopy().back();
  EXPECT_EQ(sizes.connectionHandle, handle);
  EXPECT_EQ(sizes.maxMessageSize, 1376u);
  EXPECT_EQ(sizes.realtimeMaxMessageSize, 1384u);
}

TEST_F(HvxTunnelBedTest, AThousandRpcMessagesTravelEachWayInOrderExactlyOnce) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  constexpr uint32_t kMessages = 1000;
  for (uint32_t i = 0; i < kMessages; ++i) send(handle, rpcMessage(77, i, static_cast<uint16_t>(i % 300)));
  // The gateway echoes every payload: both directions are counted from the client's view.
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() >= kMessages; }))
      << splitMessages(receivedCopy()).size() << " " << krv::gateway::gatewayStatsJson(gateway->stats())
      << " sends completed " << sendRecorder_.calls();
  const auto messages = splitMessages(receivedCopy());
  ASSERT_EQ(messages.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) {
    uint32_t counter = 0;
    std::memcpy(&counter, messages[i].data() + 8, 4);
    ASSERT_EQ(counter, i) << "message " << i;
    ASSERT_EQ(messages[i].size(), 12u + i % 300);
  }
  // The gateway saw each once, in order.
  std::vector<uint8_t> up;
  for (const auto& record : gateway->recordedRpc().records()) up.insert(up.end(), record.payload.begin(), record.payload.end());
  const auto upMessages = splitMessages(up);
  ASSERT_EQ(upMessages.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) {
    uint32_t counter = 0;
    std::memcpy(&counter, upMessages[i].data() + 8, 4);
    ASSERT_EQ(counter, i);
  }
  EXPECT_TRUE(eventually([&] { return sendRecorder_.calls() == kMessages; })) << "every send completed once";
  // The engine-wide statistics (what the application shows as bytes sent
  // and received) count both ways, at least what the connection counted.
  HvxMib connection{};
  ASSERT_EQ(::hvxGetConnectionMib(handle, &connection), 1u);
  HvxMib engine{};
  Status status = 0;
  uint32_t produced = 0;
  ASSERT_EQ(::hvxQueryInformation(1, &status, 0, nullptr, nullptr, sizeof engine, &produced, &engine), 0);
  ASSERT_EQ(produced, sizeof engine);
  EXPECT_GT(connection.ullBytesOut, 0u);
  EXPECT_GE(engine.ullBytesOut, connection.ullBytesOut);
  EXPECT_GE(engine.ullBytesIn, connection.ullBytesIn);
}

TEST_F(HvxTunnelBedTest, APeerAbortGivesOneDisconnectWithItsReason) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  gateway->abortAll(42, 0x80031234u);
  ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); }));
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(disconnectsCopy(), (std::vector<uint32_t>{42}));
  EXPECT_EQ(gateway->stats().transport.abortsIn, 0u) << "an Abort is not answered with an Abort";
}

TEST_F(HvxTunnelBedTest, AnOrderlyCloseCompletesOnTheGatewaysPostMortem) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
  const uint32_t words[4] = {handle, 0, 7, 0};
  std::memcpy(close->data, words, sizeof words);
  ASSERT_GE(::hvxDispatchRequest(close), 0);
  ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(close) == 1; }));
  EXPECT_EQ(recorder_.statusOf(close), kStatusSuccess);
  heapFree(close);
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  EXPECT_EQ(gateway->stats().transport.mortisIn, 1u);
  EXPECT_TRUE(disconnectsCopy().empty()) << "the session core closed it: no 0x1001";
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, AReceiveHoldKeepsTheWorkAndPausesThePeerUntilReceiveOn) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  const auto dispatchHandleRequest = [&](uint32_t code) {
    RequestBlock* r = sendRecorder_.newBlock(code, 4);
    std::memcpy(r->data, &handle, 4);
    ASSERT_GE(::hvxDispatchRequest(r), 0);
  };
  const auto controlTypes = [&] {
    std::vector<uint16_t> types;
    std::lock_guard<std::mutex> g(control_.mu);
    for (const auto& item : control_.items) types.push_back(item.type);
    return types;
  };
  dispatchHandleRequest(HVX_REQ_RECEIVE_OFF);
  const std::vector<uint8_t> message = rpcMessage(12, 99, 20);
  ASSERT_EQ(gateway->sendData(handle, message), kStatusSuccess);
  ASSERT_TRUE(eventually([&] {
    const auto t = controlTypes();
    return std::find(t.begin(), t.end(), kHvxControlXoff) != t.end();
  })) << "the peer is asked to pause";
  EXPECT_TRUE(receivedCopy().empty()) << "held while receive is off";
  dispatchHandleRequest(HVX_REQ_RECEIVE_ON);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }));
  EXPECT_TRUE(eventually([&] {
    const auto t = controlTypes();
    return std::find(t.begin(), t.end(), kHvxControlXon) != t.end();
  })) << "and to send again";
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, ABindingMessageTravelsInTheNextFrameAndASecondWhileItIsOutIsRefused) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  const uint32_t binding = record->hSecurityContext;
  ASSERT_NE(binding, 0u);
  // The engine holds the messages until the binding hears of their
  // delivery, which may come after the test body: they outlive it.
  static std::vector<uint8_t> first(20, 0x42), second(12, 0x43);
  binding_->takeCalls();
  EXPECT_EQ(::hvxSendBindingMessage(handle, binding, first.data(), static_cast<uint32_t>(first.size())), 0);
  EXPECT_EQ(::hvxSendBindingMessage(handle, binding, second.data(), static_cast<uint32_t>(second.size())),
            kStatusHvxBadRequest)
      << "one message outstanding per connection";
  EXPECT_EQ(::hvxSendBindingMessage(handle, binding + 1, second.data(), static_cast<uint32_t>(second.size())),
            kStatusHvxBadRequest)
      << "another binding";
  // The gateway acknowledges the frame: the binding hears of the delivery.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& call : binding_->calls()) {
      if (call.rfind("delivery ", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(::hvxSendBindingMessage(handle, binding, second.data(), static_cast<uint32_t>(second.size())), 0)
      << "the next one may go once the first is delivered";
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, AMessageLargerThanTheMtuReachesTheGatewayInPiecesAndComesBackWhole) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  const std::vector<uint8_t> message = rpcMessage(21, 5, 3000);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << krv::gateway::gatewayStatsJson(gateway->stats());
  EXPECT_GE(gateway->stats().transport.fragmentsIn, 3u);
  EXPECT_EQ(gateway->stats().transport.fragmentedFramesIn, 1u);
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, AGatewayWithItsOwnIdentityIsAdoptedAndCarriesData) {
  krv::gateway::GatewayConfig config;
  std::memcpy(config.identity, "0123456789ABCDEFCatcher00000000", 31);
  krv::gateway::TestGateway* gateway = startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  EXPECT_EQ(hvxGetConnectionStatus(handle ^ 0x00FF0000), 12u) << "unknown handle";
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::memcmp(record->sPeerPermanentId, config.identity, 32), 0) << "the Established's identity adopted";
  const std::vector<uint8_t> message = rpcMessage(30, 1, 40);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }));
}

TEST_F(HvxTunnelBedTest, TheUnknownFlowNoticeIsAnRpcMessageOfType60WithSequence55555) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  ASSERT_GE(hvxSendDatagramRequest(handle, 321), 0);
  ASSERT_TRUE(eventually([&] { return gateway->recordedRpc().count() >= 1; }));
  const auto records = gateway->recordedRpc().records();
  ASSERT_FALSE(records.empty());
  const std::vector<uint8_t>& m = records.back().payload;
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0] | (m[1] << 8), 60);
  EXPECT_EQ(m[4] | (m[5] << 8), 55555);
  EXPECT_EQ(m[6] | (m[7] << 8), 321);
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, AnAbortingCloseOfAnEstablishedConnectionTellsTheGateway) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
  const uint32_t words[4] = {handle, kHvxCloseAbort, 7, 0};
  std::memcpy(close->data, words, sizeof words);
  ASSERT_GE(::hvxDispatchRequest(close), 0);
  ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(close) == 1; }));
  heapFree(close);
  EXPECT_TRUE(eventually([&] { return gateway->stats().transport.abortsIn == 1; }));
  // The close's own Abort, not the answer to a stray frame (69) once the
  // connection is gone.
  EXPECT_EQ(gateway->stats().transport.lastAbortReasonIn, 7u);
  EXPECT_TRUE(eventually([&] { return gateway->stats().clients == 0; }));
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, OverALossyReorderingPathMessagesStillArriveOnceInOrderAndTamperedFramesAreDropped) {
  krv::gateway::GatewayConfig config;
  std::string error;
  ASSERT_TRUE(krv::testing::parseImpairmentPlan("dir=both,loss=2%,reorder=2%,dup=1%,flipcheck=2%,seed=11",
                                                &config.impairment, &error))
      << error;
  krv::gateway::TestGateway* gateway = startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  constexpr uint32_t kMessages = 200;
  for (uint32_t i = 0; i < kMessages; ++i) send(handle, rpcMessage(77, i, static_cast<uint16_t>(i % 500)));
  ASSERT_TRUE(eventuallyWithin(std::chrono::seconds(120),
                               [&] { return splitMessages(receivedCopy()).size() >= kMessages; }))
      << splitMessages(receivedCopy()).size() << " " << krv::gateway::gatewayStatsJson(gateway->stats());
  const auto messages = splitMessages(receivedCopy());
  ASSERT_EQ(messages.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) {
    uint32_t counter = 0;
    std::memcpy(&counter, messages[i].data() + 8, 4);
    ASSERT_EQ(counter, i) << "message " << i;
  }
  const krv::gateway::GatewayStats stats = gateway->stats();
  HvxMib mib{};
  ASSERT_EQ(::hvxGetConnectionMib(handle, &mib), 1u);
  if (stats.checkFlipsDown > 0) {
    EXPECT_GT(mib.ulInHdrErrors, 0u) << "tampered frames counted as header errors";
  }
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, TheGatewaysXoffHoldsTheClientsMessagesUntilItsXon) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  ASSERT_EQ(gateway->sendControlItem(handle, kHvxControlXoff, 0), kStatusSuccess);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(eventually([&] { return (record->ulFlags & kHvxFlagPeerXoff) != 0; }));
  const uint64_t before = gateway->recordedRpc().count();
  const std::vector<uint8_t> message = rpcMessage(40, 1, 10);
  send(handle, message);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gateway->recordedRpc().count(), before) << "held while the gateway asks for a pause";
  ASSERT_EQ(gateway->sendControlItem(handle, kHvxControlXon, 0), kStatusSuccess);
  EXPECT_TRUE(eventually([&] { return receivedCopy() == message; })) << "sent and echoed after XON";
}

}  // namespace hvx_tunnel_bed_test

namespace hvx_tunnel_bed_test {

TEST_F(HvxTunnelBedTest, AGatewaysMortisEndsTheConnectionWithOneDisconnectAndAPostMortem) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  // The Mortis leaves right behind Data the client has not acknowledged yet
  // (one pass of the gateway's loop: the datagrams go out together).
  std::vector<uint8_t> stream;
  const uint32_t client = gateway->clients().at(0);
  gateway->runOnLoop([&] {
    for (uint32_t i = 0; i < 8; ++i) {
      const std::vector<uint8_t> message = rpcMessage(41, i, 200);
      stream.insert(stream.end(), message.begin(), message.end());
      EXPECT_EQ(gateway->sendData(client, message), kStatusSuccess);
    }
    gateway->closeAll(35);
  });
  ASSERT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{35}; }));
  EXPECT_EQ(receivedCopy(), stream) << "every message before the Mortis, in order";
  EXPECT_EQ(receivedAtDisconnectCopy(), std::vector<size_t>{stream.size()}) << "delivered before the close";
  EXPECT_TRUE(eventually([&] { return gateway->stats().transport.postMortemsIn == 1; }));
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return gateway->stats().clients == 0; }));
}

}  // namespace hvx_tunnel_bed_test
