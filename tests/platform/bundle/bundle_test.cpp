#include <gtest/gtest.h>

#include "platform/bundle/bundle.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace {

using krv::testing::writeTextFile;

std::string stringsFile(const std::string& key, const std::string& value) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" + key + "</key><string>" + value +
         "</string></dict></plist>";
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(dir_.file("en.lproj/Tessaru.strings"), stringsFile("kHello", "Hello"));
    writeTextFile(dir_.file("de.lproj/Tessaru.strings"), stringsFile("kHello", "Hallo"));
    writeTextFile(dir_.file("fr.lproj/Other.plist"), stringsFile("a", "b"));
    writeTextFile(dir_.file("Top.plist"), stringsFile("a", "b"));
  }
  krv::testing::TempDir dir_;
};

TEST_F(BundleTest, PreferredLocalizationsFollowTheUserWithRegionFallback) {
  EXPECT_EQ(Bundle(dir_.path(), {"de_CH", "fr"}).preferredLocalizations(),
            (std::vector<std::string>{"de", "fr", "en"}));
  EXPECT_EQ(Bundle(dir_.path(), {"ja"}).preferredLocalizations(), (std::vector<std::string>{"en"}));
  EXPECT_EQ(Bundle(dir_.file("missing"), {"de"}).preferredLocalizations(), (std::vector<std::string>{"en"}));
}

TEST_F(BundleTest, LocalizedStringFallsBackToEnglishThenToTheDefault) {
  const Bundle german(dir_.path(), {"de_DE"});
  EXPECT_EQ(german.localizedString("kHello", "Hi", "Tessaru"), "Hallo");
  EXPECT_EQ(german.localizedString("kMissing", "Default", "Tessaru"), "Default");
  EXPECT_EQ(german.localizedString("kMissing", "", "Tessaru"), "");
  const Bundle japanese(dir_.path(), {"ja"});
  EXPECT_EQ(japanese.localizedString("kHello", "Hi", "Tessaru"), "Hello");
  writeTextFile(dir_.file("de.lproj/Tessaru.strings"), "damaged");
  EXPECT_EQ(Bundle(dir_.path(), {"de_DE"}).localizedString("kHello", "Hi", "Tessaru"), "Hello");
  EXPECT_EQ(german.localizedString("kHello", "Hi", "../x"), "Hi");
}

TEST_F(BundleTest, AStringTableIsReadOncePerBundle) {
  const Bundle german(dir_.path(), {"de"});
  EXPECT_EQ(german.localizedString("kHello", "Hi", "Tessaru"), "Hallo");
  EXPECT_EQ(german.localizedString("kBye", "Bye", "Tessaru"), "Bye");
  writeTextFile(dir_.file("de.lproj/Tessaru.strings"), stringsFile("kBye", "Tsch\xC3\xBCss"));
  writeTextFile(dir_.file("fr.lproj/Tessaru.strings"), stringsFile("kHello", "Salut"));
  // The tables read before (and the one found missing) stay as they were.
  EXPECT_EQ(german.localizedString("kHello", "Hi", "Tessaru"), "Hallo");
  EXPECT_EQ(german.localizedString("kBye", "Bye", "Tessaru"), "Bye");
  EXPECT_EQ(Bundle(dir_.path(), {"de"}).localizedString("kBye", "Bye", "Tessaru"), "Tsch\xC3\xBCss");
  EXPECT_EQ(Bundle(dir_.path(), {"de"}).localizedString("kHello", "Hi", "Tessaru"), "Hello");
}

TEST_F(BundleTest, BinaryTablesAndNonStringEntries) {
  PlistValue::Dictionary dict;
  dict["kHello"] = "Hej";
  dict["kNumber"] = 7;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(plistToBinary(PlistValue(std::move(dict)), &bytes), kStatusSuccess);
  writeTextFile(dir_.file("sv.lproj/Tessaru.strings"), std::string(bytes.begin(), bytes.end()));
  const Bundle swedish(dir_.path(), {"sv_SE"});
  EXPECT_EQ(swedish.localizedString("kHello", "Hi", "Tessaru"), "Hej");
  EXPECT_EQ(swedish.localizedString("kNumber", "7?", "Tessaru"), "7?");
}

TEST_F(BundleTest, LanguagesNameOnlyFoldersOfTheBundle) {
  writeTextFile(dir_.file("Tessaru.strings"), stringsFile("kHello", "outside"));
  writeTextFile(dir_.file("x/.lproj/Tessaru.strings"), stringsFile("kHello", "outside"));
  for (const char* language : {"..", "../de", "x/", "/tmp"}) {
    EXPECT_EQ(Bundle(dir_.file("en.lproj"), {language}).localizedString("kHello", "Hi", "Tessaru"), "Hi") << language;
    EXPECT_EQ(Bundle(dir_.path(), {language}).localizedString("kHello", "Hi", "Tessaru"), "Hello") << language;
  }
}

TEST_F(BundleTest, ResourcesAreFoundAtTheTopThenInLocalizations) {
  const Bundle french(dir_.path(), {"fr"});
  EXPECT_EQ(french.pathForResource("Top", "plist"), dir_.file("Top.plist"));
  EXPECT_EQ(french.pathForResource("Other", "plist"), dir_.file("fr.lproj/Other.plist"));
  EXPECT_EQ(Bundle(dir_.path(), {}).pathForResource("Other", "plist"), "");
  EXPECT_EQ(french.pathForResource("../Top", "plist"), "");
}

TEST(UserLanguagesTest, EnvironmentIsCleanedUp) {
  ::setenv("LANGUAGE", "de_DE.UTF-8:fr@euro:C", 1);
  EXPECT_EQ(userLanguagesFromEnvironment(), (std::vector<std::string>{"de_DE", "fr"}));
  ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace krv::platform
