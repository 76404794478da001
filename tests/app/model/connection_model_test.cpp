// KRVVPNConnection on the virtual clock, against the memory VpnManagerClient
// and the fake IPC sink: the selection of the active profile, the session
// status and its log line, the display-state table with its re-arming
// refresh, connect with its wait for a network, disconnect with its
// pre-disconnect request, the restart after an unexpected stop, the
// reconnect block, balloons and the extension's notifications.
#include <gtest/gtest.h>

#include "platform/notify/notify.h"
#include "tests/app/model/model_fixture.h"

namespace connection_model_test {

using namespace krv::app;
using krv::model_fixture::ModelTest;
using krv::platform::PlistValue;
using Value = nlohmann::json;

class ConnectionModelTest : public ModelTest {
 protected:
  // A profile "<name>" whose profile identifier is "ID-<name>".
  void storeProfile(const std::string& name, bool enabled = true) {
    store(record(name, name + ".example.com", PlistValue::Dictionary{{"profileid", "ID-" + name}}, enabled));
  }
  // The profile is active and the system and the engine say connected.
  void connectedProfile(const std::string& name = "corp") {
    storeProfile(name);
    select();
    ASSERT_TRUE(model()->isConfigured());
    vpn_->setStatus(name, krv::netext::kVpnStatusConnected);
    pump();
    model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
    pump();
  }
  std::vector<std::string> stops() {
    std::vector<std::string> out;
    for (const auto& r : vpn_->requests()) {
      if (r.rfind("stop ", 0) == 0) out.push_back(r);
    }
    return out;
  }
  size_t starts() {
    size_t n = 0;
    for (const auto& r : vpn_->requests()) n += r.rfind("start ", 0) == 0;
    return n;
  }
};

// --- selection ---------------------------------------------------------------------------

TEST_F(ConnectionModelTest, AConnectedProfileWinsOverTheLastUsedOne) {
  storeProfile("alpha");
  storeProfile("beta");
  KRVAppSettings::setLastUsedProfileId("ID-alpha");
  vpn_->setStatus("beta", krv::netext::kVpnStatusConnected);
  select();
  ASSERT_TRUE(model()->activeConfiguration());
  EXPECT_EQ(model()->activeConfiguration()->name, "beta");
  EXPECT_EQ(KRVAppSettings::lastUsedProfileId(), "ID-beta");
  EXPECT_EQ(krv::configGetProfileRoot(), "krv\\Profiles\\ID-beta");
}

TEST_F(ConnectionModelTest, TheLastUsedIdentifierMatchesWithoutRegardToCaseElseTheLastEnabledProfileWins) {
  storeProfile("alpha");
  storeProfile("beta");
  storeProfile("gamma");
  storeProfile("zulu", /*enabled=*/false);
  KRVAppSettings::setLastUsedProfileId("id-ALPHA");
  select();
  EXPECT_EQ(model()->activeConfiguration()->name, "alpha");
  KRVAppSettings::setLastUsedProfileId("ID-nobody");
  select();
  EXPECT_EQ(model()->activeConfiguration()->name, "gamma");  // the disabled zulu is skipped
}

TEST_F(ConnectionModelTest, WithoutAnEnabledProfileNothingIsConfiguredAndConnectFails) {
  storeProfile("alpha", /*enabled=*/false);
  select();
  EXPECT_FALSE(model()->isConfigured());
  EXPECT_EQ(env_.log.count("No active configuration found."), 1u);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateNotConfigured);
  startXpcClient();
  EXPECT_FALSE(model()->connect());
  EXPECT_EQ(model()->lastAbortConnectError,
            krv::Localizations::ErrorAbortConnect() + " " + krv::Localizations::ErrorNotConfigured());
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ConnectionModelTest, ALoadErrorKeepsTheActiveProfileAndPostsNoConfigChange) {
  storeProfile("alpha");
  select();
  ASSERT_TRUE(model()->isConfigured());
  const int before = configPosts_;
  vpn_->setServiceRunning(false);
  std::optional<std::string> error;
  model()->useSelectedConfigurationWithCompletionHander(
      [&error](const krv::netext::OptionalError& e) { error = e ? e->description : "none"; });
  pump();
  EXPECT_EQ(error, krv::netext::kVpnServiceNotRunningText);
  ASSERT_TRUE(model()->isConfigured());
  EXPECT_EQ(model()->activeConfiguration()->name, "alpha");
  EXPECT_EQ(configPosts_, before);
}

TEST_F(ConnectionModelTest, SwitchingWhileConnectedDisconnectsTheOldProfileAndAnEqualOneDoesNot) {
  connectedProfile("alpha");
  storeProfile("beta");
  ipc_->script(kIpcPreDisconnect, Value::object());
  model()->useConfiguration(std::make_shared<KRVVPNConfig>(*model()->activeConfiguration()));
  pump();
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 0u);
  auto beta = std::make_shared<KRVVPNConfig>(std::make_shared<KRVTunnelProviderManager>(
      record("beta", "beta.example.com", PlistValue::Dictionary{{"profileid", "ID-beta"}})));
  model()->useConfiguration(beta);
  pump();
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 1u);
  EXPECT_EQ(stops(), std::vector<std::string>{"stop alpha"});  // the tunnel that ran, not the new profile's
  EXPECT_EQ(model()->activeConfiguration()->name, "beta");
}

// --- session status ------------------------------------------------------------------------

TEST_F(ConnectionModelTest, TheStatusLineIsLoggedOncePerChange) {
  connectedProfile();
  const std::string line = "Strandway status=CONNECTED, System status=NEVPNStatusConnected";
  EXPECT_EQ(env_.log.count(line), 1u);
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
  EXPECT_EQ(env_.log.count(line), 1u);
  vpn_->setStatus("corp", krv::netext::kVpnStatusReasserting);
  pump();
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}, {"TunnelIsStarted", "true"}});
  EXPECT_EQ(env_.log.count("Strandway status=CONNECTED, System status=NEVPNStatusReasserting, tunnelIsStarted=true"),
            1u);
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnecting}, {"ConnectDiagnostic", 17}});
  EXPECT_EQ(env_.log.count(
                "Strandway status=CONNECTING, System status=NEVPNStatusReasserting, tunnelIsStarted= (diag=17)"),
            1u);
  EXPECT_EQ(model()->lastConnectDiagnostic, 17);

  const int posts = statusPosts_;
  model()->processTessaruSessionStatus(Value{{"TunnelIsStarted", "true"}});  // no state: ignored
  model()->processTessaruSessionStatus(Value{{"ConnectionState", "3"}});     // not a number: ignored
  EXPECT_EQ(statusPosts_, posts);
  EXPECT_EQ(model()->krConnectState, kEngineConnecting);
}

TEST_F(ConnectionModelTest, ClientIsReachableOnlyAfterUnreachable) {
  connectedProfile();
  EXPECT_EQ(env_.log.count("Client is reachable"), 0u);
  EXPECT_EQ(ipc_->count(kIpcSessionDetails), 0u);
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineUnreachable}});
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineUnreachable}});
  EXPECT_EQ(env_.log.count("Client is unreachable"), 1u);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateServerUnreachable);
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
  EXPECT_EQ(env_.log.count("Client is reachable"), 1u);
  EXPECT_EQ(ipc_->count(kIpcSessionDetails), 1u);
}

TEST_F(ConnectionModelTest, AStatusNotificationAsksOnlyWhileTheConnectionIsActive) {
  storeProfile("corp");
  select();
  ipc_->clear();
  model()->receivedExtensionNotification("status");
  EXPECT_EQ(ipc_->count(kIpcStatus), 0u);
  vpn_->setStatus("corp", krv::netext::kVpnStatusConnecting);
  pump();
  ipc_->script(kIpcStatus, Value{{"ConnectionState", kEngineConnecting}, {"ConnectDiagnostic", 3}});
  model()->receivedExtensionNotification("status");
  pump();
  EXPECT_EQ(ipc_->count(kIpcStatus), 1u);
  EXPECT_EQ(model()->krConnectState, kEngineConnecting);
  EXPECT_EQ(model()->lastConnectDiagnostic, 3);
}

// --- display state -------------------------------------------------------------------------

TEST_F(ConnectionModelTest, DisplayStateTable) {
  storeProfile("corp");
  select();
  const struct {
    int32_t system;
    int32_t engine;
    bool disconnectInProgress;
    int32_t expected;
  } rows[] = {
      {krv::netext::kVpnStatusDisconnected, kEngineDisconnected, false, KRVConnectionDisplayStateNotConnected},
      {krv::netext::kVpnStatusDisconnected, kEngineConnected, true, KRVConnectionDisplayStateNotConnected},
      {krv::netext::kVpnStatusConnecting, kEngineUnloaded, false, KRVConnectionDisplayStateConnecting},
      {krv::netext::kVpnStatusConnected, kEngineUnreachable, true, KRVConnectionDisplayStateServerUnreachable},
      {krv::netext::kVpnStatusConnected, kEngineConnecting, true, KRVConnectionDisplayStateConnecting},
      {krv::netext::kVpnStatusConnected, kEngineDisconnected, true, KRVConnectionDisplayStateNotConnected},
      {krv::netext::kVpnStatusConnected, kEngineConnected, true, KRVConnectionDisplayStateDisconnecting},
      {krv::netext::kVpnStatusConnected, kEngineConnected, false, KRVConnectionDisplayStateConnected},
      {krv::netext::kVpnStatusConnected, kEngineUnloaded, false, KRVConnectionDisplayStateConnected},
      {krv::netext::kVpnStatusReasserting, kEngineConnected, false, KRVConnectionDisplayStateServerUnreachable},
      {krv::netext::kVpnStatusDisconnecting, kEngineConnected, false, KRVConnectionDisplayStateDisconnecting},
  };
  for (const auto& row : rows) {
    vpn_->setStatus("corp", row.system);
    pump();
    model()->krConnectState = row.engine;
    model()->disconnectInProgress = row.disconnectInProgress;
    EXPECT_EQ(model()->connectionDisplayState(), row.expected) << row.system << " " << row.engine;
    if (row.system == krv::netext::kVpnStatusDisconnected) {
      EXPECT_FALSE(model()->disconnectInProgress);
    }
  }
  // Without a connection of the store the status is 0: a profile that cannot be used.
  auto unsaved = std::make_shared<KRVVPNConfig>(std::make_shared<KRVTunnelProviderManager>());
  unsaved->name = "new";
  unsaved->server = "new.example.com";
  model()->useConfiguration(unsaved);
  pump();
  EXPECT_EQ(model()->currentSystemConnectionState(), 0);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateInvalidConfiguration);
}

TEST_F(ConnectionModelTest, DisconnectedReadsBlockedWhenTheServerForbidsDisconnecting) {
  storeProfile("corp");
  select();
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateNotConnected);
  setServerSetting(1037, 0);  // A_ZANEnableTrayMenu
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateDisconnectedBlocked);
}

TEST_F(ConnectionModelTest, WhileBlockedOrAnotherProfileDisconnectsTheDisplayPollsEveryTwoSeconds) {
  storeProfile("corp");
  storeProfile("other");
  KRVAppSettings::setLastUsedProfileId("ID-corp");
  vpn_->setStatus("other", krv::netext::kVpnStatusDisconnecting);
  select();
  ASSERT_EQ(model()->activeConfiguration()->name, "corp");
  const int before = statusPosts_;
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateDisconnecting);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateDisconnecting);  // re-arms, one timer
  advance(1900);
  EXPECT_EQ(statusPosts_, before);
  advance(100);
  EXPECT_EQ(statusPosts_, before + 1);
  advance(4000);
  EXPECT_EQ(statusPosts_, before + 1);  // one-shot: the next query arms it again
  vpn_->setStatus("other", krv::netext::kVpnStatusDisconnected);
  pump();
  model()->disableReconnectForInterval(10);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateDisconnecting);
  const int armed = statusPosts_;
  advance(2000);
  EXPECT_EQ(statusPosts_, armed + 1);
}

// --- connect -------------------------------------------------------------------------------

TEST_F(ConnectionModelTest, ConnectWaitsForANetworkThenStartsTwoSecondsAfterItAppears) {
  storeProfile("corp");
  select();
  startXpcClient();
  routes_.table.clear();
  const int before = statusPosts_;
  EXPECT_TRUE(model()->connect());
  EXPECT_TRUE(model()->isWaitingForInterface());
  EXPECT_FALSE(model()->lastAbortConnectError);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateConnecting);
  advance(10000);  // five retry ticks
  EXPECT_EQ(env_.log.count("Connect (waiting for active interface)"), 1u);
  EXPECT_GE(statusPosts_, before + 6);
  EXPECT_EQ(starts(), 0u);

  routes_.table.push_back(krv::model_fixture::ipv4Route("0.0.0.0", 0, "192.168.1.1", "eth0"));
  advance(2000);  // the next tick finds the network
  EXPECT_EQ(env_.log.count("Connect (found active interface)"), 1u);
  EXPECT_FALSE(model()->isWaitingForInterface());
  EXPECT_EQ(starts(), 0u);
  advance(1900);
  EXPECT_EQ(starts(), 0u);
  advance(100);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(model()->krConnectState, kEngineConnecting);
  EXPECT_EQ(vpn_->connectionStatus("corp"), krv::netext::kVpnStatusConnecting);
  EXPECT_EQ(env_.log.count("Connecting VPN using profile: corp - ID-corp (corp.example.com)"), 1u);
}

TEST_F(ConnectionModelTest, ConnectFailuresLeaveTheirMessage) {
  env_.presence->present = false;  // the XPC client cannot start
  storeProfile("corp");
  select();
  // The extension's service is not open: the installation message.
  EXPECT_FALSE(model()->connect());
  EXPECT_EQ(model()->lastAbortConnectError, krv::Localizations::ErrorRestartMac() + " " +
                                                krv::Localizations::ErrorAbortConnect() + " " +
                                                krv::Localizations::ErrorNoSystemExtension());
  env_.presence->present = true;
  startXpcClient();
  // A start refused by the store: its text, and the engine state stays connecting.
  vpn_->setServiceRunning(false);
  EXPECT_FALSE(model()->connect());
  EXPECT_EQ(model()->lastAbortConnectError,
            krv::Localizations::ErrorAbortConnect() + " " + krv::netext::kVpnServiceNotRunningText);
  EXPECT_EQ(model()->krConnectState, kEngineConnecting);
  vpn_->setServiceRunning(true);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateNotConnected);
  // Already connecting: nothing more is started and the message is cleared.
  vpn_->setStatus("corp", krv::netext::kVpnStatusConnecting);
  pump();
  const size_t before = starts();
  EXPECT_TRUE(model()->connect());
  EXPECT_EQ(starts(), before);
  EXPECT_FALSE(model()->lastAbortConnectError);
}

// --- unexpected stop and the reconnect block -------------------------------------------------

TEST_F(ConnectionModelTest, AnUnexpectedStopReconnectsOnceAfterOneSecond) {
  connectedProfile();
  startXpcClient();
  vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
  pump();
  EXPECT_EQ(model()->krConnectState, kEngineDisconnected);
  EXPECT_EQ(env_.log.count("Strandway extension stopped unexpectedly. Reconnecting."), 1u);
  // Two more changes within the second: the restart is pending already.
  model()->krConnectState = kEngineConnected;
  vpn_->setStatus("other", krv::netext::kVpnStatusConnecting);
  pump();
  model()->receivedSystemStatusChangeNotification();
  advance(900);
  EXPECT_EQ(starts(), 0u);
  advance(100);
  EXPECT_EQ(starts(), 1u);
  advance(5000);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(ConnectionModelTest, AStopTheExtensionAnnouncedIsNotAnsweredWithAReconnect) {
  connectedProfile();
  startXpcClient();
  model()->receivedExtensionNotification("stopped");
  pump();
  EXPECT_TRUE(model()->isGracefulDisconnect);
  EXPECT_EQ(model()->krConnectState, kEngineDisconnected);
  model()->krConnectState = kEngineConnected;  // even with the engine's state left connected
  vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
  advance(5000);
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(env_.log.count("stopped unexpectedly"), 0u);
}

// What can end a connected tunnel, in the order the model hears of it.
enum class StopStep {
  kStatusDisconnected,  // the system's status of the profile reads 1
  kStoppedNotice,       // the provider's "stopped" notice
  kUserStop,            // the user's disconnect in this application
  kOutsideStop,         // another program's stop request (krv-vpnctl stop)
};

struct StopOrdering {
  const char* name;
  bool afterOutage;  // the session was unreachable and recovered by itself first
  std::vector<StopStep> steps;
  bool restarts;
};

TEST_F(ConnectionModelTest, OnlyAnUnwantedEndIsAnsweredWithARestartWhateverTheOrder) {
  using S = StopStep;
  const StopOrdering cases[] = {
      {"status alone", false, {S::kStatusDisconnected}, true},
      {"status alone after an outage", true, {S::kStatusDisconnected}, true},
      {"status then notice", false, {S::kStatusDisconnected, S::kStoppedNotice}, false},
      {"notice then status", false, {S::kStoppedNotice, S::kStatusDisconnected}, false},
      {"user, status, notice", false, {S::kUserStop, S::kStatusDisconnected, S::kStoppedNotice}, false},
      {"user, status, notice after an outage", true, {S::kUserStop, S::kStatusDisconnected, S::kStoppedNotice}, false},
      {"user, notice, status", true, {S::kUserStop, S::kStoppedNotice, S::kStatusDisconnected}, false},
      {"user, status, no notice", true, {S::kUserStop, S::kStatusDisconnected}, false},
      {"status, user, notice", true, {S::kStatusDisconnected, S::kUserStop, S::kStoppedNotice}, false},
      {"status, user, no notice", true, {S::kStatusDisconnected, S::kUserStop}, false},
      {"outside stop, status, no notice", true, {S::kOutsideStop, S::kStatusDisconnected}, false},
      {"outside stop, status, notice", false, {S::kOutsideStop, S::kStatusDisconnected, S::kStoppedNotice}, false},
  };
  for (const StopOrdering& c : cases) {
    SCOPED_TRACE(c.name);
    krv::app::KRVVPNConnection::resetInstanceForTesting();
    vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
    storeProfile("corp");
    ASSERT_FALSE(vpn_->startVPNTunnel("corp", {}));  // the tunnel runs
    pump();
    connectedProfile();
    startXpcClient();
    if (c.afterOutage) {
      model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineUnreachable}});
      vpn_->setStatus("corp", krv::netext::kVpnStatusReasserting);
      pump();
      vpn_->setStatus("corp", krv::netext::kVpnStatusConnected);
      model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
      pump();
    }
    const size_t startsBefore = starts();
    const size_t unexpectedBefore = env_.log.count("stopped unexpectedly");
    for (const StopStep step : c.steps) {
      switch (step) {
        case S::kStatusDisconnected:
          vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
          break;
        case S::kStoppedNotice:
          model()->receivedExtensionNotification("stopped");
          break;
        case S::kUserStop:
          ASSERT_TRUE(model()->disconnect());
          ASSERT_TRUE(ipc_->reply(kIpcPreDisconnect, Value::object()));
          break;
        case S::kOutsideStop:
          vpn_->stopElsewhere("corp");
          break;
      }
      advance(300);  // within the second of the restart
    }
    advance(5000);
    EXPECT_EQ(starts() - startsBefore, c.restarts ? 1u : 0u);
    if (!c.restarts) EXPECT_EQ(vpn_->connectionStatus("corp"), krv::netext::kVpnStatusDisconnected);
    if (c.steps.front() != S::kStatusDisconnected) {
      // The end was known wanted when the status came: nothing says "unexpectedly".
      EXPECT_EQ(env_.log.count("stopped unexpectedly"), unexpectedBefore);
    }
  }
}

TEST_F(ConnectionModelTest, ADisconnectWhileTheNetworkReturnsCancelsTheDelayedConnect) {
  storeProfile("corp");
  select();
  startXpcClient();
  routes_.table.clear();
  EXPECT_TRUE(model()->connect());
  advance(2000);
  routes_.table.push_back(krv::model_fixture::ipv4Route("0.0.0.0", 0, "192.168.1.1", "eth0"));
  advance(2000);  // the tick finds the network; the connect follows two seconds later
  ASSERT_EQ(env_.log.count("Connect (found active interface)"), 1u);
  EXPECT_TRUE(model()->disconnect());
  advance(10000);
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ConnectionModelTest, TheEarliestReleaseOfAReconnectBlockWins) {
  model()->disableReconnectForInterval(10);
  EXPECT_TRUE(model()->blockConnections());
  advance(5000);
  model()->disableReconnectForInterval(20);
  advance(4900);
  EXPECT_TRUE(model()->blockConnections());
  const int before = statusPosts_;
  advance(100);
  EXPECT_FALSE(model()->blockConnections());
  EXPECT_EQ(statusPosts_, before + 1);

  model()->disableReconnectForInterval(10);
  model()->disableReconnectForInterval(0);  // unblocks at once
  EXPECT_FALSE(model()->blockConnections());
  const int unblocked = statusPosts_;
  advance(15000);
  EXPECT_EQ(statusPosts_, unblocked + 2);  // both pending releases still post
}

// --- disconnect ------------------------------------------------------------------------------

TEST_F(ConnectionModelTest, DisconnectStopsAfterThePreDisconnectReply) {
  connectedProfile();
  EXPECT_TRUE(model()->disconnect());
  EXPECT_TRUE(model()->predisconnectInProgress);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateDisconnecting);
  EXPECT_TRUE(stops().empty());
  ASSERT_TRUE(ipc_->reply(kIpcPreDisconnect, Value::object()));
  pump();
  EXPECT_FALSE(model()->predisconnectInProgress);
  EXPECT_EQ(stops(), std::vector<std::string>{"stop corp"});
  advance(10000);  // the time-out does not stop a second time
  EXPECT_EQ(stops().size(), 1u);
}

TEST_F(ConnectionModelTest, ADisconnectWithTheExtensionGoneStopsAtOnce) {
  connectedProfile();
  ipc_->refuse = true;
  EXPECT_TRUE(model()->disconnect());
  EXPECT_FALSE(model()->predisconnectInProgress);
  EXPECT_EQ(stops(), std::vector<std::string>{"stop corp"});
}

TEST_F(ConnectionModelTest, AnUnansweredPreDisconnectStopsAfterFiveSeconds) {
  connectedProfile();
  EXPECT_TRUE(model()->disconnect());
  advance(4900);
  EXPECT_TRUE(stops().empty());
  EXPECT_TRUE(model()->predisconnectInProgress);
  advance(100);
  EXPECT_EQ(stops(), std::vector<std::string>{"stop corp"});
  EXPECT_FALSE(model()->predisconnectInProgress);
  ASSERT_TRUE(ipc_->reply(kIpcPreDisconnect, Value::object()));  // a late reply stops nothing more
  pump();
  EXPECT_EQ(stops().size(), 1u);
}

TEST_F(ConnectionModelTest, AnIpcResetRepeatsAPendingDisconnectAndEndsTheBlock) {
  connectedProfile();
  EXPECT_TRUE(model()->disconnect());
  model()->disableReconnectForInterval(10);
  model()->receivedExtensionNotification("ipc.reset");
  pump();
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 2u);
  EXPECT_FALSE(model()->blockConnections());
}

TEST_F(ConnectionModelTest, DisconnectWithoutAProfileStopsNothing) {
  EXPECT_FALSE(model()->disconnect());
  EXPECT_EQ(env_.log.count("Disconnect canceled because the VPN configuration is missing required settings."), 1u);
  EXPECT_TRUE(model()->predisconnectInProgress);
  EXPECT_TRUE(stops().empty());
}

// --- balloons and prompts ------------------------------------------------------------------

TEST_F(ConnectionModelTest, BalloonAlertsAndNotices) {
  connectedProfile();
  alerts_.runner->answers = {kAlertFirstButtonReturn + 1};  // "OK"
  model()->processTessaruBalloon(Value{{"BalloonMessage", "Server going down"}, {"BalloonShowDisconnect", "false"}});
  ASSERT_EQ(alerts_.runner->shown.size(), 1u);
  EXPECT_EQ(alerts_.runner->shown[0].informativeText, "Server going down");
  EXPECT_EQ(alerts_.runner->shown[0].buttons,
            (std::vector<std::string>{krv::Localizations::Disconnect(), krv::Localizations::Ok()}));
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 0u);
  alerts_.runner->answers = {kAlertFirstButtonReturn};  // "Disconnect"
  model()->processTessaruBalloon(Value{{"BalloonMessage", "Again"}, {"BalloonShowDisconnect", "true"}});
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 1u);

  model()->processTessaruBalloon(Value{{"BalloonMessage", "a"}, {"NotificationType", "NotificationTypeDebug"}});
  model()->processTessaruBalloon(Value{{"BalloonMessage", "b"}, {"NotificationType", "NotificationTypeInfo"}});
  model()->processTessaruBalloon(Value{{"BalloonMessage", "c"}});
  model()->processTessaruBalloon(Value{{"NotificationType", "NotificationTypeDebug"}});  // no message: nothing
  const auto& notices = alerts_.center->notices;
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_TRUE(notices[0].alwaysShow);
  EXPECT_FALSE(notices[1].alwaysShow);
  EXPECT_FALSE(notices[2].alwaysShow);
  EXPECT_EQ(alerts_.runner->shown.size(), 2u);
}

class RecordingAuthDelegate final : public KRVVPNConnectionAuthDelegate {
 public:
  void receivedAuthRequest(const Value& prompt) override { prompts.push_back(prompt); }
  void receivedCancelAuthRequest() override { ++cancels; }
  std::vector<Value> prompts;
  int cancels = 0;
};

// The notifications come through the real notification folder from the
// extension's uid, and reach the model on the main queue.
TEST_F(ConnectionModelTest, TheExtensionsNotificationsReachTheModel) {
  storeProfile("corp");
  auto delegate = std::make_shared<RecordingAuthDelegate>();
  model()->setAuthDelegate(delegate);
  ipc_->script(kIpcAuthPrompt, Value{{"AuthPromptType", 12}});
  ipc_->script(kIpcBalloon, Value{{"BalloonMessage", "hello"}});
  const std::string folder = env_.dir.path() + "/notify";
  auto post = [&](const std::string& suffix) {
    krv::platform::notify::post(folder, kExtensionNotificationPrefix + suffix, ::getuid());
  };
  post("authrequest");
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return delegate->prompts.size() == 1; }));
  EXPECT_EQ(delegate->prompts[0]["AuthPromptType"], 12);
  post("authcancel");
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return delegate->cancels == 1; }));
  post("balloon");
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return alerts_.center->notices.size() == 1; }));
  post("started");
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return model()->isConfigured(); }));
  EXPECT_EQ(model()->activeConfiguration()->name, "corp");
}

TEST_F(ConnectionModelTest, TheAppConfigNotificationCopiesTheManagedConfiguration) {
  const std::string path = env_.dir.file("managed.json");
  krv::testing::writeTextFile(path, R"({"username": "alice", "blockifnotconnected": "yes"})");
  ::setenv("KRV_MANAGED_CONFIG", path.c_str(), 1);
  model()->receivedExtensionNotification("appconfig");
  ::unsetenv("KRV_MANAGED_CONFIG");
  if (::geteuid() != 0) GTEST_SKIP() << "the managed file must be root's";
  SecureString user;
  ASSERT_EQ(krv::configGetUtf8String(user, "UserKey", nullptr, krv::ConfigScope::Global), kStatusSuccess);
  EXPECT_STREQ(user.c_str(), "alice");
  EXPECT_EQ(storedDword("BlockIfNotConnected"), 1u);
}

TEST_F(ConnectionModelTest, TheProfileOverrideDecidesDebugEventsUnderLocalControl) {
  store(record("corp", "corp.example.com",
               PlistValue::Dictionary{{"profileid", "ID-corp"}, {"debugloggingenabled", "false"}}));
  select();
  EXPECT_EQ(storedDword("DebugEventsVendorOverride"), 1u);
  EXPECT_EQ(storedDword("EnableDebugEvents"), 0u);
  EXPECT_EQ(ipc_->messages().back(), (Value{{"MessageType", kIpcLoggingOptions}, {"EnableDebugLog", "false"}}));
  model()->useConfiguration(nullptr);
  EXPECT_EQ(storedDword("DebugEventsVendorOverride"), 0u);
}

}  // namespace connection_model_test
