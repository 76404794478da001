// KRVAppConfig: the managed file's rules (owner, modes, shape, value kinds)
// and the copy of each managed key into the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/model/app_config.h"
#include "tests/app/model/model_fixture.h"
#include "config/settings_encryption.h"

namespace managed_config_test {

using namespace krv::app;
using krv::ConfigScope;
using krv::model_fixture::ModelTest;

class ManagedConfigTest : public ModelTest {
 protected:
  ManagedConfigTest() {
    config_.profile->set("P1");
    path_ = env_.dir.file("managed.json");
    ::setenv("KRV_MANAGED_CONFIG", path_.c_str(), 1);
  }
  ~ManagedConfigTest() override { ::unsetenv("KRV_MANAGED_CONFIG"); }
  std::optional<std::string> storedText(const char* name) {
    SecureString text;
    if (failed(krv::configGetUtf8String(text, name, nullptr, ConfigScope::Global))) return std::nullopt;
    return std::string(text.c_str());
  }
  std::string path_;
};

TEST_F(ManagedConfigTest, TheFileIsReadOnlyWhenRootAloneMayWriteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the managed file must be root's";
  EXPECT_FALSE(KRVAppConfig::getAppConfig());  // no file: none, quietly
  EXPECT_EQ(env_.log.count("Managed configuration"), 0u);
  krv::testing::writeTextFile(path_, R"({"a": "x", "b": true, "c": 5, "d": 1.5, "e": null, "f": [1], "g": {"x": 1}})");
  ::chmod(path_.c_str(), 0644);
  EXPECT_EQ(KRVAppConfig::getAppConfig(), (ManagedConfig{{"a", "x"}, {"b", "true"}, {"c", "5"}, {"d", "1.5"}}));
  ::chmod(path_.c_str(), 0664);
  EXPECT_FALSE(KRVAppConfig::getAppConfig());
  EXPECT_EQ(env_.log.count("is not a file of root that only root may write"), 1u);
  ::chmod(path_.c_str(), 0646);
  EXPECT_FALSE(KRVAppConfig::getAppConfig());
  ::chmod(path_.c_str(), 0644);
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(KRVAppConfig::getAppConfig());
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  krv::testing::writeTextFile(path_, R"(["not", "an", "object"])");
  EXPECT_FALSE(KRVAppConfig::getAppConfig());
  EXPECT_EQ(env_.log.count("is not a JSON object"), 1u);
  const std::string link = env_.dir.file("link.json");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  ::setenv("KRV_MANAGED_CONFIG", link.c_str(), 1);
  EXPECT_FALSE(KRVAppConfig::getAppConfig());  // a link is not followed
}

TEST_F(ManagedConfigTest, ManagedKeysAndTheirStoredValues) {
  const struct {
    const char* key;
    const char* value;
    const char* stored;
    std::optional<uint32_t> expected;
  } flags[] = {
      {"blockpreconnectedtraffic", "YES", "BlockPreConnectedTraffic", 1},
      {"blockpreconnectedtraffic", "enabled", "BlockPreConnectedTraffic", 0},
      {"blockifnotconnected", "1", "BlockIfNotConnected", 1},
      {"blockifnotconnected", "0.5", "BlockIfNotConnected", 0},
  };
  for (const auto& row : flags) {
    KRVAppConfig::updateStoredConfig(ManagedConfig{{row.key, row.value}});
    EXPECT_EQ(storedDword(row.stored), row.expected) << row.key << "=" << row.value;
  }
  // Absent blocking switches keep their last values.
  KRVAppConfig::updateStoredConfig(ManagedConfig{});
  EXPECT_EQ(storedDword("BlockIfNotConnected"), 0u);
  EXPECT_EQ(storedDword("BlockPreConnectedTraffic"), 0u);

  KRVAppConfig::updateStoredConfig(ManagedConfig{{"virtualadapterinstantconfiguration", "TRUE"}});
  EXPECT_EQ(storedDword("VirtualAdapterInstantConfiguration"), 1u);
  EXPECT_EQ(storedDword("AppConfigVirtualAdapterInstantConfigurationOverridePresent"), 1u);
  KRVAppConfig::updateStoredConfig(ManagedConfig{{"virtualadapterinstantconfiguration", "maybe"}});
  EXPECT_EQ(storedDword("VirtualAdapterInstantConfiguration"), 1u);
  EXPECT_EQ(storedDword("AppConfigVirtualAdapterInstantConfigurationOverridePresent"), 0u);
  KRVAppConfig::updateStoredConfig(std::nullopt);
  EXPECT_FALSE(storedDword("AppConfigVirtualAdapterInstantConfigurationOverridePresent"));
  EXPECT_EQ(storedDword("VirtualAdapterInstantConfiguration"), 1u);
}

TEST_F(ManagedConfigTest, DebugLoggingOnlyUnderTheUsersControl) {
  const struct {
    uint32_t follow;  // 20495
    std::optional<const char*> value;
    std::optional<uint32_t> enableDebugEvents;  // as stored afterwards (1 before)
    uint32_t override_;
  } rows[] = {
      {2, "no", 0, 1},
      {2, "Yes", 1, 1},
      {2, "maybe", 1, 0},
      {2, std::nullopt, 1, 0},
      {1, "no", 1, 0},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(krv::configSetDword(1, "EnableDebugEvents", nullptr, ConfigScope::Global), kStatusSuccess);
    setServerSetting(20495, row.follow);
    ManagedConfig managed;
    if (row.value) managed["debugloggingenabled"] = *row.value;
    KRVAppConfig::updateStoredConfig(managed);
    EXPECT_EQ(storedDword("EnableDebugEvents"), row.enableDebugEvents) << row.value.value_or("(absent)");
    EXPECT_EQ(storedDword("DebugEventsAppConfigOverride"), row.override_) << row.value.value_or("(absent)");
  }
  KRVEventLog::instance().setDebugLoggingEnabled(true);
}

TEST_F(ManagedConfigTest, CredentialsAreCopiedAndClearedWithTheirKeys) {
  ASSERT_EQ(krv::configCreateEncryptionKey(krv::kSettingsKeyLength), kStatusSuccess);
  KRVAppConfig::updateStoredConfig(ManagedConfig{{"serialnumber", "SN-1"},
                                                 {"username", "alice"},
                                                 {"password", "s3cret"},
                                                 {"domain", "CORP"}});
  EXPECT_EQ(storedText("AppConfigSerialNumber"), "SN-1");
  EXPECT_EQ(storedText("UserKey"), "alice");
  EXPECT_EQ(storedText("ProfileDomain"), "CORP");
  EXPECT_FALSE(storedText("PasswordKey"));  // not stored as plain text
  SecureString password;
  ASSERT_EQ(krv::configGetEncryptedUtf8(password, "PasswordKey", nullptr, ConfigScope::Global, krv::kProtectSetting),
            kStatusSuccess);
  EXPECT_STREQ(password.c_str(), "s3cret");
  EXPECT_EQ(storedDword("DebugEventsAppConfigOverride"), 0u);

  KRVAppConfig::updateStoredConfig(ManagedConfig{});
  EXPECT_EQ(storedText("AppConfigSerialNumber"), "SN-1");  // kept
  EXPECT_FALSE(storedText("UserKey"));
  EXPECT_FALSE(storedText("ProfileDomain"));
  EXPECT_NE(krv::configStoreHasKey("krv\\Settings\\PasswordKey"), kStatusSuccess);
  EXPECT_EQ(env_.log.count("Updating App Config values"), 2u);

  config_.defaults->failWrites(true);
  KRVAppConfig::updateStoredConfig(ManagedConfig{{"username", "bob"}, {"domain", "X"}});
  config_.defaults->failWrites(false);
  EXPECT_EQ(env_.log.count("Failed to save app config user name"), 1u);
  EXPECT_EQ(env_.log.count("Failed to save app config domain"), 1u);
}

TEST(ManagedConfigFilter, ThePasswordIsBlanked) {
  EXPECT_EQ(KRVAppConfig::filterSensitiveInformation({{"password", "x"}, {"username", "alice"}}),
            (ManagedConfig{{"password", ""}, {"username", "alice"}}));
  const ManagedConfig without{{"username", "alice"}};
  EXPECT_EQ(KRVAppConfig::filterSensitiveInformation(without), without);
}

}  // namespace managed_config_test
