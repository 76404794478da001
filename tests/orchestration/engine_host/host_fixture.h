// Fixture of the engine-host tests: an in-memory configuration store and
// keychain, the shared doubles of the extension services, diagnostics, the
// tunnel protocol, the policy engine and the session parts, and a private
// component registry (stub records for the runtime's and the tunnel's
// components, the real "Alert Stub" and "RPC"), so that a host start runs
// the real conductor and engine thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/engine_host/engine_host.h"
#include "session/rpc/rpc_engine_thread.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/runtime_components.h"
#include "orchestration/conductor/client_conductor.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_extension_services.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_rpc_session_parts.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/temp_dir.h"

namespace host_fixture {

inline orchestra::Instrument stubComponent(uint32_t code, const char* name) {
  orchestra::Instrument r{};
  r.conductorCode = orchestra::kConductorCodeEngine;
  r.code = code;
  std::strncpy(r.displayName, name, sizeof r.displayName - 1);
  return r;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnExtensionInfo::resetForTesting();
    rpcPhaseSettings().stopSettleMs = 0;
    logDirectory_ = temp_.path() + "/Logs";
    extension_.setLogDirectory(logDirectory_);
    records_ = {stubComponent(kInstrumentCodeTimer, "Timer"), stubComponent(kInstrumentCodeToss, "TOSS"),
                stubComponent(kInstrumentCodeHvxEngine, "HVX"), stubComponent(kInstrumentCodeVnic, "VNIC"),
                alertStubInstrument(), rpcInstrument()};
    for (size_t i = 0; i < records_.size(); ++i) {
      orchestra::registerInstrument(registry_, &nodes_[i], orchestra::kConductorCodeEngine, &records_[i]);
    }
    clientResetConductorForTesting(&registry_);
  }
  void TearDown() override {
    while (host_) {
      TessaruClient* h = host_;
      const bool last = TessaruClient::refCount(h) == 1;
      TessaruClient::release(h);
      if (last) host_ = nullptr;
    }
    if (isClientStarted()) clientStop(0, kClientStopFinal, true);
    clientResetConductorForTesting(nullptr);
    VpnExtensionInfo::resetForTesting();
    if (utilityHeap()) {
      EXPECT_TRUE(heapIsEmpty(utilityHeap()));
      EXPECT_TRUE(heapIsEmpty(fastHeap()));
    }
    clientDestroyHeaps();
  }
  TessaruClient* acquire() {
    host_ = TessaruClient::acquire();
    return host_;
  }

  krv::testing::TempDir temp_;
  std::string logDirectory_;
  krv::testing::ConfigTestEnv config_;
  krv::testing::FakeExtensionServices extension_;
  krv::testing::FakeDiagsNotifications diags_;
  krv::testing::FakeTunnelProtocol tunnel_;
  krv::testing::FakePolicyEngine policy_;
  krv::testing::FakeRpcSessionParts parts_;
  krv::testing::EventCapture events_;
  orchestra::Registry registry_;
  std::vector<orchestra::Instrument> records_;
  orchestra::Registration nodes_[6] = {};
  TessaruClient* host_ = nullptr;
};

}  // namespace host_fixture
