// The daemon's engine components: what registerEngineComponents puts into the
// process registry, the order the engine's conductor brings it up in, and the
// life cycle around tunnel starts. The records are the daemon's own, copied
// with their phases replaced by probes, so that nothing of the engine runs:
// a wrong requirement, a missing registration or a start that repeats shows.
#include "cmd/krv-extensiond/engine_components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/instrument_registry.h"
#include "orchestration/conductor/client_conductor.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_rpc_session_parts.h"
#include "tests/fixtures/fake_tunnel_protocol.h"

namespace engine_components_test {

std::string codeText(uint32_t code) {
  char text[5];
  orchestra::fourCcText(text, code, true);
  return text;
}

std::vector<std::string> codeTexts(const uint32_t* codes, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(codeText(codes[i]));
  return out;
}

// One probe per component: every phase writes "<phase> <code>" to the log.
struct Probe {
  uint32_t code;
  std::vector<std::string>* log;
};

template <const char* Phase>
Status probePhase(void* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->log->push_back(std::string(Phase) + " " + codeText(probe->code));
  return kStatusSuccess;
}
constexpr char kConfigure[] = "configure";
constexpr char kStart[] = "start";
constexpr char kShutdown[] = "shutdown";
constexpr char kCleanup[] = "cleanup";

class EngineComponentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { krv::daemon::registerEngineComponents(); }

  void SetUp() override {
    ASSERT_EQ(clientCreateHeaps(), kStatusSuccess);
    orchestra::processRegistry().freezeAndVisit([&](const orchestra::Registration& node) {
      if (node.conductorCode == orchestra::kConductorCodeEngine && node.instrument) {
        registered_.push_back(*node.instrument);
      }
    });
    records_ = registered_;
    for (orchestra::Instrument& r : records_) {
      Probe& probe = probes_.emplace_back(Probe{r.code, &log_});
      r.configure = {};
      r.start = {};
      r.shutdown = {};
      r.cleanup = {};
      r.configure.withContext = probePhase<kConfigure>;
      r.configure.context = &probe;
      r.start.withContext = probePhase<kStart>;
      r.start.context = &probe;
      r.shutdown.withContext = probePhase<kShutdown>;
      r.shutdown.context = &probe;
      r.cleanup.withContext = probePhase<kCleanup>;
      r.cleanup.context = &probe;
    }
    nodes_.resize(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
      orchestra::registerInstrument(registry_, &nodes_[i], orchestra::kConductorCodeEngine, &records_[i]);
    }
    savedSettings_ = clientConductorSettings();
    clientConductorSettings().readyPolls = 1;
    clientResetConductorForTesting(&registry_);
  }
  void TearDown() override {
    krv::daemon::stopEngineComponents();
    clientResetConductorForTesting(nullptr);
    clientConductorSettings() = savedSettings_;
    clientDestroyHeaps();
  }

  Status tunnelStart() { return clientStart(reinterpret_cast<const uint8_t*>("device-1"), 8, false); }

  std::vector<std::string> phase(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& entry : log_) {
      if (entry.rfind(name + " ", 0) == 0) out.push_back(entry.substr(name.size() + 1));
    }
    return out;
  }

  krv::testing::FakeRpcSessionParts parts_;
  krv::testing::FakeTunnelProtocol tunnel_;
  krv::testing::FakePolicyEngine policy_;
  std::vector<orchestra::Instrument> registered_;
  std::vector<orchestra::Instrument> records_;
  std::deque<Probe> probes_;  // stable addresses for the phase contexts
  std::vector<orchestra::Registration> nodes_;
  std::vector<std::string> log_;
  orchestra::Registry registry_;
  ClientConductorSettings savedSettings_;
};

const std::vector<std::string> kOrder =
    codeTexts(krv::daemon::kEngineStartOrder, std::size(krv::daemon::kEngineStartOrder));

TEST_F(EngineComponentsTest, RegistersEveryBuiltComponentWithItsDisplayName) {
  std::vector<std::string> expected = kOrder;
  std::vector<std::string> codes;
  std::vector<std::string> names;
  for (const orchestra::Instrument& r : registered_) {
    codes.push_back(codeText(r.code));
    names.push_back(r.displayName);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, expected) << "one record per component, none missing";
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alert Stub", "EAP R3", "HVX", "Packet Bridge", "RPC", "Ring 0 Auth",
                                             "SIL", "SIL Sockets", "SIL Sockets TOSS", "Service R3", "TOSS", "Timer",
                                             "VNIC"}));
}

TEST_F(EngineComponentsTest, FirstTunnelStartBringsThemUpInDependencyOrder) {
  EXPECT_TRUE(log_.empty()) << "registration starts nothing";
  ASSERT_EQ(tunnelStart(), kStatusSuccess);
  EXPECT_EQ(phase("configure"), kOrder);
  // Every configure runs before the first start.
  ASSERT_EQ(log_.size(), 2 * kOrder.size());
  EXPECT_EQ(log_[kOrder.size()], "start " + kOrder.front());
  // Components without a start phase of their own ("Alert Stub", "SIL
  // Sockets TOSS") were given one here, so the start order is the whole list.
  EXPECT_EQ(phase("start"), kOrder);
}

TEST_F(EngineComponentsTest, TheyStayUpAcrossTunnelStopsAndStopInReverseAtTheEnd) {
  ASSERT_EQ(tunnelStart(), kStatusSuccess);
  ASSERT_EQ(clientStop(50, 0, true), kStatusSuccess);  // a tunnel stop
  ASSERT_EQ(tunnelStart(), kStatusSuccess);            // and the next start
  EXPECT_EQ(phase("configure").size(), kOrder.size()) << "nothing configured twice";
  EXPECT_TRUE(phase("shutdown").empty());

  krv::daemon::stopEngineComponents();
  EXPECT_FALSE(isClientStarted());
  std::vector<std::string> reversed(kOrder.rbegin(), kOrder.rend());
  EXPECT_EQ(phase("shutdown"), reversed);
  EXPECT_EQ(phase("cleanup"), reversed);
  const auto firstCleanup = std::find(log_.begin(), log_.end(), "cleanup " + reversed.front());
  const auto lastShutdown = std::find(log_.begin(), log_.end(), "shutdown " + reversed.back());
  EXPECT_LT(lastShutdown, firstCleanup) << "every shutdown before the first cleanup";

  const size_t before = log_.size();
  krv::daemon::stopEngineComponents();
  EXPECT_EQ(log_.size(), before) << "a second end stops nothing";
}

TEST_F(EngineComponentsTest, EndWithoutATunnelStartStopsNothing) {
  krv::daemon::stopEngineComponents();
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(isClientStarted());
}

}  // namespace engine_components_test
