#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "shared/settings/datapipe_settings.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace krv {
namespace {

class DatapipeSettingsTest : public ::testing::Test {
 protected:
  reporting::testing_support::ReportingSettingsEnv settings_;
};

TEST_F(DatapipeSettingsTest, NumberedSettingsAndTheirDefaults) {
  EXPECT_EQ(KRVDatapipeSettings::getReportingInterval(), 7200u);
  EXPECT_EQ(KRVDatapipeSettings::getZipLogMaxFileRetention(), 3u);
  EXPECT_EQ(KRVDatapipeSettings::diagnosticsPingTimeout(), 2000u);
  EXPECT_FALSE(KRVDatapipeSettings::locationReportingEnabled());
  EXPECT_FALSE(KRVDatapipeSettings::getReportingServerAddress());
  EXPECT_FALSE(KRVDatapipeSettings::getLocationAccuracyThreshold());
  settings_.set(24832, "0");
  EXPECT_EQ(KRVDatapipeSettings::getReportingInterval(), 0u);
  settings_.set(24832, "15");
  EXPECT_EQ(KRVDatapipeSettings::getReportingInterval(), 900u);
  settings_.set(24870, "1");
  EXPECT_TRUE(KRVDatapipeSettings::locationReportingEnabled());
  settings_.set(25884, "25");
  EXPECT_EQ(KRVDatapipeSettings::getLocationAccuracyThreshold(), 25u);
  settings_.set(24875, "secret-token");  // an encrypted setting
  EXPECT_EQ(KRVDatapipeSettings::getReportingAuthToken(), "secret-token");
  settings_.set(8194, "Sales");  // a user-scoped one
  EXPECT_EQ(KRVDatapipeSettings::userGroup(), "Sales");
}

TEST_F(DatapipeSettingsTest, ReportingIsConfiguredNeedsAddressAndThumbprint) {
  EXPECT_FALSE(KRVDatapipeSettings::reportingIsConfigured());
  settings_.set(24876, "https://reports.example.org");
  settings_.set(24877, "");
  EXPECT_FALSE(KRVDatapipeSettings::reportingIsConfigured());
  settings_.set(24877, "AB:CD");
  EXPECT_TRUE(KRVDatapipeSettings::reportingIsConfigured());
}

TEST_F(DatapipeSettingsTest, NamedValues) {
  EXPECT_FALSE(KRVDatapipeSettings::lastConfiguredServer());
  KRVDatapipeSettings::setLastConfiguredServer("vpn.example.org");
  KRVDatapipeSettings::setLastConfiguredServer(std::nullopt);  // writes nothing
  EXPECT_EQ(KRVDatapipeSettings::lastConfiguredServer(), "vpn.example.org");
  EXPECT_TRUE(settings_.env.defaults->objectForKey("krv\\Settings\\LastConfiguredServer"));

  EXPECT_FALSE(KRVDatapipeSettings::getPid());
  std::vector<uint8_t> pid(32, 0);
  std::memcpy(pid.data(), "0123456789ABCDEFGHIJ", 20);
  configSetBinary(pid.data(), 32, "PID", nullptr, ConfigScope::Global);
  EXPECT_EQ(KRVDatapipeSettings::getPid(), "0123456789ABCDEFGHIJ");
  // As the session core stores it: 32 bytes of UTF-16 text, encrypted.
  const std::u16string wide = u"PID-0123456789AB";
  configSetEncryptedBinary(wide.data(), 32, "PID", nullptr, ConfigScope::Global, kProtectSetting);
  EXPECT_EQ(KRVDatapipeSettings::getPid(), "PID-0123456789AB");

  KRVDatapipeSettings::setLocalizedReportingStatus("Active");
  EXPECT_EQ(KRVDatapipeSettings::localizedReportingStatus(), "Active");
  EXPECT_TRUE(settings_.env.defaults->objectForKey("krv\\Profiles\\Work\\Settings\\ReportingStatus"));
  KRVDatapipeSettings::setLocalizedLocationStatus("Disabled");
  EXPECT_EQ(KRVDatapipeSettings::localizedLocationStatus(), "Disabled");

  EXPECT_EQ(KRVDatapipeSettings::lastDisconnectReason(), 0u);
  configSetDword(36, "LastDisconnectReason", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(KRVDatapipeSettings::lastDisconnectReason(), 36u);
}

TEST_F(DatapipeSettingsTest, TimestampsUseTheCalendarYear) {
  const char* savedTz = std::getenv("TZ");
  const std::string saved = savedTz ? savedTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-12-30 is in week 1 of the week-based year 2025.
  const DatapipeTime when{std::chrono::seconds(1735560309)};  // 2024-12-30 12:05:09 UTC
  EXPECT_EQ(KRVDatapipeSettings::formatTimestamp(when), "2024-12-30 12:05:09");
  KRVDatapipeSettings::setReportingLastUpdate(when);
  EXPECT_EQ(KRVDatapipeSettings::reportingLastUpdate(), when);
  EXPECT_TRUE(KRVDatapipeSettings::localizedReportingLastUpdate());
  KRVDatapipeSettings::clearReportingLastUpdate();
  EXPECT_FALSE(KRVDatapipeSettings::reportingLastUpdate());
  EXPECT_FALSE(KRVDatapipeSettings::localizedReportingLastUpdate());
  KRVDatapipeSettings::setLocationLastUpdate(std::nullopt);
  EXPECT_FALSE(KRVDatapipeSettings::locationLastUpdate());
  const std::string text = "not a time";
  configSetUtf8String(text.data(), static_cast<uint32_t>(text.size()), "LocationLastUpdate", nullptr,
                      ConfigScope::ProfileSettings);
  EXPECT_FALSE(KRVDatapipeSettings::locationLastUpdate());
  EXPECT_FALSE(KRVDatapipeSettings::localizedStringForDate(std::nullopt));
  if (savedTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(DatapipeDisconnectTest, GracefulReasonsAndMessages) {
  krv::testing::TestBundle bundle;
  for (uint32_t graceful : {0u, 35u, 40u, 50u, 51u, 112u, 126u}) {
    EXPECT_TRUE(KRVDatapipeSettings::wasGracefulDisconnect(graceful)) << graceful;
  }
  for (uint32_t other : {1u, 36u, 0xFFFFFFFFu}) EXPECT_FALSE(KRVDatapipeSettings::wasGracefulDisconnect(other));
  EXPECT_FALSE(KRVDatapipeSettings::formattedDisconnectError(0));
  bundle.writeStrings("DisconnectReasons.plist", {{"34036", "Idle timeout"}});
  EXPECT_EQ(KRVDatapipeSettings::formattedDisconnectError(36), "Idle timeout [Reason 36]");
}

}  // namespace
}  // namespace krv
