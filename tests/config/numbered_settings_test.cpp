#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixtures/config_test_env.h"
#include "config/config_store.h"
#include "config/legacy_setting_blob.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace krv {
namespace {

std::vector<uint8_t> legacyBlob(const std::vector<std::tuple<uint32_t, int32_t, std::vector<uint8_t>>>& entries) {
  std::vector<uint8_t> out(8, 0);
  auto put = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint32_t n = static_cast<uint32_t>(entries.size());
  std::memcpy(out.data() + 4, &n, 4);
  for (const auto& [id, state, data] : entries) {
    put(id);
    put(static_cast<uint32_t>(state));
    put(static_cast<uint32_t>(data.size()));
  }
  for (const auto& [id, state, data] : entries) {
    if (state >= 0) out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(ServerSettingTableTest, RowsAndFlags) {
  const auto table = serverSettingTable();
  ASSERT_EQ(table.size(), 180u);
  size_t user = 0, encrypted = 0, cookie = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(table[i - 1].id, table[i].id);
    }
    EXPECT_EQ(std::strncmp(table[i].name, "A_", 2), 0) << table[i].id;
    user += settingIsUserScoped(table[i].id);
    encrypted += (table[i].flags & kSettingEncrypted) != 0;
    cookie += settingHasFlag3(table[i].id);
  }
  EXPECT_EQ(user, 45u);
  EXPECT_EQ(encrypted, 13u);
  EXPECT_EQ(cookie, 1u);

  const struct {
    uint32_t id;
    bool known, userScoped, encrypted, keepsCookie;
    const char* name;
  } rows[] = {
      {887, true, false, false, false, "A_GWS_FIPS_Only"},
      {1037, true, true, false, false, "A_ZANEnableTrayMenu"},
      {1200, true, false, true, false, "A_ZAN_KorvalisServices_Id"},
      {1201, true, true, false, false, "A_ZAN_NeverPrompt"},
      {24875, true, false, true, true, "A_DIAG_AuthToken"},
      {24876, true, false, false, false, "A_DIAG_ReportingUrl"},
      {36014, true, false, false, false, "A_ZAN_UseSystemBrowser"},
      {5, false, false, true, false, nullptr},
      {0xFFFFFFFF, false, false, true, false, nullptr},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(settingIsKnown(r.id), r.known) << r.id;
    EXPECT_EQ(settingIsUserScoped(r.id), r.userScoped) << r.id;
    EXPECT_EQ(settingIsEncrypted(r.id), r.encrypted) << r.id;
    EXPECT_EQ(settingHasFlag3(r.id), r.keepsCookie) << r.id;
    if (r.name) {
      EXPECT_STREQ(serverSettingRow(r.id)->name, r.name);
    }
  }
}

TEST(ServerSettingTableTest, ValueNames) {
  char name[9];
  ASSERT_EQ(settingValueName(1201, name, sizeof name), kStatusSuccess);
  EXPECT_STREQ(name, "000004B1");
  ASSERT_EQ(settingValueName(0xDEADBEEF, name, sizeof name), kStatusSuccess);
  EXPECT_STREQ(name, "DEADBEEF");
  char small[8];
  EXPECT_EQ(settingValueName(1201, small, sizeof small), kStatusMoreData);
}

TEST(LegacySettingBlobTest, EntriesWithNegativeStateTakeNoRoom) {
  const auto blob = legacyBlob({{1054, -1, {}}, {1053, 0, u32(30)}});
  std::span<const uint8_t> data;
  ASSERT_EQ(legacySettingBlobFind(blob, 1053, &data), kStatusSuccess);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), u32(30));
  EXPECT_EQ(legacySettingBlobFind(blob, 1054, &data), kStatusNotFound);
  EXPECT_EQ(legacySettingBlobFind(blob, 1055, &data), kStatusNotFound);
}

TEST(LegacySettingBlobTest, MalformedBlobsAreRefused) {
  const auto good = legacyBlob({{1, 0, {1, 2}}, {2, 0, u32(7)}});
  std::span<const uint8_t> data;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    const Status s = legacySettingBlobFind(std::span(good.data(), cut), 2, &data);
    EXPECT_TRUE(s == kStatusFail || s == kStatusNotFound) << cut;
    EXPECT_NE(s, kStatusSuccess) << cut;
  }
  auto huge = good;
  huge[4] = 0xFF;
  huge[7] = 0x7F;  // an entry count far past the end
  EXPECT_EQ(legacySettingBlobFind(huge, 2, &data), kStatusFail);
  auto longData = legacyBlob({{1, 0, {1, 2}}});
  longData[16] = 0xFF;  // data length of the entry past the end
  EXPECT_EQ(legacySettingBlobFind(longData, 1, &data), kStatusFail);
}

class NumberedSettingsTest : public ::testing::Test {
 protected:
  NumberedSettingsTest() {
    env_.profile->set("Work");
    configSetCurrentSubkey("GWS vpn.example.org");
  }
  void currentForm() { setText("LastVersion", "Settings", u"14.56"); }
  void setText(const char* name, const char* subkey, const std::u16string& text) {
    ASSERT_EQ(configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                                  ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  }
  void setSetting(uint32_t id, const char* subkey, const std::u16string& text) {
    char name[9];
    settingValueName(id, name, sizeof name);
    if (settingIsEncrypted(id)) {
      ASSERT_EQ(configSetSecret(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                                ConfigScope::ProfileCurrentSubkey, kProtectSetting),
                kStatusSuccess);
    } else {
      setText(name, subkey, text);
    }
  }
  void setLegacy(const char* name, const std::vector<uint8_t>& blob) {
    ASSERT_EQ(configSetBinary(blob.data(), static_cast<uint32_t>(blob.size()), name, nullptr,
                              ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  }
  uint32_t dword(uint32_t id, uint32_t preset, Status expected = kStatusSuccess) {
    uint32_t v = preset;
    EXPECT_EQ(configGetDwordSetting(id, &v), expected) << id;
    return v;
  }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(NumberedSettingsTest, LegacyFormWhileLastVersionIsAbsent) {
  setLegacy("RpcSettings", legacyBlob({{1054, -1, {}}, {1053, 0, u32(30)}}));
  EXPECT_EQ(dword(1053, 0), 30u);
  EXPECT_EQ(dword(1055, 99, kStatusNotFound), 99u);
  EXPECT_EQ(configGetDwordSetting(1053, nullptr), kStatusInvalidArg);
  // A malformed blob counts as absent.
  setLegacy("RpcSettings", {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(dword(1053, 5, kStatusNotFound), 5u);
}

TEST_F(NumberedSettingsTest, LegacyUserBlobDoesNotFallBackWhenItLacksTheSetting) {
  setLegacy("RpcSettings", legacyBlob({{1037, 0, u32(1)}}));
  EXPECT_EQ(dword(1037, 7), 1u);  // no user blob: falls back to RpcSettings
  setLegacy("RpcUserSettings", legacyBlob({{1201, 0, u32(1)}}));
  EXPECT_EQ(dword(1037, 7, kStatusNotFound), 7u);
  EXPECT_EQ(dword(1201, 0), 1u);
}

TEST_F(NumberedSettingsTest, LegacyStrings) {
  const std::u16string prompt = u"Hello";
  std::vector<uint8_t> bytes(prompt.size() * 2);
  std::memcpy(bytes.data(), prompt.data(), bytes.size());
  setLegacy("RpcUserSettings", legacyBlob({{1179, 0, bytes}}));
  char16_t buffer[16] = {};
  uint32_t count = 16;
  ASSERT_EQ(configGetUserString(1179, buffer, &count), kStatusSuccess);
  EXPECT_EQ(count, 5u);
  SecureWideString wide;
  ASSERT_EQ(configGetUserStringAlloc(1179, wide), kStatusSuccess);
  EXPECT_EQ(std::u16string(wide.c_str()), prompt);
  EXPECT_EQ(configCopyCustomLogonPrompt(), "Hello");
}

TEST_F(NumberedSettingsTest, CurrentFormNumbersAndTheirDefaults) {
  currentForm();
  EXPECT_TRUE(isTrayMenuEnabled());  // 1037 absent: default 1
  setSetting(1037, "Settings", u"0");
  EXPECT_FALSE(isTrayMenuEnabled());
  setSetting(1053, "Settings", u"  -12abc");
  EXPECT_EQ(dword(1053, 0), static_cast<uint32_t>(-12));
  setSetting(1053, "Settings", u"none");
  EXPECT_EQ(dword(1053, 9), 0u);  // no digits give 0
  setSetting(1053, "Settings", u"123456789012");  // 12 characters do not fit
  EXPECT_EQ(dword(1053, 9, kStatusFail), 9u);
  EXPECT_EQ(dword(1055, 4, kStatusFail), 4u);
}

TEST_F(NumberedSettingsTest, UserSettingsWinUnlessSkipped) {
  currentForm();
  setSetting(1201, "Settings", u"0");
  setSetting(1201, "UserSettings", u"1");
  EXPECT_EQ(dword(1201, 9), 1u);
  char16_t text[12];
  uint32_t count = 12;
  ASSERT_EQ(configReadNumberedSetting(1201, text, &count, true), kStatusSuccess);
  EXPECT_EQ(std::u16string(text), u"0");
  EXPECT_TRUE(configHasNumberedSetting(1201, false));
  // A setting that is not user-scoped is never read from UserSettings.
  setSetting(1053, "UserSettings", u"5");
  EXPECT_EQ(dword(1053, 9, kStatusFail), 9u);
}

TEST_F(NumberedSettingsTest, EncryptedAndUnknownSettings) {
  currentForm();
  ASSERT_EQ(configCreateEncryptionKey(kSettingsKeyLength), kStatusSuccess);
  setSetting(24875, "Settings", u"token-value");
  SecureString token;
  ASSERT_EQ(configGetSecretUtf8(24875, token), kStatusSuccess);
  EXPECT_EQ(std::string(token.c_str()), "token-value");
  EXPECT_TRUE(configHasNumberedSetting(24875, false));
  // An identifier not in the table is read as encrypted from Settings only.
  setText("00000005", "Settings", u"12");
  EXPECT_EQ(dword(5, 3, kStatusFail), 3u);  // plain text where an encrypted value belongs
  setSetting(5, "Settings", u"12");
  EXPECT_EQ(dword(5, 3), 12u);
  EXPECT_FALSE(configHasNumberedSetting(6, false));
}

TEST_F(NumberedSettingsTest, ClearCookieAndSettingsRemovesEveryTableRow) {
  currentForm();
  setSetting(1037, "Settings", u"0");
  setSetting(36014, "Settings", u"1");
  const uint8_t cookie[2] = {1, 2};
  configSetBinary(cookie, 2, "Cookie", "Settings", ConfigScope::ProfileCurrentSubkey);
  setText("Other", "Settings", u"stays");
  EXPECT_EQ(configClearCookieAndSettings("Settings"), kStatusSuccess);
  EXPECT_FALSE(configHasNumberedSetting(1037, true));
  EXPECT_FALSE(configHasNumberedSetting(36014, true));
  EXPECT_FALSE(configCopyBinary("Cookie", "Settings", ConfigScope::ProfileCurrentSubkey));
  uint32_t count = 0;
  EXPECT_EQ(configGetWideString(nullptr, &count, "Other", "Settings", ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
}

TEST_F(NumberedSettingsTest, HelloListMask) {
  currentForm();
  uint32_t mask = 0;
  const struct {
    const char16_t* server;
    uint32_t local;
    uint32_t expected;
  } cases[] = {{nullptr, 0, 4585}, {u"0", 0, 4585}, {u"1", 0, 1}, {u"2", 0, 4585}, {u"6", 6, 6}, {u"2", 3, 2}};
  for (const auto& c : cases) {
    configDeleteValue("HelloListMask", nullptr, ConfigScope::ProfileCurrentSubkey);
    if (c.local) configSetDword(c.local, "HelloListMask", nullptr, ConfigScope::ProfileSettings);
    char name[9];
    settingValueName(1067, name, sizeof name);
    configDeleteValue(name, "UserSettings", ConfigScope::ProfileCurrentSubkey);
    if (c.server) setSetting(1067, "UserSettings", c.server);
    ASSERT_EQ(getHelloListMask(&mask), kStatusSuccess);
    EXPECT_EQ(mask, c.expected) << (c.server ? "server" : "none") << " local " << c.local;
    configDeleteValue("HelloListMask", nullptr, ConfigScope::ProfileSettings);
  }
  // The per-server mask comes before the profile's.
  configSetDword(8, "HelloListMask", nullptr, ConfigScope::ProfileCurrentSubkey);
  configSetDword(1, "HelloListMask", nullptr, ConfigScope::ProfileSettings);
  setSetting(1067, "UserSettings", u"12");
  ASSERT_EQ(getHelloListMask(&mask), kStatusSuccess);
  EXPECT_EQ(mask, 8u);
}

TEST_F(NumberedSettingsTest, CredentialTypeAndOptions) {
  currentForm();
  EXPECT_EQ(getUserCredentialType(), 0u);
  configSetDword(8, "UserCredentialType", nullptr, ConfigScope::ProfileCurrentSubkey);
  EXPECT_EQ(getUserCredentialType(), 8u);
  configSetDword(0, "AllowCertAuth", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(getUserCredentialType(), 1u);
  configSetDword(4, "UserCredentialType", nullptr, ConfigScope::ProfileCurrentSubkey);
  EXPECT_EQ(getUserCredentialType(), 1u);

  EXPECT_EQ(getDefaultCredentialsOption(), 0u);
  configSetDword(2, "DefaultCredentialsOption", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(getDefaultCredentialsOption(), 2u);
  configSetDword(1, "DefaultCredentialsOption", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(getDefaultCredentialsOption(), 0u);
  configSetDword(3, "DefaultCredentialsOption", nullptr, ConfigScope::ProfileSettings);
  setSetting(1069, "UserSettings", u"5");
  EXPECT_EQ(getDefaultCredentialsOption(), 5u);

  EXPECT_EQ(getDefaultPassthruMode(), 0u);
  configSetDword(4, "DefaultPassthruMode", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(getDefaultPassthruMode(), 4u);
  setSetting(1061, "UserSettings", u"0");
  setSetting(1059, "UserSettings", u"1");
  EXPECT_EQ(getDefaultPassthruMode(), 1u);
  setSetting(1096, "UserSettings", u"1");
  EXPECT_EQ(getDefaultPassthruMode(), 2u);
}

TEST_F(NumberedSettingsTest, DialogsPasswordsAndReprompt) {
  currentForm();
  EXPECT_TRUE(isDialogQuellEnabled());
  setSetting(1201, "UserSettings", u"1");
  EXPECT_FALSE(isDialogQuellEnabled());
  configSetDword(0, "AllDialogQuell", nullptr, ConfigScope::ProfileSettings);
  EXPECT_TRUE(isDialogQuellEnabled());

  configSetDword(1, "SavePassword", nullptr, ConfigScope::ProfileCurrentSubkey);
  EXPECT_TRUE(isSavePasswordEnabled());  // 1085 defaults to 1
  setSetting(1085, "UserSettings", u"0");
  EXPECT_FALSE(isSavePasswordEnabled());
  uint32_t saved = 0;
  EXPECT_EQ(configGetDword(&saved, "SavePassword", nullptr, ConfigScope::ProfileCurrentSubkey), kStatusFail);

  uint32_t reprompt = 0;
  setSetting(1180, "Settings", u"3");
  EXPECT_EQ(getLogonRepromptCredential(&reprompt), kStatusSuccess);
  EXPECT_EQ(reprompt, 3u);
  configSetDword(7, "LogonRepromptCredential", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(getLogonRepromptCredential(&reprompt), kStatusNotFound);
  EXPECT_EQ(reprompt, 7u);
}

TEST_F(NumberedSettingsTest, CustomLogonPromptFitsIn25Characters) {
  currentForm();
  EXPECT_FALSE(configCopyCustomLogonPrompt());
  setSetting(1179, "UserSettings", u"Welcome to the VPN");
  EXPECT_EQ(configCopyCustomLogonPrompt(), "Welcome to the VPN");
  setSetting(1179, "UserSettings", u"This prompt is far too long to show");
  EXPECT_FALSE(configCopyCustomLogonPrompt());
  setSetting(1179, "UserSettings", u"");
  EXPECT_FALSE(configCopyCustomLogonPrompt());
}

TEST_F(NumberedSettingsTest, ServerAddressSetsTheCurrentSubkey) {
  const std::string address = "vpn2.example.org";
  ASSERT_EQ(configSetGwsAddress(address.data(), static_cast<uint32_t>(address.size())), kStatusSuccess);
  EXPECT_EQ(configBuildKeyPath(nullptr, ConfigScope::ProfileCurrentSubkey), "krv\\Profiles\\Work\\GWS vpn2.example.org");
  const auto stored = configCopyBinary("GwsAddress", nullptr, ConfigScope::ProfileSettings);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), address.size() * 2);  // UTF-16 without terminator
  SecureString back;
  ASSERT_EQ(configGetGwsAddress(back), kStatusSuccess);
  EXPECT_EQ(std::string(back.c_str()), address);

  const char bad[] = "\xFF";
  EXPECT_EQ(configSetGwsAddress(bad, 1), kStatusFail);
  EXPECT_EQ(configBuildKeyPath(nullptr, ConfigScope::ProfileCurrentSubkey), "krv\\Profiles\\Work\\GWS vpn2.example.org");
  const std::string tooLong(261, 'a');
  const std::u16string wide(261, u'a');
  configSetBinary(wide.data(), 522, "GwsAddress", nullptr, ConfigScope::ProfileSettings);
  EXPECT_TRUE(failed(configGetGwsAddress(back)));
}

TEST(NamedSettingsTest, NoneUserNames) {
  for (const char16_t* yes : {static_cast<const char16_t*>(nullptr), u"", u"<NONE>", u"<none>", u"<NoNe>", u".",
                              u".\\"}) {
    EXPECT_TRUE(isNoneUserName(yes));
  }
  for (const char16_t* no : {u".\\alice", u"alice", u"..", u"<NONE> "}) EXPECT_FALSE(isNoneUserName(no));
}

TEST(NamedSettingsTest, UserValueNames) {
  char name[kUserValueNameSize];
  EXPECT_EQ(configBuildUserValueName(name, "AppliedPolicy", nullptr, nullptr, false), kStatusSuccess);
  EXPECT_STREQ(name, "AppliedPolicy\\Tessaru Users\\__NOBODY__");
  EXPECT_EQ(configBuildUserValueName(name, nullptr, "alice", "corp", true), kStatusSuccess);
  EXPECT_STREQ(name, "Desktop Users\\alice@corp");
  EXPECT_EQ(configBuildUserValueName(name, "LastPolicyLoaded", "", "", false), kStatusSuccess);
  EXPECT_STREQ(name, "LastPolicyLoaded\\Tessaru Users\\__NOBODY__");
  const std::string longUser(300, 'u');
  EXPECT_EQ(configBuildUserValueName(name, nullptr, longUser.c_str(), nullptr, false), kStatusSysTruncated);
  EXPECT_EQ(std::strlen(name), 255u);
}

TEST(NamedSettingsTest, PerUserBinaryValues) {
  krv::testing::ConfigTestEnv env;
  env.profile->set("Work");
  const uint8_t policy[3] = {7, 8, 9};
  ASSERT_EQ(configSetUserBinary(policy, 3, "PolicyData", "AppliedPolicy", "bob", "corp", false), kStatusSuccess);
  EXPECT_TRUE(env.defaults->objectForKey(
      "krv\\Profiles\\Work\\NO_CURRENT_SUBKEY\\AppliedPolicy\\Tessaru Users\\bob@corp\\PolicyData"));
  uint8_t out[3];
  uint32_t size = 3;
  ASSERT_EQ(configGetUserBinary(out, &size, "PolicyData", "AppliedPolicy", "bob", "corp", false), kStatusSuccess);
  EXPECT_EQ(out[2], 9);
}

}  // namespace
}  // namespace krv
