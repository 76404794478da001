// The disconnect reasons the program ships, as the popover's detail line
// shows them: each reads as a sentence of its own followed once by its
// number ("... [Reason 107]"), never a text that repeats the number; the
// reason of another user at the desktop says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "shared/string_utils.h"
#include "tests/fixtures/event_capture.h"

namespace shipped_disconnect_reasons_test {

using namespace krv;

class ShippedDisconnectReasonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = platform::Bundle::main();
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(),
                                                                 std::vector<std::string>{"en"}));
  }
  void TearDown() override { platform::Bundle::setMain(previous_); }
  std::shared_ptr<const platform::Bundle> previous_;
};

TEST_F(ShippedDisconnectReasonsTest, EachReasonNamesItsNumberOnce) {
  EXPECT_EQ(KRVStringUtils::formattedDisconnectError(107), "Another user took the desktop. [Reason 107]");
  int withText = 0;
  for (int32_t code = 0; code < 200; ++code) {
    const auto text = KRVStringUtils::stringValueForDisconnectReason(static_cast<uint32_t>(code));
    if (!text) continue;
    ++withText;
    const std::string shown = KRVStringUtils::formattedDisconnectError(code);
    const std::string number = std::to_string(code);
    EXPECT_EQ(shown.find(number), shown.rfind(number)) << shown;
    EXPECT_EQ(shown.find("(reason"), std::string::npos) << shown;
  }
  EXPECT_GT(withText, 100);
}

}  // namespace shipped_disconnect_reasons_test
