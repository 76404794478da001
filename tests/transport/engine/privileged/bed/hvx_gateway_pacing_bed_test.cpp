// The tunnel engine against the test gateway: the gateway's pause (the
// client's XOFF) and settings pushes, the policy's marking, a replayed
// Established of an older connection, and received payloads held while the
// session core's queue is full.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "transport/engine/hvx_settings.h"
#include "transport/engine/hvx_socket_manager.h"
#include "base/packet/byte_reads.h"
#include "config/config_store.h"

#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

using krv::packetbytes::loadBe32;

namespace hvx_gateway_pacing_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;

class HvxGatewayPacingBedTest : public HvxBedTest {};

// Control items the gateway received.
class ControlItems final : public krv::gateway::ControlResponder {
 public:
  void onControlItem(krv::gateway::GatewaySession&, const HvxControlItem& item) override {
    std::lock_guard<std::mutex> g(mu);
    items.push_back({item.type, std::vector<uint8_t>(item.value, item.value ? item.value + item.valueLength : nullptr)});
  }
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> copy() {
    std::lock_guard<std::mutex> g(mu);
    return items;
  }
  std::mutex mu;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> items;
};

// The type-of-service byte on the connection's socket.
int typeOfServiceOf(uint32_t handle) {
  HvxConnection* record = hvxLookupConnection(handle, 0);
  HvxSocketManager* sockets = hvxSockets();
  if (!record || !sockets) return -1;
  SILSock::CSocket* socket = sockets->findSocketByAddress(&record->sSourceAddress);
  if (!socket) return -1;
  uint8_t value = 0;
  uint32_t length = 0;
  const Status s = SILSock::getSockOpt(socket, SILSock::kLevelIpv4, SILSock::kOptionTypeOfService, &value,
                                       sizeof value, &length, nullptr);
  SILSock::release(socket);
  return succeeded(s) ? value : -1;
}

TEST_F(HvxGatewayPacingBedTest, ThePolicysMarkingReachesThePeerAsItem8009AndMarksTheFrames) {
  ControlItems control;
  krv::gateway::GatewayResponders responders;
  responders.control = &control;
  krv::gateway::TestGateway* gateway = bed_->startGateway({}, responders);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  EXPECT_EQ(typeOfServiceOf(handle), 0) << "nothing set: the system's marking";
  const auto dscpItems = [&] {
    std::vector<std::vector<uint8_t>> values;
    for (const auto& [type, value] : control.copy()) {
      if (type == kHvxControlDscpEcn) values.push_back(value);
    }
    return values;
  };
  struct MarkerReset {
    ~MarkerReset() { ::hvxSetPolicyMarker(0xFFFFFFFFu); }  // engine-wide: later tests start unmarked
  } reset;
  ::hvxSetPolicyMarker(0xB8);
  send(handle, rpcMessage(3, 1, 4));
  ASSERT_TRUE(eventually([&] { return dscpItems().size() == 1; }));
  EXPECT_EQ(dscpItems()[0], (std::vector<uint8_t>{0, 0, 0, 0xB8}));
  EXPECT_EQ(typeOfServiceOf(handle), 0xB8);
  ::hvxSetPolicyMarker(0xFFFFFFFFu);
  send(handle, rpcMessage(3, 2, 4));
  ASSERT_TRUE(eventually([&] { return dscpItems().size() == 2; }));
  EXPECT_TRUE(dscpItems()[1].empty()) << "unset: the item carries no value";
  EXPECT_EQ(typeOfServiceOf(handle), 0);
  EXPECT_TRUE(eventually([&] { return gateway->recordedRpc().count() >= 2; }));
}

TEST_F(HvxGatewayPacingBedTest, SettingsFromThePeerApplyToTheConnectionAndAShortRecordChangesNothing) {
  krv::gateway::TestGateway* gateway = bed_->startGateway({});
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  // A record whose count is 0 is refused; the next one (default DSCP 0x28) applies.
  std::vector<uint8_t> empty = oneSetting(0x102c, 0x48);
  const uint32_t noEntries[2] = {4, 0};
  std::memcpy(empty.data(), noEntries, 8);
  ASSERT_EQ(gateway->sendControlRecord(handle, kHvxControlSettings, empty), kStatusSuccess);
  ASSERT_EQ(gateway->sendControlRecord(handle, kHvxControlSettings, oneSetting(0x102c, 0x28)), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return record->ulSettingDefaultDscpEcn == 0x28; }));
  send(handle, rpcMessage(3, 1, 4));
  EXPECT_TRUE(eventually([&] { return typeOfServiceOf(handle) == 0x28; })) << "the setting's marking, no policy one";
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
}

TEST_F(HvxGatewayPacingBedTest, TheClientsReceiveHoldPausesTheGatewaysDataUntilReceiveOn) {
  krv::gateway::GatewayConfig config;
  config.recordRpc = true;
  krv::gateway::TestGateway* gateway = bed_->startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  const auto request = [&](uint32_t code) {
    RequestBlock* r = sendRecorder_.newBlock(code, 4);
    std::memcpy(r->data, &handle, 4);
    ASSERT_GE(::hvxDispatchRequest(r), 0);
  };
  request(HVX_REQ_RECEIVE_OFF);
  const std::vector<uint8_t> first = rpcMessage(12, 1, 10);
  ASSERT_EQ(gateway->sendData(handle, first), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return gateway->stats().transport.xoffsIn == 1; })) << "the client asked for a pause";
  const uint64_t sentBefore = gateway->stats().transport.dataOut;
  const std::vector<uint8_t> second = rpcMessage(12, 2, 10);
  ASSERT_EQ(gateway->sendData(handle, second), kStatusSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gateway->stats().transport.dataOut, sentBefore) << "held at the gateway";
  request(HVX_REQ_RECEIVE_ON);
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_TRUE(eventually([&] { return receivedCopy() == both; })) << "both delivered once, in order";
}

// The session core's queue refuses received payloads while it is full. Their
// frames are acknowledged already, so the engine keeps them (none dropped),
// pauses the gateway (XOFF) and delivers them in order once there is room:
// promptly when the session core reports its queue drained, else on the
// engine's own tick. With a window the gateway scaled, such a moment's
// backlog (far below half of what a paused connection may hold) waits
// without an XOFF, each of which would cost a long path a round trip of
// silence.
struct QueueFullCase {
  const char* name;
  bool drainReported;
  uint16_t multiplier;  // the window multiplier the gateway pushes
};

class HvxSessionQueueFullBedTest : public HvxBedTest, public ::testing::WithParamInterface<QueueFullCase> {};

TEST_P(HvxSessionQueueFullBedTest, ReceivedPayloadsWaitForRoomAndArriveInOrder) {
  krv::gateway::GatewayConfig config;
  config.windowMultiplier = GetParam().multiplier;
  krv::gateway::TestGateway* gateway = bed_->startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  // A slow session core with room for two blocks. It holds the first
  // payload until the engine met the queue full, so that happens whatever
  // pace a loaded machine gives the gateway's payloads.
  session_->queueLimit = 2;
  const bool drainReported = GetParam().drainReported;
  krv::testing::FakeSessionCore* core = session_.get();  // also while it is being destroyed
  auto firstHeld = std::make_shared<std::atomic<bool>>(false);
  session_->answer = [this, core, drainReported, firstHeld](RequestBlock* block) {
    onIndication(block);
    if (block->requestCode != HVX_IND_RECEIVED) return;
    if (!firstHeld->exchange(true)) eventually([core] { return core->refused.load() > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (drainReported && core->queued() == 0) ::hvxSessionQueueDrained();
  };
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  const bool scaled = GetParam().multiplier > 1;
  if (scaled) {
    HvxConnection* record = hvxLookupConnection(handle, 0);
    ASSERT_NE(record, nullptr);
    send(handle, rpcMessage(3, 1, 4));  // the gateway pushes the multiplier after the client's first payload
    ASSERT_TRUE(eventually([&] { return record->ulMaxScalableWindowRx == 64u * GetParam().multiplier; }));
  }
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < 40; ++i) {
    const std::vector<uint8_t> m = rpcMessage(12, i, 600);
    expected.insert(expected.end(), m.begin(), m.end());
    ASSERT_EQ(gateway->sendData(handle, m), kStatusSuccess);
  }
  EXPECT_TRUE(eventuallyWithin(std::chrono::seconds(60), [&] { return receivedCopy().size() >= expected.size(); }))
      << receivedCopy().size() << " of " << expected.size();
  EXPECT_EQ(receivedCopy(), expected) << "every payload once, in order";
  EXPECT_GT(session_->refused.load(), 0) << "the queue was full at times";
  if (scaled) {
    EXPECT_EQ(gateway->stats().transport.xoffsIn, 0u) << "the gateway was never paused";
  } else {
    EXPECT_GE(gateway->stats().transport.xoffsIn, 1u) << "the gateway was paused";
  }
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
}

INSTANTIATE_TEST_SUITE_P(Resume, HvxSessionQueueFullBedTest,
                         ::testing::Values(QueueFullCase{"OnTheSessionCoresDrain", true, 1},
                                           QueueFullCase{"OnTheEnginesTick", false, 1},
                                           QueueFullCase{"WithAScaledWindowWithoutAPause", true, 8}),
                         [](const ::testing::TestParamInfo<QueueFullCase>& info) { return info.param.name; });

TEST_F(HvxGatewayPacingBedTest, AReplayedEstablishedOfAnOlderConnectionIsAnsweredWithAbort95) {
  krv::gateway::TestGateway* gateway = bed_->startGateway({});
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  ASSERT_EQ(gateway->sendStaleEstablished(handle), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return gateway->stats().transport.abortsIn >= 1; }))
      << krv::gateway::gatewayStatsJson(gateway->stats());
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{95}; })) << "posted to the session core";
}

}  // namespace hvx_gateway_pacing_bed_test

namespace hvx_gateway_pacing_bed_test {

TEST_F(HvxGatewayPacingBedTest, AnInterfaceChangeNotificationPassesTheChecksAndIsDropped) {
  krv::gateway::GatewayConfig config;
  config.echoRpc = true;
  krv::gateway::TestGateway* gateway = bed_->startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  HvxMib before{};
  ASSERT_EQ(::hvxGetConnectionMib(handle, &before), 1u);
  ASSERT_EQ(gateway->sendInterfaceChange(handle, 1, 2, 3), kStatusSuccess);
  ASSERT_TRUE(eventually([&] {
    HvxMib now{};
    return ::hvxGetConnectionMib(handle, &now) == 1 && now.ullBytesIn >= before.ullBytesIn + 40;
  })) << "received and checked";
  HvxMib after{};
  ASSERT_EQ(::hvxGetConnectionMib(handle, &after), 1u);
  EXPECT_EQ(after.ulInHdrErrors, before.ulInHdrErrors);
  EXPECT_EQ(after.ulInDataFrames, before.ulInDataFrames) << "nothing delivered";
  const std::vector<uint8_t> message = rpcMessage(8, 1, 16);
  send(handle, message);
  EXPECT_TRUE(eventually([&] { return receivedCopy() == message; })) << "the connection carries on";
}

}  // namespace hvx_gateway_pacing_bed_test

namespace hvx_gateway_pacing_bed_test {

// The open asks the settings store for the connection's own settings: a
// stored default marking is the connection's before its Sync leaves.
TEST_F(HvxGatewayPacingBedTest, TheOpenAppliesTheConnectionsStoredSettings) {
  const uint8_t marking[4] = {0, 0, 0, 0x30};
  ASSERT_EQ(krv::configSetBinary(marking, sizeof marking, "0000102C", kHvxSettingsStoreKey,
                                 krv::ConfigScope::ProfileSettings),
            kStatusSuccess);
  krv::gateway::TestGateway* gateway = bed_->startGateway({});
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ulSettingDefaultDscpEcn, 0x30u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  EXPECT_EQ(typeOfServiceOf(handle), 0x30) << "its frames carry the stored marking";
  EXPECT_EQ(record->ulNewCompressionSettings, 0u) << "compression settings come from the peer";
}

}  // namespace hvx_gateway_pacing_bed_test

namespace hvx_gateway_pacing_bed_test {

// Base windows the gateway pushes with its multiplier are kept in the store:
// the connection they reach has negotiated its windows already and only
// scales them, the next one opens with them.
TEST_F(HvxGatewayPacingBedTest, PushedBaseWindowsApplyFromTheNextConnection) {
  krv::gateway::GatewayConfig config;
  config.window = 512;
  config.windowMultiplier = 2;
  config.pushedWindow = 512;
  krv::gateway::TestGateway* gateway = bed_->startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t first = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(first) == 0; }));
  HvxConnection* record = hvxLookupConnection(first, 0);
  ASSERT_NE(record, nullptr);
  send(first, rpcMessage(3, 1, 4));  // the gateway pushes after the client's first payload
  ASSERT_TRUE(eventually([&] { return record->ulMaxScalableWindowRx == 128u; })) << "64 scaled by 2";
  EXPECT_EQ(record->ulWindowSizeRx, 64u);
  EXPECT_EQ(record->ulWindowSizeTx, 64u);
  uint8_t stored[4] = {};
  uint32_t length = sizeof stored;
  ASSERT_EQ(krv::configGetBinary(stored, &length, "00001011", kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings),
            kStatusSuccess);
  EXPECT_EQ(loadBe32(stored), 512u);

  const uint32_t second = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(second) == 0; }));
  HvxConnection* next = hvxLookupConnection(second, 0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ulWindowSizeRx, 512u);
  EXPECT_EQ(next->ulWindowSizeTx, 512u);
  send(second, rpcMessage(3, 2, 4));
  EXPECT_TRUE(eventually([&] { return next->ulMaxScalableWindowTx == 1024u; })) << "512 scaled by 2";
}

}  // namespace hvx_gateway_pacing_bed_test
