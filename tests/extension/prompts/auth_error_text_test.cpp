// The "AuthError" texts: which resource explains which status, with the
// qualified user name and the status put into its placeholders.
#include "extension/prompts/auth_error_text.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/fixtures/test_bundle.h"

namespace auth_error_text_test {

using namespace krv;

class AuthErrorTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each text names its table and identifier, and shows its arguments.
    std::map<std::string, std::string> prompts, errors;
    for (int id : {4261, 4269, 4273, 4274, 4275, 4276, 4289, 4298, 4307, 4329, 4334, 4338})
      prompts[std::to_string(id)] = "P" + std::to_string(id) + "[%s|%s]";
    for (int id : {11311, 11317, 11326, 11400, 22000, 22001, 22007, 22050, 22055, 22100, 22105, 22201})
      errors[std::to_string(id)] = "E" + std::to_string(id);
    bundle_.writeStrings("PromptStrings.plist", prompts);
    bundle_.writeStrings("AuthenticationErrorResource.plist", errors);
  }
  krv::testing::TestBundle bundle_;
};

TEST_F(AuthErrorTextTest, PromptErrorTexts) {
  struct Case {
    uint32_t type, primary, secondary;
    const char* user;
    const char* domain;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {12, 0x80070001, 0xC000006D, "bob", "CORP", "E11326"},  // taken as 1326
      {12, 0x80070006, 0xC000006D, "bob", "CORP", "E11326"},
      {12, 0x80070001, 0, "bob", "CORP", "P4261[CORP\\bob|]"},
      {12, 0x80070001, 0x80130002, "bob@corp", "CORP", "P4261[bob@corp|]"},  // never prefixed
      {12, 0x80070001, 0, "CORP2\\bob", "CORP", "P4261[CORP2\\bob|]"},
      {25, 0x80070001, 0, "bob", "", "P4307[bob|]"},
      {28, 0x80070001, 0, "bob", nullptr, "P4307[bob|]"},
      {23, 0x8007000F, 0, "bob", nullptr, "P4298[bob|]"},
      {12, 0x8007000F, 0xC000006D, "bob", nullptr, "P4289[bob|0xC000006D]"},  // not listed: the general text
      {12, 0x80070001, 0x80090311, "bob", nullptr, "E22000"},
      {12, 0x80070001, 0x80120006, "bob", nullptr, "E22105"},
      {12, 0x80070001, 0x8007002B, "bob", nullptr, "E22055"},                  // unlisted, with a text of its own
      {12, 0x80070001, 0x8007002C, "bob", nullptr, "P4289[bob|0x8007002C]"},  // ... whose text is missing
      {1, 0x80070014, 0, "bob", nullptr, "P4269[|]"},
      {2, 0x80070018, 0, "bob", nullptr, "P4273[|]"},
      {2, 0x80070099, 0, "bob", nullptr, "P4329[0x80070099|No string match for reason code.]"},
      {12, 0x80070099, 0, "bob", nullptr, "P4329[0x80070099|No string match for reason code.]"},
      {12, 0x00070030, 0, nullptr, nullptr, "P4338[|]"},
      {12, 0x0007002A, 0, nullptr, nullptr, "P4334[|]"},
      {12, 0, 0, "bob", nullptr, std::nullopt},
      {12, 0x80070001, 0xC000006D, nullptr, nullptr, std::nullopt},  // no user name
      {12, 5, 7, "bob", nullptr, "P4276[0x00000005|No string match for reason code.]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(promptErrorText(c.type, c.primary, c.secondary, c.user, c.domain), c.expected)
        << c.type << " " << std::hex << c.primary << " " << c.secondary;
}

TEST_F(AuthErrorTextTest, StatusTableAndFallbacks) {
  EXPECT_EQ(authenticationErrorText(1326, "n"), "E11326");
  EXPECT_EQ(authenticationErrorText(0x8007001E, "n"), "E11311");
  EXPECT_EQ(authenticationErrorText(0x80130000, "n"), "E22001");
  EXPECT_EQ(authenticationErrorText(0x80130006, "n"), "E22007");
  EXPECT_EQ(authenticationErrorText(0x5, "n"), "E22201");
  EXPECT_EQ(authenticationErrorText(1317, "n"), "E11317");
  EXPECT_EQ(authenticationErrorText(0x80130007, "n"), "P4289[n|0x80130007]");  // the gap in the run
  EXPECT_EQ(authenticationErrorText(0x52F, "n"), "P4289[n|0x0000052F]");     // listed, text missing
  EXPECT_EQ(authenticationErrorResourceId(0x80120003), 22102);
  EXPECT_EQ(authenticationErrorResourceId(0x80130008), 22008);
  EXPECT_EQ(authenticationErrorResourceId(0x80130007), std::nullopt);
  EXPECT_EQ(authenticationErrorResourceId(0x548), 22206);
}

}  // namespace auth_error_text_test
