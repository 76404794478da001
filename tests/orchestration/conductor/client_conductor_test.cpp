#include "orchestration/conductor/client_conductor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "session/rpc/rpc_engine_thread.h"
#include "services/session/session_policy_state.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/runtime_components.h"
#include "services/conductor/conductor_events.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_rpc_session_parts.h"
#include "tests/fixtures/fake_tunnel_protocol.h"

namespace client_conductor_test {

using Steps = std::vector<std::string>;

std::atomic<int> g_configures{0};
Status g_startAnswer = kStatusSuccess;

Status countConfigure() {
  ++g_configures;
  return kStatusSuccess;
}
Status answerStart() { return g_startAnswer; }

orchestra::Instrument stub(uint32_t code, const char* name) {
  orchestra::Instrument r{};
  r.conductorCode = orchestra::kConductorCodeEngine;
  r.code = code;
  std::strncpy(r.displayName, name, sizeof r.displayName - 1);
  return r;
}

class ClientConductorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(clientCreateHeaps(), kStatusSuccess);
    rpcPhaseSettings().stopSettleMs = 0;
    g_configures = 0;
    g_startAnswer = kStatusSuccess;
    records_ = {stub(kInstrumentCodeTimer, "Timer"), stub(kInstrumentCodeToss, "TOSS"),
                stub(kInstrumentCodeHvxEngine, "HVX"), stub(kInstrumentCodeVnic, "VNIC"), alertStubInstrument(),
                rpcInstrument()};
    records_[2].configure.plain = countConfigure;
    records_[3].start.plain = answerStart;
    for (size_t i = 0; i < records_.size(); ++i) {
      orchestra::registerInstrument(registry_, &nodes_[i], orchestra::kConductorCodeEngine, &records_[i]);
    }
    clientResetConductorForTesting(&registry_);
  }
  void TearDown() override {
    if (isClientStarted()) clientStop(0, kClientStopFinal, true);
    clientResetConductorForTesting(nullptr);
    EXPECT_TRUE(heapIsEmpty(utilityHeap()));
    EXPECT_TRUE(heapIsEmpty(fastHeap()));
    clientDestroyHeaps();
  }
  Status startWithIdentifier() { return clientStart(reinterpret_cast<const uint8_t*>("device-7"), 8, false); }

  krv::testing::FakeRpcSessionParts parts_;
  krv::testing::FakeTunnelProtocol tunnel_;
  krv::testing::FakePolicyEngine policy_;
  krv::testing::EventCapture events_;
  orchestra::Registry registry_;
  std::vector<orchestra::Instrument> records_;
  orchestra::Registration nodes_[6] = {};
};

TEST_F(ClientConductorTest, StopBeforeAnyStartChangesNothing) {
  EXPECT_EQ(clientStop(50, 0, true), kStatusSuccess);
  EXPECT_FALSE(isClientStopping());
  EXPECT_TRUE(parts_.steps().empty());
}

TEST_F(ClientConductorTest, FirstStartBringsTheComponentsUp) {
  ASSERT_EQ(startWithIdentifier(), kStatusSuccess);
  EXPECT_TRUE(isClientStarted());
  EXPECT_EQ(g_configures.load(), 1);
  EXPECT_EQ(rpcThreadState(), kRpcThreadRunning);
  EXPECT_EQ(parts_.steps(), (Steps{"sessionCoreInit", "startServices", "runServices", "identifier device-7",
                                   "enableFlows"}));
  EXPECT_TRUE(events_.reported(krv::conductorev::EV_ZAN_STARTING_SUBSYSTEMS));
}

TEST_F(ClientConductorTest, TunnelStopLeavesTheComponentsRunningAndRestartResetsTheSession) {
  ASSERT_EQ(startWithIdentifier(), kStatusSuccess);
  parts_.clearSteps();
  ASSERT_EQ(clientStop(50, 0, true), kStatusSuccess);
  EXPECT_TRUE(isClientStopping());
  EXPECT_EQ(parts_.steps(), (Steps{"state off 50", "stopPacketProcessing wait"}));
  EXPECT_EQ(rpcThreadState(), kRpcThreadRunning) << "a tunnel stop leaves the components up";
  EXPECT_TRUE(isClientStarted());

  parts_.clearSteps();
  ASSERT_EQ(clientStart(nullptr, 0, true), kStatusSuccess);
  EXPECT_FALSE(isClientStopping());
  EXPECT_EQ(g_configures.load(), 1) << "no component is configured again";
  EXPECT_EQ(parts_.steps(), (Steps{"forgetPushedPolicies", "restartSession", "state on 0", "enableFlows"}));
  EXPECT_TRUE(events_.reported(krv::conductorev::EV_ZAN_STARTING_SUBSYSTEMS_RUNNING));
  ClientDevice* device = clientCurrentDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->disconnectReason, kClientRestartReason);
  const std::vector<uint8_t> ones(16, 0xFF);
  EXPECT_EQ(std::vector<uint8_t>(sessionPolicyState().policyHash, sessionPolicyState().policyHash + 16), ones);
  ASSERT_FALSE(policy_.removedTypes().empty());
  EXPECT_EQ(policy_.removedTypes().back(), 0u) << "every loaded policy is removed";
}

TEST_F(ClientConductorTest, FinalStopStopsTheComponents) {
  ASSERT_EQ(startWithIdentifier(), kStatusSuccess);
  ASSERT_EQ(clientStop(0, kClientStopFinal, true), kStatusSuccess);
  EXPECT_FALSE(isClientStarted());
  EXPECT_EQ(rpcThreadState(), kRpcThreadNotCreated);
  EXPECT_TRUE(events_.reported(krv::conductorev::EV_ZAN_STOPPING_SUBSYSTEMS));
  // The next start is a first start again.
  ASSERT_EQ(startWithIdentifier(), kStatusSuccess);
  EXPECT_EQ(g_configures.load(), 2);
}

TEST_F(ClientConductorTest, FailedComponentLeavesTheClientNotStarted) {
  g_startAnswer = makeStatus(0x80000042);
  EXPECT_EQ(startWithIdentifier(), makeStatus(0x80000042));
  EXPECT_FALSE(isClientStarted());
  EXPECT_EQ(rpcThreadState(), kRpcThreadNotCreated) << "the orchestrator undid the started components";
  EXPECT_EQ(events_.count(krv::conductorev::EV_ZAN_START_SUBSYSTEM_FAILED), 1u) << events_.dump();
}

TEST_F(ClientConductorTest, PositiveComponentStatusStartsWithoutWaiting) {
  g_startAnswer = 3;
  EXPECT_EQ(startWithIdentifier(), 3);
  EXPECT_TRUE(isClientStarted());
  const Steps steps = parts_.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "enableFlows"), 0);
}

TEST_F(ClientConductorTest, SessionCoreThatNeverReportsReadyStillEnablesFlows) {
  parts_.ready = false;
  clientConductorSettings().readyPollMs = 1;
  clientConductorSettings().readyPolls = 3;
  EXPECT_EQ(startWithIdentifier(), kStatusSuccess);
  EXPECT_EQ(parts_.steps().back(), "enableFlows");
  clientConductorSettings() = ClientConductorSettings{};
}

TEST_F(ClientConductorTest, EventTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::conductorev::kConductorEvents));
}

}  // namespace client_conductor_test
