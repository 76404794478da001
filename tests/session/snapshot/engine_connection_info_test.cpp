#include "session/snapshot/engine_connection_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/roam/roam_table.h"
#include "session/extension_state/vpn_extension_info.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_wifi_facade.h"

namespace engine_connection_info_test {

using Accessors = krv::testing::FakeSessionCore::Accessors;

SilAddress address(const char* text) {
  SilAddress a{};
  EXPECT_EQ(silAddressParseText(text, std::strlen(text), &a, 0), kStatusSuccess) << text;
  return a;
}

SilSockAddress sockAddress(const char* text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text, std::strlen(text), &a, 0), kStatusSuccess) << text;
  return a;
}

std::function<Status(RoamInterface*)> adapter(const char16_t* name, uint32_t flags, uint64_t rxSpeed,
                                              const char16_t* ssid = u"") {
  return [=](RoamInterface* r) {
    std::memset(r, 0, sizeof *r);
    std::u16string n(name), s(ssid);
    std::copy(n.begin(), n.end(), r->adapter.interfaceName);
    r->adapter.flags = flags;
    r->adapter.linkSpeedRx = rxSpeed;
    r->adapter.linkSpeedTx = rxSpeed;
    r->ssidLength = static_cast<uint32_t>(s.size());
    std::copy(s.begin(), s.end(), r->ssid);
    return kStatusSuccess;
  };
}

class EngineConnectionInfoTest : public krv::testing::EngineTest {
 protected:
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Refuse};
  krv::testing::FakePolicyEngine policy_;
  krv::testing::FakeWifiFacade wifi_;
};

TEST_F(EngineConnectionInfoTest, Snapshots) {
  wifi_.set("wlan0", std::string("Office"), std::string("00:11:22:33:44:55"), 866);
  const auto peers = std::make_pair(sockAddress("203.0.113.7:5008"), sockAddress("192.168.1.20:40000"));
  struct Expect {
    std::optional<std::string> v4, v6, local, server, ssid;
    int32_t type;
    int64_t speed;
    int32_t diagnostic;
  };
  struct Case {
    const char* name;
    Accessors accessors;
    Expect expect;
  };
  Accessors idle;
  idle.connectionState = 1;
  idle.peers = peers;
  idle.adapter = adapter(u"wlan0", 0x20, 1);
  Accessors connecting;
  connecting.connectionState = kClientStateConnecting;
  connecting.connectDiagnostic = 17;
  connecting.peers = peers;
  connecting.virtualV4 = address("10.8.0.2");
  connecting.adapter = adapter(u"wlan0", 0x20, 1);
  Accessors noIpv4;
  noIpv4.connectionState = kClientStateConnected;
  noIpv4.virtualV6 = address("fd00::2");
  noIpv4.peers = peers;
  Accessors wifi;
  wifi.connectionState = kClientStateConnected;
  wifi.virtualV4 = address("10.8.0.2");
  wifi.adapter = adapter(u"wlan0", 0x20, 54000000, u"Office");
  Accessors cellular;
  cellular.connectionState = kClientStateConnected;
  cellular.virtualV4 = address("10.8.0.2");
  cellular.adapter = adapter(u"wwan0", 0x10, 150000000, u"ignored");

  const Case cases[] = {
      {"idle", idle, {{}, {}, {}, {}, {}, 0, 0, 0}},
      {"connecting", connecting, {{}, {}, "192.168.1.20", "203.0.113.7", {}, 0, 0, 17}},
      {"connected without IPv4", noIpv4, {{}, "fd00::2", "192.168.1.20", "203.0.113.7", {}, 0, 0, 0}},
      {"Wi-Fi at 866 Mbit/s", wifi, {"10.8.0.2", {}, {}, {}, "Office", 2, 908066816, 0}},
      {"cellular", cellular, {"10.8.0.2", {}, {}, {}, {}, 3, 150000000, 0}},
  };
  for (const Case& c : cases) {
    session_.setAccessors(c.accessors);
    EngineConnectionInfo info;
    EXPECT_EQ(info.virtualAddress, c.expect.v4) << c.name;
    EXPECT_EQ(info.virtualAddressV6, c.expect.v6) << c.name;
    EXPECT_EQ(info.localAddress, c.expect.local) << c.name;
    EXPECT_EQ(info.connectedServerAddress, c.expect.server) << c.name;
    EXPECT_EQ(info.interfaceSsid, c.expect.ssid) << c.name;
    EXPECT_EQ(info.interfaceType, c.expect.type) << c.name;
    EXPECT_EQ(info.interfaceSpeed, c.expect.speed) << c.name;
    EXPECT_EQ(info.connectDiagnostic, c.expect.diagnostic) << c.name;
  }
}

TEST_F(EngineConnectionInfoTest, WifiWithoutNameOrRecordKeepsSpeedZero) {
  Accessors a;
  a.connectionState = kClientStateConnected;
  a.adapter = adapter(u"", 0x20, 1000);
  session_.setAccessors(a);
  EngineConnectionInfo unnamed;
  EXPECT_EQ(unnamed.interfaceType, EngineConnectionInfo::kTypeWifi);
  EXPECT_EQ(unnamed.interfaceSpeed, 0);
  a.adapter = adapter(u"wlan9", 0x20, 1000);  // no Wi-Fi facts for it
  session_.setAccessors(a);
  EngineConnectionInfo unknown;
  EXPECT_EQ(unknown.interfaceSpeed, 0);
}

TEST_F(EngineConnectionInfoTest, SessionInfoFlags) {
  Accessors a;
  a.connectionState = kClientStateConnected;
  a.sessionInfo = ClientSessionInfo{1, 0, 7, 3};
  session_.setAccessors(a);
  EngineConnectionInfo info;
  EXPECT_EQ(info.compressionEnabled, 1);
  EXPECT_EQ(info.autoCompressionEnabled, 0);
  EXPECT_EQ(info.autoCompressionCurrent, 1);
  EXPECT_EQ(info.securityClass, 3);
  EXPECT_EQ(info.interfaceType, EngineConnectionInfo::kTypeNotFilled) << "no adapter";
}

TEST_F(EngineConnectionInfoTest, PerAppFlagGoesThroughTheSharedState) {
  setPerAppVpn(1);
  EXPECT_EQ(VpnExtensionInfo::isPerAppVpn(), 1u);
  EXPECT_EQ(isPerAppVpnActive(), 1u);
  setPerAppVpn(0);
  EXPECT_EQ(isPerAppVpnActive(), 0u);
}

}  // namespace engine_connection_info_test
