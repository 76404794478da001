#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain_impl.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/config/released_memory_probe.h"
#include "config/settings_encryption.h"
#include "config/shared_keychain_dictionary.h"

namespace krv {
namespace {

using platform::PlistValue;

class SharedKeychainDictionaryTest : public ::testing::Test {
 protected:
  platform::GenericPasswordKey itemKey() const {
    return {std::string(kDefaultAppIdentifierPrefix) + kSharedKeychainGroupName, "", kSharedKeychainAccount};
  }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(SharedKeychainDictionaryTest, FirstRunReadsNothingWithoutErrorThenSetCreatesTheItem) {
  KeychainErrorText error;
  EXPECT_FALSE(sharedKeychainGetValue(kKeychainSettingsEncryptionKey, &error));
  EXPECT_FALSE(error);
  const PlistValue version("14.56.22794");
  sharedKeychainSetValue(kKeychainTessaruVersion, &version, &error);
  EXPECT_FALSE(error);
  platform::GenericPasswordItem item;
  ASSERT_EQ(env_.keychain->copyGenericPassword(itemKey(), &item), platform::kKeychainSuccess);
  EXPECT_EQ(item.accessibility, platform::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
  EXPECT_NE(std::string(item.data.begin(), item.data.end()).find("<plist version=\"1.0\">"), std::string::npos);
  EXPECT_EQ(sharedKeychainGetValue(kKeychainTessaruVersion, &error), version);

  const PlistValue key(PlistValue::Data(32, 7));
  sharedKeychainSetValue(kKeychainSettingsEncryptionKey, &key, &error);  // updates in place
  EXPECT_EQ(sharedKeychainGetValue(kKeychainSettingsEncryptionKey, &error), key);
  EXPECT_EQ(sharedKeychainGetValue(kKeychainTessaruVersion, &error), version);
  sharedKeychainRemoveValue("never stored", &error);
  EXPECT_FALSE(error);
  sharedKeychainRemoveValue(kKeychainTessaruVersion, &error);
  EXPECT_FALSE(sharedKeychainGetValue(kKeychainTessaruVersion, &error));
  EXPECT_FALSE(error);
  KeychainErrorText none;
  sharedKeychainSetValue(nullptr, &key, &none);
  EXPECT_FALSE(sharedKeychainGetValue(nullptr, &none));
  EXPECT_FALSE(none);
}

TEST_F(SharedKeychainDictionaryTest, DamagedItemIsReportedAndNeverOverwritten) {
  const std::string junk = "not a property list";
  ASSERT_EQ(keychainAddSettingsDictionary(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())),
            platform::kKeychainSuccess);
  KeychainErrorText error;
  EXPECT_FALSE(sharedKeychainGetValue(kKeychainTessaruVersion, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Keychain error getting shared dictionary: ", 0), 0u);
  error.reset();
  const PlistValue v("x");
  sharedKeychainSetValue(kKeychainTessaruVersion, &v, &error);
  ASSERT_TRUE(error);
  platform::GenericPasswordItem item;
  ASSERT_EQ(env_.keychain->copyGenericPassword(itemKey(), &item), platform::kKeychainSuccess);
  EXPECT_EQ(std::string(item.data.begin(), item.data.end()), junk);
}

TEST_F(SharedKeychainDictionaryTest, ReadAndWriteFailuresAreReportedWithTheirStatus) {
  const PlistValue v("x");
  KeychainErrorText error;
  sharedKeychainSetValue(kKeychainTessaruVersion, &v, &error);
  env_.keychain->failReads(platform::kKeychainIoError, 1);
  platform::KeychainStatus status = 0;
  EXPECT_FALSE(keychainCopySettingsDictionary(&error, &status));
  EXPECT_EQ(status, platform::kKeychainIoError);
  EXPECT_EQ(error, "Keychain error getting shared dictionary: -36");

  env_.keychain->failWrites(platform::kKeychainIoError);
  error.reset();
  const PlistValue w("y");
  sharedKeychainSetValue(kKeychainTessaruVersion, &w, &error);
  EXPECT_EQ(error, "Keychain error adding item: -36");
  env_.keychain->failWrites(platform::kKeychainSuccess);
  EXPECT_EQ(sharedKeychainGetValue(kKeychainTessaruVersion, &error), v);
}

TEST_F(SharedKeychainDictionaryTest, WholeDictionaryOperations) {
  const auto xml = platform::plistToXml(PlistValue(PlistValue::Dictionary{{"a", PlistValue("b")}}));
  EXPECT_EQ(keychainUpdateSettingsDictionary(xml), platform::kKeychainItemNotFound);
  EXPECT_EQ(keychainAddSettingsDictionary(xml), platform::kKeychainSuccess);
  EXPECT_EQ(keychainAddSettingsDictionary(xml), platform::kKeychainDuplicateItem);
  EXPECT_EQ(keychainUpdateSettingsDictionary(xml), platform::kKeychainSuccess);
  KeychainErrorText error;
  const auto dict = sharedKeychainCopyDictionary(&error);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->at("a"), PlistValue("b"));
}

TEST_F(SharedKeychainDictionaryTest, WithoutAccessGroupEverythingFails) {
  env_.bundle.writeStrings("Info.plist", {{"CFBundleIdentifier", "x"}});
  EXPECT_FALSE(sharedKeychainAccessGroup());
  const std::vector<uint8_t> data{1};
  EXPECT_EQ(keychainUpdateSettingsDictionary(data), kKeychainNoAccessGroup);
  EXPECT_EQ(keychainAddSettingsDictionary(data), kKeychainNoAccessGroup);
  KeychainErrorText error;
  EXPECT_FALSE(sharedKeychainGetValue(kKeychainTessaruVersion, &error));
  EXPECT_EQ(error, "Keychain error adding item: no access group");
  env_.bundle.writeStrings("Info.plist", {{"AppIdentifierPrefix", "ABC."}});
  EXPECT_EQ(sharedKeychainAccessGroup(), "ABC.com.korvalis.SharedKeychain");
}

// The settings key passes through the file keychain (item data, file bytes)
// and the property-list reader and writer (XML text, base64 text, data
// values, dictionaries): each copy is wiped before its memory goes back.
TEST(SharedKeychainDictionaryWipingTest, NoCopyOfTheKeyIsReleasedUnwiped) {
  krv::testing::ConfigTestEnv env;
  krv::testing::TempDir root;
  platform::setProcessKeychain(std::make_shared<platform::KeychainImpl>(root.path()));
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0xA0 + i);
  std::string base64(44, '\0');
  ASSERT_EQ(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                            reinterpret_cast<const unsigned char*>(key.data()), 32),
            44);
  const PlistValue keyValue(PlistValue::Data(key.begin(), key.end()));
  const PlistValue version("14.56.22794");

  // The test's own copies stay alive until the probe is done with them.
  std::vector<std::string> watched{key, base64};
  krv::testing::ReleasedMemoryProbe probe(std::move(watched));
  {
    KeychainErrorText error;
    sharedKeychainSetValue(kKeychainSettingsEncryptionKey, &keyValue, &error);  // creates the item
    sharedKeychainSetValue(kKeychainTessaruVersion, &version, &error);          // rewrites it, key and all
    uint8_t read[kSettingsKeyLength];
    EXPECT_EQ(configReadEncryptionKey(read), kStatusSuccess);
    EXPECT_EQ(std::memcmp(read, key.data(), sizeof read), 0);
    const auto dict = sharedKeychainCopyDictionary(&error);
    ASSERT_TRUE(dict);
    EXPECT_TRUE(dict->at(kKeychainSettingsEncryptionKey) == keyValue);
    EXPECT_FALSE(error);
  }
  EXPECT_EQ(probe.unwipedBlocks(), 0u);
}

}  // namespace
}  // namespace krv
