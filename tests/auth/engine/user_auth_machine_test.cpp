// The UserAuth machine under the Binding machine, with recording children
// for GettingCreds, AuthenticateUser, the password change and the notice.
#include <gtest/gtest.h>

#include "auth/engine/binding_machine.h"
#include "auth/engine/prompt_bridge.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "tests/auth/engine/binding_machine_fixture.h"

namespace user_auth_machine_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::makeChild;
using E = AuthEventCode;
using Strings = std::vector<std::string>;

inline constexpr char kCreds[] = "creds";
inline constexpr char kAttempt[] = "attempt";
inline constexpr char kPassword[] = "password";
inline constexpr char kNotice[] = "notice";

class UserAuthTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = makeChild<kCreds>;
    m.authenticateUser = makeChild<kAttempt>;
    m.ntlmChangePassword = makeChild<kPassword>;
    m.logonNotice = makeChild<kNotice>;
    authSetBindingChildMakers(m);
  }
  // Binding machine in UserAuth for user 2 (fast reconnect as told).
  void toUserAuth(bool fastReconnect = false) {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, 2);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    b().fastReconnect = fastReconnect;
    childLog().clear();
    finish(E::BEGIN_USER_AUTH);
    ASSERT_EQ(state(), "UserAuth");
  }
  std::string userAuthState() {
    TreeCtx* binding = b().root->child;
    return binding && binding->child ? binding->child->currentState->name() : "";
  }
  Strings entityCalls(size_t from) {
    const auto all = entities_.calls();
    return Strings(all.begin() + std::min(from, all.size()), all.end());
  }
};

TEST_F(UserAuthTest, CredentialsThenAttemptThenBound) {
  toUserAuth();
  EXPECT_EQ(b().userAuthInProgress, 1);
  EXPECT_EQ(b().credentialEntity, 2u);
  EXPECT_EQ(userAuthState(), "GettingCreds");
  finish(E::USER_CREDS_READY);
  EXPECT_TRUE(entities_.called("clear-reset 2"));
  EXPECT_EQ(userAuthState(), "AuthenticatingUser");
  EXPECT_EQ(childLog(), (Strings{"creds INIT_ACTION", "attempt INIT_ACTION"}));
  const size_t before = entities_.calls().size();
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(entityCalls(before), (Strings{"start-hold 2 0", "without-notice 2"}));
  EXPECT_EQ(state(), "WaitOnNextConversation");
  EXPECT_EQ(b().userAuthenticated, 1);
  EXPECT_EQ(b().userAuthInProgress, 0);
}

TEST_F(UserAuthTest, HeldTokenClearsTheSecretInsteadOfHolding) {
  toUserAuth();
  const uint8_t token[3] = {1, 2, 3};
  ASSERT_TRUE(b().storeFastReconnectToken(token, 3));
  finish(E::USER_CREDS_READY);
  const size_t before = entities_.calls().size();
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(entityCalls(before), (Strings{"secret 2", "end-hold 2", "without-notice 2"}));
}

TEST_F(UserAuthTest, FastReconnectSkipsCredentialsAndTouchesNoHold) {
  toUserAuth(true);
  EXPECT_EQ(userAuthState(), "AuthenticatingUser");
  EXPECT_EQ(childLog(), Strings{"attempt INIT_ACTION"});
  const size_t before = entities_.calls().size();
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(entityCalls(before), Strings{"without-notice 2"});
  EXPECT_EQ(b().fastReconnect, 0);
  EXPECT_EQ(state(), "WaitOnNextConversation");
}

TEST_F(UserAuthTest, LogonNoticeAcceptedSendsMessage52AndEndsAuthenticated) {
  toUserAuth();
  finish(E::USER_CREDS_READY);
  ASSERT_EQ(b().setContinuityName("Authorised use only"), kStatusSuccess);
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(userAuthState(), "LogonNotice");
  EXPECT_EQ(childLog().back(), "notice INIT_ACTION");
  const size_t sent = tunnel_.sentMessages().size();
  finish(E::LOGON_NOTICE_ACCEPTED);
  EXPECT_EQ(tunnel_.sentMessages().size(), sent + 1);
  EXPECT_TRUE(entities_.called("clear-without-notice 2"));
  EXPECT_FALSE(entities_.called("without-notice 2"));
  EXPECT_EQ(state(), "WaitOnNextConversation");
}

TEST_F(UserAuthTest, RejectionWithoutReasonAsksAgainWithTheGenericStatus) {
  toUserAuth();
  finish(E::USER_CREDS_READY);
  b().setError(0, makeStatus(0x80070001), 0, 0, 0, 44);
  finish(E::ENTITY_REJECTED);
  EXPECT_TRUE(entities_.called("end-hold 2"));
  EXPECT_EQ(userAuthState(), "GettingCreds");
  EXPECT_EQ(b().lastError.status, 0x80070001u);
  EXPECT_EQ(b().getErrorStatus(), 0);
  EXPECT_EQ(std::count(childLog().begin(), childLog().end(), "creds INIT_ACTION"), 2);
}

TEST_F(UserAuthTest, RejectionWithAReasonFailsTheBinding) {
  toUserAuth();
  finish(E::USER_CREDS_READY);
  b().setError(61, 0, 0, 0, 0, 45);
  finish(E::ENTITY_REJECTED);
  EXPECT_EQ(terminations(), Strings{"80070001 61"});
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  EXPECT_EQ(b().userAuthInProgress, 0);
  EXPECT_EQ(b().credentialEntity, 2u);
}

TEST_F(UserAuthTest, CredentialTypeRefusedClearsTheSessionAndAsksAgain) {
  toUserAuth();
  finish(E::USER_CREDS_READY);
  const size_t before = entities_.calls().size();
  finish(E::NAK_CRED_TYPE);
  EXPECT_EQ(entityCalls(before), (Strings{"clear-session 2", "reset 2"}));
  EXPECT_EQ(userAuthState(), "GettingCreds");
}

TEST_F(UserAuthTest, ExpiredPasswordRunsTheChangeThenANewAttempt) {
  toUserAuth();
  finish(E::USER_CREDS_READY);
  finish(E::NTLM_PASS_EXPIRED_CHANGE_ALLOWED);
  EXPECT_EQ(userAuthState(), "NTLMChangePassword");
  EXPECT_EQ(b().lastError.status, 0x80070014u);
  finish(E::NTLM_PASS_CHANGE_SUCCESSFUL);
  EXPECT_EQ(userAuthState(), "AuthenticatingUser");
  EXPECT_EQ(std::count(childLog().begin(), childLog().end(), "attempt INIT_ACTION"), 2);
}

TEST_F(UserAuthTest, ReauthenticationKeepsTheCredentialEntityAndTheNoticeShowsOnce) {
  entities_.setNotice(2, 5, true, false);
  toUserAuth();
  finish(E::USER_CREDS_READY);
  finish(E::USER_AUTHENTICATED);
  ASSERT_EQ(state(), "WaitOnNextConversation");
  EXPECT_TRUE(entities_.called("raise 2 4"));
  EXPECT_TRUE(entities_.called("notice-shown 2"));
  ASSERT_EQ(b().credentialEntity, 2u);

  // The server asks to authenticate entity 4 again.
  AuthBindingChildMakers m = authBindingChildMakers();
  m.reAuth = authMakeReAuthTreeCtx;
  authSetBindingChildMakers(m);
  entities_.setExists(4);
  krv::gateway::GwAuthMessage request;
  request.attributes = {{39, krv::gateway::Bytes{4, 0, 0, 0, 0}}};
  const auto whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(request));
  childLog().clear();
  post(E::REAUTH_REQUEST, whole.data(), static_cast<uint32_t>(whole.size()));
  ASSERT_EQ(state(), "ReAuth");
  EXPECT_EQ(b().credentialEntity, 2u);  // the first authentication's
  EXPECT_EQ(childLog(), Strings{"creds INIT_ACTION"});
  finish(E::USER_CREDS_READY);
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(state(), "WaitOnNextConversation");
  const auto calls = entities_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notice-shown 2"), 1);
}

TEST_F(UserAuthTest, SuppressedNoticeIsClearedNotShown) {
  entities_.setNotice(2, 5, true, true);
  toUserAuth();
  finish(E::USER_CREDS_READY);
  finish(E::USER_AUTHENTICATED);
  EXPECT_TRUE(entities_.called("clear-suppression 2"));
  EXPECT_FALSE(entities_.called("notice-shown 2"));
}

TEST_F(UserAuthTest, PasswordChangeForAnotherUserIsOnlyTraced) {
  toUserAuth();
  finish(E::USER_CREDS_READY);
  post(E::NTLM_PASS_EXPIRED_CHANGE_USER);  // reaches the running attempt first
  b().exitWithEvent(static_cast<uint32_t>(E::NTLM_PASS_EXPIRED_CHANGE_USER));
  drain();
  EXPECT_EQ(userAuthState(), "AuthenticatingUser");
  EXPECT_EQ(terminations(), Strings{});
}

TEST_F(UserAuthTest, CredentialNoticeRecordLayout) {
  entities_.setCredentialsOf(3, u"ann", u"CORP");
  const std::vector<uint8_t> r = authBuildCredentialNoticeRecord(3, 7);
  ASSERT_EQ(r.size(), 1056u);
  const AuthPromptRecord* head = reinterpret_cast<const AuthPromptRecord*>(r.data());
  EXPECT_EQ(head->type, 8u);
  EXPECT_EQ(head->pendingKind, 4u);
  EXPECT_EQ(head->bindingId, kAuthAllBindings);
  EXPECT_EQ(head->entityId, 3u);
  EXPECT_EQ(head->dataLength, 1028u);
  EXPECT_EQ(r[28], 7);
  EXPECT_EQ(r[32], 'a');
  EXPECT_EQ(r[34], 'n');
  EXPECT_EQ(r[544], 'C');
  EXPECT_EQ(r[550], 'P');
  EXPECT_TRUE(entities_.called("raise 3 4"));
  // Nothing readable: both names zero.
  const std::vector<uint8_t> empty = authBuildCredentialNoticeRecord(9, 1);
  EXPECT_EQ(std::count(empty.begin() + 32, empty.end(), 0), 1024);
}

}  // namespace user_auth_machine_test
