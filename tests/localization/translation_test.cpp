#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "localization/catalogue.h"
#include "localization/localizations.h"
#include "platform/bundle/bundle.h"
#include "platform/plist/property_list.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_bundle.h"

namespace krv {
namespace {

// The German table of the fixture bundle, key by name.
const std::map<std::string, std::string> kGerman = {
    {"Cancel", "Abbrechen"},
    {"On", "Ein"},
    {"Off", "Aus"},
    {"Configurations", "Konfigurationen"},
    {"DebugLogging", "Debug-Protokoll"},
    {"NotConfigured", "Nicht eingerichtet"},
    {"Connection", "Verbindung"},
    {"Yes", "Ja"},
    {"NO", "NEIN"},
    // Translations whose placeholders fit.
    {"TcpDetailsAddressFormat", "Port %2$@ auf %1$@"},
    {"HttpDetailsPageRetrievedFormatWithDescription", "HTTP %2$ld (%3$@) nach %1$ld ms"},
    {"DisconnectReasonFormat", "%@ [Grund %d]"},
    {"SoftDisconnectErrorFormat", "%3$@ (#%2$ld)\n%1$@"},
    {"PercentageFormat", "%ld %%"},
    {"ForUserFormat", "%1$@ und nochmals %1$@"},
    // Translations whose placeholders do not fit: the English is used.
    {"ConnectingTo", "Verbinde mit %@ %@"},                    // an extra placeholder
    {"TcpDetailsHostPortFormat", "Verbinde mit %1$@"},         // a missing one
    {"PingPacketFormat", "Paket %@: "},                        // %@ for an integer
    {"MenuConnect", "Verbinde %0$@"},                          // position 0
    {"MenuDisconnect", "Trenne %10$@"},                        // position 10
    {"MenuState", "Status %12345678901234567890$@"},           // a 20-digit position
    {"CertEnterPassword", "Passwort f\xC3\xBCr %@ zu 100%"},   // a lone percent sign
    {"LatencyFormat", "%@ ms %"},                              // a percent sign at the end
    {"CertImportError", "Fehler bei %s"},                      // an unknown conversion
    {"UnableToDeleteConfigurationFormat", "%1$@: %@"},         // mixed forms
    {"PingMillisecondsLabelFormat", "%1$d ms"},                // a positional %d
    {"DiagnosticReportSummary", "Ergebnis: %@ %lld"},           // %lld is not known
};

std::map<std::string, std::string> keyed(const std::map<std::string, std::string>& byName) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : byName) out["kKRLocalized" + name] = text;
  return out;
}

class TranslationTest : public ::testing::Test {
 protected:
  TranslationTest() : bundle_({"de_DE"}) { bundle_.writeStrings("de.lproj/Tessaru.strings", keyed(kGerman)); }
  ~TranslationTest() override { localization::setLookupHookForTesting(nullptr); }

  // Installs a bundle with a German table of its own, without forgetting the
  // texts already looked up (as a running program's bundle never changes).
  void replaceBundle(const std::map<std::string, std::string>& byName) {
    const auto bytes = platform::plistToXml(platform::PlistValue([&] {
      platform::PlistValue::Dictionary dict;
      for (const auto& [key, text] : keyed(byName)) dict[key] = text;
      return dict;
    }()));
    krv::testing::writeTextFile(other_.file("de.lproj/Tessaru.strings"), std::string(bytes.begin(), bytes.end()));
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(other_.path(), std::vector<std::string>{"de"}));
  }

  krv::testing::TestBundle bundle_;
  krv::testing::TempDir other_;
};

TEST_F(TranslationTest, TranslatedPlainTexts) {
  EXPECT_EQ(Localizations::Cancel(), "Abbrechen");
  EXPECT_EQ(Localizations::Done(), "Done");
  // Equal English texts are separate texts: a translation of one leaves the
  // other, and Yes/YES and No/NO are four texts.
  const struct {
    std::string translated, partner, partnerEnglish;
  } pairs[] = {
      {Localizations::On(), Localizations::SwitchLabelOn(), "On"},
      {Localizations::Off(), Localizations::SwitchLabelOff(), "Off"},
      {Localizations::Configurations(), Localizations::VPNConfigurations(), "Configurations"},
      {Localizations::DebugLogging(), Localizations::MenuDebugLogging(), "Debug logging"},
      {Localizations::NotConfigured(), Localizations::ReportingStatusNotConfigured(), "Not configured"},
      {Localizations::Connection(), Localizations::ReportingStatusLabel(), "Connection"},
      {Localizations::Yes(), Localizations::YES(), "YES"},
      {Localizations::NO(), Localizations::No(), "No"},
  };
  for (const auto& p : pairs) {
    EXPECT_NE(p.translated, p.partnerEnglish);
    EXPECT_EQ(p.partner, p.partnerEnglish);
  }
  // An empty default without an entry is empty, never the key.
  EXPECT_EQ(Localizations::NoValue(), "");
}

TEST_F(TranslationTest, FittingTranslationsAreFilledByPosition) {
  EXPECT_EQ(Localizations::TcpDetailsAddressFormat("gw.example", "443"), "Port 443 auf gw.example");
  EXPECT_EQ(Localizations::HttpDetailsPageRetrievedFormatWithDescription(120, 404, "Not Found"),
            "HTTP 404 (Not Found) nach 120 ms");
  EXPECT_EQ(Localizations::DisconnectReasonFormat("Weg", 7), "Weg [Grund 7]");
  EXPECT_EQ(Localizations::SoftDisconnectErrorFormat("Getrennt", 12, "Zeit"), "Zeit (#12)\nGetrennt");
  EXPECT_EQ(Localizations::PercentageFormat(42), "42 %");
  EXPECT_EQ(Localizations::ForUserFormat("ann"), "ann und nochmals ann");
}

TEST_F(TranslationTest, UnfitTranslationsGiveTheEnglishFormat) {
  const struct {
    std::string got, english;
  } cases[] = {
      {Localizations::ConnectingTo("gw"), "Connecting to gw"},
      {Localizations::TcpDetailsHostPortFormat("gw", "80"), "Performing TCP/IP connection to gw:80"},
      {Localizations::PingPacketFormat(3), "Packet 3: "},
      {Localizations::MenuConnect("Office"), "Connect to Office"},
      {Localizations::MenuDisconnect("Office"), "Disconnect from Office"},
      {Localizations::MenuState("idle"), "Strandway is idle"},
      {Localizations::CertEnterPassword("id"), "Enter password for id"},
      {Localizations::LatencyFormat("12"), "12 ms"},
      {Localizations::CertImportError("id"), "Error importing certificate id"},
      {Localizations::UnableToDeleteConfigurationFormat("Office", "busy"),
       "Unable to delete the configuration Office. Error: busy"},
      {Localizations::PingMillisecondsLabelFormat(5), "5 ms"},
      {Localizations::DiagnosticReportSummary("ok"), "Diagnostic result: ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.english);
}

TEST_F(TranslationTest, PlainTextsKeepTheirFirstValueFormatsDoNot) {
  EXPECT_EQ(Localizations::Cancel(), "Abbrechen");
  EXPECT_EQ(Localizations::DisconnectReasonFormat("Weg", 7), "Weg [Grund 7]");
  replaceBundle({{"Cancel", "Stornieren"}, {"Done", "Fertig"}, {"DisconnectReasonFormat", "%@ (%d)"}});
  EXPECT_EQ(Localizations::Cancel(), "Abbrechen");
  EXPECT_EQ(Localizations::Done(), "Fertig");  // not read before: looked up in the new bundle
  EXPECT_EQ(Localizations::DisconnectReasonFormat("Weg", 7), "Weg (7)");
  localization::resetTextStoreForTesting();
  EXPECT_EQ(Localizations::Cancel(), "Stornieren");
}

std::map<std::string, int>* g_lookups = nullptr;
void countLookup(std::string_view key) { ++(*g_lookups)[std::string(key)]; }

TEST_F(TranslationTest, APlainTextIsLookedUpOnceAFormatAtEachCall) {
  std::map<std::string, int> lookups;
  g_lookups = &lookups;
  localization::setLookupHookForTesting(&countLookup);
  for (int i = 0; i < 3; ++i) {
    Localizations::Cancel();
    Localizations::PercentageFormat(i);
  }
  localization::setLookupHookForTesting(nullptr);
  EXPECT_EQ(lookups, (std::map<std::string, int>{{"kKRLocalizedCancel", 1}, {"kKRLocalizedPercentageFormat", 3}}));
}

}  // namespace
}  // namespace krv
