#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extension/dump/engine/stat_printers.h"
#include "tests/fixtures/config_test_env.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace setting_values_test {

using namespace krv;

bool collect(const char* text, void* context) {
  static_cast<std::string*>(context)->append(text);
  return true;
}

struct Entry {
  uint32_t id;
  int32_t status;
  std::vector<uint8_t> value;
};

std::vector<uint8_t> blob(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out(8, 0);
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::memcpy(out.data() + 4, &count, 4);
  for (const Entry& e : entries) {
    const uint32_t words[3] = {e.id, static_cast<uint32_t>(e.status), static_cast<uint32_t>(e.value.size())};
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(words), reinterpret_cast<const uint8_t*>(words) + 12);
  }
  for (const Entry& e : entries) {
    if (e.status >= 0) out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::vector<uint8_t> wide(std::u16string_view text) {
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(text.data()),
                           reinterpret_cast<const uint8_t*>(text.data() + text.size()));
  out.insert(out.end(), {0, 0});
  return out;
}

std::string dumpBlob(const std::vector<uint8_t>& settings, const std::vector<uint8_t>& base, bool overridePass,
                     const char* prefix) {
  std::string out;
  dumpSettingBlob(collect, &out, settings, base, overridePass, prefix);
  return out;
}

// 1053 and 1046 are global numbers, 1059 a user-scoped number, 1069 user-scoped
// text, 1200 stored encrypted.
TEST(SettingBlobTest, FirstPassListsEveryEntryWithAValue) {
  const std::vector<uint8_t> settings = blob({{1053, 0, u32(30)},
                                              {1054, -1, {}},  // no value bytes
                                              {1069, 0, wide(u"corp\\alice")},
                                              {0x7777, 0, u32(5)},
                                              {1200, 0, wide(u"secret-id")}});
  EXPECT_EQ(dumpBlob(settings, {}, false, "RPC_Setting"),
            "RPC_Setting->A_DisconnectTimeout: 0x0000001e\r\n"
            "RPC_Setting->A_DefaultCredentials: corp\\alice\r\n"
            "RPC_Setting->7777 (Unknown): 0x00000005\r\n"
            "RPC_Setting->A_ZAN_KorvalisServices_Id: ***\r\n");
}

TEST(SettingBlobTest, OverridePassListsOnlyChangedUserSettings) {
  const std::vector<uint8_t> base = blob({{1059, 0, u32(1)}, {1069, 0, wide(u"old")}, {1053, 0, u32(30)}});
  const std::vector<uint8_t> user = blob({{1059, 0, u32(1)},          // same as the base: skipped
                                          {1069, 0, wide(u"new")},    // changed
                                          {1053, 0, u32(60)},         // not user-scoped: never listed
                                          {1046, -5, {}}});
  EXPECT_EQ(dumpBlob(user, base, true, "RPC_User_Setting_Override"),
            "RPC_User_Setting_Override->A_DefaultCredentials: new\r\n");
  // Without a base every user-scoped entry is listed.
  EXPECT_EQ(dumpBlob(user, {}, true, "P"), "P->A_DefaultPassthruMode: 0x00000001\r\nP->A_DefaultCredentials: new\r\n");
}

TEST(SettingBlobTest, DamagedBlobsListOnlyWhatTheyHold) {
  std::vector<uint8_t> cut = blob({{1053, 0, u32(30)}, {1069, 0, wide(u"abcdef")}});
  cut.resize(cut.size() - 4);  // the second value runs past the end
  EXPECT_EQ(dumpBlob(cut, {}, false, "S"), "S->A_DisconnectTimeout: 0x0000001e\r\n");
  std::vector<uint8_t> huge = blob({{1053, 0, u32(30)}});
  huge[4] = 0xFF;
  huge[7] = 0x7F;  // an entry count far past the end
  EXPECT_EQ(dumpBlob(huge, {}, false, "S"), "");
  EXPECT_EQ(dumpBlob({1, 2, 3}, {}, false, "S"), "");
}

class SettingValuesTest : public ::testing::Test {
 protected:
  SettingValuesTest() {
    env_.profile->set("Work");
    configSetCurrentSubkey("GWS vpn.example.org");
  }
  void setBinary(const char* name, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(configSetBinary(bytes.data(), static_cast<uint32_t>(bytes.size()), name, nullptr,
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
      ASSERT_EQ(configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                                    ConfigScope::ProfileCurrentSubkey),
                kStatusSuccess);
    }
  }
  std::string pass(const char* value, const char* base, const char* prefix) {
    std::string out;
    dumpSettingValues(collect, &out, value, base, prefix);
    return out;
  }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(SettingValuesTest, StoredBlobsAreDumpedInBothPasses) {
  setBinary("RpcSettings", blob({{1059, 0, u32(2)}, {1053, 0, u32(30)}}));
  setBinary("RpcUserSettings", blob({{1059, 0, u32(3)}}));
  EXPECT_EQ(pass("RpcSettings", nullptr, "RPC_Setting"),
            "RPC_Setting->A_DefaultPassthruMode: 0x00000002\r\nRPC_Setting->A_DisconnectTimeout: 0x0000001e\r\n");
  EXPECT_EQ(pass("RpcUserSettings", "RpcSettings", "RPC_User_Setting_Override"),
            "RPC_User_Setting_Override->A_DefaultPassthruMode: 0x00000003\r\n");
}

TEST_F(SettingValuesTest, WithoutABlobEverySettingOfTheTableIsListed) {
  setSetting(1053, "Settings", u"30");
  setSetting(1069, "Settings", u"global");
  setSetting(1069, "UserSettings", u"mine");
  setSetting(1059, "Settings", u"1");
  setSetting(1059, "UserSettings", u"1");
  ASSERT_EQ(configCreateEncryptionKey(kSettingsKeyLength), kStatusSuccess);
  setSetting(1200, "Settings", u"secret-id");
  const std::string first = pass("RpcSettings", nullptr, "RPC_Setting");
  size_t lines = 0;
  for (size_t at = first.find("\r\n"); at != std::string::npos; at = first.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, serverSettingTable().size());
  EXPECT_NE(first.find("RPC_Setting->A_DisconnectTimeout: 30\r\n"), std::string::npos);
  EXPECT_NE(first.find("RPC_Setting->A_DefaultCredentials: global\r\n"), std::string::npos);
  EXPECT_NE(first.find("RPC_Setting->A_ZAN_KorvalisServices_Id: ***\r\n"), std::string::npos);
  EXPECT_NE(first.find("RPC_Setting->A_BlockList: <NULL>\r\n"), std::string::npos);
  EXPECT_EQ(first.find("secret-id"), std::string::npos);
  // The override pass: only user-scoped settings whose user value differs.
  EXPECT_EQ(pass("RpcUserSettings", "RpcSettings", "O"), "O->A_DefaultCredentials: mine\r\n");
}

}  // namespace setting_values_test
