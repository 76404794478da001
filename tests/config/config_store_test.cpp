#include <gtest/gtest.h>

#include "platform/defaults/app_group.h"
#include "platform/defaults/shared_defaults_impl.h"
#include "shared/shared_user_defaults.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/temp_dir.h"
#include "config/config_store.h"

namespace krv {
namespace {

using platform::DefaultsValue;

class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStoreTest() { env_.profile->set("Work"); }
  std::optional<DefaultsValue> raw(const std::string& key) { return env_.defaults->objectForKey(key); }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(ConfigStoreTest, KeyPathsOfEveryScope) {
  const struct {
    const char* subkey;
    ConfigScope scope;
    const char* path;
  } cases[] = {
      {nullptr, ConfigScope::Global, "krv\\Settings"},
      {"Sub", ConfigScope::Global, "krv\\Settings\\Sub"},
      {nullptr, ConfigScope::ProfileSettings, "krv\\Profiles\\Work\\Settings"},
      {"QOR State", ConfigScope::ProfileState, "krv\\Profiles\\Work\\State\\QOR State"},
      {nullptr, ConfigScope::ProfileCurrentSubkey, "krv\\Profiles\\Work\\NO_CURRENT_SUBKEY"},
      {"Settings", ConfigScope::ProfileCurrentSubkey, "krv\\Profiles\\Work\\NO_CURRENT_SUBKEY\\Settings"},
      {nullptr, ConfigScope::ProfileConfig, "krv\\Profiles\\Work\\Config"},
      {"", ConfigScope::ProfileConfig, "krv\\Profiles\\Work\\Config"},
      {"\\Lead", ConfigScope::Global, "krv\\Settings\\Lead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configBuildKeyPath(c.subkey, c.scope), c.path) << c.path;
  }
  EXPECT_EQ(configGetProfileRoot(), "krv\\Profiles\\Work");
}

TEST_F(ConfigStoreTest, CurrentSubkeyNamesThePerServerArea) {
  ASSERT_EQ(configSetTypedValue("CurrentSubkey", nullptr, ConfigScope::ProfileState,
                                DefaultsValue(std::string("GWS vpn.example.org"))),
            kStatusSuccess);
  EXPECT_EQ(configBuildKeyPath("Settings", ConfigScope::ProfileCurrentSubkey),
            "krv\\Profiles\\Work\\GWS vpn.example.org\\Settings");
  // Empty or of another type: no current subkey.
  configSetTypedValue("CurrentSubkey", nullptr, ConfigScope::ProfileState, DefaultsValue(std::string()));
  EXPECT_EQ(configBuildKeyPath(nullptr, ConfigScope::ProfileCurrentSubkey), "krv\\Profiles\\Work\\NO_CURRENT_SUBKEY");
  configSetTypedValue("CurrentSubkey", nullptr, ConfigScope::ProfileState, DefaultsValue(int64_t{1}));
  EXPECT_EQ(configBuildKeyPath(nullptr, ConfigScope::ProfileCurrentSubkey), "krv\\Profiles\\Work\\NO_CURRENT_SUBKEY");
}

TEST_F(ConfigStoreTest, WithoutProfileEveryProfileScopeFailsAndTouchesNothing) {
  env_.profile->set("");
  ASSERT_EQ(env_.defaults->setObject("X", DefaultsValue(int64_t{5})), kStatusSuccess);
  uint32_t out = 77;
  EXPECT_EQ(configGetDword(&out, "X", nullptr, ConfigScope::ProfileSettings), kStatusFail);
  EXPECT_EQ(out, 77u);
  EXPECT_EQ(configDeleteValue("X", nullptr, ConfigScope::ProfileSettings), kStatusFail);
  EXPECT_EQ(configSetDword(1, "Y", nullptr, ConfigScope::ProfileState), kStatusFail);
  EXPECT_EQ(configKeyExists(nullptr, ConfigScope::ProfileConfig), kStatusFail);
  EXPECT_EQ(configDeleteKey(nullptr, ConfigScope::ProfileConfig), kStatusFail);
  EXPECT_EQ(env_.defaults->dictionaryRepresentation().size(), 1u);
  EXPECT_TRUE(raw("X"));
}

TEST_F(ConfigStoreTest, ProfileNameWithBackslashCannotReachAnotherProfile) {
  ASSERT_EQ(env_.defaults->setObject("krv\\Profiles\\Other\\Settings\\Secret", DefaultsValue(int64_t{1})),
            kStatusSuccess);
  env_.profile->set("Mine\\..\\Other");
  EXPECT_EQ(configBuildKeyPath(nullptr, ConfigScope::ProfileSettings), "");
  env_.profile->set("x\\Other");
  uint32_t out = 0;
  EXPECT_EQ(configGetDword(&out, "Secret", nullptr, ConfigScope::ProfileSettings), kStatusFail);
  EXPECT_EQ(configDeleteKey(nullptr, ConfigScope::ProfileSettings), kStatusFail);
  EXPECT_EQ(configDeleteProfile("x\\Other"), kStatusFail);
  EXPECT_TRUE(raw("krv\\Profiles\\Other\\Settings\\Secret"));
}

TEST_F(ConfigStoreTest, NumbersAndBooleans) {
  ASSERT_EQ(configSetDword(0xFFFFFFFE, "N", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(raw("krv\\Settings\\N"), DefaultsValue(int64_t{-2}));  // a signed 32-bit number
  uint32_t n = 0;
  ASSERT_EQ(configGetDword(&n, "N", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(n, 0xFFFFFFFEu);
  EXPECT_EQ(configGetDword(nullptr, "N", nullptr, ConfigScope::Global), kStatusFail);
  EXPECT_EQ(configGetDword(&n, nullptr, nullptr, ConfigScope::Global), kStatusFail);

  bool flag = true;
  configSetDword(2, "B", nullptr, ConfigScope::ProfileSettings);
  ASSERT_EQ(configGetBool(&flag, "B", ConfigScope::ProfileSettings), kStatusSuccess);
  EXPECT_FALSE(flag);  // only exactly 1 is true
  configSetDword(1, "B", nullptr, ConfigScope::ProfileSettings);
  ASSERT_EQ(configGetBool(&flag, "B", ConfigScope::ProfileSettings), kStatusSuccess);
  EXPECT_TRUE(flag);

  // Absent and wrong type are both failures of the typed readers; the
  // primitive tells them apart.
  configSetTypedValue("S", nullptr, ConfigScope::Global, DefaultsValue(std::string("text")));
  n = 9;
  EXPECT_EQ(configGetDword(&n, "S", nullptr, ConfigScope::Global), kStatusFail);
  EXPECT_EQ(configGetDword(&n, "Missing", nullptr, ConfigScope::Global), kStatusFail);
  EXPECT_EQ(n, 9u);
  ConfigObject object;
  EXPECT_EQ(configStoreGetObject("krv\\Settings\\S", ConfigObjectType::Number, &object), kStatusFail);
  EXPECT_EQ(configStoreGetObject("krv\\Settings\\Missing", ConfigObjectType::Number, &object), kStatusNotFound);
  EXPECT_EQ(configStoreHasKey("krv\\Settings\\S"), kStatusSuccess);
  EXPECT_EQ(configStoreHasKey("krv\\settings\\s"), kStatusNotFound);  // exact lookup
}

TEST_F(ConfigStoreTest, BinarySizeQueryAndSmallBuffers) {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(configSetBinary(bytes, 5, "Blob", "Sub", ConfigScope::ProfileState), kStatusSuccess);
  uint32_t size = 0;
  ASSERT_EQ(configGetBinary(nullptr, &size, "Blob", "Sub", ConfigScope::ProfileState), kStatusSuccess);
  EXPECT_EQ(size, 5u);
  uint8_t buffer[8] = {};
  size = 4;
  EXPECT_EQ(configGetBinary(buffer, &size, "Blob", "Sub", ConfigScope::ProfileState), kStatusMoreData);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[0], 0);  // nothing copied
  size = sizeof buffer;
  ASSERT_EQ(configGetBinary(buffer, &size, "Blob", "Sub", ConfigScope::ProfileState), kStatusSuccess);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[4], 5);
  EXPECT_EQ(configGetBinary(buffer, nullptr, "Blob", "Sub", ConfigScope::ProfileState), kStatusFail);
  EXPECT_EQ(configCopyBinary("Blob", "Sub", ConfigScope::ProfileState), std::vector<uint8_t>(bytes, bytes + 5));
  EXPECT_FALSE(configCopyBinary("Missing", "Sub", ConfigScope::ProfileState));
  EXPECT_EQ(configSetBinary(nullptr, 0, "Empty", nullptr, ConfigScope::Global), kStatusSuccess);
  size = 0;
  EXPECT_EQ(configGetBinary(nullptr, &size, "Empty", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(size, 0u);
}

TEST_F(ConfigStoreTest, DeletingAProfileIsCaseInsensitiveAndStopsAtTheComponent) {
  for (const char* key : {"krv\\Profiles\\Work\\Settings\\A", "krv\\Profiles\\work\\State\\B",
                          "krv\\Profiles\\Work2\\Settings\\A", "krv\\Profiles\\Work"}) {
    ASSERT_EQ(env_.defaults->setObject(key, DefaultsValue(int64_t{1})), kStatusSuccess);
  }
  const int writesBefore = env_.defaults->writeCount();
  ASSERT_EQ(configDeleteProfile("Work"), kStatusSuccess);
  EXPECT_EQ(env_.defaults->writeCount(), writesBefore + 1) << "one rewrite: never half a profile";
  const auto all = env_.defaults->dictionaryRepresentation();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.count("krv\\Profiles\\Work2\\Settings\\A"));
  EXPECT_EQ(configDeleteProfile(nullptr), kStatusFail);
}

TEST_F(ConfigStoreTest, KeyPathExistenceAndListing) {
  env_.defaults->setObject("krv\\Profiles\\Work\\Settings\\X", DefaultsValue(int64_t{1}));
  EXPECT_EQ(configKeyPathExists("krv\\Profiles\\Work"), kStatusSuccess);
  EXPECT_EQ(configKeyPathExists("KRV\\profiles\\WORK"), kStatusSuccess);
  EXPECT_EQ(configKeyPathExists("krv\\Profiles\\Work\\Settings\\X"), kStatusSuccess);
  EXPECT_EQ(configKeyPathExists(nullptr), kStatusFail);
  env_.defaults->removeObject("krv\\Profiles\\Work\\Settings\\X");
  env_.defaults->setObject("krv\\Profiles\\Work2\\Settings\\X", DefaultsValue(int64_t{1}));
  EXPECT_EQ(configKeyPathExists("krv\\Profiles\\Work"), kStatusFail);
  EXPECT_EQ(configKeyExists(nullptr, ConfigScope::ProfileSettings), kStatusFail);
  EXPECT_EQ(configListKeysUnder("KRV\\PROFILES\\"), (std::vector<std::string>{"krv\\Profiles\\Work2\\Settings\\X"}));
  EXPECT_TRUE(configListKeysUnder("krv\\Profiles\\Work2\\Settings\\X\\longer").empty());
}

TEST_F(ConfigStoreTest, DeletingAValueOrAWholeKeyPath) {
  configSetDword(1, "A", "QOR State", ConfigScope::ProfileState);
  configSetDword(2, "B", "QOR State\\Peer", ConfigScope::ProfileState);
  configSetDword(3, "C", nullptr, ConfigScope::ProfileState);
  ASSERT_EQ(configDeleteValue("A", "QOR State", ConfigScope::ProfileState), kStatusSuccess);
  EXPECT_FALSE(raw("krv\\Profiles\\Work\\State\\QOR State\\A"));
  EXPECT_TRUE(raw("krv\\Profiles\\Work\\State\\QOR State\\Peer\\B"));
  ASSERT_EQ(configDeleteKey("QOR State", ConfigScope::ProfileState), kStatusSuccess);
  EXPECT_FALSE(raw("krv\\Profiles\\Work\\State\\QOR State\\Peer\\B"));
  EXPECT_TRUE(raw("krv\\Profiles\\Work\\State\\C"));
  EXPECT_EQ(configDeleteKeyPath(nullptr, ""), kStatusFail);
}

TEST_F(ConfigStoreTest, WriteFailuresOfTheBackendAreReported) {
  configSetDword(1, "A", "Sub", ConfigScope::ProfileSettings);
  env_.defaults->failWrites(true);
  EXPECT_EQ(configSetDword(1, "A", nullptr, ConfigScope::Global), kStatusFail);
  const uint8_t b = 1;
  EXPECT_EQ(configSetBinary(&b, 1, "A", nullptr, ConfigScope::Global), kStatusFail);
  EXPECT_EQ(configDeleteProfile("Work"), kStatusFail);
  EXPECT_TRUE(raw("krv\\Profiles\\Work\\Settings\\Sub\\A"));
}

// The store as the extension runs it: the default backend, which is the app
// group's defaults suite, kept in a directory. Another opening of the suite
// (as another process makes) sees every value under its full key.
class ConfigStoreOnDiskTest : public ::testing::Test {
 protected:
  ConfigStoreOnDiskTest() {
    platform::setAppGroupRoot(dir_.path());
    KRVSharedUserDefaults::setDefaults(nullptr);
    configStoreSetBackend(nullptr);
    profile_->set("Work");
    configStoreSetProfileSource(profile_);
  }
  ~ConfigStoreOnDiskTest() override {
    configStoreSetBackend(nullptr);
    configStoreSetProfileSource(nullptr);
    KRVSharedUserDefaults::setDefaults(nullptr);
    platform::setAppGroupRoot("");
  }
  krv::testing::TempDir dir_;
  std::shared_ptr<krv::testing::FakeProfileSource> profile_ = std::make_shared<krv::testing::FakeProfileSource>();
};

TEST_F(ConfigStoreOnDiskTest, KeyPathsSizesAndEnumerationOverTheSuiteFile) {
  ASSERT_EQ(configSetDword(7, "CryptoRegen", nullptr, ConfigScope::Global), kStatusSuccess);
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(configSetBinary(bytes, 3, "a", "QOR State\\Peer-1", ConfigScope::ProfileState), kStatusSuccess);
  ASSERT_EQ(configSetBinary(bytes, 1, "b", "QOR State\\Peer-1", ConfigScope::ProfileState), kStatusSuccess);
  ASSERT_EQ(configSetBinary(bytes, 2, "Pool-Pid", "QOR State", ConfigScope::ProfileState), kStatusSuccess);
  ASSERT_EQ(configSetDword(1, "X", "Settings", ConfigScope::ProfileCurrentSubkey), kStatusSuccess);

  uint32_t size = 0;
  EXPECT_EQ(configGetBinary(nullptr, &size, "a", "QOR State\\Peer-1", ConfigScope::ProfileState), kStatusSuccess);
  EXPECT_EQ(size, 3u);

  ConfigEnumContext* context = nullptr;
  char name[32];
  std::vector<std::string> children;
  while (succeeded(configEnumSubkey(name, sizeof name, &context, "QOR State", ConfigScope::ProfileState))) {
    children.emplace_back(name);
  }
  EXPECT_EQ(children, (std::vector<std::string>{"Peer-1", "Pool-Pid"}));
  EXPECT_EQ(context, nullptr);

  platform::SharedDefaultsImpl reopened(dir_.path() + "/" + kAppGroupIdentifier + "/Preferences", kAppGroupIdentifier);
  const auto all = reopened.dictionaryRepresentation();
  std::vector<std::string> keys;
  for (const auto& [key, value] : all) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "krv\\Profiles\\Work\\NO_CURRENT_SUBKEY\\Settings\\X",
                      "krv\\Profiles\\Work\\State\\QOR State\\Peer-1\\a",
                      "krv\\Profiles\\Work\\State\\QOR State\\Peer-1\\b",
                      "krv\\Profiles\\Work\\State\\QOR State\\Pool-Pid",
                      "krv\\Settings\\CryptoRegen",
                  }));
  EXPECT_EQ(configDeleteProfile("work"), kStatusSuccess);
  EXPECT_EQ(reopened.dictionaryRepresentation().size(), 1u);
}

}  // namespace
}  // namespace krv
