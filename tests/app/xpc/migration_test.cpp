// The settings migration against the extension's real service: nothing on a
// fresh installation, one hand-over after an upgrade, nothing for an old item
// without the version entry.
#include "app/migration/migration_helper.h"

#include <gtest/gtest.h>

#include "app/config/xpc_config_backend.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "tests/app/xpc/app_service_fixture.h"
#include "config/config_store.h"

namespace migration_test {

using krv::app::KRVSystemExtensionMigrationHelper;
using namespace krv::app_service_fixture;

constexpr char kMigrationLine[] = "Detected upgrade from app extension to system extension, migrating data";

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() {
    EXPECT_TRUE(service_.start());
    env_.presence->present = true;
    KRVSystemExtensionMigrationHelper::setLegacyStores(oldKeychain_, oldDefaults_);
    krv::sharedKeychainSetBackend(std::make_shared<krv::app::XpcSharedKeychainBackend>());
  }
  ~MigrationTest() override {
    krv::sharedKeychainSetBackend(nullptr);
    KRVSystemExtensionMigrationHelper::setLegacyStores(nullptr, nullptr);
  }
  void storeOldItem(const krv::KeychainDictionary& dictionary) {
    const auto xml = krv::platform::plistToXml(krv::platform::PlistValue(dictionary));
    ASSERT_EQ(oldKeychain_->addGenericPassword({*krv::sharedKeychainAccessGroup(), "", krv::kSharedKeychainAccount},
                                               krv::platform::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                                               {xml.data(), xml.size()}),
              krv::platform::kKeychainSuccess);
  }

  AppClientEnv env_;
  RealExtensionService service_{env_.dir.path()};
  std::shared_ptr<krv::platform::MemoryKeychain> oldKeychain_ = std::make_shared<krv::platform::MemoryKeychain>();
  std::shared_ptr<krv::platform::MemorySharedDefaults> oldDefaults_ =
      std::make_shared<krv::platform::MemorySharedDefaults>();
};

TEST_F(MigrationTest, AFreshInstallationMigratesNothing) {
  EXPECT_FALSE(KRVSystemExtensionMigrationHelper::isMigrationNeeded());
  KRVSystemExtensionMigrationHelper::checkAndMigrateSettings();
  EXPECT_TRUE(env_.log.lines().empty());
}

TEST_F(MigrationTest, AnUpgradeMigratesOnce) {
  storeOldItem({{krv::kKeychainTessaruVersion, krv::platform::PlistValue(std::string("14.50"))},
                {"KRVSettingsEncryptionKey", krv::platform::PlistValue(krv::platform::PlistValue::Data{1, 2, 3})}});
  ASSERT_EQ(oldDefaults_->setObject("krv\\Settings\\Port", int64_t{443}), kStatusSuccess);
  EXPECT_TRUE(KRVSystemExtensionMigrationHelper::isMigrationNeeded());
  KRVSystemExtensionMigrationHelper::checkAndMigrateSettings();
  ASSERT_TRUE(waitUntil([] { return krv::keychainCopySettingsDictionary(nullptr, nullptr).has_value(); }));
  ASSERT_TRUE(waitUntil([] { return krv::configStoreHasKey("krv\\Settings\\Port") == kStatusSuccess; }));
  krv::ConfigObject port;
  EXPECT_EQ(krv::configStoreGetObject("krv\\Settings\\Port", krv::ConfigObjectType::Number, &port), 0);
  EXPECT_EQ(std::get<int64_t>(port), 443);
  EXPECT_EQ(krv::keychainCopySettingsDictionary(nullptr, nullptr)->size(), 2u);

  EXPECT_FALSE(KRVSystemExtensionMigrationHelper::isMigrationNeeded());
  KRVSystemExtensionMigrationHelper::checkAndMigrateSettings();
  EXPECT_EQ(env_.log.count(kMigrationLine), 1u);
  EXPECT_TRUE(oldKeychain_->copyGenericPassword({*krv::sharedKeychainAccessGroup(), "", krv::kSharedKeychainAccount},
                                                nullptr) == krv::platform::kKeychainSuccess)
      << "the old data stays";
}

TEST_F(MigrationTest, AnOldItemWithoutTheVersionIsLeftAlone) {
  storeOldItem({{"KRVSettingsEncryptionKey", krv::platform::PlistValue(krv::platform::PlistValue::Data{1})}});
  EXPECT_FALSE(KRVSystemExtensionMigrationHelper::isMigrationNeeded());
  KRVSystemExtensionMigrationHelper::checkAndMigrateSettings();
  EXPECT_EQ(env_.log.count(kMigrationLine), 0u);
  EXPECT_FALSE(krv::keychainCopySettingsDictionary(nullptr, nullptr));
}

}  // namespace migration_test
