// The fixture of the application models' tests: the virtual clock and a
// manual main queue, the client's environment with a scripted stand-in of
// the extension's service (so the XPC client is started), the memory
// VpnManagerClient as the process's store, the fake IPC sink, an in-memory
// configuration store and keychain, the scripted alerts, a viable network
// (a default route and a reachable loopback) and the authorizer's double.
// Each test starts with a fresh connection model and ends without one.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "app/center/notification_center.h"
#include "app/ipc/app_ipc.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "app/viability/network_viability.h"
#include "localization/localizations.h"
#include "platform/authorization/authorizer.h"
#include "system_vpn/vpn_manager_client.h"
#include "base/ip/address.h"
#include "tests/app/xpc/app_service_fixture.h"
#include "tests/fixtures/fake_app_alerts.h"
#include "tests/fixtures/fake_authorizer.h"
#include "tests/fixtures/fake_ipc_sink.h"
#include "tests/fixtures/fake_loopback_reachability.h"
#include "tests/fixtures/fake_os_route_source.h"
#include "tests/fixtures/memory_vpn_manager_client.h"
#include "tests/fixtures/virtual_clock.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"

namespace krv::model_fixture {

using app_service_fixture::Value;

// A route of the memory route source: IPv4 destination/prefix via a gateway
// (0: a link-layer next hop) on an interface.
inline OsRoute ipv4Route(const char* destination, uint8_t prefix, const char* gateway, const char* interface) {
  auto parse = [](const char* text) {
    uint32_t a = 0;
    unsigned b[4] = {};
    std::sscanf(text, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    for (unsigned x : b) a = (a << 8) | x;
    return htonl(a);
  };
  OsRoute route{};
  route.destination = silNetIpv4Prefix(parse(destination), prefix);
  if (gateway) route.gateway = silNetIpv4(parse(gateway), 0);
  route.ifName = interface;
  return route;
}

inline OsRoute ipv6Route(const char* destination, uint8_t prefix, const char* gateway, const char* interface) {
  OsRoute route{};
  uint8_t d[16] = {}, g[16] = {};
  ::inet_pton(AF_INET6, destination, d);
  route.destination = silNetIpv6Prefix(d, prefix);
  if (gateway) {
    ::inet_pton(AF_INET6, gateway, g);
    route.gateway = silNetIpv6(g, 0);
  }
  route.ifName = interface;
  return route;
}

class ModelTest : public ::testing::Test {
 protected:
  ModelTest() {
    env_.presence->present = true;
    netext::setProcessVpnManagerClient(vpn_);
    platform::setProcessAuthorizer(authorizer_);
    app::setLoopbackReachability(loopback_);
    routes_.table.push_back(ipv4Route("0.0.0.0", 0, "192.168.1.1", "eth0"));
    service_.script("setConfigurationProfileExists:", Value::array());
    app::KRVVPNConnection::resetInstanceForTesting();
    // Debug lines stay on when the model re-reads the setting.
    (void)configSetDword(1, "EnableDebugEvents", nullptr, ConfigScope::Global);
    app::KRVEventLog::instance().setDebugLoggingEnabled(true);
    statusToken_ = app::NotificationCenter::defaultCenter().addObserver(
        app::KRVVPNNotificationStatusChange, [this](const std::string&, const Value&) { ++statusPosts_; });
    configToken_ = app::NotificationCenter::defaultCenter().addObserver(
        app::KRVVPNNotificationConfigChange, [this](const std::string&, const Value&) { ++configPosts_; });
  }
  ~ModelTest() override {
    app::NotificationCenter::defaultCenter().removeObserver(statusToken_);
    app::NotificationCenter::defaultCenter().removeObserver(configToken_);
    app::KRVVPNConnection::resetInstanceForTesting();
    app::KRVXPCClient::sharedInstance().stop();
    app::setLoopbackReachability(nullptr);
    platform::setProcessAuthorizer(nullptr);
    netext::setProcessVpnManagerClient(nullptr);
  }

  std::shared_ptr<app::KRVVPNConnection> model() { return app::KRVVPNConnection::instance(); }
  void pump() { env_.dispatch.pump(); }
  void advance(uint64_t ms) { env_.dispatch.advanceAndPump(clock_, ms, 100); }
  // Opens the XPC client's connection to the stand-in (connect needs it started).
  void startXpcClient() {
    app::KRVXPCClient::sharedInstance().start();
    ASSERT_TRUE(app::KRVXPCClient::sharedInstance().isStarted());
  }

  // A profile record in the memory store, as krv-vpnctl or the application saved it.
  netext::VpnConfiguration record(const std::string& name, const std::string& server,
                                  platform::PlistValue::Dictionary vendor = {}, bool enabled = true) {
    netext::VpnConfiguration c;
    c.name = name;
    c.serverAddress = server;
    c.providerConfiguration = std::move(vendor);
    c.enabled = enabled;
    return c;
  }
  void store(const netext::VpnConfiguration& c) {
    vpn_->saveToPreferences(c, nullptr);
    pump();
  }
  // Reloads the profiles and selects the active one.
  void select() {
    model()->useSelectedConfigurationWithCompletionHander(nullptr);
    pump();
  }
  // A numbered server setting of the current profile.
  void setServerSetting(uint32_t id, uint32_t value) {
    ASSERT_EQ(configSetUtf8String("1", 1, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
    char name[16];
    ASSERT_EQ(settingValueName(id, name, sizeof name), kStatusSuccess);
    const std::string text = std::to_string(value);
    ASSERT_EQ(configSetUtf8String(text.c_str(), static_cast<uint32_t>(text.size()), name, "Settings",
                                  ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  }
  std::optional<uint32_t> storedDword(const char* name, ConfigScope scope = ConfigScope::Global) {
    uint32_t v = 0;
    if (failed(configGetDword(&v, name, nullptr, scope))) return std::nullopt;
    return v;
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope clockScope_{clock_};
  app_service_fixture::AppClientEnv env_;
  testing::ConfigTestEnv config_;
  app_service_fixture::ScriptedExtensionService service_{env_.socketPath()};
  std::shared_ptr<testing::MemoryVpnManagerClient> vpn_ =
      std::make_shared<testing::MemoryVpnManagerClient>(env_.dispatch.dispatcher());
  std::shared_ptr<testing::FakeIpcSink> ipc_ = std::make_shared<testing::FakeIpcSink>();
  testing::ScopedIpcSink ipcScope_{ipc_};
  testing::ScopedAppAlerts alerts_;
  testing::FakeOsRouteSource routes_;
  testing::ScopedOsRouteSource routesScope_{&routes_};
  std::shared_ptr<testing::FakeLoopbackReachability> loopback_ = std::make_shared<testing::FakeLoopbackReachability>();
  std::shared_ptr<testing::FakeAuthorizer> authorizer_ = std::make_shared<testing::FakeAuthorizer>();
  int statusPosts_ = 0;
  int configPosts_ = 0;
  app::NotificationCenter::Token statusToken_ = 0;
  app::NotificationCenter::Token configToken_ = 0;
};

}  // namespace krv::model_fixture
