#include "session/state/connection_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/extension_state/vpn_extension_info.h"
#include "services/session/client_device.h"
#include "session/state/session_state_events.h"
#include "session/state/vpn_connection_state.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_extension_services.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/test_bundle.h"
#include "base/ip/address_text.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"

namespace connection_state_test {

class ConnectionStateTest : public ::testing::Test {
 protected:
  ConnectionStateTest() { config_.profile->set("Work"); }
  void SetUp() override {
    connectionStateResetForTesting();
    VpnExtensionInfo::resetForTesting();
  }
  void TearDown() override {
    connectionStateResetForTesting();
    VpnExtensionInfo::resetForTesting();
  }
  std::optional<uint32_t> storedReason() {
    uint32_t v = 0;
    if (krv::configGetDword(&v, kLastDisconnectReasonValue, nullptr, krv::ConfigScope::ProfileSettings) !=
        kStatusSuccess) {
      return std::nullopt;
    }
    return v;
  }
  size_t statusPosts() {
    size_t n = 0;
    for (const std::string& name : extension_.notifications()) n += name == kNotificationStatus ? 1 : 0;
    return n;
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::FakeExtensionServices extension_;
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakeDiagsNotifications diags_;
  krv::testing::EventCapture events_;
};

TEST_F(ConnectionStateTest, StateOfADevice) {
  struct Case {
    const char* name;
    bool ready;
    uint32_t handle;
    bool connecting;
    bool connected;
    uint32_t refs;
    uint32_t deviceState;
    uint32_t globalBypass;
    uint32_t expected;
  };
  const Case cases[] = {
      {"not ready", false, 1, false, true, 1, 3, 0, 0},
      {"idle", true, 0, false, false, 0, 0, 0, 1},
      {"connecting: wanted, no connection", true, 0, false, false, 1, 0, 0, 2},
      {"connecting: open still running", true, 7, true, true, 1, 3, 0, 2},
      {"connected and answering", true, 7, false, true, 1, 3, 0, 3},
      {"connected, not answering", true, 7, false, true, 1, 4, 0, 4},
      {"connected flag without a connection", true, 0, false, true, 0, 3, 0, 1},
      {"global bypass whatever the device does", true, 7, false, true, 1, 4, 1, 5},
      {"global bypass before ready", false, 0, false, false, 0, 0, 1, 5},
  };
  for (const Case& c : cases) {
    connectionStateResetForTesting();
    setSessionCoreReady(c.ready);
    setGlobalBypass(c.globalBypass);
    ClientDevice d;
    d.connectionHandle = c.handle;
    d.connecting = c.connecting;
    d.connected = c.connected;
    d.connectRefCount = c.refs;
    d.deviceState = c.deviceState;
    EXPECT_EQ(clientConnectionStateOf(&d), c.expected) << c.name;
    if (c.globalBypass == 0) {
      EXPECT_EQ(sessionGetConnectionState(&d), c.expected) << c.name;
    }
  }
  connectionStateResetForTesting();
  setSessionCoreReady(true);
  EXPECT_EQ(clientConnectionStateOf(nullptr), kConnectionStateIdle);
}

TEST_F(ConnectionStateTest, BypassFlags) {
  EXPECT_FALSE(isBypassActiveNow());
  EXPECT_EQ(setPolicyBypass(1), 0u);
  EXPECT_TRUE(isPolicyBypassTraffic());
  EXPECT_TRUE(isAnyBypassTraffic());
  EXPECT_TRUE(isBypassActiveNow());
  EXPECT_FALSE(isPolicyBypassOverriddenNow());
  setGlobalBypassObeysPolicy(true);
  EXPECT_FALSE(isBypassActiveNow());
  EXPECT_TRUE(isPolicyBypassOverriddenNow());
  EXPECT_EQ(setGlobalBypass(1), 0u);
  EXPECT_TRUE(isBypassActiveNow());
  EXPECT_FALSE(isPolicyBypassOverriddenNow());
  EXPECT_EQ(setGlobalBypass(0), 1u);
}

TEST_F(ConnectionStateTest, TwoEqualStatesLogOnceAndNotifyTwice) {
  setSessionCoreReady(true);
  ClientDevice d;
  d.connectionHandle = 7;
  d.connected = true;
  d.deviceState = 3;
  sessionRecomputeStateOf(&d);
  sessionRecomputeStateOf(&d);
  EXPECT_EQ(events_.count(krv::sessionstateev::EV_ZAN_DEVICE_STATE_CHANGE), 1u);
  EXPECT_TRUE(events_.reported(krv::sessionstateev::EV_ZAN_DEVICE_STATE_CHANGE, 43873u)) << events_.dump();
  size_t fours = 0;
  for (const auto& [code, payload] : session_.notifications()) fours += code == kNotifyStatusChange ? 1 : 0;
  EXPECT_EQ(fours, 2u);
  EXPECT_EQ(session_.notifyCodes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kNotifyStateChanged, 3}}));

  d.deviceState = 4;
  sessionRecomputeStateOf(&d);
  EXPECT_EQ(events_.count(krv::sessionstateev::EV_ZAN_DEVICE_STATE_CHANGE), 2u);
  EXPECT_EQ(session_.notifyCodes().back(), (std::pair<uint32_t, uint32_t>{kNotifyStateChanged, 4}));
  // The diagnostics hear of each state once.
  EXPECT_EQ(diags_.notes(), (std::vector<std::string>{"state 3", "state 4"}));
}

// Each time the state becomes connected a new session starts: the reach and
// unreach conditions of the policy start over, so a second connect does not
// inherit the states of the first. Staying connected resets nothing.
TEST_F(ConnectionStateTest, EachConnectResetsTheConnectionTimeConditions) {
  krv::testing::FakePolicyEngine policy;
  setSessionCoreReady(true);
  ClientDevice d;
  d.connectRefCount = 1;
  sessionRecomputeStateOf(&d);  // connecting
  EXPECT_EQ(policy.connectionTimeResets.load(), 0);
  d.connectionHandle = 7;
  d.connected = true;
  d.deviceState = 3;
  sessionRecomputeStateOf(&d);
  sessionRecomputeStateOf(&d);
  EXPECT_EQ(policy.connectionTimeResets.load(), 1);
  d.connectionHandle = 0;
  d.connected = false;
  sessionRecomputeStateOf(&d);  // dropped
  d.connectionHandle = 8;
  d.connected = true;
  sessionRecomputeStateOf(&d);  // the second connect
  EXPECT_EQ(policy.connectionTimeResets.load(), 2);
}

// The connected report starts work that sends requests straight back (the
// log-upload retry asks the application, whose answer arrives milliseconds
// later); a request needing the tunnel is served only while the extension
// counts as connected, so that holds from the report on, before the
// adapter's own update with the session's addresses.
TEST_F(ConnectionStateTest, ARequestArrivingWithTheConnectedReportFindsTheTunnelConnected) {
  setSessionCoreReady(true);
  std::vector<std::pair<uint32_t, bool>> atReport;  // state, connected flag
  diags_.onConnectionState = [&](uint32_t state) { atReport.emplace_back(state, VpnExtensionInfo::isConnected()); };
  ClientDevice d;
  d.connectRefCount = 1;
  sessionRecomputeStateOf(&d);  // connecting
  d.connectionHandle = 7;
  d.connected = true;
  d.deviceState = 3;
  sessionRecomputeStateOf(&d);
  EXPECT_EQ(atReport, (std::vector<std::pair<uint32_t, bool>>{{2, false}, {3, true}}));
  diags_.onConnectionState = nullptr;
}

TEST_F(ConnectionStateTest, TheFirstReportLogsEvenWithoutAChange) {
  sessionRecomputeStateOf(nullptr);  // not ready: 0, the initial value
  EXPECT_EQ(events_.count(krv::sessionstateev::EV_ZAN_DEVICE_STATE_CHANGE), 1u);
  EXPECT_TRUE(session_.notifyCodes().empty());
}

TEST_F(ConnectionStateTest, StatusNotificationKeepsTheLastDisconnectReason) {
  ClientDevice d;
  d.disconnectReason = 7;
  // Not ready: the device's reason is stored.
  EXPECT_EQ(clientNotifyFor(&d, kNotifyStatusChange, 0, nullptr), kStatusSuccess);
  EXPECT_EQ(storedReason(), 7u);
  EXPECT_EQ(statusPosts(), 1u);
  // Connected: deleted.
  setSessionCoreReady(true);
  d.connectionHandle = 3;
  d.connected = true;
  d.deviceState = 3;
  clientNotifyFor(&d, kNotifyStatusChangeAlso, 0, nullptr);
  EXPECT_FALSE(storedReason().has_value());
  EXPECT_EQ(statusPosts(), 2u);
}

TEST_F(ConnectionStateTest, SoftDisconnectTellsTheAppOrShowsABalloon) {
  krv::testing::TestBundle bundle;
  bundle.writeStrings("DisconnectReasons.plist", {{"34003", "The connection could not be opened"}});
  const uint8_t reason3 = 3, reason68 = 68;

  VpnExtensionInfo::setAppPresent(true);
  clientNotifyFor(nullptr, kNotifySoftDisconnect, 1, &reason3);
  EXPECT_EQ(storedReason(), 3u);
  EXPECT_EQ(statusPosts(), 1u);
  EXPECT_TRUE(session_.balloons().empty());

  VpnExtensionInfo::setAppPresent(false);
  clientNotifyFor(nullptr, kNotifySoftDisconnect, 1, &reason68);
  EXPECT_TRUE(session_.balloons().empty());  // 68 reconnects at once: no balloon
  EXPECT_EQ(storedReason(), 68u);
  clientNotifyFor(nullptr, kNotifySoftDisconnect, 1, &reason3);
  EXPECT_EQ(session_.balloons(), std::vector<std::u16string>{u"The connection could not be opened"});
  EXPECT_EQ(statusPosts(), 1u);
  // A payload too short for a reason changes nothing.
  clientNotifyFor(nullptr, kNotifySoftDisconnect, 0, &reason68);
  EXPECT_EQ(storedReason(), 3u);
}

TEST_F(ConnectionStateTest, BalloonTextIsCutAtItsPayload) {
  const char16_t text[] = {u'H', u'i', u'!'};  // no terminator
  clientNotifyFor(nullptr, kNotifyBalloonText, sizeof text, text);
  EXPECT_EQ(session_.balloons(), std::vector<std::u16string>{u"Hi!"});
  clientNotifyFor(nullptr, kNotifyBalloonText, 1, text);  // shorter than one unit
  EXPECT_EQ(session_.balloons().size(), 1u);
}

// Code 7: every server the tunnel's peer registry remembers is logged with
// its address and pool; subkeys that are not a peer's, or whose address does
// not parse, are passed over.
TEST_F(ConnectionStateTest, KnownServersAreLoggedWithTheirPool) {
  auto peerKey = [](const SilSockAddress& a) {
    SecureString text;
    EXPECT_EQ(silSockAddressFormat(&a, &text, 0), kStatusSuccess);
    return "QOR State\\Peer-" + std::string(text.data(), text.size());
  };
  auto parsed = [](const char* text) {
    SilSockAddress a{};
    EXPECT_EQ(silSockAddressParseText(text, std::strlen(text), &a, 0), kStatusSuccess) << text;
    return a;
  };
  const SilSockAddress pooled = parsed("10.1.2.3:5008");
  const SilSockAddress alone = parsed("[fd71::1]:5008");
  const SilSockAddress odd = parsed("10.1.2.4:5008");
  uint8_t pid[32] = {'a', 'b', 'c', '1', '2', '3'};
  const auto scope = krv::ConfigScope::ProfileState;
  ASSERT_EQ(krv::configSetBinary(pid, sizeof pid, "Pool-Pid", peerKey(pooled).c_str(), scope), kStatusSuccess);
  ASSERT_EQ(krv::configSetDword(1, "Seen", peerKey(alone).c_str(), scope), kStatusSuccess);
  pid[0] = 0x07;  // not an identity's text
  ASSERT_EQ(krv::configSetBinary(pid, sizeof pid, "Pool-Pid", peerKey(odd).c_str(), scope), kStatusSuccess);
  ASSERT_EQ(krv::configSetDword(1, "Seen", "QOR State\\Peer-not.an.address", scope), kStatusSuccess);
  ASSERT_EQ(krv::configSetDword(1, "Servers", "QOR State\\Pool-abc123", scope), kStatusSuccess);

  EXPECT_EQ(clientNotifyFor(nullptr, kNotifyPeerReachability, 0, nullptr), kStatusSuccess);
  namespace ev = krv::sessionstateev;
  EXPECT_EQ(events_.count(ev::EV_ROAM_KRS_REACHABILITY), 3u) << events_.dump();
  EXPECT_TRUE(events_.reported(ev::EV_ROAM_KRS_REACHABILITY, &pooled, "pool abc123")) << events_.dump();
  EXPECT_TRUE(events_.reported(ev::EV_ROAM_KRS_REACHABILITY, &alone, "no pool")) << events_.dump();
  EXPECT_TRUE(events_.reported(ev::EV_ROAM_KRS_REACHABILITY, &odd, "pool unreadable")) << events_.dump();
}

// Code 29: the server's A_FollowEvents_ZAN_DebugEvents switches the Debug
// level when it is 0 or 1, kept as "EnableDebugEvents" for the next start;
// 2 (also when the server sends none) leaves the stored switch alone.
TEST_F(ConnectionStateTest, TheServersDebugEventsSettingIsFollowedWhenItIsZeroOrOne) {
  krv::configSetCurrentSubkey("gw");
  ASSERT_EQ(krv::configSetWideString(u"14.56", 5, "LastVersion", "Settings", krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  auto serverSays = [](const char16_t* value) {
    char name[9];
    krv::settingValueName(20495, name, sizeof name);
    ASSERT_EQ(krv::configSetWideString(value, static_cast<uint32_t>(std::char_traits<char16_t>::length(value)), name,
                                       "Settings", krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  };
  auto stored = []() -> std::optional<uint32_t> {
    uint32_t v = 0;
    if (failed(krv::configGetDword(&v, "EnableDebugEvents", nullptr, krv::ConfigScope::Global))) return std::nullopt;
    return v;
  };
  clientNotifyFor(nullptr, kNotifyDebugEvents, 0, nullptr);
  EXPECT_EQ(stored(), std::nullopt) << "no setting from the server";
  struct Step {
    const char16_t* value;
    std::optional<uint32_t> expected;
  };
  const Step steps[] = {{u"1", 1u}, {u"2", 1u}, {u"0", 0u}, {u"7", 0u}, {u"1", 1u}};
  for (const Step& step : steps) {
    serverSays(step.value);
    clientNotifyFor(nullptr, kNotifyDebugEvents, 0, nullptr);
    EXPECT_EQ(stored(), step.expected) << "after " << static_cast<char>(step.value[0]);
  }
}

TEST_F(ConnectionStateTest, EventTable) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::sessionstateev::kSessionStateEvents));
}

}  // namespace connection_state_test

namespace connection_state_test {

TEST(VpnConnectionState, RepeatedUpIsIgnoredAndEveryDownRunsAgain) {
  vpnConnectionStateResetForTesting();
  int ups = 0;
  int downs = 0;
  setVpnConnectionHooks({[&] { ++ups; }, [&] { ++downs; }});
  EXPECT_EQ(vpnConnectionStateWord(), kVpnStateUnknown);
  vpnSetTunnelFlowState(0);
  vpnSetConnectionState(kVpnStateUp);
  EXPECT_EQ(vpnGetTunnelFlowState(), 1u);  // every change turns the flow on
  vpnSetConnectionState(kVpnStateUp);
  EXPECT_EQ(ups, 1);
  vpnSetConnectionState(kVpnStateDown);
  vpnSetConnectionState(kVpnStateDown);
  EXPECT_EQ(downs, 2);
  EXPECT_EQ(vpnConnectionStateWord(), kVpnStateDown);
  vpnSetConnectionState(kVpnStateUp);
  EXPECT_EQ(ups, 2);
  vpnConnectionStateResetForTesting();
}

}  // namespace connection_state_test
