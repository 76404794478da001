// The texts the program ships for credentials dialogs: every status of the
// status table and every path of the dialog error text finds its resource
// entry, and no placeholder is left unfilled.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extension/prompts/auth_error_text.h"
#include "platform/bundle/bundle.h"
#include "shared/resource_strings.h"
#include "tests/fixtures/event_capture.h"

namespace shipped_prompt_strings_test {

using namespace krv;

class ShippedPromptStringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = platform::Bundle::main();
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(),
                                                                 std::vector<std::string>{"en"}));
  }
  void TearDown() override { platform::Bundle::setMain(previous_); }
  std::shared_ptr<const platform::Bundle> previous_;
};

TEST_F(ShippedPromptStringsTest, EveryStatusOfTheTableHasItsText) {
  std::vector<uint32_t> statuses = {0x5, 0xEA, 0x80090311, 0x8007001C, 0x8007001D, 0x80070003, 0x80070026, 0x80070029,
                                    0x80070021, 0x8007001E, 0x8007002F, 0x80130008, 0x8013000B, 0x8013000C, 0x8013000D,
                                    0x8013000E, 0x8013000F, 0x548, 0x54B, 0x54F, 0x553, 0x555, 0x556, 0x557, 0x564,
                                    0x569, 0x576, 0x577, 0x5B4, 0x700, 0x701, 0x773, 0x774, 0x775, 0x78C, 0x78D, 0x78E,
                                    0x1B80, 0x1B8E, 0x1B90, 0x547};
  for (uint32_t s = 0x51F; s <= 0x533; ++s) statuses.push_back(s);
  for (uint32_t s = 0x6FA; s <= 0x6FE; ++s) statuses.push_back(s);
  for (uint32_t s = 0x80120001; s <= 0x80120006; ++s) statuses.push_back(s);
  for (uint32_t s = 0x80130000; s <= 0x80130006; ++s) statuses.push_back(s);
  for (uint32_t status : statuses) {
    const auto id = authenticationErrorResourceId(status);
    ASSERT_TRUE(id.has_value()) << std::hex << status;
    const auto text = resourceStringForId("AuthenticationErrorResource", *id, true);
    EXPECT_TRUE(text && text->as<std::string>() && !text->as<std::string>()->empty())
        << "no text " << *id << " for status 0x" << std::hex << status;
  }
  // The candidates outside the table.
  for (int32_t id : {11317, 22055, 22056}) {
    EXPECT_TRUE(resourceStringForId("AuthenticationErrorResource", id, true)) << id;
  }
}

TEST_F(ShippedPromptStringsTest, EveryDialogErrorPathFindsAText) {
  struct Case {
    uint32_t type, primary, secondary;
    bool namesTheUser;
  };
  const Case cases[] = {
      {12, 0x80070001, 0xC000006D, false},  // the logon failure's own text
      {12, 0x80070001, 0, true},            // 4261
      {22, 0x80070001, 0, true},            // 4307
      {12, 0x80070006, 0, true},            // 4298
      {12, 0x80070001, 0x12345, true},      // 4289: a status without a text
      {1, 0x80070014, 0, false},            // 4269
      {2, 0x80070016, 0, false},            // 4275
      {1, 0x80070017, 0, false},            // 4274
      {2, 0x80070018, 0, false},            // 4273
      {12, 0x00070030, 0, false},           // 4338
      {12, 0x0007002A, 0, false},           // 4334
      {12, 0x80000005, 0, false},           // 4329
      {12, 0x5, 0x7, false},                // 4276
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.type << " 0x" << std::hex << k.primary << " 0x" << k.secondary);
    const auto text = promptErrorText(k.type, k.primary, k.secondary, "alice", "CORP");
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->empty());
    EXPECT_EQ(text->find("%s"), std::string::npos) << *text;
    if (k.namesTheUser) {
      EXPECT_NE(text->find("CORP\\alice"), std::string::npos) << *text;
    }
  }
}

}  // namespace shipped_prompt_strings_test
