// The connection model when the extension's local service goes away and
// comes back (the daemon killed, stopped, restarted), on the virtual clock
// against the scripted service: the display says "Not connected" with the
// reason as soon as the connection ends, never the dead session's state; the
// model tries the service again every second, binds its notification
// observer again when the folder was made anew, reads the profiles again
// (once the control socket answers too) and resumes what the user had: a
// tunnel that was up, or one the user asked for while the service was away,
// or any connection when the user may not disconnect.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_settings.h"
#include "app/status/display_status.h"
#include "app/xpc/service_watch.h"
#include "platform/notify/notify.h"
#include "tests/app/model/model_fixture.h"

namespace service_return_test {

using namespace krv::app;
using krv::model_fixture::ModelTest;
using krv::platform::PlistValue;
using Value = nlohmann::json;

class ServiceReturnTest : public ModelTest {
 protected:
  void storeProfile(const std::string& name) {
    store(record(name, name + ".example.com", PlistValue::Dictionary{{"profileid", "ID-" + name}}));
  }
  // corp is active, the XPC client is open; with `up`, the system and the
  // engine say connected.
  void activeCorp(bool up) {
    storeProfile("corp");
    select();
    ASSERT_TRUE(model()->isConfigured());
    startXpcClient();
    if (!up) return;
    vpn_->setStatus("corp", krv::netext::kVpnStatusConnected);
    pump();
    model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
    pump();
    ASSERT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateConnected);
  }
  // The daemon dies: its listener and connections are gone, and the model
  // hears of it on the main queue without the clock moving.
  void serviceDies() {
    service_.stopListening();
    ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return !model()->isServiceRunning(); }));
  }
  // A new daemon: it knows no running tunnel.
  void serviceStartsAgain() {
    vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
    ASSERT_TRUE(service_.listenAgain());
  }
  size_t starts() {
    size_t n = 0;
    for (const auto& r : vpn_->requests()) n += r.rfind("start ", 0) == 0;
    return n;
  }
  std::string detail() {
    const KRVDisplayStatus status = KRVDisplayStatus::currentDisplayStatus();
    return status.statusDetail.value_or("");
  }
};

TEST_F(ServiceReturnTest, AKilledDaemonShowsNotConnectedAtOnceAndTheTunnelComesBackWithIt) {
  ASSERT_NO_FATAL_FAILURE(activeCorp(true));
  const int posts = statusPosts_;
  ASSERT_NO_FATAL_FAILURE(serviceDies());
  // The store still holds the dead daemon's "connected": the model does not believe it.
  EXPECT_EQ(vpn_->connectionStatus("corp"), krv::netext::kVpnStatusConnected);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateNotConnected);
  EXPECT_FALSE(model()->isConnectionActive());
  EXPECT_FALSE(model()->isConnected());
  EXPECT_EQ(model()->krConnectState, kEngineDisconnected);
  EXPECT_EQ(detail(), krv::Localizations::ErrorServiceNotRunning());
  EXPECT_GT(statusPosts_, posts);

  // Tried again every second meanwhile; nothing is started against nobody.
  advance(5000);
  EXPECT_FALSE(model()->isServiceRunning());
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateNotConnected);

  ASSERT_NO_FATAL_FAILURE(serviceStartsAgain());
  advance(1000);
  EXPECT_TRUE(model()->isServiceRunning());
  EXPECT_EQ(starts(), 1u) << "the tunnel that was up connects again";
  EXPECT_EQ(env_.log.count("Connecting again now that the extension's service is back."), 1u);
  EXPECT_EQ(model()->krConnectState, kEngineConnecting);
  EXPECT_EQ(detail(), "");
  advance(10000);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(ServiceReturnTest, ACallThatFailedAloneIsNoDeparture) {
  ASSERT_NO_FATAL_FAILURE(activeCorp(true));
  const auto first = KRVXPCClient::sharedInstance().connection();
  // The service's side of the connection, once its listener has taken it.
  ASSERT_TRUE(krv::app_service_fixture::waitUntil([&] { return service_.accepted() == 1; }));
  service_.invalidateAll();  // the connection drops, the service still listens
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] {
    const auto now = KRVXPCClient::sharedInstance().connection();
    return now && now != first;
  })) << ::testing::PrintToString(env_.log.lines());
  pump();
  EXPECT_TRUE(model()->isServiceRunning());
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateConnected);
  EXPECT_EQ(env_.log.count("The extension's service is not running"), 0u);
}

// What connects once the service is back.
TEST_F(ServiceReturnTest, TheReturnResumesWhatTheUserHad) {
  enum Before { kIdle, kUpFromOutside, kUserConnectedThenSystemStopped, kUserConnectedThenStoppedOnRequest };
  const struct Case {
    const char* name;
    Before before;
    bool mayDisconnect;       // A_ZANEnableTrayMenu
    int userWhileAway;        // 0 nothing, 1 connect, 2 disconnect
    size_t expectedStarts;
  } cases[] = {
      {"idle stays idle", kIdle, true, 0, 0},
      {"a tunnel up comes back up", kUpFromOutside, true, 0, 1},
      // The daemon's stop (systemctl stop) ends the tunnel before the service goes.
      {"the user's connection comes back after the system's stop", kUserConnectedThenSystemStopped, true, 0, 1},
      {"always on connects", kIdle, false, 0, 1},
      {"connect asked while away", kIdle, true, 1, 1},
      {"disconnect asked while away", kUpFromOutside, true, 2, 0},
      {"disconnect asked while away after the user's connect", kUserConnectedThenSystemStopped, true, 2, 0},
      // krv-vpnctl stop behind the application's back is a stop like the user's own.
      {"a stop on request after the user's connect stays a stop", kUserConnectedThenStoppedOnRequest, true, 0, 0},
      {"a connect after a stop on request comes back", kUserConnectedThenStoppedOnRequest, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KRVVPNConnection::resetInstanceForTesting();
    if (!service_.listening()) ASSERT_TRUE(service_.listenAgain());
    vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
    ASSERT_NO_FATAL_FAILURE(activeCorp(c.before == kUpFromOutside));
    setServerSetting(1037, c.mayDisconnect ? 1 : 0);
    if (c.before == kUserConnectedThenSystemStopped) {
      ASSERT_TRUE(model()->connect());
      vpn_->setStatus("corp", krv::netext::kVpnStatusConnected);
      pump();
      model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
      model()->receivedExtensionNotification("stopped");
      vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
      pump();
      ASSERT_FALSE(model()->isConnectionActive());
    }
    if (c.before == kUserConnectedThenStoppedOnRequest) {
      ASSERT_TRUE(model()->connect());
      vpn_->setStatus("corp", krv::netext::kVpnStatusConnected);
      pump();
      model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
      vpn_->stopElsewhere("corp");
      vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
      pump();
      ASSERT_FALSE(model()->isConnectionActive());
    }
    const size_t before = starts();
    ASSERT_NO_FATAL_FAILURE(serviceDies());
    if (c.userWhileAway == 1) {
      EXPECT_FALSE(model()->connect());
      EXPECT_EQ(model()->lastAbortConnectError,
                krv::Localizations::ErrorAbortConnect() + " " + krv::Localizations::ErrorServiceNotRunning());
    } else if (c.userWhileAway == 2) {
      model()->disconnect();
      pump();
    }
    ASSERT_NO_FATAL_FAILURE(serviceStartsAgain());
    advance(1000);
    EXPECT_TRUE(model()->isServiceRunning());
    EXPECT_EQ(starts() - before, c.expectedStarts);
  }
}

// A tunnel stopped on request while it was still connecting stays stopped
// through an outage of the service, whatever the ended session still says:
// a session status that answers a request sent while the tunnel ran, or the
// session's last state when the service goes before the extension's stop
// notice. A new connect afterwards starts the tunnel.
TEST_F(ServiceReturnTest, ATunnelStoppedWhileConnectingStaysStoppedThroughTheOutage) {
  const struct Case {
    const char* name;
    bool userConnected;                // the application's connect started it, else krv-vpnctl start
    bool stoppedNotice;                // the extension's stop notice arrives before the service goes
    std::optional<int32_t> lateState;  // a session status that arrives after the end
  } cases[] = {
      {"a late connecting after the stop notice", false, true, kEngineConnecting},
      {"a late connecting after the user's connect", true, true, kEngineConnecting},
      {"a late unreachable", false, true, kEngineUnreachable},
      {"the service goes before the stop notice", false, false, std::nullopt},
      {"the service goes before the stop notice after the user's connect", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KRVVPNConnection::resetInstanceForTesting();
    if (!service_.listening()) ASSERT_TRUE(service_.listenAgain());
    vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
    ASSERT_NO_FATAL_FAILURE(activeCorp(false));
    setServerSetting(1037, 1);
    if (c.userConnected) {
      ASSERT_TRUE(model()->connect());
    } else {
      vpn_->setStatus("corp", krv::netext::kVpnStatusConnecting);
    }
    pump();
    model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnecting}});
    ASSERT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateConnecting);

    vpn_->stopElsewhere("corp");
    vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
    pump();
    if (c.stoppedNotice) {
      model()->receivedExtensionNotification("stopped");
      pump();
    }
    if (c.lateState) {
      model()->processTessaruSessionStatus(Value{{"ConnectionState", *c.lateState}});
      pump();
    }
    EXPECT_FALSE(model()->isConnectionActive());
    EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateNotConnected);

    const size_t before = starts();
    const size_t resumes = env_.log.count("resumes once it is back");
    ASSERT_NO_FATAL_FAILURE(serviceDies());
    EXPECT_EQ(env_.log.count("resumes once it is back"), resumes) << ::testing::PrintToString(env_.log.lines());
    ASSERT_NO_FATAL_FAILURE(serviceStartsAgain());
    advance(1000);
    ASSERT_TRUE(model()->isServiceRunning());
    EXPECT_EQ(starts() - before, 0u);

    EXPECT_TRUE(model()->connect());
    pump();
    EXPECT_EQ(starts() - before, 1u) << "a new connect starts the tunnel";
    EXPECT_EQ(vpn_->connectionStatus("corp"), krv::netext::kVpnStatusConnecting);
  }
}

// An outside stop (krv-vpnctl stop) while the application waits for a
// network to connect on ends that wait, though no tunnel ran for it to stop:
// the tunnel stays down when the network returns, and through an outage of
// the service. A stop from before the connect does not end it, nor does a
// new service, whose count of stop requests starts again.
TEST_F(ServiceReturnTest, AnOutsideStopEndsAConnectThatWaitsForANetwork) {
  const struct Case {
    const char* name;
    bool stopBefore;        // an outside stop before the connect
    bool stopWhileWaiting;  // one while the connect waits
    bool outage;            // then the service goes and a new one comes
    size_t expectedStarts;
  } cases[] = {
      {"a stop while waiting", false, true, false, 0},
      {"a stop while waiting, then an outage", false, true, true, 0},
      {"a stop before the connect and one while waiting", true, true, false, 0},
      {"a stop before the connect only", true, false, false, 1},
      {"an outage while waiting, no stop", false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KRVVPNConnection::resetInstanceForTesting();
    if (!service_.listening()) ASSERT_TRUE(service_.listenAgain());
    vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
    vpn_->forgetStopRequests();
    ASSERT_NO_FATAL_FAILURE(activeCorp(false));
    setServerSetting(1037, 1);
    routes_.table.clear();
    if (c.stopBefore) {
      vpn_->stopElsewhere("corp");
      pump();
    }
    const size_t before = starts();
    const size_t canceled = env_.log.count("Connect canceled: the tunnel was stopped on request.");
    ASSERT_TRUE(model()->connect());
    ASSERT_TRUE(model()->isWaitingForInterface());
    advance(2000);
    if (c.stopWhileWaiting) {
      vpn_->stopElsewhere("corp");
      pump();
    }
    if (c.outage) {
      ASSERT_NO_FATAL_FAILURE(serviceDies());
      vpn_->forgetStopRequests();
      ASSERT_NO_FATAL_FAILURE(serviceStartsAgain());
      advance(1000);
      ASSERT_TRUE(model()->isServiceRunning());
    }
    routes_.table.push_back(krv::model_fixture::ipv4Route("0.0.0.0", 0, "192.168.1.1", "eth0"));
    advance(10000);
    EXPECT_EQ(starts() - before, c.expectedStarts);
    if (c.expectedStarts == 0) {
      EXPECT_FALSE(model()->isWaitingForInterface());
      EXPECT_EQ(env_.log.count("Connect canceled: the tunnel was stopped on request."), canceled + 1);
    }
  }
}

// The wait for a network outlives a switch of the active profile in the
// application (the wish to connect goes on, now for the other profile): an
// outside stop after the switch still ends it.
TEST_F(ServiceReturnTest, AnOutsideStopEndsAWaitingConnectAfterAProfileSwitch) {
  // Without the stop, the switched-to profile connects once a network comes.
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "a stop after the switch" : "no stop");
    KRVVPNConnection::resetInstanceForTesting();
    if (!service_.listening()) ASSERT_TRUE(service_.listenAgain());
    vpn_->forgetStopRequests();
    KRVAppSettings::setLastUsedProfileId(std::string("ID-corp"));
    ASSERT_NO_FATAL_FAILURE(activeCorp(false));
    storeProfile("lab");
    for (const char* name : {"corp", "lab"}) vpn_->setStatus(name, krv::netext::kVpnStatusDisconnected);
    setServerSetting(1037, 1);
    routes_.table.clear();
    const size_t before = starts();
    const size_t canceled = env_.log.count("Connect canceled: the tunnel was stopped on request.");
    ASSERT_TRUE(model()->connect());
    ASSERT_TRUE(model()->isWaitingForInterface());
    advance(2000);
    KRVAppSettings::setLastUsedProfileId(std::string("ID-lab"));
    select();
    ASSERT_EQ(model()->activeConfiguration()->name.value_or(""), "lab");
    ASSERT_TRUE(model()->isWaitingForInterface());
    if (stop) {
      vpn_->stopElsewhere("lab");
      pump();
    }
    routes_.table.push_back(krv::model_fixture::ipv4Route("0.0.0.0", 0, "192.168.1.1", "eth0"));
    advance(10000);
    EXPECT_EQ(starts() - before, stop ? 0u : 1u);
    EXPECT_EQ(env_.log.count("Connect canceled: the tunnel was stopped on request."), canceled + (stop ? 1 : 0));
    if (stop) EXPECT_FALSE(model()->isWaitingForInterface());
  }
}

// A profile switched from outside the application (krv-vpnctl stop, then a
// start of the other profile) is the tunnel that ran: a return of the
// service resumes it, not the profile the application had connected before.
TEST_F(ServiceReturnTest, TheReturnResumesTheProfileThatRanNotTheOneConnectedBefore) {
  // Profiles saved with an identifier (the application's), or without one
  // (krv-vpnctl's: the server names the profile).
  for (const bool withIds : {true, false}) {
  SCOPED_TRACE(withIds ? "profiles with identifiers" : "profiles named by their servers");
  KRVVPNConnection::resetInstanceForTesting();
  if (!service_.listening()) ASSERT_TRUE(service_.listenAgain());
  for (const char* name : {"corp", "lab"}) {
    PlistValue::Dictionary vendor;
    if (withIds) vendor["profileid"] = std::string("ID-") + name;
    store(record(name, std::string(name) + ".example.com", vendor));
    vpn_->setStatus(name, krv::netext::kVpnStatusDisconnected);
  }
  KRVAppSettings::setLastUsedProfileId(std::string(withIds ? "ID-lab" : "lab.example.com"));
  select();
  ASSERT_TRUE(model()->activeConfiguration());
  ASSERT_EQ(model()->activeConfiguration()->name.value_or(""), "lab");
  startXpcClient();
  setServerSetting(1037, 1);
  ASSERT_TRUE(model()->connect());
  vpn_->setStatus("lab", krv::netext::kVpnStatusConnected);
  pump();
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
  pump();

  // krv-vpnctl stop, then krv-vpnctl start corp.
  vpn_->stopElsewhere("lab");
  vpn_->setStatus("lab", krv::netext::kVpnStatusDisconnected);
  pump();
  model()->receivedExtensionNotification("stopped");
  pump();
  vpn_->setStatus("corp", krv::netext::kVpnStatusConnecting);
  model()->receivedExtensionNotification("started");
  pump();
  vpn_->setStatus("corp", krv::netext::kVpnStatusConnected);
  pump();
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineConnected}});
  pump();
  ASSERT_EQ(model()->activeConfiguration()->name.value_or(""), "corp");

  // The daemon is stopped (its session ends first) and started again; the
  // system's status of the tunnel dies with it.
  model()->processTessaruSessionStatus(Value{{"ConnectionState", kEngineDisconnected}});
  pump();
  model()->receivedExtensionNotification("stopped");
  pump();
  const size_t before = vpn_->requests().size();
  ASSERT_NO_FATAL_FAILURE(serviceDies());
  vpn_->setStatus("lab", krv::netext::kVpnStatusDisconnected);
  ASSERT_NO_FATAL_FAILURE(serviceStartsAgain());
  advance(1000);
  ASSERT_TRUE(model()->isServiceRunning());
  std::vector<std::string> started;
  for (size_t i = before; i < vpn_->requests().size(); ++i) {
    if (vpn_->requests()[i].rfind("start ", 0) == 0) started.push_back(vpn_->requests()[i]);
  }
  EXPECT_EQ(started, std::vector<std::string>{"start corp"}) << ::testing::PrintToString(env_.log.lines());
  EXPECT_EQ(model()->activeConfiguration()->name.value_or(""), "corp");
  }
}

// systemctl stop removes the service folder; the new daemon makes it anew,
// with none of the observers bound before.
TEST_F(ServiceReturnTest, AFolderMadeAnewGetsTheObserverBoundAgain) {
  ASSERT_NO_FATAL_FAILURE(activeCorp(false));
  ASSERT_NO_FATAL_FAILURE(serviceDies());
  const std::string folder = env_.dir.path() + "/notify";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(serviceStartsAgain());
  advance(1000);
  ASSERT_TRUE(model()->isServiceRunning());
  ipc_->script(kIpcBalloon, Value{{"BalloonMessage", "hello again"}});
  krv::platform::notify::post(folder, std::string(kExtensionNotificationPrefix) + "balloon", ::getuid());
  EXPECT_TRUE(env_.dispatch.pumpUntil([&] { return alerts_.center->notices.size() == 1; }))
      << "the new daemon's notification reached no observer";
}

// The local service answers before the provider host's control socket: the
// profiles are read again every second until it answers.
TEST_F(ServiceReturnTest, TheProfilesAreReadAgainUntilTheControlSocketAnswers) {
  ASSERT_NO_FATAL_FAILURE(activeCorp(true));
  ASSERT_NO_FATAL_FAILURE(serviceDies());
  vpn_->setServiceRunning(false);
  ASSERT_NO_FATAL_FAILURE(serviceStartsAgain());
  advance(3000);
  EXPECT_FALSE(model()->isServiceRunning());
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateNotConnected);
  EXPECT_EQ(starts(), 0u);
  vpn_->setServiceRunning(true);
  advance(1000);
  EXPECT_TRUE(model()->isServiceRunning());
  EXPECT_EQ(starts(), 1u);
}

}  // namespace service_return_test
