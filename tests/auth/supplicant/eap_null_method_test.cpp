#include "auth/supplicant/eap_null_method.h"

#include <gtest/gtest.h>

#include "tests/fixtures/config_test_env.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"

namespace eap_null_method_test {

using Bytes = std::vector<uint8_t>;
using Ids = std::vector<EapMethodId>;

TEST(EapTypeSpec, ListsAsTheyParse) {
  struct Case {
    const char16_t* text;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {u"25,13", {{25}, {13}}},
      {u"  25, 13", {{25}, {13}}},
      {u"25 ,13", {{13}}},  // a space after a number drops the entry
      {u"0,256,1", {{1}}},
      {u"254-9-5", {{254, 9, 5}}},
      {u"254- 9- 5", {{254, 9, 5}}},
      {u"254-16777216-5,254-16777215-5", {{254, 16777215, 5}}},
      {u"254-9", {}},
      {u"254--5,254-9-", {}},
      {u"", {}},
      {u",,25,", {{25}}},
      {u"x,2a,26", {{26}}},
      {u"99999999999,4", {{4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(eapParseTypeList(c.text), c.expected) << std::u16string_view(c.text).size();
}

TEST(EapTypeSpec, DesiredTypesFromTheSettings) {
  krv::testing::ConfigTestEnv env;
  env.profile->set("corp");
  EXPECT_EQ(eapDesiredTypes(1), (Ids{{25}, {13}}));
  EXPECT_EQ(eapDesiredTypes(2), (Ids{{25}, {13}}));
  // Server setting 939 excludes types from user sessions only.
  ASSERT_EQ(krv::configSetCurrentSubkey("gw"), kStatusSuccess);
  const std::u16string version = u"1";
  const std::u16string disallowed = u"25, 6";
  ASSERT_EQ(krv::configSetWideString(version.data(), version.size(), "LastVersion", "Settings",
                                     krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  ASSERT_EQ(krv::configSetWideString(disallowed.data(), disallowed.size(), "000003AB", "UserSettings",
                                     krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  EXPECT_EQ(eapDesiredTypes(1), (Ids{{13}}));
  EXPECT_EQ(eapDesiredTypes(2), (Ids{{25}, {13}}));
  ASSERT_EQ(krv::configSetDword(0, "AllowCertAuth", nullptr, krv::ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(eapDesiredTypes(1), (Ids{}));
  ASSERT_EQ(krv::configDeleteValue("000003AB", "UserSettings", krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  EXPECT_EQ(eapDesiredTypes(1), (Ids{{25}}));
  EXPECT_EQ(eapDesiredTypes(2), (Ids{{25}, {13}}));  // device sessions keep 13
  const std::u16string device = u"13,6";
  ASSERT_EQ(krv::configSetWideString(device.data(), device.size(), "SupportedEapTypesDA", nullptr,
                                     krv::ConfigScope::Global),
            kStatusSuccess);
  EXPECT_EQ(eapDesiredTypes(2), (Ids{{13}, {6}}));
  const std::u16string tooLong(300, u'1');
  ASSERT_EQ(krv::configSetWideString(tooLong.data(), tooLong.size(), "SupportedEapTypes", nullptr,
                                     krv::ConfigScope::Global),
            kStatusSuccess);
  EXPECT_EQ(eapDesiredTypes(1), (Ids{{25}}));  // the default, minus 13
  std::u16string text;
  uint32_t bytes = 0;
  EXPECT_EQ(eapGetSupportedTypes(text, bytes), kStatusSuccess);
  EXPECT_EQ(text, tooLong);  // the hello text takes a longer value on the retry
  EXPECT_EQ(bytes, 602u);
}

TEST(EapTypeSpec, SupportedTypesDefault) {
  krv::testing::ConfigTestEnv env;
  std::u16string text;
  uint32_t bytes = 0;
  EXPECT_EQ(eapGetSupportedTypes(text, bytes), kStatusSuccess);
  EXPECT_EQ(text, u"25,13");
  EXPECT_EQ(bytes, 12u);
}

TEST(EapNak, Layouts) {
  const Bytes legacy = {1, 9, 0, 6, 26, 0};
  EXPECT_EQ(eapBuildNak(legacy.data(), {{25}, {13}}), (Bytes{2, 9, 0, 7, 3, 25, 13}));
  EXPECT_EQ(eapBuildNak(legacy.data(), {}), (Bytes{2, 9, 0, 6, 3, 0}));
  EXPECT_EQ(eapBuildNak(legacy.data(), {{25}}), (Bytes{2, 9, 0, 6, 3, 25}));
  EXPECT_EQ(eapBuildNak(legacy.data(), {{25}, {254, 9, 5}}), (Bytes{2, 9, 0, 7, 3, 25, 254}));
  const Bytes expanded = {1, 9, 0, 12, 254, 0, 0, 9, 0, 0, 0, 5};
  EXPECT_EQ(eapBuildNak(expanded.data(), {{25}, {254, 9, 5}}),
            (Bytes{2, 9, 0, 28, 254, 0, 0, 0, 0, 0, 0, 3,  // expanded Nak head
                   254, 0, 0, 0, 0, 0, 0, 25,              // legacy 25
                   254, 0, 0, 9, 0, 0, 0, 5}));            // vendor 9, type 5
  EXPECT_EQ(eapBuildNak(expanded.data(), {}), (Bytes{2, 9, 0, 20, 254, 0, 0, 0, 0, 0, 0, 3, 254, 0, 0, 0, 0, 0, 0, 0}));
  uint32_t size = 3;
  EXPECT_EQ(eapBuildNakPacket(legacy.data(), nullptr, size, {{25}, {13}, {6}}), kStatusEapBufferTooSmall);
  EXPECT_EQ(size, 8u);
}

TEST(EapMethodIds, LegacyAndExpanded) {
  struct Case {
    Bytes packet;
    bool valid;
    EapMethodId id;
  };
  const std::vector<Case> cases = {
      {{1, 1, 0, 5, 25}, true, {25}},
      {{1, 1, 0, 4}, false, {}},
      {{1, 1, 0, 11, 254, 0, 0, 0, 0, 0, 0}, false, {}},
      {{1, 1, 0, 12, 254, 0, 0, 0, 0, 0, 0, 26}, true, {26}},             // vendor 0, type below 254
      {{1, 1, 0, 12, 254, 0, 0, 0, 0, 0, 1, 0}, true, {254, 0, 256}},     // full big-endian vendor type
      {{1, 1, 0, 12, 254, 0, 0, 0, 26, 0, 0, 0}, true, {254, 0, 0x1A000000}},
      {{1, 1, 0, 12, 254, 0, 0, 9, 0, 0, 0, 5}, true, {254, 9, 5}},
      {{1, 1, 0, 12, 255, 0, 0, 9, 0, 0, 0, 5}, true, {255}},
  };
  for (const Case& c : cases) {
    EapMethodId id;
    ASSERT_EQ(eapGetMethodId(c.packet.data(), id), c.valid) << int(c.packet[3]);
    if (c.valid) {
      EXPECT_EQ(id, c.id) << int(c.packet[4]);
    }
  }
}

TEST(EapMethodCallbacks, ResponseHeaderAndConfigStrings) {
  const Bytes legacy = {1, 4, 0, 6, 26, 0};
  uint8_t buffer[16] = {};
  EXPECT_EQ(eapMethodBuildResponseHeader(legacy.data(), buffer, 4), nullptr);
  EXPECT_EQ(eapMethodBuildResponseHeader(legacy.data(), buffer, 9), buffer + 5);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{2, 4, 0, 9, 26}));
  const Bytes expanded = {1, 4, 0, 12, 254, 0, 0, 9, 0, 0, 0, 5};
  EXPECT_EQ(eapMethodBuildResponseHeader(expanded.data(), buffer, 11), nullptr);
  EXPECT_EQ(eapMethodBuildResponseHeader(expanded.data(), buffer, 14), buffer + 12);
  EXPECT_EQ(Bytes(buffer, buffer + 12), (Bytes{2, 4, 0, 14, 254, 0, 0, 9, 0, 0, 0, 5}));

  // {format 1, total, user 5, domain 0, password 3, "jane", "pw"}
  Bytes record(20 + 16, 0);
  const uint32_t head[5] = {1, 36, 5, 0, 3};
  std::memcpy(record.data(), head, sizeof head);
  const char16_t strings[] = u"jane\0pw";
  std::memcpy(record.data() + 20, strings, 16);
  uint32_t units = 0;
  const char16_t* user = eapConfigGetUserName(record.data(), &units);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::u16string(user, units - 1), u"jane");
  EXPECT_EQ(eapConfigGetDomain(record.data(), &units), nullptr);
  const char16_t* password = eapConfigGetPassword(record.data(), &units);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(std::u16string(password, units - 1), u"pw");
  record[0] = 32;
  EXPECT_EQ(eapConfigGetUserName(record.data(), &units), nullptr);
  // Counts beyond the record's size are refused.
  record[0] = 1;
  record[16] = 40;
  EXPECT_EQ(eapConfigGetPassword(record.data(), &units), nullptr);
}

}  // namespace eap_null_method_test
