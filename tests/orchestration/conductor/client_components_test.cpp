// The conductor's own components (the virtual adapter, the alert stub, the
// engine thread and the packet bridge) in the order their requirements give,
// and the engine thread's stop of packet processing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orchestration/conductor/packet_processing_stop.h"
#include "orchestration/conductor/rpc_session_parts_impl.h"
#include "adapter/packet_bridge/packet_bridge.h"
#include "session/rpc/rpc_engine_thread.h"
#include "adapter/vnic/vnic_work.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/runtime_components.h"
#include "orchestration/conductor/client_conductor.h"
#include "services/conductor/conductor_events.h"
#include "services/session/session_services.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_rpc_session_parts.h"
#include "tests/fixtures/fake_tunnel_protocol.h"

namespace client_components_test {

using Steps = std::vector<std::string>;

// --- the stop of packet processing ----------------------------------------------------

class RecordingStopHost final : public PacketProcessingStopHost {
 public:
  bool running = true;
  int idleAfterChecks = 0;  // adapterIdle answers true from this check on (0: at once; -1: never)

  bool packetBridgeRunning() override {
    steps.push_back("bridge running?");
    return running;
  }
  void stopLocalProcessing() override { steps.push_back("stop local processing"); }
  void disableFlows() override { steps.push_back("disable flows"); }
  void stopLocalProxy() override { steps.push_back("stop local proxy"); }
  void finishProcessing() override { steps.push_back("finish processing"); }
  void disconnectAdapter() override { steps.push_back("disconnect adapter"); }
  bool adapterIdle() override {
    const bool idle = idleAfterChecks >= 0 && idleChecks >= idleAfterChecks;
    ++idleChecks;
    return idle;
  }
  void pause(uint32_t milliseconds) override {
    ++pauses;
    EXPECT_EQ(milliseconds, kAdapterIdlePollMs);
  }
  bool adapterUp() override {
    steps.push_back("adapter up?");
    return up;
  }
  void enableFlows() override { steps.push_back("enable flows"); }
  void startLocalProxy() override { steps.push_back("start local proxy"); }
  void startProcessing() override { steps.push_back("start processing"); }
  bool up = true;

  Steps steps;
  int idleChecks = 0;
  int pauses = 0;
};

TEST(PacketProcessingStop, StepsInOrder) {
  const Steps bridgeStop = {"bridge running?", "stop local processing", "disable flows", "stop local proxy",
                            "finish processing"};
  Steps bridgeStopAndAdapter = bridgeStop;
  bridgeStopAndAdapter.push_back("disconnect adapter");
  struct Case {
    const char* name;
    bool running;
    bool waitForAdapter;
    int idleAfterChecks;
    Steps steps;
    int pauses;
  };
  const Case cases[] = {
      {"bridge stopped, no wait", false, false, 0, {"bridge running?"}, 0},
      {"bridge stopped, adapter idle", false, true, 0, {"bridge running?", "disconnect adapter"}, 0},
      {"bridge running, no wait", true, false, 0, bridgeStop, 0},
      {"bridge running, adapter idle at once", true, true, 0, bridgeStopAndAdapter, 0},
      {"adapter idle after three polls", true, true, 3, bridgeStopAndAdapter, 3},
      {"adapter never idle", true, true, -1, bridgeStopAndAdapter, static_cast<int>(kAdapterIdlePolls)},
  };
  for (const Case& c : cases) {
    RecordingStopHost host;
    host.running = c.running;
    host.idleAfterChecks = c.idleAfterChecks;
    stopPacketProcessingWith(host, c.waitForAdapter);
    EXPECT_EQ(host.steps, c.steps) << c.name;
    EXPECT_EQ(host.pauses, c.pauses) << c.name;
    if (!c.waitForAdapter) {
      EXPECT_EQ(host.idleChecks, 0) << c.name;
    }
  }
}

// The VPN up again under an adapter that stayed up: the path the stop ended
// starts again; under an adapter down (its connect starts the path) or with
// no bridge running, nothing starts.
TEST(PacketProcessingResume, StartsThePathAgainOnlyUnderARunningBridgeAndAnAdapterStillUp) {
  struct Case {
    const char* name;
    bool running;
    bool adapterUp;
    Steps steps;
  };
  const Case cases[] = {
      {"adapter still up", true, true,
       {"bridge running?", "adapter up?", "enable flows", "start local proxy", "start processing"}},
      {"adapter down", true, false, {"bridge running?", "adapter up?"}},
      {"bridge not running", false, true, {"bridge running?"}},
  };
  for (const Case& c : cases) {
    RecordingStopHost host;
    host.running = c.running;
    host.up = c.adapterUp;
    resumePacketProcessingWith(host);
    EXPECT_EQ(host.steps, c.steps) << c.name;
  }
}

// --- the components under the conductor -----------------------------------------------

orchestra::Instrument stub(uint32_t code, const char* name, std::initializer_list<uint32_t> needs) {
  orchestra::Instrument r{};
  r.conductorCode = orchestra::kConductorCodeEngine;
  r.code = code;
  std::strncpy(r.displayName, name, sizeof r.displayName - 1);
  for (uint32_t c : needs) r.requiredCodes[r.requiredCount++] = c;
  return r;
}

// As the conductor's progress prints it: a three-character code's leading
// zero byte shows as a dot.
std::string codeText(uint32_t code) {
  char text[5] = "";
  orchestra::fourCcText(text, code, true);
  return text;
}

TEST(ClientComponentRegistration, RegistersTheAdapterTheAlertStubTheEngineThreadAndThePacketBridgeOnce) {
  registerClientComponents();
  registerClientComponents();  // a second call adds nothing
  rpcSetSessionParts(nullptr);  // the engine's parts stay out of the other tests
  std::vector<std::string> codes;
  orchestra::processRegistry().freezeAndVisit([&](const orchestra::Registration& r) {
    if (r.conductorCode == orchestra::kConductorCodeEngine) codes.push_back(codeText(r.instrument->code));
  });
  // Newest first.
  EXPECT_EQ(codes, (std::vector<std::string>{"pkbr", ".rpc", ".alt", "vnic"}));
}

class ClientComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(clientCreateHeaps(), kStatusSuccess);
    rpcPhaseSettings().stopSettleMs = 0;
    // Registered out of order: the conductor orders them by their requirements.
    records_ = {packetBridgeInstrument(),
                rpcInstrument(),
                stub(kInstrumentCodeHvxEngine, "HVX", {kInstrumentCodeTimer, kInstrumentCodeToss, kInstrumentCodeVnic}),
                alertStubInstrument(),
                stub(kInstrumentCodeToss, "TOSS", {}),
                stub(kInstrumentCodeTimer, "Timer", {}),
                krv::vnic::vnicInstrument()};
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

  // The codes of the components the conductor reported in `state`, in order.
  std::vector<std::string> reportedIn(const char* state) const {
    std::vector<std::string> codes;
    for (const auto& e : events_.withId(krv::conductorev::EV_GEN_FIVE.id)) {
      if (e.arguments.size() >= 4 && e.arguments[1].text() == state && !e.arguments[3].text().empty()) {
        codes.push_back(e.arguments[3].text());
      }
    }
    return codes;
  }

  krv::testing::FakeRpcSessionParts parts_;
  krv::testing::FakeTunnelProtocol tunnel_;
  krv::testing::FakePolicyEngine policy_;
  krv::testing::EventCapture events_;
  orchestra::Registry registry_;
  std::vector<orchestra::Instrument> records_;
  orchestra::Registration nodes_[7] = {};
};

TEST_F(ClientComponentsTest, StartOrdersTheAdapterFirstAndThePacketBridgeLastAndStopReversesIt) {
  ASSERT_EQ(clientStart(nullptr, 0, false), kStatusSuccess);
  const std::vector<std::string> order = {".alt", ".tmr", "toss", "vnic", ".hvx", ".rpc", "pkbr"};
  std::vector<std::string> placed;
  for (uint32_t i = 0; i < clientConductor().instrumentCount(); ++i) {
    placed.push_back(codeText(clientConductor().instrument(i).code));
  }
  EXPECT_EQ(placed, order);
  EXPECT_EQ(reportedIn("instrumentConfigure"), (std::vector<std::string>{"vnic", ".rpc", "pkbr"}))
      << "the stubs have no configure";
  EXPECT_EQ(reportedIn("instrumentStart"), (std::vector<std::string>{"vnic", ".rpc", "pkbr"}));
  EXPECT_EQ(krv::vnic::vnicComponentState(), krv::vnic::kVnicRunning);
  EXPECT_EQ(packetBridge().componentState(), QzPacketBridge::kStarted);

  ASSERT_EQ(clientStop(0, kClientStopFinal, true), kStatusSuccess);
  EXPECT_EQ(reportedIn("instrumentShutdown"), (std::vector<std::string>{"pkbr", ".rpc", "vnic"}));
  EXPECT_EQ(reportedIn("instrumentCleanup"), (std::vector<std::string>{"pkbr", ".rpc", "vnic"}));
  EXPECT_EQ(krv::vnic::vnicComponentState(), krv::vnic::kVnicUnconfigured);
  EXPECT_EQ(packetBridge().componentState(), QzPacketBridge::kNotConfigured);
}

TEST_F(ClientComponentsTest, EngineStopOfPacketProcessingEndsTheBridgesProcessingAndIdlesTheAdapter) {
  ASSERT_EQ(clientStart(nullptr, 0, false), kStatusSuccess);
  ASSERT_EQ(packetBridgeStartProcessing(), kStatusSuccess);
  // Queued behind the start and waited for, with the flags the start sets.
  ASSERT_EQ(packetBridgeStopProcessing(3), kStatusSuccess);
  ASSERT_EQ(packetBridge().processingFlags(), 3u);
  ASSERT_TRUE(packetBridgeCanWrite());

  RpcSessionPartsImpl engineParts;  // the engine's own steps, called directly
  engineParts.stopPacketProcessing(true);
  EXPECT_EQ(packetBridge().processingFlags(), 0u) << "local processing and writes both stopped";
  EXPECT_FALSE(packetBridgeCanWrite());
  EXPECT_TRUE(krv::vnic::vnicIsIdle());
  EXPECT_EQ(packetBridge().componentState(), QzPacketBridge::kStarted) << "the components stay up";

  // A second stop finds nothing to finish.
  engineParts.stopPacketProcessing(false);
  EXPECT_EQ(packetBridge().processingFlags(), 0u);
}

}  // namespace client_components_test
