#include "extension/notifications/notifications.h"

#include <gtest/gtest.h>

#include "session/extension_state/vpn_extension_info.h"
#include "tests/fixtures/fake_extension_services.h"

namespace krv {
namespace notifications_test {

using Dictionary = platform::PlistValue::Dictionary;

class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest() { VpnExtensionInfo::resetForTesting(); }
  ~NotificationsTest() override { VpnExtensionInfo::resetForTesting(); }
  krv::testing::FakeExtensionServices services_;
};

TEST_F(NotificationsTest, BalloonsStoreTheirDictionaryAndPost) {
  struct Case {
    std::function<Status()> show;
    Status status;
    Dictionary expected;
  } cases[] = {
      {[] { return showBalloon("Reconnecting", true, false); }, 0,
       Dictionary{{"BalloonMessage", "Reconnecting"}, {"BalloonShowDisconnect", "true"}}},
      {[] { return showDebugBalloon("break at 12"); }, 0,
       Dictionary{{"BalloonMessage", "break at 12"}, {"NotificationType", "NotificationTypeDebug"}}},
      // A debug break's C text: shown when ASCII, otherwise nothing (it has no status of
      // its own; a non-zero one here means "nothing posted").
      {[] { clientShowDebugBalloon("DEBUG_BREAK -- unit:12, run"); return Status{0}; }, 0,
       Dictionary{{"BalloonMessage", "DEBUG_BREAK -- unit:12, run"}, {"NotificationType", "NotificationTypeDebug"}}},
      {[] { clientShowDebugBalloon("caf\xc3\xa9"); return makeStatus(0x80000006); }, makeStatus(0x80000006), Dictionary{}},
      {[] { return showBalloonMessage(u"Gateway \u00e9", false); }, 0, Dictionary{{"BalloonMessage", "Gateway \xc3\xa9"}}},
      {[] { return showBalloonMessage(u"", false); }, makeStatus(0x80000006), Dictionary{}},
      {[] { return showBalloonMessage(nullptr, false); }, makeStatus(0x80000006), Dictionary{}},
      {[] { return showBalloonString(nullptr, true); }, makeStatus(0x80000006), Dictionary{}},
  };
  for (auto& c : cases) {
    VpnExtensionInfo::setBalloonInfo(nullptr);
    const auto posted = services_.notifications().size();
    EXPECT_EQ(c.show(), c.status);
    EXPECT_EQ(VpnExtensionInfo::copyBalloonInfo(), c.expected);
    EXPECT_EQ(services_.notifications().size(), posted + (c.status == 0 ? 1 : 0));
  }
  EXPECT_EQ(services_.notifications().back(), kNotificationBalloon);
}

TEST_F(NotificationsTest, WithdrawnPromptPostsCancelOnlyToAPresentApplication) {
  postAuthPrompt(Dictionary{{"AuthPromptType", int64_t{12}}});
  EXPECT_TRUE(VpnExtensionInfo::hasAuthPromptInfo());
  EXPECT_EQ(withdrawAuthPrompt(), 0);
  EXPECT_FALSE(VpnExtensionInfo::hasAuthPromptInfo());
  VpnExtensionInfo::setAppPresent(true);
  EXPECT_EQ(withdrawAuthPrompt(), 0);
  EXPECT_EQ(services_.notifications(),
            (std::vector<std::string>{"com.korvalis.Tessaru.notification.authrequest", kNotificationAuthCancel}));
}

TEST(QualifiedUserName, DomainIsAddedOnlyToPlainNames) {
  EXPECT_EQ(formatQualifiedUserName("alice", "CORP"), "CORP\\alice");
  EXPECT_EQ(formatQualifiedUserName("alice@corp.example", "CORP"), "alice@corp.example");
  EXPECT_EQ(formatQualifiedUserName("OTHER\\alice", "CORP"), "OTHER\\alice");
  EXPECT_EQ(formatQualifiedUserName("alice", ""), "alice");
  EXPECT_EQ(formatQualifiedUserName("alice", nullptr), "alice");
  EXPECT_EQ(formatQualifiedUserName(nullptr, "CORP"), std::nullopt);
}

TEST(PromptText, CutAt256UnitsWithoutSplittingASurrogatePair) {
  EXPECT_EQ(promptTextUnits("abc"), u"abc");
  EXPECT_EQ(promptTextUnits(std::string(300, 'x')).size(), 255u);
  // 254 units, then a character outside the basic plane: it does not fit whole and is left out.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const auto cut = promptTextUnits(std::string(254, 'y') + emoji);
  EXPECT_EQ(cut, std::u16string(254, u'y'));
  const auto fits = promptTextUnits(std::string(253, 'y') + emoji);
  ASSERT_EQ(fits.size(), 255u);
  EXPECT_EQ(fits[253], 0xD83D);
  EXPECT_EQ(fits[254], 0xDE00);
  EXPECT_EQ(promptTextUnits("a\xC3"), u"a\uFFFD");  // a truncated sequence
}

}  // namespace notifications_test
}  // namespace krv
