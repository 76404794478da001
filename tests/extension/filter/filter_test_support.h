// Fixture of the content-filter tests: the adapter table on fakes (with the
// tunnel interface "utun3", index 9, once announced), the configuration
// store in memory, the shared doubles of the policy engine, the session core
// and the code-identity resolver, the real flow table and application-flow
// model, the event capture and a fresh extension state and back-off per test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "extension/filter/verdict_chain.h"
#include "extension/filter/filter_events.h"
#include "net/routes/adapter_enum.h"
#include "policy/apps/app_flows.h"
#include "session/extension_state/vpn_extension_info.h"
#include "proxy/flow/flow_table.h"
#include "tests/net/routes/adapter_table_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_code_identity_resolver.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"

namespace filtertest {

using krv::filter::KRVContentFilterManagerOSX;
using krv::netext::CodeInfo;
using krv::netext::FilterConfiguration;
using krv::netext::FilterDirection;
using krv::netext::FilterFlow;
using krv::netext::IdentityToken;
using krv::platform::PlistValue;

constexpr uint32_t kTunnelIndex = 9;

inline IdentityToken token(int32_t pid) { return IdentityToken{pid, 1000u + static_cast<uint64_t>(pid), 501}; }

inline FilterFlow flowOf(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort,
                         uint8_t protocol = 6, std::optional<IdentityToken> owner = token(4242)) {
  FilterFlow f;
  static uint64_t nextId = 1;
  f.id = nextId++;
  f.local = {true, local, localPort};
  f.remote = {true, remote, remotePort};
  f.protocol = protocol;
  f.identity = owner;
  return f;
}

inline SilSockAddress endpoint(const char* address, uint16_t port) {
  SilSockAddress a{};
  if (inet_pton(AF_INET, address, a.m_address.ipv4.addr_b) == 1) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  } else {
    inet_pton(AF_INET6, address, a.m_address.ipv6.addr);
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  }
  a.m_address.ipv4.port = htons(port);
  return a;
}

inline bool sameEndpoint(const SilSockAddress& a, const SilSockAddress& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class ContentFilterTest : public krv::testing::AdapterTableTest {
 protected:
  void SetUp() override {
    AdapterTableTest::SetUp();
    if (HasFatalFailure()) return;
    VpnExtensionInfo::resetForTesting();
    KRVContentFilterManagerOSX::resetNotificationDateForTesting();
    addService("app flows", [] { return krv::policy::AppFlowModel::start(); },
               [] { krv::policy::AppFlowModel::stop(); });
    ASSERT_EQ(vpn::proxy::flowTableCreate(), kStatusSuccess);
    facts_.addLink("utun3", kTunnelIndex, krv::platform::kInterfaceUp | krv::platform::kInterfaceRunning);
    facts_.addIpv4("utun3", {10, 8, 0, 2}, 32);
    tunnelInterfaceIndex.store(kTunnelIndex);
    adapterTableNotifyChange(kAdapterChangeInterfaces | kAdapterChangeRoutes);
    ASSERT_EQ(adapterTableTunnelIfIndex(), kTunnelIndex);
  }
  void TearDown() override {
    vpn::proxy::flowTableDestroy();
    VpnExtensionInfo::resetForTesting();
    KRVContentFilterManagerOSX::resetNotificationDateForTesting();
    AdapterTableTest::TearDown();
  }

  // A chain over the fixture's resolver with the vendor dictionary (none:
  // no vendor configuration).
  std::unique_ptr<KRVContentFilterManagerOSX> chain(std::optional<PlistValue::Dictionary> vendor = std::nullopt) {
    FilterConfiguration configuration;
    configuration.vendorConfiguration = std::move(vendor);
    return std::make_unique<KRVContentFilterManagerOSX>(configuration, resolver);
  }
  // The owner 4242 of flowOf with that identifier.
  void ownerIs(const std::optional<std::string>& identifier, const std::string& path = "/usr/bin/curl") {
    CodeInfo code;
    code.path = path;
    code.identifier = identifier;
    resolver->addProcess(token(4242), code);
  }
  // The balloon shown since the last call, and forgets it.
  std::optional<std::string> takeBalloon() {
    const auto balloon = VpnExtensionInfo::copyBalloonInfo();
    VpnExtensionInfo::setBalloonInfo(nullptr);
    const auto it = balloon.find("BalloonMessage");
    if (it == balloon.end() || !it->second.as<std::string>()) return std::nullopt;
    return *it->second.as<std::string>();
  }
  // The result text of the last 19083 record, or "" without one.
  std::string lastResultText() {
    const auto records = events.withId(19083);
    if (records.empty() || records.back().arguments.size() != 7) return "";
    return records.back().arguments[6].text();
  }
  uint32_t appFlows() { return krv::policy::AppFlowModel::instance()->flowCount(); }
  // The process the application-flow table gives for a remote endpoint.
  uint64_t appFlowOwner(const char* remote, uint16_t port, uint8_t protocol) {
    uint64_t pid = 0, second = 0;
    const SilSockAddress r = endpoint(remote, port);
    krv::policy::AppFlowModel::instance()->findFlowProcess(r, protocol, &pid, &second);
    return pid;
  }

  krv::testing::ConfigTestEnv config;
  krv::testing::FakePolicyEngine policy;
  krv::testing::FakeSessionCore session;
  krv::testing::EventCapture events;
  std::shared_ptr<krv::testing::FakeCodeIdentityResolver> resolver =
      std::make_shared<krv::testing::FakeCodeIdentityResolver>();
};

}  // namespace filtertest
