// The NTLM password change under UserAuth: an expired password prompts for
// the old and the new one, the change blocks reach the test gateway's
// account, which then holds the new password, and the next NTLM attempt
// uses it; refusals prompt again with their status; the ways out; the
// success held back for the delay on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "auth/engine/ntlm_machine.h"
#include "core/timer.h"
#include "testing/gateway/auth/gateway_ntlm.h"
#include "tests/auth/engine/user_method_fixture.h"

namespace ntlm_change_password_test {

using namespace user_method_fixture;

const uint8_t kServerChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class NtlmChangePasswordTest : public UserMethodTest {
 protected:
  void SetUp() override {
    UserMethodTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.ntlm = authMakeNtlmV2TreeCtx;
    m.ntlmChangePassword = authMakeNtlmChangePasswordTreeCtx;
    authSetBindingChildMakers(m);
  }
  static krv::gateway::GwAuthAttribute challengeAttr() {
    GatewayNtlmServerNames names;
    const Bytes ntlm = gwNtlmChallenge(kServerChallenge, 0xE2898215, names);
    Bytes value = {static_cast<uint8_t>(ntlm.size()), static_cast<uint8_t>(ntlm.size() >> 8)};
    value.insert(value.end(), ntlm.begin(), ntlm.end());
    return {3, value};
  }
  // The CHALLENGE answered; true when the gateway accepts the AUTHENTICATE for `account`.
  bool authenticate(const GatewayNtlmAccount& account) {
    GwAuthMessage m;
    m.attributes = {challengeAttr()};
    postMessage(E::NTLM_CHALLENGE, m);
    auto sentMessage = sentWith(4);
    if (!sentMessage) return false;
    const Bytes& v = sentMessage->find(4)->value;
    const Bytes authenticate(v.begin() + 2, v.end());
    delivered();
    GatewayNtlmSession session;
    return gwNtlmVerifyAuthenticate(authenticate, kServerChallenge, account, session);
  }
  // The deepest machine's state.
  std::string leafState() {
    if (!binding(id_)) return "";
    TreeCtx* t = b().root;
    while (t->child) t = t->child;
    return t->currentState->name();
  }
  // The UserAuth machine's state (under Bind and Binding).
  std::string userAuthState() {
    TreeCtx* t = binding(id_) ? b().root->child : nullptr;
    t = t ? t->child : nullptr;
    return t ? t->currentState->name() : "";
  }
  // A binding of the table ends; the next starts afresh (its prompts forgotten).
  void endBinding() {
    if (leafState() == "WaitingForNewPassword") post(E::USER_CANCEL);  // the open prompt withdrawn
    if (binding(id_)) authBindingTeardown(&b());
    authPromptBridgeReset();
  }
  // alice's password has expired: the change prompt is up.
  void toChangePrompt() {
    toHello(kAuthMethodNtlm, 1, 15, u"OldPass1");
    ASSERT_TRUE(authenticate(account_));
    post(E::NTLM_PASS_EXPIRED_CHANGE_ALLOWED);
    ASSERT_EQ(leafState(), "WaitingForNewPassword") << b().getErrorReason() << "/" << b().getErrorOrigin();
  }
  std::optional<Bytes> prompt() { return Host::lastPrompt(notifications(), {1}); }
  static Bytes changeAnswer(const Bytes& prompt, const std::u16string& oldPassword,
                            const std::u16string& newPassword) {
    Bytes r = prompt;
    const uint32_t event = static_cast<uint32_t>(AuthEventCode::NEW_NTLM_PASSWORD);
    std::memcpy(r.data() + 28, &event, 4);
    std::memcpy(r.data() + kNtlmChangePromptOldOffset, oldPassword.data(), oldPassword.size() * 2);
    std::memcpy(r.data() + kNtlmChangePromptNewOffset, newPassword.data(), newPassword.size() * 2);
    return r;
  }
  // The user answers the prompt; the gateway's verdict on the blocks sent (7, 8, 9; 0 when none was sent).
  uint32_t answerAndChange(const std::u16string& oldPassword, const std::u16string& newPassword) {
    auto record = prompt();
    if (!record) return 0;
    EXPECT_EQ(Host::answer(changeAnswer(*record, oldPassword, newPassword)), kStatusSuccess);
    drain();
    EXPECT_EQ(leafState(), "WaitingForChangePassword");
    auto change = sentWith(23);
    if (!change) return 0;
    delivered();
    return gwNtlmChangeAccountPassword(account_, change->find(23)->value);
  }
  static std::u16string text(const Bytes& r, size_t at) {
    std::u16string s;
    for (size_t i = at; i + 1 < r.size() && (r[i] | r[i + 1]); i += 2) s.push_back(static_cast<char16_t>(r[i] | r[i + 1] << 8));
    return s;
  }

  GatewayNtlmAccount account_{u"alice", u"CORP", u"OldPass1"};
};

TEST_F(NtlmChangePasswordTest, ExpiredPasswordIsChangedAndTheNextAttemptUsesTheNewOne) {
  setSetting(1071, u"0");  // no delay
  toChangePrompt();
  const auto record = prompt();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), kNtlmChangePromptSize);
  EXPECT_EQ(word(*record, 0), 1u);
  EXPECT_EQ(word(*record, 4), 16u);
  EXPECT_EQ(word(*record, 8), id_);
  EXPECT_EQ(word(*record, 12), user_);
  EXPECT_EQ(word(*record, 24), kNtlmChangePromptDataLength);
  EXPECT_EQ(word(*record, 32), 0x80070014u);  // the expiry, shown to the user
  EXPECT_EQ(text(*record, kNtlmChangePromptUserOffset), u"alice");
  EXPECT_EQ(text(*record, kNtlmChangePromptDomainOffset), u"CORP");

  EXPECT_EQ(answerAndChange(u"OldPass1", u"NewPass2"), 7u);
  EXPECT_EQ(account_.password, u"NewPass2");
  // Stored before the server confirmed.
  EXPECT_EQ(entities_.passwordOf(user_), u"NewPass2");

  post(E::NTLM_PASS_CHANGE_SUCCESSFUL);
  EXPECT_EQ(userAuthState(), "AuthenticatingUser");
  const auto calls = entities_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "suppress " + std::to_string(user_)), calls.end());
  // The next NTLM attempt answers with the new password; the old one no longer opens the account.
  entities_.setPasswordOf(user_, u"NewPass2");  // the secret the response cleared, as the host keeps it
  delivered();
  ASSERT_TRUE(authenticate(account_));
  EXPECT_FALSE(authenticate({u"alice", u"CORP", u"OldPass1"}));
}

TEST_F(NtlmChangePasswordTest, RefusalsPromptAgainWithTheirStatus) {
  struct Case {
    const char* name;
    std::u16string oldPassword, newPassword;
    uint32_t gatewayVerdict;
    AuthEventCode event;
    uint32_t status;
  };
  const Case cases[] = {
      {"wrong old password", u"Guess", u"NewPass2", 9, E::NTLM_PASS_WRONG_PASSWORD, 0x80070017u},
      {"same password again", u"OldPass1", u"OldPass1", 8, E::NTLM_PASS_CHANGE_RESTRICTION, 0x80070016u},
      {"change failed", u"OldPass1", u"NewPass2", 7, E::NTLM_PASS_CHANGE_FAILED, 0x80070018u},
      {"expired again", u"OldPass1", u"NewPass2", 7, E::NTLM_PASS_EXPIRED_CHANGE_ALLOWED, 0x80070018u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_.password = u"OldPass1";
    toChangePrompt();
    EXPECT_EQ(answerAndChange(c.oldPassword, c.newPassword), c.gatewayVerdict);
    EXPECT_EQ(account_.password, c.gatewayVerdict == 7 ? c.newPassword : u"OldPass1");
    EXPECT_EQ(entities_.passwordOf(user_), c.newPassword);  // stored before the verdict
    const size_t prompts = notifications().size();
    post(c.event);
    EXPECT_EQ(entities_.passwordOf(user_), u"");  // ... and dropped with the refusal
    EXPECT_EQ(leafState(), "WaitingForNewPassword");
    ASSERT_GT(notifications().size(), prompts);
    EXPECT_EQ(word(*prompt(), 32), c.status);
    endBinding();
  }
}

TEST_F(NtlmChangePasswordTest, WaysOutOfThePrompt) {
  struct Case {
    const char* name;
    AuthEventCode event;
    bool boundUnattended;
    bool resetsCredentials;
    uint32_t reason;  // recorded on the binding, 0 for none
  };
  const Case cases[] = {
      {"cancel", E::USER_CANCEL, false, true, 0},
      {"cancel while bound unattended", E::USER_CANCEL, true, true, 126},
      {"bypass", E::USER_BYPASS, false, false, 0},
      {"disconnect", E::USER_DISCONNECT, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toChangePrompt();
    if (c.boundUnattended) {
      b().bound = 1;
      b().authenticationMode = 8;
    }
    const size_t before = entities_.calls().size();
    post(c.event);
    EXPECT_NE(userAuthState(), "NTLMChangePassword");
    const auto calls = entities_.calls();
    EXPECT_EQ(std::find(calls.begin() + static_cast<long>(before), calls.end(), "reset " + std::to_string(user_)) !=
                  calls.end(),
              c.resetsCredentials);
    if (c.reason) {
      EXPECT_EQ(b().getErrorReason(), c.reason);
    }
    endBinding();
  }
}

TEST_F(NtlmChangePasswordTest, DelaySettingsInOrder) {
  EXPECT_EQ(ntlmPassChangeDelaySeconds(), 15u);
  krv::configSetDword(4, "PassChangeDelay", nullptr, krv::ConfigScope::ProfileSettings);
  EXPECT_EQ(ntlmPassChangeDelaySeconds(), 4u);
  setSetting(1071, u"9");
  EXPECT_EQ(ntlmPassChangeDelaySeconds(), 9u);
  setSetting(1071, u"4294967295");  // "none": the local setting again
  EXPECT_EQ(ntlmPassChangeDelaySeconds(), 4u);
}

// The success waits for the delay on the timer service, under a virtual clock.
class NtlmChangePasswordDelayTest : public NtlmChangePasswordTest {
 protected:
  void SetUp() override {
    clock_ = &useVirtualClock();
    NtlmChangePasswordTest::SetUp();
    if (HasFatalFailure()) return;
    addService(
        "timer", [] { return succeeded(tmrConfigure()) && succeeded(tmrStart()); },
        [] {
          tmrShutdown();
          tmrCleanup();
        });
    ASSERT_EQ(tmrSettle(), kStatusSuccess);
  }
  void advanceMs(uint64_t ms) {
    while (ms > 0) {
      const uint64_t step = std::min<uint64_t>(ms, kTimerCycleMs);
      clock_->advanceMs(step);
      ASSERT_EQ(tmrSettle(), kStatusSuccess);
      ms -= step;
    }
    drain();
  }
  krv::testing::VirtualClock* clock_ = nullptr;
};

TEST_F(NtlmChangePasswordDelayTest, ConfirmedChangeWaitsForTheDelay) {
  setSetting(1071, u"15");
  toChangePrompt();
  ASSERT_EQ(answerAndChange(u"OldPass1", u"NewPass2"), 7u);
  post(E::NTLM_PASS_CHANGE_SUCCESSFUL);
  EXPECT_EQ(leafState(), "WaitingForTimer");
  advanceMs(14'900);
  EXPECT_EQ(leafState(), "WaitingForTimer");
  advanceMs(200);
  EXPECT_EQ(userAuthState(), "AuthenticatingUser");
}

TEST_F(NtlmChangePasswordDelayTest, LeavingTheMachineCancelsTheTimer) {
  setSetting(1071, u"15");
  toChangePrompt();
  ASSERT_EQ(answerAndChange(u"OldPass1", u"NewPass2"), 7u);
  post(E::NTLM_PASS_CHANGE_SUCCESSFUL);
  ASSERT_EQ(leafState(), "WaitingForTimer");
  ASSERT_NE(b().ntlmValues->passChangeTimer, 0u);
  authBindingTeardown(&b());
  EXPECT_EQ(tmrPendingCount(), 0u);
}

}  // namespace ntlm_change_password_test
