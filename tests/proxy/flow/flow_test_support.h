// Fixture of the flow tests: a virtual clock, the event capture, the shared
// doubles of the policy engine, the diagnostics manager and the session core
// (checking that the flow lock is held, or not, as the lock rules say), and
// a fresh process-wide flow table per test, removed with the fragment tables
// before the heap check.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace flowtest {

using namespace vpn::proxy;

inline SilSockAddress endpoint(const char* address, uint16_t port, uint32_t scope = 0) {
  SilSockAddress a{};
  if (inet_pton(AF_INET, address, a.m_address.ipv4.addr_b) == 1) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  } else {
    inet_pton(AF_INET6, address, a.m_address.ipv6.addr);
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    a.m_address.ipv6.scope_id = scope;
  }
  a.m_address.ipv4.port = htons(port);
  return a;
}

inline FlowKey flowKey(uint8_t protocol, const char* local, uint16_t localPort, const char* remote,
                       uint16_t remotePort) {
  FlowKey k{};
  k.local = endpoint(local, localPort);
  k.remote = endpoint(remote, remotePort);
  k.protocol = protocol;
  return k;
}

inline FlowVerdict verdictOf(uint32_t result) { return krv::testing::FakePolicyEngine::verdictOf(result); }

class FlowTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    krv::testing::EngineTest::SetUp();
    clock = &useVirtualClock();
    diags.flowLocksHeld = policy.flowLocksHeld = [] { return flowLocksHeldByThisThread(); };
    ASSERT_EQ(flowTableCreate(), kStatusSuccess);
  }
  void TearDown() override {
    flowTableDestroy();
    ipFragmentTableDestroy();
    fragmentKeyToFlowKeyTableReset();
    krv::testing::EngineTest::TearDown();
  }

  std::shared_ptr<FlowTable> table() { return flowTable(); }
  // A flow added with the unknown owner, outbound.
  std::shared_ptr<FlowEntry> add(const FlowKey& key) { return table()->addFlow(key, kUnknownProcessId, 0, 0, 0); }

  krv::testing::EventCapture events;
  krv::testing::FakePolicyEngine policy;
  krv::testing::FakeDiagsNotifications diags;
  krv::testing::FakeSessionCore session;
  krv::testing::VirtualClock* clock = nullptr;
};

}  // namespace flowtest
