#include <gtest/gtest.h>

#include "shared/string_utils.h"
#include "tests/fixtures/test_bundle.h"

namespace krv {
namespace {

TEST(KRVStringUtilsTest, TextTests) {
  EXPECT_EQ(KRVStringUtils::trim(" \t a b \t"), "a b");
  EXPECT_EQ(KRVStringUtils::trim("\n a \n"), "\n a \n");
  EXPECT_TRUE(KRVStringUtils::hasWhitespace("a\tb"));
  EXPECT_FALSE(KRVStringUtils::hasWhitespace("a\nb"));
  EXPECT_TRUE(KRVStringUtils::isNullOrEmptyString(std::nullopt));
  EXPECT_TRUE(KRVStringUtils::isNullOrEmptyString(" \t"));
  EXPECT_FALSE(KRVStringUtils::isNullOrEmptyString("\n"));
  EXPECT_TRUE(KRVStringUtils::stringIsEqualTo(std::nullopt, std::nullopt));
  EXPECT_FALSE(KRVStringUtils::stringIsEqualTo("a", std::nullopt));
  EXPECT_FALSE(KRVStringUtils::stringIsEqualTo("a", "A"));
  EXPECT_TRUE(KRVStringUtils::stringIsEqualTo("a", "a"));
  EXPECT_EQ(KRVStringUtils::selectionStringForLabel("Wi-Fi", true), "\u2713 Wi-Fi");
  EXPECT_EQ(KRVStringUtils::selectionStringForLabel("Wi-Fi", false), "\u2001 Wi-Fi");
}

TEST(KRVStringUtilsTest, IntegerValue) {
  const struct {
    std::optional<std::string> text;
    int64_t value;
  } cases[] = {{"12", 12}, {"-12", 0}, {"1 2", 0}, {"", 0}, {std::nullopt, 0}, {"0042", 42}, {"+1", 0}};
  for (const auto& c : cases) EXPECT_EQ(KRVStringUtils::integerValue(c.text), c.value) << c.text.value_or("nil");
}

TEST(KRVStringUtilsTest, ConnectionStateNames) {
  const char* names[] = {"DISCONNECTED", "IDLE", "CONNECTING", "CONNECTED", "UNREACHABLE", "PASSTHRU", "ROAMING",
                         "UNLOADED"};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(KRVStringUtils::stringValueForConnectionState(i), names[i]);
  EXPECT_STREQ(KRVStringUtils::stringValueForConnectionState(8), "");
  EXPECT_STREQ(KRVStringUtils::stringValueForConnectionState(static_cast<uint32_t>(-1)), "");
}

TEST(KRVStringUtilsTest, NetworkSpeedAndData) {
  EXPECT_EQ(KRVStringUtils::displayStringForNetworkSpeed(0), "");
  EXPECT_EQ(KRVStringUtils::displayStringForNetworkSpeed(999'999), "1000.00 kbps");
  EXPECT_EQ(KRVStringUtils::displayStringForNetworkSpeed(1'000'000), "1.00 Mbps");
  EXPECT_EQ(KRVStringUtils::displayStringForNetworkSpeed(2'500'000), "2.50 Mbps");
  EXPECT_EQ(KRVStringUtils::displayStringForNetworkSpeed(500), "0.50 kbps");
  EXPECT_EQ(KRVStringUtils::stringValueForData(std::vector<uint8_t>{'a', 0, 0x7F, ' ', 0xC3}), "a. .");
  EXPECT_EQ(KRVStringUtils::stringValueForData(std::nullopt), "");
}

class LocalizedTextsTest : public ::testing::Test {
 protected:
  LocalizedTextsTest() : bundle_({"fr"}) {
    bundle_.writeStrings("DisconnectReasons.plist", {{"34007", "Server went away"}});
    bundle_.writeStrings("DisconnectReasons_fr.plist", {{"34007", "Serveur parti"}});
    bundle_.writeStrings("ConnectStatus.plist", {{"34602", "Waiting"}});
    bundle_.writeStrings("EventCategories.plist", {{"20003", "Tunnel"}});
    bundle_.writeStrings("EventCategories_fr.plist", {{"20003", "Tunnel (fr)"}});
    bundle_.writeStrings("fr.lproj/Tessaru.strings", {{"kKRLocalizedVersion", "Version (fr)"}});
  }
  krv::testing::TestBundle bundle_;
};

TEST_F(LocalizedTextsTest, ReasonStatusAndCategoryTexts) {
  EXPECT_EQ(KRVStringUtils::stringValueForDisconnectReason(7), "Serveur parti");
  EXPECT_FALSE(KRVStringUtils::stringValueForDisconnectReason(8));
  EXPECT_EQ(KRVStringUtils::formattedDisconnectError(7), "Serveur parti [Reason 7]");
  EXPECT_EQ(KRVStringUtils::formattedDisconnectError(7, std::nullopt), KRVStringUtils::formattedDisconnectError(7));
  EXPECT_EQ(KRVStringUtils::formattedDisconnectError(7, "(extra)"), "Serveur parti (extra) [Reason 7]");
  EXPECT_EQ(KRVStringUtils::formattedSoftDisconnectError(7),
            "The device was disconnected from the Strandway server and will automatically attempt to "
            "reconnect.\n\nReason #7: Serveur parti");
  EXPECT_FALSE(KRVStringUtils::stringValueForConnectionStatus(0));
  EXPECT_EQ(KRVStringUtils::stringValueForConnectionStatus(2), "Waiting");
  EXPECT_EQ(KRVStringUtils::stringValueForEventCategory(3, true), "Tunnel (fr)");
  EXPECT_EQ(KRVStringUtils::stringValueForEventCategory(3, false), "Tunnel");
}

TEST_F(LocalizedTextsTest, VersionAndAboutText) {
  EXPECT_EQ(KRVStringUtils::versionString(), "Version (fr) 14.56.22794");
  const std::string about = KRVStringUtils::aboutText(std::nullopt);
  EXPECT_NE(about.find(kBuildYear), std::string::npos);
  EXPECT_EQ(about.find("%@"), std::string::npos);
  EXPECT_EQ(KRVStringUtils::aboutText("  "), about);
  EXPECT_EQ(KRVStringUtils::aboutText("ABC-123"), "Device ID: ABC-123\n\n" + about);
}

}  // namespace
}  // namespace krv

namespace krv {
namespace {

TEST(NormalizeDeviceNameTest, TrimsAndCutsAt63Units) {
  EXPECT_FALSE(KRVStringUtils::normalizeDeviceName(std::nullopt));
  EXPECT_FALSE(KRVStringUtils::normalizeDeviceName("   "));
  EXPECT_EQ(KRVStringUtils::normalizeDeviceName(" mac "), "mac");
  const std::string n63(63, 'a');
  EXPECT_EQ(KRVStringUtils::normalizeDeviceName(n63), n63);
  EXPECT_EQ(KRVStringUtils::normalizeDeviceName(n63 + "b"), n63);
  // 62 units and a character of two units: the pair is not split.
  const std::string pair = "\U0001F600";
  EXPECT_EQ(KRVStringUtils::normalizeDeviceName(std::string(62, 'a') + pair + "z"), std::string(62, 'a'));
  // Non-ASCII characters of one unit count once.
  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "\u00E4";
  const auto cut = KRVStringUtils::normalizeDeviceName(umlauts);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 63u * 2);
}

}  // namespace
}  // namespace krv
