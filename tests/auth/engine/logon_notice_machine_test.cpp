// The logon notice machine under UserAuth, with the prompt bridge on a real
// entity table and the host's answers through the bridge.
#include <gtest/gtest.h>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/prompt_bridge.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/auth/engine/prompt_table_fixture.h"

namespace logon_notice_machine_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::makeChild;
using E = AuthEventCode;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

inline constexpr char kCreds[] = "creds";
inline constexpr char kAttempt[] = "attempt";

TEST(LogonNoticePromptRecord, Layout) {
  const Bytes r = authLogonNoticePromptRecord(0x04031967, 2, "Hi \xC3\xA9");  // "Hi é": 4 units
  ASSERT_EQ(r.size(), 36u + 8);
  const Bytes expected = {3, 0, 0, 0, 16, 0, 0, 0, 0x67, 0x19, 0x03, 0x04, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          16, 0, 0, 0, 80, 0, 0, 0, 4, 0, 0, 0, 'H', 0, 'i', 0, ' ', 0, 0xE9, 0};
  EXPECT_EQ(r, expected);
  EXPECT_EQ(authLogonNoticePromptRecord(1, 2, "").size(), 36u);
  EXPECT_TRUE(authLogonNoticePromptRecord(1, 2, "\xFF\xFE").empty());  // not UTF-8
}

class LogonNoticeTest : public prompt_table_fixture::PromptTableTest {
 protected:
  void SetUp() override {
    PromptTableTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = makeChild<kCreds>;
    m.authenticateUser = makeChild<kAttempt>;
    m.logonNotice = authMakeLogonNoticeTreeCtx;
    authSetBindingChildMakers(m);
  }
  // The attempt succeeded with a notice text: the notice machine runs.
  void toNotice(const char* text = "Authorised use only") {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    finish(E::BEGIN_USER_AUTH);
    finish(E::USER_CREDS_READY);
    ASSERT_EQ(b().setContinuityName(text), kStatusSuccess);
    sentBefore_ = tunnel_.sentMessages().size();
    finish(E::USER_AUTHENTICATED);
  }
  // The host's answer: the notice's own record (type 3) naming the event,
  // or the cancel record of a dialog (type 21).
  void hostAnswers(E event, uint32_t type = 3) { PromptTableTest::hostAnswers(event, type); }

  size_t sentBefore_ = 0;
};

TEST_F(LogonNoticeTest, ShownAndAcceptedEndsBound) {
  toNotice();
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], authLogonNoticePromptRecord(id_, user_, "Authorised use only"));
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 16u);
  hostAnswers(E::LOGON_NOTICE_ACCEPTED);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 0u);
  EXPECT_EQ(tunnel_.sentMessages().size(), sentBefore_ + 1);  // message 52
  EXPECT_EQ(state(), "WaitOnNextConversation");
}

TEST_F(LogonNoticeTest, AcceptedForTheUserAfterReason12WithoutTheMark) {
  entities_.setAuthWithoutNotice(user_, false);
  entities_.setLastReasonOf(user_, 12);
  toNotice();
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(state(), "WaitOnNextConversation");
  authBindingTeardown(&b());
  // With the mark set the notice is shown.
  entities_.setAuthWithoutNotice(user_, true);
  toNotice();
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(LogonNoticeTest, DialogsQuelledDeclineTheNotice) {
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  toNotice();
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(terminations(), Strings{"8007000a 51"});
}

TEST_F(LogonNoticeTest, DialogCancelReleasesTheKindAndReachesTheParent) {
  toNotice();
  hostAnswers(E::DLG_USER_CANCEL, 21);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 0u);
  EXPECT_EQ(terminations(), Strings{"8007000a 50"});
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  EXPECT_EQ(b().internalUnbind, 1);
}

}  // namespace logon_notice_machine_test
