#include "shared/vendor_dictionary.h"

#include <gtest/gtest.h>

#include <cctype>

namespace krv {
namespace {

using platform::PlistDate;
using platform::PlistValue;
using Dictionary = KRVVendorDictionary::Dictionary;

KRVVendorDictionary read(const Dictionary& d) { return KRVVendorDictionary::instanceFromDictionary(&d); }

TEST(VendorDictionaryTest, DefaultsAndTheirDictionary) {
  const KRVVendorDictionary model = KRVVendorDictionary::instanceFromDictionary(nullptr);
  EXPECT_EQ(model, KRVVendorDictionary());
  EXPECT_TRUE(model.eapValidateCert);
  EXPECT_TRUE(model.imaValidateCert);
  EXPECT_EQ(model.asDictionary(), (Dictionary{{"validateserver", "true"},
                                              {"validatetessaruserverui", "true"},
                                              {"createdbytessaru", "false"},
                                              {"blockpreconnectedtraffic", "false"}}));
}

TEST(VendorDictionaryTest, TextKeysInAnyCase) {
  const Dictionary d{{"Port", "443"},         {"DOMAIN", "corp"},          {"ServerSuffix", ".example.com"},
                     {"profileID", "p1"},     {"SerialNumber", "SN1"},     {"DeviceName", "laptop"},
                     {"UserName", "jane"},    {"PassWord", "pw"},          {"unknownkey", "ignored"}};
  const KRVVendorDictionary m = read(d);
  EXPECT_EQ(m.port, "443");
  EXPECT_EQ(m.domain, "corp");
  EXPECT_EQ(m.eapHost, ".example.com");
  EXPECT_EQ(m.profileId, "p1");
  EXPECT_EQ(m.serialNumber, "SN1");
  EXPECT_EQ(m.deviceName, "laptop");
  EXPECT_EQ(m.username, "jane");
  EXPECT_EQ(m.password, "pw");
  // Two spellings of one key: the later one in the dictionary's order wins.
  EXPECT_EQ(read({{"PORT", "1"}, {"Port", "2"}}).port, "2");
}

TEST(VendorDictionaryTest, ConvertedValues) {
  struct Case {
    const char* what;
    PlistValue value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"text", "443", "443"},
      {"number", 443, "443"},
      {"real", 443.0, "443"},
      {"boolean", true, "1"},
      {"list of text", PlistValue::Array{"443", "80"}, "443"},
      {"empty list", PlistValue::Array{}, std::nullopt},
      {"list of number", PlistValue::Array{443}, std::nullopt},
      {"dictionary", Dictionary{{"a", "b"}}, std::nullopt},
      {"date", PlistDate{1.0}, std::nullopt},
      {"data", PlistValue::Data{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Dictionary d{{"port", c.value}};
    EXPECT_EQ(KRVVendorDictionary::getValueFromDictionary(&d, "port"), c.expected) << c.what;
    // A value of another kind clears a text that an earlier key set.
    EXPECT_EQ(read({{"PORT", "1"}, {"port", c.value}}).port, c.expected) << c.what;
  }
  EXPECT_EQ(KRVVendorDictionary::getValueFromDictionary(nullptr, "port"), std::nullopt);
}

TEST(VendorDictionaryTest, TrueSetSwitches) {
  struct Case {
    PlistValue value;
    bool expected;
  };
  const Case cases[] = {{"TRUE", true}, {"Yes", true},  {1, true},     {"1", true},   {true, true},
                        {"on", false},  {"2", false},   {"", false},   {"no", false}, {0, false}};
  for (const char* key : {"validateserver", "ValidateTessaruServerUI", "createdbytessaru", "BlockPreConnectedTraffic"}) {
    for (const auto& c : cases) {
      const Dictionary d{{key, c.value}};
      const KRVVendorDictionary m = read(d);
      const std::string lower = [&] {
        std::string s = key;
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
      }();
      EXPECT_EQ(m.asDictionary().at(lower), PlistValue(c.expected ? "true" : "false")) << key;
    }
  }
  // Values that convert to nothing leave the default in place.
  EXPECT_TRUE(read({{"validateserver", Dictionary{}}}).eapValidateCert);
  EXPECT_TRUE(read({{"validateserver", PlistDate{0}}}).eapValidateCert);
  EXPECT_FALSE(read({{"validateserver", "off"}}).eapValidateCert);
}

TEST(VendorDictionaryTest, OverridesAreSetByAnyText) {
  const KRVVendorDictionary m = read({{"neverprompt", "maybe"}, {"validatetessaruserver", "YES"}});
  EXPECT_TRUE(m.neverPromptOverridePresent);
  EXPECT_FALSE(m.neverPromptOverride);
  EXPECT_TRUE(m.imaValidateCertOverridePresent);
  EXPECT_TRUE(m.imaValidateCertOverride);
  const Dictionary out = m.asDictionary();
  EXPECT_EQ(out.at("neverprompt"), PlistValue("false"));
  EXPECT_EQ(out.at("validatetessaruserver"), PlistValue("true"));
  EXPECT_FALSE(read({{"neverprompt", Dictionary{}}}).neverPromptOverridePresent);
}

TEST(VendorDictionaryTest, ThreeValuedSwitches) {
  struct Case {
    const char* value;
    bool present;
    bool enabled;
  };
  const Case cases[] = {{"true", true, true}, {"No", true, false}, {"1", true, true},
                        {"0", true, false},   {"maybe", false, false}};
  for (const auto& c : cases) {
    const KRVVendorDictionary debug = read({{"debugloggingenabled", c.value}});
    EXPECT_EQ(debug.debugLoggingOverridePresent, c.present) << c.value;
    EXPECT_EQ(debug.debugLoggingEnabled, c.enabled) << c.value;
    EXPECT_EQ(debug.asDictionary().count("debugloggingenabled"), c.present ? 1u : 0u) << c.value;
    const KRVVendorDictionary instant = read({{"virtualadapterinstantconfiguration", c.value}});
    EXPECT_EQ(instant.virtualAdapterInstantConfigurationPresent, c.present) << c.value;
    EXPECT_EQ(instant.virtualAdapterInstantConfiguration, c.enabled) << c.value;
  }
  // An unrecognised debug value withdraws an earlier spelling's presence but keeps its value;
  // one for the instant configuration changes nothing.
  const KRVVendorDictionary m = read({{"DEBUGLOGGINGENABLED", "yes"}, {"debugloggingenabled", "maybe"},
                                      {"VIRTUALADAPTERINSTANTCONFIGURATION", "yes"},
                                      {"virtualadapterinstantconfiguration", "maybe"}});
  EXPECT_FALSE(m.debugLoggingOverridePresent);
  EXPECT_TRUE(m.debugLoggingEnabled);
  EXPECT_TRUE(m.virtualAdapterInstantConfigurationPresent);
  EXPECT_TRUE(m.virtualAdapterInstantConfiguration);
}

TEST(VendorDictionaryTest, CertificateSummaryIsTakenAsItStands) {
  EXPECT_EQ(read({{"certificatesubjectsummary", "Jane Doe"}}).certSummary, "Jane Doe");
  EXPECT_EQ(read({{"CertificateSubjectSummary", "Jane Doe"}}).certSummary, "Jane Doe");
  EXPECT_EQ(read({{"certificatesubjectsummary", 12}}).certSummary, std::nullopt);  // no conversion
  EXPECT_EQ(read({{"certificatesubjectsummary", PlistValue::Array{"x"}}}).certSummary, std::nullopt);
}

TEST(VendorDictionaryTest, RoundTripThroughTheDictionary) {
  KRVVendorDictionary m;
  m.port = "443";
  m.domain = "corp";
  m.eapHost = ".example.com";
  m.profileId = "p";
  m.serialNumber = "s";
  m.deviceName = "d";
  m.username = "u";
  m.password = "pw";
  m.certSummary = "Jane Doe";
  m.eapValidateCert = false;
  m.imaValidateCert = false;
  m.imaValidateCertOverridePresent = true;
  m.imaValidateCertOverride = true;
  m.neverPromptOverridePresent = true;
  m.neverPromptOverride = true;
  m.createdByTessaru = true;
  m.blockPreConnectedTraffic = true;
  m.debugLoggingOverridePresent = true;
  m.debugLoggingEnabled = true;
  m.virtualAdapterInstantConfigurationPresent = true;
  m.virtualAdapterInstantConfiguration = false;
  const Dictionary d = m.asDictionary();
  EXPECT_EQ(d.size(), 17u);
  EXPECT_EQ(read(d), m);
}

TEST(VendorDictionaryTest, PasswordIsFilteredWhateverItsCase) {
  const Dictionary without{{"username", "jane"}, {"port", 443}};
  EXPECT_EQ(KRVVendorDictionary::filterSensitiveInformation(&without), without);
  const Dictionary with{{"username", "jane"}, {"password", "pw"}, {"Password", "pw2"}, {"PASSWORD", 7}};
  const auto filtered = KRVVendorDictionary::filterSensitiveInformation(&with);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, (Dictionary{{"username", "jane"}, {"password", ""}, {"Password", ""}, {"PASSWORD", ""}}));
  EXPECT_EQ(KRVVendorDictionary::filterSensitiveInformation(nullptr), std::nullopt);
}

}  // namespace
}  // namespace krv
