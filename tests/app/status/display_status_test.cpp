// KRVDisplayStatus over the connection model: every display state with and
// without an abort message, a stored disconnect reason and its biometric
// detail, the waiting connect and the connect diagnostic; the state texts.
#include "app/status/display_status.h"

#include <gtest/gtest.h>

#include "shared/resource_strings.h"
#include "shared/string_utils.h"
#include "tests/app/model/model_fixture.h"

namespace display_status_test {

using namespace krv::app;
using krv::ConfigScope;
using krv::model_fixture::ModelTest;
using krv::platform::PlistValue;

class DisplayStatusTest : public ModelTest {
 protected:
  DisplayStatusTest() {
    config_.bundle.writeStrings("ConnectStatus.plist", {{"34605", "Negotiating"}});
    config_.bundle.writeStrings("DisconnectReasons.plist", {{"34003", "The server ended the session"}});
  }
  void activeProfile() {
    store(record("corp", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-corp"}, {"port", "443"}}));
    KRVAppSettings::setLastUsedProfileId("ID-corp");
    select();
    ASSERT_TRUE(model()->isConfigured());
  }
  void systemStatus(int32_t status) {
    vpn_->setStatus("corp", status);
    pump();
  }
  void storeReason(uint32_t reason, std::optional<int32_t> biometric = std::nullopt) {
    ASSERT_EQ(krv::configSetDword(reason, "LastDisconnectReason", nullptr, ConfigScope::ProfileSettings),
              kStatusSuccess);
    if (biometric) {
      ASSERT_EQ(krv::configSetDword(static_cast<uint32_t>(*biometric), "LastDisconnectBiometricsErrorCode", nullptr,
                                    ConfigScope::ProfileSettings),
                kStatusSuccess);
    }
  }
  void clearReason() { KRVAppSettings::clearLastDisconnectReason(); }
};

TEST_F(DisplayStatusTest, WithoutAProfile) {
  const KRVDisplayStatus s = KRVDisplayStatus::currentDisplayStatus();
  EXPECT_EQ(s.connectionState, KRVConnectionDisplayStateNotConfigured);
  EXPECT_FALSE(s.connectSwitchEnabled);
  EXPECT_FALSE(s.connectSwitchOn);
  EXPECT_FALSE(s.statusDetail);
  const KRVDisplayStatus fresh;
  EXPECT_EQ(fresh.connectionState, KRVConnectionDisplayStateInvalidConfiguration);
}

TEST_F(DisplayStatusTest, NotConnectedExplainsTheAbortOrTheLastDisconnect) {
  activeProfile();
  // The reason's text without its number (that stays in the log).
  const std::string reasonText = "The server ended the session";
  const std::string withDetail = reasonText + " " + krv::ResourceStrings::stringForLAError(-7).value_or("");
  ASSERT_NE(reasonText, withDetail);
  const struct {
    std::optional<std::string> abort;
    std::optional<uint32_t> reason;
    std::optional<int32_t> biometric;
    bool blocked;
    std::optional<std::string> detail;
  } rows[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
      {"It failed.", std::nullopt, std::nullopt, false, "It failed."},
      {"It failed.", 3, std::nullopt, false, "It failed."},  // the connect's own message wins
      {std::nullopt, 3, std::nullopt, false, reasonText},
      {std::nullopt, 3, -7, true, withDetail},
      {std::nullopt, 35, std::nullopt, true, std::nullopt},  // a graceful reason is not shown
  };
  for (const auto& row : rows) {
    clearReason();
    if (row.reason) storeReason(*row.reason, row.biometric);
    setServerSetting(1037, row.blocked ? 0 : 1);
    model()->lastAbortConnectError = row.abort;
    const KRVDisplayStatus s = KRVDisplayStatus::currentDisplayStatus();
    EXPECT_EQ(s.connectionState,
              row.blocked ? KRVConnectionDisplayStateDisconnectedBlocked : KRVConnectionDisplayStateNotConnected);
    EXPECT_TRUE(s.connectSwitchEnabled);
    EXPECT_FALSE(s.connectSwitchOn);
    EXPECT_EQ(s.statusDetail, row.detail);
    EXPECT_EQ(s.statusDetailIsError, row.detail.has_value());
  }
}

TEST_F(DisplayStatusTest, DisconnectingEnablesTheSwitchOnlyWhileTheModelDisconnects) {
  activeProfile();
  systemStatus(krv::netext::kVpnStatusDisconnecting);
  KRVDisplayStatus s = KRVDisplayStatus::currentDisplayStatus();
  EXPECT_EQ(s.connectionState, KRVConnectionDisplayStateDisconnecting);
  EXPECT_TRUE(s.connectSwitchEnabled);
  systemStatus(krv::netext::kVpnStatusDisconnected);
  model()->disableReconnectForInterval(10);
  s = KRVDisplayStatus::currentDisplayStatus();
  EXPECT_EQ(s.connectionState, KRVConnectionDisplayStateDisconnecting);
  EXPECT_FALSE(s.connectSwitchEnabled);  // the model has seen the disconnect
}

TEST_F(DisplayStatusTest, ConnectedStatesFollowTheServersDisconnectPermission) {
  activeProfile();
  systemStatus(krv::netext::kVpnStatusConnected);
  for (const auto& [engine, state] : {std::pair{kEngineConnected, KRVConnectionDisplayStateConnected},
                                      std::pair{kEngineUnreachable, KRVConnectionDisplayStateServerUnreachable}}) {
    model()->krConnectState = engine;
    for (const bool allowed : {true, false}) {
      setServerSetting(1037, allowed ? 1 : 0);
      const KRVDisplayStatus s = KRVDisplayStatus::currentDisplayStatus();
      EXPECT_EQ(s.connectionState, state);
      EXPECT_EQ(s.connectSwitchEnabled, allowed);
      EXPECT_TRUE(s.connectSwitchOn);
      EXPECT_FALSE(s.statusDetail);
    }
  }
}

TEST_F(DisplayStatusTest, ConnectingShowsWhatItWaitsFor) {
  activeProfile();
  const std::string connectingTo = krv::Localizations::ConnectingTo("vpn.example.com:443");
  // Waiting for a network: the no-networks text, not an error.
  routes_.table.clear();
  startXpcClient();
  ASSERT_TRUE(model()->connect());
  KRVDisplayStatus s = KRVDisplayStatus::currentDisplayStatus();
  EXPECT_EQ(s.connectionState, KRVConnectionDisplayStateConnecting);
  EXPECT_EQ(s.statusDetail, connectingTo + "\n" + krv::Localizations::ErrorNoInterfaces());
  EXPECT_FALSE(s.statusDetailIsError);
  EXPECT_FALSE(s.connectSwitchEnabled);  // the engine has not reported yet (UNLOADED)
  model()->enableConnectRetryTimer(false);

  systemStatus(krv::netext::kVpnStatusConnecting);
  model()->krConnectState = kEngineConnecting;
  const struct {
    std::optional<uint32_t> reason;
    std::optional<int64_t> diagnostic;
    std::optional<std::string> detail;
    bool error;
  } rows[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, 0, std::nullopt, false},  // the diagnostic 0: no detail, no lone connecting line
      {std::nullopt, 5, connectingTo + "\nNegotiating", false},
      {3, 5, connectingTo + "\n" + "The server ended the session", true},
  };
  for (const auto& row : rows) {
    clearReason();
    if (row.reason) storeReason(*row.reason);
    model()->lastConnectDiagnostic = row.diagnostic;
    s = KRVDisplayStatus::currentDisplayStatus();
    EXPECT_TRUE(s.connectSwitchEnabled);
    EXPECT_TRUE(s.connectSwitchOn);
    EXPECT_EQ(s.statusDetail, row.detail);
    EXPECT_EQ(s.statusDetailIsError, row.error);
  }
  // A sign-in window waits for the user: that is what the connect waits
  // for, also over an earlier disconnect's reason.
  storeReason(3);
  model()->awaitingCredentials = true;
  s = KRVDisplayStatus::currentDisplayStatus();
  EXPECT_TRUE(s.awaitingCredentials);
  EXPECT_EQ(s.statusDetail, connectingTo + "\n" + krv::Localizations::WaitingForCredentials());
  EXPECT_FALSE(s.statusDetailIsError);
  model()->awaitingCredentials = false;
  EXPECT_FALSE(KRVDisplayStatus::currentDisplayStatus().awaitingCredentials);
}

TEST(DisplayStatusTexts, EveryStateHasItsText) {
  const std::optional<std::string> texts[] = {
      krv::Localizations::ConnectionStateConnected(),     krv::Localizations::ConnectionStateConnecting(),
      krv::Localizations::ConnectionStateNotConnected(),  krv::Localizations::ConnectionStateDisconnectedBlocked(),
      krv::Localizations::ConnectionStateDisconnecting(), krv::Localizations::ConnectionStatusRoaming(),
      krv::Localizations::ConnectionServerUnreachable(),  krv::Localizations::NotConfigured(),
      krv::Localizations::InvalidConfiguration()};
  for (int state = 0; state <= 8; ++state) {
    EXPECT_EQ(KRVDisplayStatus::displayStringForConnectionState(state), texts[state]) << state;
  }
  EXPECT_FALSE(KRVDisplayStatus::displayStringForConnectionState(9));
  EXPECT_FALSE(KRVDisplayStatus::displayStringForConnectionState(-1));
}

// The status tab's user: the name the server pushed, else the profile's user
// (a server that pushes none left the field blank while alice was signed in).
TEST_F(DisplayStatusTest, TheUserIsThePushedNameElseTheProfilesUser) {
  EXPECT_EQ(KRVDisplayStatus::connectedUserName(), std::nullopt);
  for (const auto& [profileUser, expected] :
       {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, std::nullopt},
        {std::string(""), std::nullopt},
        {std::string(kDefaultTessaruUser), std::nullopt},
        {std::string("alice"), std::string("alice")}}) {
    krv::netext::VpnConfiguration c =
        record("corp", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-corp"}});
    c.username = profileUser;
    store(c);
    KRVAppSettings::setLastUsedProfileId("ID-corp");
    select();
    EXPECT_EQ(KRVDisplayStatus::connectedUserName(), expected) << profileUser.value_or("(none)");
  }
  setServerSetting(1190, 0);  // a number's text stands for any pushed name here
  EXPECT_EQ(KRVDisplayStatus::connectedUserName(), std::optional<std::string>("0"));
}

}  // namespace display_status_test
