#include "system_vpn/vpn_configuration_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/fixtures/temp_dir.h"

namespace vpn_configuration_store_test {

using namespace krv::netext;

VpnConfiguration sample() {
  VpnConfiguration c;
  c.name = "Work-VPN";
  c.serverAddress = "gw.example.test";
  c.username = "alice";
  c.passwordReference = std::vector<uint8_t>{'W', 'o', 'r', 'k'};
  c.identityReference = std::vector<uint8_t>{0x00, 0xFF, 0x10};
  c.providerConfiguration = {{"Mode", krv::platform::PlistValue("full")},
                             {"Nested", krv::platform::PlistValue(krv::platform::PlistValue::Dictionary{
                                            {"Port", krv::platform::PlistValue(int64_t{5008})},
                                            {"On", krv::platform::PlistValue(true)}})}};
  c.routingMethod = 2;
  c.perApp = true;
  c.includeAllNetworks = true;
  return c;
}

Status parseText(const std::string& text, VpnConfiguration* out) {
  return parseVpnConfiguration(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                               out);
}

TEST(VpnConfigurationStore, RoundTripInPrivateFiles) {
  krv::testing::TempDir temp;
  VpnConfigurationStore store(temp.file("configs"));
  ASSERT_EQ(store.save(sample()), kStatusSuccess);
  VpnConfiguration back;
  ASSERT_EQ(store.load("Work-VPN", &back), kStatusSuccess);
  EXPECT_EQ(back, sample());
  struct stat st {};
  ASSERT_EQ(::stat(temp.file("configs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(temp.file("configs/Work-VPN.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.names(), std::vector<std::string>{"Work-VPN"});
  EXPECT_EQ(store.remove("Work-VPN"), kStatusSuccess);
  EXPECT_EQ(store.load("Work-VPN", &back), kStatusNotFound);
  EXPECT_EQ(store.remove("Work-VPN"), kStatusNotFound);
}

TEST(VpnConfigurationStore, NamesThatCannotBePaths) {
  krv::testing::TempDir temp;
  VpnConfigurationStore store(temp.file("configs"));
  VpnConfiguration c = sample();
  for (const char* name : {"", "..", ".hidden", "a/b", "../../etc/passwd", "with space",
                           "a-name-that-is-far-too-long-for-a-profile-record-0123456789-abcdefg"}) {
    c.name = name;
    EXPECT_EQ(store.save(c), kStatusInvalidArg) << name;
    VpnConfiguration out;
    EXPECT_EQ(store.load(name, &out), kStatusInvalidArg) << name;
  }
}

TEST(VpnConfigurationStore, RecordsReadBackWithFullValidation) {
  const std::string valid = vpnConfigurationToJson(sample());
  VpnConfiguration out;
  ASSERT_EQ(parseText(valid, &out), kStatusSuccess);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::pair<const char*, std::string> bad[] = {
      {"not JSON", "{"},
      {"not an object", "[1,2]"},
      {"unknown key", replaced("\"perApp\"", "\"password\": \"x\", \"perApp\"")},
      {"name missing", replaced("\"name\": \"Work-VPN\",", "")},
      {"name with a slash", replaced("\"Work-VPN\"", "\"a/b\"")},
      {"server empty", replaced("\"gw.example.test\"", "\"\"")},
      {"server not text", replaced("\"gw.example.test\"", "5")},
      {"routing method 3", replaced("\"routingMethod\": 2", "\"routingMethod\": 3")},
      {"routing method negative", replaced("\"routingMethod\": 2", "\"routingMethod\": -1")},
      {"reference not hex", replaced("\"576f726b\"", "\"57zz\"")},
      {"reference odd length", replaced("\"576f726b\"", "\"576\"")},
      {"flag not boolean", replaced("\"perApp\": true", "\"perApp\": 1")},
      {"dictionary value null", replaced("\"Mode\": \"full\"", "\"Mode\": null")},
      {"dictionary value fraction", replaced("\"Mode\": \"full\"", "\"Mode\": 1.5")},
      {"dictionary too deep",
       replaced("\"Mode\": \"full\"", "\"Mode\": {\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{\"h\":{}}}}}}}}}")},
      {"too large", std::string(kMaxVpnConfigurationBytes + 1, ' ')},
  };
  for (const auto& [name, text] : bad) {
    VpnConfiguration untouched = sample();
    EXPECT_EQ(parseText(text, &untouched), kStatusInvalidArg) << name;
    EXPECT_EQ(untouched, sample()) << name;
  }
}

TEST(VpnConfigurationStore, TheContentFilterConfigurationIsPartOfTheRecord) {
  VpnConfiguration c = sample();
  c.filterVendorConfiguration = krv::platform::PlistValue::Dictionary{
      {"appwhitelist", krv::platform::PlistValue(std::string("com.example.a"))},
      {"blockifnotconnected", krv::platform::PlistValue(std::string("yes"))}};
  c.filterIdentityReference = std::vector<uint8_t>{0xAB, 0x01};
  const std::string text = vpnConfigurationToJson(c);
  VpnConfiguration back;
  ASSERT_EQ(parseText(text, &back), kStatusSuccess);
  EXPECT_EQ(back, c);
  // A record without them reads back without them.
  ASSERT_EQ(parseText(vpnConfigurationToJson(sample()), &back), kStatusSuccess);
  EXPECT_FALSE(back.filterVendorConfiguration);
  EXPECT_FALSE(back.filterIdentityReference);
  for (const auto& [from, to] : {std::pair{std::string("\"ab01\""), std::string("\"xy\"")},
                                 std::pair{std::string("\"filterVendorConfiguration\": {"),
                                           std::string("\"filterVendorConfiguration\": 5, \"x\": {")}}) {
    std::string bad = text;
    const size_t at = bad.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bad.replace(at, from.size(), to);
    EXPECT_EQ(parseText(bad, &back), kStatusInvalidArg) << to;
  }
}

TEST(VpnConfigurationStore, AFileWhoseRecordNamesAnotherProfileIsRefused) {
  krv::testing::TempDir temp;
  VpnConfigurationStore store(temp.path());
  VpnConfiguration c = sample();
  c.name = "Other";
  krv::testing::writeTextFile(temp.file("Work-VPN.json"), vpnConfigurationToJson(c));
  krv::testing::writeTextFile(temp.file("Broken.json"), "{");
  VpnConfiguration out;
  EXPECT_EQ(store.load("Work-VPN", &out), kStatusInvalidArg);
  EXPECT_TRUE(store.names().empty());
  // Both files still count as records (the list shows them as not valid).
  EXPECT_EQ(store.recordNames(), (std::vector<std::string>{"Broken", "Work-VPN"}));
}

// The application's additions are optional: a record of the older form (as
// krv-vpnctl writes it) reads back enabled and described by its name, and is
// written back byte for byte; the additions round-trip, and `enabled` is
// written only when false.
TEST(VpnConfigurationStore, DescriptionAndEnabledAreOptional) {
  const std::string older = vpnConfigurationToJson(sample());
  EXPECT_EQ(older.find("enabled"), std::string::npos);
  EXPECT_EQ(older.find("localizedDescription"), std::string::npos);
  VpnConfiguration back;
  ASSERT_EQ(parseText(older, &back), kStatusSuccess);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(displayName(back), "Work-VPN");
  EXPECT_EQ(vpnConfigurationToJson(back), older);

  VpnConfiguration c = sample();
  c.localizedDescription = std::string("Corporate \u00e9 VPN");
  c.enabled = false;
  ASSERT_EQ(parseText(vpnConfigurationToJson(c), &back), kStatusSuccess);
  EXPECT_EQ(back, c);
  EXPECT_EQ(displayName(back), "Corporate \u00e9 VPN");
  c.enabled = true;
  EXPECT_EQ(vpnConfigurationToJson(c).find("enabled"), std::string::npos);
}

TEST(VpnConfigurationStore, AnOversizedOrMalformedDescriptionIsRefused) {
  krv::testing::TempDir temp;
  VpnConfigurationStore store(temp.file("configs"));
  VpnConfiguration c = sample();
  c.localizedDescription = std::string(kMaxLocalizedDescriptionBytes, 'd');
  EXPECT_EQ(store.save(c), kStatusSuccess);  // the most there may be
  c.name = "Second";
  c.localizedDescription = std::string(kMaxLocalizedDescriptionBytes + 1, 'd');
  EXPECT_EQ(store.save(c), kStatusInvalidArg);
  c.localizedDescription = std::string("with\0nul", 8);
  EXPECT_EQ(store.save(c), kStatusInvalidArg);
  EXPECT_EQ(store.names(), std::vector<std::string>{"Work-VPN"});
  std::string text = vpnConfigurationToJson(sample());
  text.insert(1, "\"enabled\": \"yes\",");
  VpnConfiguration out;
  EXPECT_EQ(parseText(text, &out), kStatusInvalidArg);
}

}  // namespace vpn_configuration_store_test
