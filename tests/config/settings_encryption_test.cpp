#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "tests/fixtures/config_test_env.h"
#include "config/settings_encryption.h"
#include "config/shared_keychain_dictionary.h"

namespace krv {
namespace {

class SettingsEncryptionTest : public ::testing::Test {
 protected:
  SettingsEncryptionTest() { env_.profile->set("Work"); }

  std::vector<uint8_t> key() {
    KeychainErrorText error;
    auto value = sharedKeychainGetValue(kKeychainSettingsEncryptionKey, &error);
    if (!value) return {};
    const auto* data = value->as<platform::PlistValue::Data>();
    return std::vector<uint8_t>(data->begin(), data->end());
  }

  std::vector<uint8_t> stored(const char* name) {
    return configCopyBinary(name, nullptr, ConfigScope::Global).value_or(std::vector<uint8_t>{});
  }

  // Decrypts a stored value with the current key, padding and all.
  std::vector<uint8_t> rawDecrypt(const std::vector<uint8_t>& value) {
    const auto k = key();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), value.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(value.size() - 16);
    int n = 0;
    EVP_DecryptUpdate(ctx, out.data(), &n, value.data() + 16, static_cast<int>(out.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }

  // Stores IV and the encryption of `plain` (a multiple of 16 bytes, no padding added).
  void storeRaw(const char* name, const std::vector<uint8_t>& plain) {
    const auto k = key();
    std::vector<uint8_t> value(16, 0x11);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), value.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    value.resize(16 + plain.size());
    int n = 0;
    EVP_EncryptUpdate(ctx, value.data() + 16, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(configSetBinary(value.data(), static_cast<uint32_t>(value.size()), name, nullptr, ConfigScope::Global),
              kStatusSuccess);
  }

  Status read(const char* name, std::vector<uint8_t>* out) {
    uint32_t size = 256;
    out->assign(256, 0);
    const Status s = configGetEncryptedBinary(out->data(), &size, name, nullptr, ConfigScope::Global, kProtectSetting);
    out->resize(succeeded(s) ? size : 0);
    return s;
  }

  krv::testing::ConfigTestEnv env_;
};

TEST_F(SettingsEncryptionTest, SizesAndPaddingOfStoredValues) {
  ASSERT_EQ(configCreateEncryptionKey(kSettingsKeyLength), kStatusSuccess);
  const struct {
    uint32_t length;
    uint32_t storedSize;
    uint8_t pad;
  } cases[] = {{0, 32, 16}, {16, 48, 16}, {28, 48, 4}, {2, 32, 14}, {30, 48, 2}};
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.length);
    for (uint32_t i = 0; i < c.length; ++i) plain[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(configSetEncryptedBinary(plain.data(), c.length, "V", nullptr, ConfigScope::Global, kProtectSetting),
              kStatusSuccess);
    const auto value = stored("V");
    ASSERT_EQ(value.size(), c.storedSize) << c.length;
    EXPECT_EQ(encryptedValueSize(c.length), c.storedSize);
    const auto decrypted = rawDecrypt(value);
    EXPECT_EQ(std::vector<uint8_t>(decrypted.begin(), decrypted.begin() + c.length), plain);
    for (size_t i = c.length; i < decrypted.size(); ++i) EXPECT_EQ(decrypted[i], c.pad) << c.length;
    std::vector<uint8_t> back;
    ASSERT_EQ(read("V", &back), kStatusSuccess);
    EXPECT_EQ(back, plain);
  }
  // A fresh IV for every write.
  configSetEncryptedBinary("ab", 2, "V", nullptr, ConfigScope::Global, kProtectSetting);
  const auto first = stored("V");
  configSetEncryptedBinary("ab", 2, "V", nullptr, ConfigScope::Global, kProtectSetting);
  EXPECT_NE(stored("V"), first);
}

TEST_F(SettingsEncryptionTest, MalformedTamperedAndTruncatedValuesAreRefused) {
  ASSERT_EQ(configCreateEncryptionKey(kSettingsKeyLength), kStatusSuccess);
  std::vector<uint8_t> out;
  for (uint32_t length : {1u, 16u, 31u, 40u, 33u}) {
    std::vector<uint8_t> junk(length, 0x10);
    configSetBinary(junk.data(), length, "Bad", nullptr, ConfigScope::Global);
    EXPECT_EQ(read("Bad", &out), kStatusDecryptFailed) << length;
  }
  // Last decrypted byte 0, 17 or 3 (odd).
  for (uint8_t last : {uint8_t{0}, uint8_t{17}, uint8_t{3}}) {
    std::vector<uint8_t> plain(16, last);
    storeRaw("Bad", plain);
    EXPECT_EQ(read("Bad", &out), kStatusDecryptFailed) << int(last);
  }
  // Only the last pad byte right: every pad byte is checked.
  std::vector<uint8_t> plain(32, 0);
  plain[31] = 4;
  storeRaw("Bad", plain);
  EXPECT_EQ(read("Bad", &out), kStatusDecryptFailed);

  // A byte of the ciphertext altered where it changes the padding.
  std::vector<uint8_t> text(28, 'x');
  ASSERT_EQ(configSetEncryptedBinary(text.data(), 28, "V", nullptr, ConfigScope::Global, kProtectSetting),
            kStatusSuccess);
  const auto good = stored("V");
  for (size_t at : {size_t{16 + 12}, good.size() - 1, good.size() - 16}) {
    auto bad = good;
    bad[at] ^= 0x01;
    configSetBinary(bad.data(), static_cast<uint32_t>(bad.size()), "V", nullptr, ConfigScope::Global);
    EXPECT_EQ(read("V", &out), kStatusDecryptFailed) << at;
  }
  // Truncated by less than a block, or by one block (the former second-to-last
  // block then serves as the last one).
  for (size_t cut : {size_t{1}, size_t{15}, size_t{16}}) {
    std::vector<uint8_t> shortValue(good.begin(), good.end() - cut);
    configSetBinary(shortValue.data(), static_cast<uint32_t>(shortValue.size()), "V", nullptr, ConfigScope::Global);
    EXPECT_EQ(read("V", &out), kStatusDecryptFailed) << cut;
  }
}

TEST_F(SettingsEncryptionTest, SizeQueriesAndSmallBuffers) {
  ASSERT_EQ(configCreateEncryptionKey(kSettingsKeyLength), kStatusSuccess);
  const char16_t text[] = {'s', 'e', 'c', 'r', 'e', 't'};
  ASSERT_EQ(configSetSecret(text, 6, "Pwd", "Sub", ConfigScope::ProfileSettings, kProtectSetting), kStatusSuccess);
  uint32_t count = 0;
  EXPECT_EQ(configGetSecret(nullptr, &count, "Pwd", "Sub", ConfigScope::ProfileSettings, kProtectSetting),
            kStatusMoreData);
  EXPECT_EQ(count, 7u);
  char16_t buffer[7];
  std::memset(buffer, 0xFF, sizeof buffer);
  count = 6;
  EXPECT_EQ(configGetSecret(buffer, &count, "Pwd", "Sub", ConfigScope::ProfileSettings, kProtectSetting),
            kStatusMoreData);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(buffer[0], 0xFFFF);  // never a partial copy
  count = 7;
  ASSERT_EQ(configGetSecret(buffer, &count, "Pwd", "Sub", ConfigScope::ProfileSettings, kProtectSetting),
            kStatusSuccess);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(std::memcmp(buffer, text, sizeof text), 0);
  EXPECT_EQ(buffer[6], 0);

  configSetEncryptedBinary(nullptr, 0, "Empty", nullptr, ConfigScope::Global, kProtectSetting);
  uint32_t size = 0;
  EXPECT_EQ(configGetEncryptedBinary(nullptr, &size, "Empty", nullptr, ConfigScope::Global, kProtectSetting),
            kStatusSuccess);
  EXPECT_EQ(size, 0u);
  // An empty text reads as count 0 and a terminated buffer.
  buffer[0] = u'x';
  count = 7;
  EXPECT_EQ(configGetSecret(buffer, &count, "Empty", nullptr, ConfigScope::Global, kProtectSetting), kStatusSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer[0], 0);
  size = 0;
  EXPECT_EQ(configGetEncryptedBinary(nullptr, &size, "Missing", nullptr, ConfigScope::Global, kProtectSetting),
            kStatusFail);
}

TEST_F(SettingsEncryptionTest, BadModesAndAMissingKeyTouchNothing) {
  uint8_t b[4] = {1, 2, 3, 4};
  uint32_t size = sizeof b;
  for (uint32_t mode : {0u, 3u}) {
    EXPECT_EQ(configSetEncryptedBinary(b, 4, "V", nullptr, ConfigScope::Global, mode), kStatusFail);
    EXPECT_EQ(configGetEncryptedBinary(b, &size, "V", nullptr, ConfigScope::Global, mode), kStatusFail);
  }
  EXPECT_EQ(configSetEncryptedBinary(b, 4, "V", nullptr, ConfigScope::Global, kProtectSetting), kStatusFail);
  EXPECT_TRUE(env_.defaults->dictionaryRepresentation().empty());
  configSetBinary(std::vector<uint8_t>(32).data(), 32, "V", nullptr, ConfigScope::Global);
  EXPECT_EQ(configGetEncryptedBinary(b, &size, "V", nullptr, ConfigScope::Global, kProtectSetting),
            kStatusDecryptFailed);
}

TEST_F(SettingsEncryptionTest, AnOddLengthIsRefusedAndTheStoredValueStays) {
  ASSERT_EQ(configCreateEncryptionKey(kSettingsKeyLength), kStatusSuccess);
  ASSERT_EQ(configSetEncryptedBinary("abcd", 4, "V", nullptr, ConfigScope::Global, kProtectSetting), kStatusSuccess);
  for (uint32_t length : {1u, 15u, 17u}) {
    const std::vector<uint8_t> plain(length, 0x5A);
    EXPECT_EQ(configSetEncryptedBinary(plain.data(), length, "V", nullptr, ConfigScope::Global, kProtectSetting),
              kStatusInvalidArg)
        << length;
  }
  std::vector<uint8_t> back;
  ASSERT_EQ(read("V", &back), kStatusSuccess);
  EXPECT_EQ(back, std::vector<uint8_t>({'a', 'b', 'c', 'd'}));
}

TEST_F(SettingsEncryptionTest, CanaryFlowWithOneRepair) {
  // A fresh installation: no key, nothing to check, nothing written.
  EXPECT_EQ(configVerifyEncryptionKey(), kStatusSuccess);
  EXPECT_TRUE(env_.defaults->dictionaryRepresentation().empty());

  ASSERT_EQ(configEnsureEncryptionKey(3, 0), kStatusSuccess);
  EXPECT_EQ(configVerifyEncryptionKey(), kStatusSuccess);  // no canary yet: one is written
  EXPECT_EQ(stored(kSettingsCanaryName).size(), 48u);
  EXPECT_EQ(configVerifyEncryptionKey(), kStatusSuccess);

  // Values written under the old key are lost with it.
  configSetEncryptedBinary("abcd", 4, "Old", nullptr, ConfigScope::Global, kProtectSetting);
  ASSERT_EQ(configRegenerateEncryptionKey(), kStatusSuccess);
  EXPECT_EQ(configVerifyEncryptionKey(), kStatusCheckFailed);  // reported once...
  EXPECT_EQ(configVerifyEncryptionKey(), kStatusSuccess);      // ...and repaired
  std::vector<uint8_t> out;
  EXPECT_EQ(read("Old", &out), kStatusDecryptFailed);

  // A canary that decrypts to another text is a mismatch too.
  const char16_t other[14] = {'s', 'o', 'm', 'e', 't', 'h', 'i', 'n', 'g', ' ', 'e', 'l', 's', 'e'};
  configSetSecret(other, 14, kSettingsCanaryName, nullptr, ConfigScope::Global, kProtectCanary);
  EXPECT_EQ(configVerifyEncryptionKey(), kStatusCheckFailed);
  EXPECT_EQ(configVerifyEncryptionKey(), kStatusSuccess);
}

TEST_F(SettingsEncryptionTest, KeyLifecycleMakesANewKeyOnlyWhenTheKeyIsAbsent) {
  // Transient read failures of an empty keychain: no key is made, the failure is returned.
  env_.keychain->failReads(platform::kKeychainIoError, 3);
  EXPECT_EQ(configEnsureEncryptionKey(3, 0), kStatusFail);
  EXPECT_EQ(env_.keychain->writeCount(), 0);

  // Absent: a key is made once.
  ASSERT_EQ(configEnsureEncryptionKey(3, 0), kStatusSuccess);
  const auto first = key();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(env_.keychain->writeCount(), 1);

  // Present, with two failed reads before a good one: the key stays.
  env_.keychain->failReads(platform::kKeychainIoError, 2);
  EXPECT_EQ(configEnsureEncryptionKey(3, 0), kStatusSuccess);
  // Present, and every read fails: reported, never replaced.
  env_.keychain->failReads(platform::kKeychainIoError, 3);
  EXPECT_EQ(configEnsureEncryptionKey(3, 0), kStatusFail);
  EXPECT_EQ(key(), first);
  EXPECT_EQ(env_.keychain->writeCount(), 1);

  // A stored key of the wrong size is an error, not an absence.
  const platform::PlistValue wrong(platform::PlistValue::Data(16, 1));
  KeychainErrorText error;
  sharedKeychainSetValue(kKeychainSettingsEncryptionKey, &wrong, &error);
  uint8_t k[32];
  EXPECT_EQ(configReadEncryptionKey(k), kStatusFail);
  EXPECT_EQ(configEnsureEncryptionKey(1, 0), kStatusFail);
}

TEST_F(SettingsEncryptionTest, AKeyAnotherFirstCallStoredMeanwhileIsKept) {
  // This call reads no key; before its change runs, another first call
  // (another process) stores its key.
  const std::vector<uint8_t> theirs(32, 0x5C);
  env_.keychain->runBeforeNextModify([&] {
    const platform::PlistValue value(platform::PlistValue::Data(theirs.begin(), theirs.end()));
    KeychainErrorText error;
    sharedKeychainSetValue(kKeychainSettingsEncryptionKey, &value, &error);
    ASSERT_FALSE(error);
  });
  ASSERT_EQ(configEnsureEncryptionKey(3, 0), kStatusSuccess);
  EXPECT_EQ(key(), theirs);
  EXPECT_EQ(env_.keychain->writeCount(), 1);
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

TEST(SettingsEncryptionTextTest, Utf8AndAllocatingReaders) {
  krv::testing::ConfigTestEnv env;
  env.profile->set("Work");
  ASSERT_EQ(configCreateEncryptionKey(kSettingsKeyLength), kStatusSuccess);
  const std::string password = "p\u00E4ssw\u00F6rd with a long tail";
  ASSERT_EQ(configSetEncryptedUtf8(password.data(), static_cast<uint32_t>(password.size()), "Password", nullptr,
                                   ConfigScope::ProfileSettings, kProtectSetting),
            kStatusSuccess);
  const auto stored = configCopyBinary("Password", nullptr, ConfigScope::ProfileSettings);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()).find("ssw"), std::string::npos);
  SecureString back;
  ASSERT_EQ(configGetEncryptedUtf8(back, "Password", nullptr, ConfigScope::ProfileSettings, kProtectSetting),
            kStatusSuccess);
  EXPECT_EQ(std::string(back.c_str()), password);
  SecureWideString wide;
  ASSERT_EQ(configGetSecretAlloc(wide, "Password", nullptr, ConfigScope::ProfileSettings, kProtectSetting),
            kStatusSuccess);
  EXPECT_EQ(wide.size(), utf8ToU16String(password.data(), password.size()).size());
  EXPECT_EQ(configGetSecretAlloc(wide, "Missing", nullptr, ConfigScope::ProfileSettings, kProtectSetting), kStatusFail);
  EXPECT_TRUE(wide.empty());
  configSetBinary(std::vector<uint8_t>(48).data(), 48, "Junk", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(configGetEncryptedUtf8(back, "Junk", nullptr, ConfigScope::ProfileSettings, kProtectSetting),
            kStatusDecryptFailed);
  EXPECT_EQ(std::string(back.c_str()), password);  // untouched on failure
}

}  // namespace
}  // namespace krv
