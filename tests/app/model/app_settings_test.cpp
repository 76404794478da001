// KRVAppSettings over the in-memory store: the defaults, the server's
// control of the start-up choices, the debug-log setter under the server's
// rule, the override precedence, event-category overrides, the per-profile
// subtree and the device name. The current profile is the store's fake
// profile source here ("P1"), not a connection model.
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/device_info.h"
#include "shared/resource_strings.h"
#include "tests/app/model/model_fixture.h"

namespace app_settings_test {

using namespace krv::app;
using krv::ConfigScope;
using krv::model_fixture::ModelTest;
using Value = nlohmann::json;

class AppSettingsTest : public ModelTest {
 protected:
  AppSettingsTest() { config_.profile->set("P1"); }
};

TEST_F(AppSettingsTest, DefaultsOfAnEmptyStore) {
  (void)krv::configDeleteValue("EnableDebugEvents", nullptr, ConfigScope::Global);  // the fixture's
  EXPECT_TRUE(KRVAppSettings::connectAtStartup());
  EXPECT_FALSE(KRVAppSettings::loadAtLogin());
  EXPECT_FALSE(KRVAppSettings::displayConnectionNotification());
  EXPECT_FALSE(KRVAppSettings::savePasswords());
  EXPECT_FALSE(KRVAppSettings::debugLogEnabled());
  EXPECT_FALSE(KRVAppSettings::systemLogEnabled());
  EXPECT_FALSE(KRVAppSettings::packetCaptureEnabled());
  EXPECT_TRUE(KRVAppSettings::allowDisconnect());
  EXPECT_TRUE(KRVAppSettings::allowClientConfiguration());
  EXPECT_TRUE(KRVAppSettings::canCollectLogs());
  EXPECT_TRUE(KRVAppSettings::debugEventsLocalControlAllowed());
  EXPECT_FALSE(KRVAppSettings::allowApiControl());
  EXPECT_FALSE(KRVAppSettings::debugEventsOverridePresent());
  EXPECT_FALSE(KRVAppSettings::lastUsedProfileId());
  EXPECT_FALSE(KRVAppSettings::getEventSourceListOverrides());
  EXPECT_FALSE(KRVAppSettings::customPasswordLabel());
  EXPECT_FALSE(KRVAppSettings::sendLogsEmail());
  EXPECT_FALSE(KRVAppSettings::lastDisconnectErrorDetail());
}

TEST_F(AppSettingsTest, TheServerMayDecideTheStartupChoices) {
  KRVAppSettings::setConnectAtStartup(false);
  KRVAppSettings::setLoadAtLogin(true);
  const struct {
    std::optional<uint32_t> clientSets;  // 1061; none: not stored (1)
    std::optional<uint32_t> passthru;    // 1059; none: not stored (0)
    bool expected;                       // of both
    bool fromUser;
  } rows[] = {
      {std::nullopt, std::nullopt, false, true},
      {0, 0, true, false},
      {0, 1, false, false},
      {0x100, 0, true, false},  // only the low eight bits count
      {0x101, 1, false, true},
  };
  for (const auto& row : rows) {
    if (row.clientSets) setServerSetting(1061, *row.clientSets);
    if (row.passthru) setServerSetting(1059, *row.passthru);
    if (row.fromUser) {
      EXPECT_FALSE(KRVAppSettings::connectAtStartup());
      EXPECT_TRUE(KRVAppSettings::loadAtLogin());
    } else {
      EXPECT_EQ(KRVAppSettings::connectAtStartup(), row.expected);
      EXPECT_EQ(KRVAppSettings::loadAtLogin(), row.expected);
    }
  }
}

TEST_F(AppSettingsTest, TheDebugLogSetterFollowsTheServersRule) {
  const struct {
    uint32_t followDebugEvents;  // 20495: 2 leaves the control to the user
    bool on;
    bool writeFails;
    std::optional<uint32_t> stored;
    bool told;
    bool logFlagSet;  // the application log's flag follows `on` (it starts at the opposite)
  } rows[] = {
      {2, true, false, 1, true, true},
      {2, false, false, 0, true, true},
      {2, true, true, std::nullopt, false, true},  // a failed write is not told, the log still follows
      {1, true, false, std::nullopt, false, false},
      {0, false, false, std::nullopt, false, false},
  };
  for (const auto& row : rows) {
    (void)krv::configDeleteValue("EnableDebugEvents", nullptr, ConfigScope::Global);
    setServerSetting(20495, row.followDebugEvents);
    KRVEventLog::instance().setDebugLoggingEnabled(!row.on);
    ipc_->clear();
    config_.defaults->failWrites(row.writeFails);
    KRVAppSettings::setDebugLogEnabled(row.on);
    config_.defaults->failWrites(false);
    EXPECT_EQ(storedDword("EnableDebugEvents"), row.stored) << row.followDebugEvents << row.on;
    EXPECT_EQ(ipc_->count(kIpcLoggingOptions), row.told ? 1u : 0u);
    EXPECT_EQ(KRVEventLog::instance().isDebugLoggingEnabled(), row.logFlagSet ? row.on : !row.on);
  }
  KRVEventLog::instance().setDebugLoggingEnabled(true);
}

TEST_F(AppSettingsTest, TheManagedConfigurationsOverrideWinsOverTheProfiles) {
  const struct {
    std::optional<uint32_t> vendor;
    std::optional<uint32_t> appConfig;
    bool present;
  } rows[] = {
      {std::nullopt, std::nullopt, false}, {1, std::nullopt, true}, {1, 0, false},
      {0, 1, true},                        {std::nullopt, 1, true}, {0, std::nullopt, false},
  };
  for (const auto& row : rows) {
    for (const auto& [name, value] : {std::pair{"DebugEventsVendorOverride", row.vendor},
                                      std::pair{"DebugEventsAppConfigOverride", row.appConfig}}) {
      if (value) {
        ASSERT_EQ(krv::configSetDword(*value, name, nullptr, ConfigScope::Global), kStatusSuccess);
      } else {
        (void)krv::configDeleteValue(name, nullptr, ConfigScope::Global);
      }
    }
    EXPECT_EQ(KRVAppSettings::debugEventsOverridePresent(), row.present);
  }
}

TEST_F(AppSettingsTest, EventCategoryOverridesAreStoredAsJsonAndToldToTheExtension) {
  KRVAppSettings::setEventCategoryEnabled(173, false);
  EXPECT_EQ(KRVAppSettings::getEventSourceListOverrides(), (EventSourceOverrides{{"173", false}}));
  SecureString text;
  ASSERT_EQ(krv::configGetUtf8String(text, "EventCategorySettings", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_STREQ(text.c_str(), R"({"173":false})");
  EXPECT_EQ(ipc_->messages().back(), (Value{{"MessageType", kIpcLoggingOptions},
                                            {"EnableEventCategoryId", 173},
                                            {"EnableEventCategoryValue", "false"}}));
  KRVAppSettings::setEventCategoryEnabled(222, true);
  EXPECT_EQ(KRVAppSettings::getEventSourceListOverrides(), (EventSourceOverrides{{"173", false}, {"222", true}}));
  // What the store holds is outside input: anything but an object reads as none.
  const auto parse = [](const std::string& s) {
    return KRVAppSettings::parseEventSourceOverrides({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  EXPECT_FALSE(parse("[1,2]"));
  EXPECT_FALSE(parse("{\"1\":"));
  EXPECT_EQ(parse(R"({"1": true, "2": "yes", "3": 0})"), (EventSourceOverrides{{"1", true}}));
}

TEST_F(AppSettingsTest, TheProfileSubtreeEndsAtItsBackslash) {
  for (const char* key : {"krv\\Profiles\\abc\\Settings\\A", "krv\\Profiles\\abc\\State\\B",
                          "krv\\Profiles\\abcd\\Settings\\C", "krv\\Settings\\D"}) {
    ASSERT_EQ(krv::configStoreSetObject(key, int64_t{1}), kStatusSuccess);
  }
  KRVVPNConfig abc;
  abc.profileId = "abc";
  const auto settings = KRVAppSettings::settingsForConfig(&abc);
  EXPECT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings.count("krv\\Profiles\\abcd\\Settings\\C"), 0u);
  EXPECT_TRUE(KRVAppSettings::deleteSettingsForConfiguration(&abc));
  EXPECT_EQ(KRVAppSettings::asDictionary().count("krv\\Profiles\\abcd\\Settings\\C"), 1u);
  EXPECT_TRUE(KRVAppSettings::settingsForConfig(&abc).empty());
  KRVVPNConfig unnamed;
  unnamed.profileId = "  ";
  EXPECT_TRUE(KRVAppSettings::settingsForConfig(&unnamed).empty());
  EXPECT_FALSE(KRVAppSettings::deleteSettingsForConfiguration(&unnamed));
}

TEST_F(AppSettingsTest, PreferencesAndTheirWrites) {
  KRVAppSettings::setLastUsedProfileId("P1");
  EXPECT_EQ(KRVAppSettings::lastUsedProfileId(), "P1");
  KRVAppSettings::setLastUsedProfileId(std::nullopt);
  EXPECT_FALSE(KRVAppSettings::lastUsedProfileId());

  KRVAppSettings::setSavePasswords(true);
  EXPECT_TRUE(KRVAppSettings::savePasswords());
  ASSERT_EQ(krv::configSetDword(1, "seed", nullptr, ConfigScope::ProfileCurrentSubkey), kStatusSuccess);
  KRVAppSettings::setSavePasswords(false);
  EXPECT_FALSE(storedDword("seed", ConfigScope::ProfileCurrentSubkey));

  config_.defaults->failWrites(true);
  KRVAppSettings::setConnectAtStartup(false);
  config_.defaults->failWrites(false);
  EXPECT_EQ(env_.log.count("Failed to change value of connect at startup setting"), 1u);
  EXPECT_TRUE(KRVAppSettings::connectAtStartup());

  ASSERT_EQ(krv::configSetDword(static_cast<uint32_t>(-7), "LastDisconnectBiometricsErrorCode", nullptr,
                                ConfigScope::ProfileSettings),
            kStatusSuccess);
  EXPECT_EQ(KRVAppSettings::lastDisconnectErrorDetail(), krv::ResourceStrings::stringForLAError(-7));
  KRVAppSettings::clearLastDisconnectReason();
  EXPECT_FALSE(KRVAppSettings::lastDisconnectErrorDetail());
}

TEST_F(AppSettingsTest, ANewDeviceNameReappliesTheConfiguration) {
  const std::optional<std::string> host = krv::copyComputerName();
  ASSERT_TRUE(host);
  KRVAppSettings::setDeviceName(host);
  pump();
  SecureString stored;
  ASSERT_EQ(krv::configGetUtf8String(stored, "ComputerName", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(env_.log.count("New device name"), 0u);
  EXPECT_TRUE(vpn_->requests().empty());  // the profiles are not reloaded

  KRVAppSettings::setDeviceName(std::nullopt);
  EXPECT_FALSE(succeeded(krv::configGetUtf8String(stored, "ComputerName", nullptr, ConfigScope::Global)));
  EXPECT_TRUE(vpn_->requests().empty());

  KRVAppSettings::setDeviceName("laptop-42");
  pump();
  EXPECT_EQ(env_.log.count("New device name: laptop-42, replacing old device name " + *host), 1u);
  const auto requests = vpn_->requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "list"), requests.end());
  EXPECT_EQ(ipc_->count(kIpcDeviceName), 0u);  // the connection is not active
}

}  // namespace app_settings_test
