// The credential prompt without its window: the rows per prompt type, the
// answers and their checks (PIN lengths at the limits, the save-password
// choice, the domain inference), the row model, the certificate message and
// the window's layout arithmetic.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "app/model/app_settings.h"
#include "app/ui/prompts/auth_prompt_layout.h"
#include "app/ui/prompts/auth_prompt_settings.h"
#include "app/ui/prompts/cert_auth_message.h"
#include "tests/app/model/model_fixture.h"

namespace prompt_rows_test {

using namespace krv::app;
using json = nlohmann::json;
using krv::model_fixture::ModelTest;

// The save-password setting is the current profile's: "P1" of the store's
// profile source.
class PromptRowsTest : public ModelTest {
 protected:
  PromptRowsTest() { config_.profile->set("P1"); }
};

struct RowShape {
  int type;
  const char* name;  // "" for none
  const char* label;
  bool secure;
  bool enabled;
  const char* value;  // nullptr for none
};

void expectRows(const std::vector<KRVSettingModel>& rows, const std::vector<RowShape>& shapes, const std::string& what) {
  ASSERT_EQ(rows.size(), shapes.size()) << what;
  for (size_t i = 0; i < rows.size(); ++i) {
    const KRVSettingModel& r = rows[i];
    const RowShape& s = shapes[i];
    EXPECT_EQ(r.settingType, s.type) << what << " row " << i;
    EXPECT_EQ(r.name.value_or(""), s.name) << what << " row " << i;
    EXPECT_EQ(r.label.value_or(""), s.label) << what << " row " << i;
    EXPECT_EQ(r.secure, s.secure) << what << " row " << i;
    EXPECT_EQ(r.enabled, s.enabled) << what << " row " << i;
    EXPECT_EQ(r.stringValue.has_value(), s.value != nullptr) << what << " row " << i;
    if (s.value && r.stringValue) {
      EXPECT_EQ(*r.stringValue, s.value) << what << " row " << i;
    }
    EXPECT_FALSE(r.selectable) << what << " row " << i;
  }
}

TEST_F(PromptRowsTest, RowsPerPromptType) {
  KRVAppSettings::setSavePasswords(true);
  const struct {
    const char* what;
    int type;
    json prompt;
    std::vector<RowShape> rows;
  } cases[] = {
      {"change password", 1, json::object(),
       {{1, "AuthPassword", "Old password", true, true, nullptr},
        {1, "AuthNewPassword", "New password", true, true, nullptr},
        {1, "ConfirmNew", "New password", true, true, nullptr}}},
      {"logon notice", 3, {{"AuthLogonNotice", "line one\\nline two"}},
       {{0, "", "line one\nline two", false, true, nullptr}}},
      {"passcode", 5, json::object(), {{1, "AuthPasscode", "Passcode", true, true, nullptr}}},
      {"new PIN of the user's choice", 6, {{"AuthNewPinUserSelectable", 1}},
       {{1, "AuthNewPin", "New PIN", true, true, nullptr}, {1, "ConfirmNew", "Confirm PIN", true, true, nullptr}}},
      {"system PIN", 6, {{"AuthNewPinUserSelectable", 0}, {"AuthNewPin", "4711"}},
       {{0, "AuthNewPin", "New PIN: 4711", false, true, nullptr}}},
      {"generic token", 7, json::object(), {{1, "AuthGenericToken", "Value", true, true, nullptr}}},
      {"user name and password, domain in the name", 12,
       {{"AuthName", "CORP\\user1"}, {"AuthDomain", "OTHER"}, {"AuthAllowIdentityChange", "true"},
        {"AllowSavedPasswords", "true"}},
       {{1, "AuthName", "Username", false, true, "CORP\\user1"},
        {1, "AuthPassword", "Password", true, true, nullptr},
        {1, "AuthDomain", "Domain", false, false, "CORP"},
        {2, "SavePassword", "Save password", false, true, nullptr}}},
      {"user name and password, fixed identity", 12, {{"AuthName", "bob"}, {"AuthDomain", "OTHER"}},
       {{1, "AuthName", "Username", false, false, "bob"},
        {1, "AuthPassword", "Password", true, true, nullptr},
        {1, "AuthDomain", "Domain", false, false, "OTHER"}}},
      {"user name and passcode", 23, {{"AuthAllowIdentityChange", "true"}},
       {{1, "AuthName", "Username", false, true, nullptr}, {1, "AuthPasscode", "Passcode", true, true, nullptr}}},
      {"user name only", 30, {{"AuthName", "erin"}}, {{1, "AuthName", "Username", false, false, "erin"}}},
      {"unknown", 9, json::object(), {}},
  };
  for (const auto& c : cases) {
    const auto rows = KRVAuthPromptSettings::settingsForPromptType(c.type, c.prompt);
    expectRows(rows, c.rows, c.what);
  }
  const auto save = KRVAuthPromptSettings::settingsForPromptType(
      12, {{"AllowSavedPasswords", "true"}, {"AuthAllowIdentityChange", "true"}});
  ASSERT_EQ(save.size(), 4u);
  EXPECT_TRUE(save[3].boolValue) << "ticked while the setting is on";
  EXPECT_EQ(KRVAuthPromptSettings::settingsForPromptType(12, {{"AllowSavedPasswords", "false"}}).size(), 3u);
}

TEST_F(PromptRowsTest, PinRowsCarryTheDisallowedCharactersOfADigitsOnlyPin) {
  const auto digits = KRVAuthPromptSettings::settingsForPromptType(6, {{"AuthNewPinUserSelectable", 1}});
  ASSERT_EQ(digits.size(), 2u);
  for (const auto& row : digits) {
    ASSERT_TRUE(row.disallowedCharacters);
    EXPECT_TRUE(row.disallowedCharacters->contains(U'a'));
    EXPECT_FALSE(row.disallowedCharacters->contains(U'7'));
  }
  const auto alnum = KRVAuthPromptSettings::settingsForPromptType(
      6, {{"AuthNewPinUserSelectable", 1}, {"AuthNewPinAlphanumeric", "true"}});
  for (const auto& row : alnum) EXPECT_FALSE(row.disallowedCharacters);
}

// The rows of a prompt type with the typed values filled in by name.
std::vector<KRVSettingModel> filled(int type, const json& prompt, const std::map<std::string, std::string>& typed,
                                    bool saveTicked = false) {
  auto rows = KRVAuthPromptSettings::settingsForPromptType(type, prompt);
  for (auto& r : rows) {
    if (r.name && typed.count(*r.name)) r.stringValue = typed.at(*r.name);
    if (r.name == "SavePassword") r.boolValue = saveTicked;
  }
  return rows;
}

TEST_F(PromptRowsTest, AnswersAndTheirChecks) {
  const std::string pinSize4to6 = "The new PIN must be between 4 and 6 digits long.";
  const struct {
    const char* what;
    int type;
    json prompt;
    std::map<std::string, std::string> typed;
    std::optional<json> answer;  // none: the error below
    std::string error;
  } cases[] = {
      {"change password, old empty", 1, json::object(), {{"AuthNewPassword", "n"}, {"ConfirmNew", "n"}}, std::nullopt,
       "The old password cannot be empty."},
      {"change password, confirmation empty", 1, json::object(), {{"AuthPassword", "o"}, {"AuthNewPassword", "n"}},
       std::nullopt, "The new password cannot be empty."},
      {"change password, mismatch", 2, json::object(),
       {{"AuthPassword", "o"}, {"AuthNewPassword", "n1"}, {"ConfirmNew", "n2"}}, std::nullopt,
       "The new passwords do not match."},
      {"change password", 1, json::object(), {{"AuthPassword", "o"}, {"AuthNewPassword", "n"}, {"ConfirmNew", "n"}},
       json{{"AuthPassword", "o"}, {"AuthNewPassword", "n"}}, ""},
      {"logon notice", 3, json::object(), {}, json::object(), ""},
      {"passcode empty", 4, json::object(), {}, std::nullopt, "You must enter a passcode."},
      {"passcode", 4, json::object(), {{"AuthPasscode", " 12 "}}, json{{"AuthPasscode", " 12 "}}, ""},
      {"PIN below the minimum", 6, {{"AuthNewPinUserSelectable", 1}}, {{"AuthNewPin", "123"}, {"ConfirmNew", "123"}},
       std::nullopt, pinSize4to6},
      {"PIN at the minimum", 6, {{"AuthNewPinUserSelectable", 1}}, {{"AuthNewPin", "1234"}, {"ConfirmNew", "1234"}},
       json{{"AuthNewPin", "1234"}}, ""},
      {"PIN at the maximum", 6, {{"AuthNewPinUserSelectable", 1}},
       {{"AuthNewPin", "123456"}, {"ConfirmNew", "123456"}}, json{{"AuthNewPin", "123456"}}, ""},
      {"PIN above the maximum", 6, {{"AuthNewPinUserSelectable", 1}},
       {{"AuthNewPin", "1234567"}, {"ConfirmNew", "1234567"}}, std::nullopt, pinSize4to6},
      // Two UTF-16 units each: three of them are six units, at the maximum; four are eight.
      {"PIN counted in UTF-16 units", 6, {{"AuthNewPinUserSelectable", 1}},
       {{"AuthNewPin", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"ConfirmNew", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
       json{{"AuthNewPin", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}}, ""},
      {"PIN of four two-unit characters", 6, {{"AuthNewPinUserSelectable", 1}},
       {{"AuthNewPin", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"ConfirmNew", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
       std::nullopt, pinSize4to6},
      {"PINs differ", 6, {{"AuthNewPinUserSelectable", 1}}, {{"AuthNewPin", "1234"}, {"ConfirmNew", "4321"}},
       std::nullopt, "The PINs do not match."},
      {"token empty", 7, json::object(), {}, std::nullopt, "You must enter a value."},
      {"user name of spaces", 12, {{"AuthAllowIdentityChange", "true"}}, {{"AuthName", "   "}}, std::nullopt,
       "You must enter a username."},
      {"user name trimmed, password as typed, domain sent", 12, {{"AuthAllowIdentityChange", "true"}},
       {{"AuthName", " bob\t"}, {"AuthPassword", " pw "}, {"AuthDomain", " CORP "}},
       json{{"AuthName", "bob"}, {"AuthPassword", " pw "}, {"AuthDomain", "CORP"}}, ""},
      {"empty domain and password are sent", 12, {{"AuthAllowIdentityChange", "true"}}, {{"AuthName", "bob"}},
       json{{"AuthName", "bob"}, {"AuthPassword", ""}, {"AuthDomain", ""}}, ""},
      {"domain inside the name drops the domain row", 12, {{"AuthAllowIdentityChange", "true"}},
       {{"AuthName", "bob@corp.example"}, {"AuthPassword", "pw"}, {"AuthDomain", "CORP"}},
       json{{"AuthName", "bob@corp.example"}, {"AuthPassword", "pw"}}, ""},
      {"user name and passcode", 23, {{"AuthAllowIdentityChange", "true"}}, {{"AuthName", "carol"}},
       std::nullopt, "You must enter a username and passcode."},
      {"user name only", 30, {{"AuthAllowIdentityChange", "true"}}, {{"AuthName", "erin"}}, json{{"AuthName", "erin"}},
       ""},
      {"unknown type", 9, json::object(), {}, json::object(), ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto answer = KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
        c.type, filled(c.type, c.prompt, c.typed), false, std::nullopt, 4, 6, false, &error);
    EXPECT_EQ(answer.has_value(), c.answer.has_value()) << c.what << ": " << error;
    if (answer && c.answer) {
      EXPECT_EQ(*answer, *c.answer) << c.what;
    }
    if (!c.answer) {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  std::string error;
  EXPECT_EQ(KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
                6, {}, true, std::string("9911"), 4, 6, false, &error),
            json({{"AuthNewPin", "9911"}}));
  EXPECT_FALSE(KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
      6, filled(6, {{"AuthNewPinUserSelectable", 1}}, {{"AuthNewPin", "12"}}), false, std::nullopt, 4, 6, true,
      &error));
  EXPECT_EQ(error, "The new PIN must be between 4 and 6 characters long.");
}

TEST_F(PromptRowsTest, SavePasswordAnswersFollowTheBoxAndSetTheSetting) {
  const json prompt = {{"AuthAllowIdentityChange", "true"}, {"AllowSavedPasswords", "true"}};
  std::string error;
  KRVAppSettings::setSavePasswords(false);
  auto answer = KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
      12, filled(12, prompt, {{"AuthName", "bob"}}, true), false, std::nullopt, 0, 0, false, &error);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("SavePassword", ""), "true");
  EXPECT_TRUE(KRVAppSettings::savePasswords());

  answer = KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
      12, filled(12, prompt, {{"AuthName", "bob"}}, false), false, std::nullopt, 0, 0, false, &error);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->contains("SavePassword"));
  EXPECT_FALSE(KRVAppSettings::savePasswords()) << "a cleared box turns the setting off";

  KRVAppSettings::setSavePasswords(true);
  answer = KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
      12, filled(12, {{"AuthAllowIdentityChange", "true"}}, {{"AuthName", "bob"}}), false, std::nullopt, 0, 0, false,
      &error);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(KRVAppSettings::savePasswords()) << "a prompt without the box turns it off too";
}

TEST(PromptRowHelpers, DomainInferenceAndDisplayNames) {
  const struct {
    std::optional<std::string> user;
    std::optional<std::string> domain;
  } domains[] = {
      {std::nullopt, std::nullopt},   {std::string(), std::nullopt},     {"bob", std::nullopt},
      {"CORP\\bob", "CORP"},          {"bob@corp.example", "corp.example"}, {"A\\b@c", "A"},
      {"\\bob", std::string()},       {"bob@", std::string()},
  };
  for (const auto& d : domains) EXPECT_EQ(KRVAuthPromptSettings::domainInUserString(d.user), d.domain) << d.user.value_or("(none)");

  EXPECT_EQ(KRVAuthPromptSettings::displayStringForUser(std::nullopt, "CORP"), "Unknown user");
  EXPECT_EQ(KRVAuthPromptSettings::displayStringForUser("CORP\\bob", "OTHER"), "CORP\\bob");
  EXPECT_EQ(KRVAuthPromptSettings::displayStringForUser("bob", std::nullopt), "bob");
  EXPECT_EQ(KRVAuthPromptSettings::displayStringForUser("bob", ""), "bob");
  EXPECT_EQ(KRVAuthPromptSettings::displayStringForUser("bob", "CORP"), "CORP\\bob");

  EXPECT_TRUE(KRVAuthPromptSettings::isNilOrEmpty(std::nullopt));
  EXPECT_TRUE(KRVAuthPromptSettings::isNilOrEmpty(" \t "));
  EXPECT_FALSE(KRVAuthPromptSettings::isNilOrEmpty(" x "));
}

TEST(PromptRowHelpers, PromptValuesOfTheWrongKindReadAsAbsent) {
  const json p = {{"n", 5}, {"s", "12"}, {"neg", "-3"}, {"bad", "12x"}, {"f", 1.5}, {"o", json::object()}};
  EXPECT_EQ(promptInteger(p, "n"), 5);
  EXPECT_EQ(promptInteger(p, "s"), 12);
  EXPECT_EQ(promptInteger(p, "neg"), -3);
  EXPECT_FALSE(promptInteger(p, "bad"));
  EXPECT_FALSE(promptInteger(p, "f"));
  EXPECT_FALSE(promptInteger(p, "o"));
  EXPECT_FALSE(promptText(p, "n"));
  EXPECT_FALSE(promptText(json::array(), "n"));
  // A number where a text belongs gives rows without that value, never a crash.
  const auto rows = KRVAuthPromptSettings::settingsForPromptType(12, {{"AuthName", 7}, {"AuthDomain", json::array()}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].stringValue);
}

TEST(SettingModel, DefaultsFactoriesAndDescriptions) {
  KRVSettingModel plain;
  EXPECT_TRUE(plain.isEnabled());
  EXPECT_EQ(plain.settingType, 0);
  const auto password = KRVSettingModel::passwordSettingWithName("AuthPassword", "Password");
  EXPECT_EQ(password.settingType, 1);
  EXPECT_TRUE(password.isSecure() && password.isRequired() && password.isEnabled());
  EXPECT_FALSE(password.stringValue);

  auto secret = password;
  secret.stringValue = "hunter2";
  EXPECT_EQ(secret.description(), "Password: ***") << "a secure row never describes its value";
  EXPECT_EQ(KRVSettingModel::stringSettingWithLabel("User", "bob").description(), "User: bob");
  EXPECT_EQ(KRVSettingModel::labelSettingWithLabel("Notice").description(), "Notice");
  EXPECT_EQ(KRVSettingModel::boolSettingWithLabel("Save", true).description(), "Save: 1");
  KRVSettingModel odd;
  odd.settingType = 9;
  EXPECT_EQ(odd.description(), "Unhandled settingType");
}

TEST(CertificateMessage, TheFourCases) {
  const std::string head = "A certificate is required for this connection.\n\n";
  const struct {
    const char* what;
    json prompt;
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"found, summary equals the user name",
       {{"AuthCertFound", "true"}, {"AuthCertSummary", "alice"}, {"AuthName", "alice"}},
       head + "Using certificate:\nalice", std::nullopt},
      {"found with another user name",
       {{"AuthCertFound", "true"}, {"AuthCertSummary", "CN=Alice"}, {"AuthName", "alice"}},
       head + "Using certificate:\nCN=Alice\nfor user alice", std::nullopt},
      {"found without a summary", {{"AuthCertFound", "true"}, {"AuthName", "  "}},
       head + "Using certificate:\nThe certificate could not be read.", std::nullopt},
      {"not found whatever else", {{"AuthCertFound", "false"}, {"AuthCertSummary", "x"}, {"AuthName", "y"}},
       head + "The certificate for this connection was not found.", std::nullopt},
      {"with an error", {{"AuthError", "expired"}},
       "A certificate is required for this connection, but there was an error:\n\nexpired\n\n"
       "The certificate for this connection was not found.",
       std::string("expired")},
  };
  for (const auto& c : cases) {
    std::optional<std::string> error;
    EXPECT_EQ(KRVCertAuthMessage::messageFromResponseDictionary(c.prompt, &error), c.text) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// Wrapped heights by text: the texts of the test are made to wrap as listed.
class TableMetrics final : public TextMetrics {
 public:
  double heightForWrappingString(const std::string& text, PromptFont, double) override {
    const auto it = heights.find(text);
    return it == heights.end() ? 16 : it->second;
  }
  std::map<std::string, double> heights;
};

TEST(AuthPromptLayout, RowsStackUpwardsAndTheWindowGrows) {
  TableMetrics m;
  m.heights = {{"info", 16}, {"two lines", 34.5}};
  AuthPromptLayout layout(m, 400, 100, 60);
  const size_t info = layout.createInfo("info");
  EXPECT_EQ(layout.viewHeight(), 124);  // 16 + 8
  EXPECT_EQ(layout.controls()[info], (PromptFrame{80, 49, 310, 24}));
  const auto [label, input] = layout.addTextRow();
  EXPECT_EQ(layout.viewHeight(), 152);
  EXPECT_EQ(layout.controls()[info].y, 77) << "earlier rows move up";
  EXPECT_EQ(layout.controls()[label], (PromptFrame{75, 51, 100, 20}));
  EXPECT_EQ(layout.controls()[input], (PromptFrame{180, 53, 202, 20}));
  const size_t caption = layout.addCaptionRow("two lines");
  // y = 25 - (34.5 - 20), height 42.5; growth truncated to 42.
  EXPECT_EQ(layout.controls()[caption], (PromptFrame{80, 10.5 + 42, 310, 42.5}));
  EXPECT_EQ(layout.viewHeight(), 194);
}

TEST(AuthPromptLayout, ErrorLineGrowthAndIconLoop) {
  TableMetrics m;
  m.heights = {{"short", 16}, {"also short", 18}, {"three lines", 50}};
  // The icon's bottom edge (10) lies below the first error line's top (20 + 16 + 8 = 44):
  // the window grows by 10 until it does not (four steps, icon at 50).
  AuthPromptLayout layout(m, 420, 100, 10);
  const size_t e = layout.setError("short");
  EXPECT_EQ(layout.iconY(), 50 + 16);
  EXPECT_EQ(layout.viewHeight(), 140 + 16);
  EXPECT_EQ(layout.controls()[e], (PromptFrame{10, 25 + 16, 400, 24}));

  // Not taller than the line's height (24): only the text changes.
  layout.setError("also short");
  EXPECT_EQ(layout.viewHeight(), 156);
  EXPECT_EQ(layout.controls()[e].height, 24);

  // Taller: the line gets its wrapped height plus 8 and the window grows by H - O.
  layout.setError("three lines");
  EXPECT_EQ(layout.viewHeight(), 156 + 26);
  EXPECT_EQ(layout.controls()[e], (PromptFrame{10, -5 + 26, 400, 58}));
  EXPECT_TRUE(layout.hasErrorLine());
}

}  // namespace prompt_rows_test
