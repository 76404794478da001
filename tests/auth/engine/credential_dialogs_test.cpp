// The password and user-name credential machines under GettingCreds and
// UserAuth, with the prompt bridge on a real entity table: the records sent,
// the host's answers, reuse, and the failure paths with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/prompt_bridge.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/auth/engine/prompt_table_fixture.h"

namespace credential_dialogs_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::makeChild;
using E = AuthEventCode;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

inline constexpr char kAttempt[] = "attempt";

uint32_t word(const Bytes& r, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}
std::u16string text(const Bytes& r, size_t at) {
  std::u16string s;
  for (size_t i = at; i + 1 < r.size() && (r[i] || r[i + 1]); i += 2) s.push_back(char16_t(r[i] | (r[i + 1] << 8)));
  return s;
}
void putText(Bytes& r, size_t at, const std::u16string& s) { std::memcpy(r.data() + at, s.data(), s.size() * 2); }

class CredentialDialogTest : public prompt_table_fixture::PromptTableTest {
 protected:
  void SetUp() override {
    PromptTableTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = authMakeGettingCredsTreeCtx;
    m.windowsCreds = authMakeGetWindowsCredsTreeCtx;
    m.usernameCred = authMakeGetUsernameCredTreeCtx;
    m.otpCreds = authMakeGetOTPCredsTreeCtx;
    m.certCreds = authMakeGetCertCredsTreeCtx;
    m.authenticateUser = makeChild<kAttempt>;
    authSetBindingChildMakers(m);
  }
  void toDialog(uint32_t credentialType, bool keys = false, AuthStatusRecord lastError = {0, 0, 0, 0, 0, 0, 0xFFFFFFFFu}) {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    b().userCredentialType = credentialType;
    if (keys) b().setKeyExchangeComplete();
    b().setCredentialSelection(&lastError);
    childLog().clear();
    finish(E::BEGIN_USER_AUTH);
  }
  // The host answers the last prompt: its record with the event word set
  // (and the fields the test filled).
  void hostAnswers(Bytes record, E event) {
    const uint32_t w = static_cast<uint32_t>(event);
    std::memcpy(record.data() + 28, &w, 4);
    ASSERT_EQ(authPromptResponseDispatch(record.data(), static_cast<uint32_t>(record.size())), kStatusSuccess);
    drain();
  }
  std::string credsState() {
    TreeCtx* t = b().root->child;
    for (int i = 0; i < 3 && t; ++i) t = t->child;  // UserAuth, GettingCreds, the dialog
    return t ? t->currentState->name() : "";
  }
};

TEST_F(CredentialDialogTest, HeldCredentialsAreReusedWithoutAPrompt) {
  entities_.setHeld(user_);
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  toDialog(1);
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(entities_.called("raise " + std::to_string(user_) + " 4"));
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
  EXPECT_EQ(b().collectCredentials, 0);
}

// Credentials answered and held for one profile's server are reused there
// without a prompt. Under another profile or server nothing of them is
// ready: the machine asks for that profile's credentials before any logon
// starts, instead of going on with an emptied account, and then logs on
// with what it is given there.
TEST_F(CredentialDialogTest, HeldCredentialsAreReadyOnlyForTheProfileAndServerTheyWereGivenFor) {
  struct Case {
    const char* name;
    const char* profile;
    const char* subkey;
    bool reused;
  };
  const Case cases[] = {
      {"the same profile and server", "corp", "GWS gw-a.example.test", true},
      {"another server of the profile", "corp", "GWS gw-b.example.test", false},
      {"another profile of the server", "lab", "GWS gw-a.example.test", false},
      {"another profile and server", "lab", "GWS gw-b.example.test", false},
  };
  // The real table holds the credentials the machines read and hold (the
  // fixture's double is back when the test ends, however it ends).
  setAuthEntityTableServices(&table_);
  struct Restore {
    AuthEntityTableServices* double_;
    ~Restore() { setAuthEntityTableServices(double_); }
  } restore{&entities_};
  auto credentials = [&] {
    char16_t user[64] = {};
    char16_t domain[64] = {};
    char16_t secret[64] = {};
    EXPECT_EQ(table_.authEntityGetCredentials(user_, user, 64, domain, 64, secret, 64), kStatusSuccess);
    return std::u16string(domain) + u"\\" + user + u":" + secret;
  };
  auto credentialsText = [&] {
    std::string out;
    for (const char16_t unit : credentials()) out.push_back(unit < 128 ? static_cast<char>(unit) : '?');
    return "'" + out + "'";
  };
  auto answer = [&](const std::u16string& user, const std::u16string& domain, const std::u16string& secret) {
    Bytes record = prompts().back();
    putText(record, 40, user);
    putText(record, 552, domain);
    putText(record, 1064, secret);
    hostAnswers(record, E::TESSARU_DIALOG_CREDS);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    table_.authEntityDelete(user_);
    user_ = table_.authEntityCreate(1000, u"alice", kAuthPresenceAtTray);
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("GWS gw-a.example.test");
    setSetting(1142, u"0");
    toDialog(1);
    ASSERT_EQ(word(prompts().back(), 0), 16u);  // the profile's credentials, silently
    answer(u"alice", u"CORP", u"Secret-42");
    ASSERT_EQ(childLog().back(), "attempt INIT_ACTION");
    ASSERT_TRUE(table_.authEntityIsHeld(user_));
    authBindingTeardown(&b());
    authPromptBridgeReset();

    config_.profile->set(k.profile);
    krv::configSetCurrentSubkey(k.subkey);
    setSetting(1142, u"0");
    const size_t shown = prompts().size();
    toDialog(1);
    if (k.reused) {
      EXPECT_EQ(prompts().size(), shown);
      EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
      EXPECT_EQ(credentials(), u"CORP\\alice:Secret-42");
    } else {
      // No logon attempt yet, with the other server's account or an empty one.
      EXPECT_TRUE(childLog().empty()) << childLog().back() << " with " << credentialsText();
      ASSERT_EQ(prompts().size(), shown + 1);
      EXPECT_EQ(word(prompts().back(), 0), 16u);
      EXPECT_EQ(text(prompts().back(), 40), u"");
      EXPECT_EQ(credsState(), "GettingTessaruDialogCreds");
      EXPECT_EQ(credentials(), u"\\:");
      answer(u"bob", u"LAB", u"Lab-Pass-7");
      EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
      EXPECT_EQ(credentials(), u"LAB\\bob:Lab-Pass-7");
    }
    authBindingTeardown(&b());
    authPromptBridgeReset();
  }
}

TEST_F(CredentialDialogTest, SilentRequestThenDialogThenStoredAnswer) {
  setSetting(1142, u"0");
  entities_.setCredentialsOf(user_, u"alice", u"CORP");
  toDialog(1);
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].size(), kPasswordPromptSize);
  EXPECT_EQ(word(shown[0], 0), 16u);   // the profile's credentials, silently
  EXPECT_EQ(word(shown[0], 4), 16u);   // pending kind
  EXPECT_EQ(word(shown[0], 24), 2576u);
  EXPECT_EQ(shown[0][2600], 1);        // no session keys yet
  EXPECT_EQ(text(shown[0], 40), u"");  // nothing pre-filled for type 16
  hostAnswers(shown[0], E::NO_DEFAULT_CREDS);
  shown = prompts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(word(shown[1], 0), 12u);
  EXPECT_EQ(text(shown[1], 40), u"alice");
  EXPECT_EQ(text(shown[1], 552), u"CORP");
  EXPECT_EQ(text(shown[1], 1064), u"");
  Bytes answer = shown[1];
  putText(answer, 1064, u"s3cret");
  hostAnswers(answer, E::TESSARU_DIALOG_CREDS);
  EXPECT_TRUE(entities_.called("start-hold " + std::to_string(user_) + " 0"));
  EXPECT_TRUE(entities_.called("store-credentials " + std::to_string(user_)));
  uint32_t save = 7;
  EXPECT_EQ(krv::configGetDword(&save, "SavePassword", nullptr, krv::ConfigScope::ProfileCurrentSubkey), 0);
  EXPECT_EQ(save, 0u);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 0u);
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
}

TEST_F(CredentialDialogTest, PromptShowsTheLastFailureOnce) {
  setSetting(1142, u"1");
  toDialog(1, false, AuthStatusRecord{0x80070001, 0, 1326, 0, 0, 0, user_});
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(word(shown[0], 0), 12u);
  EXPECT_EQ(word(shown[0], 32), 0x80070001u);
  EXPECT_EQ(word(shown[0], 36), 1326u);
  EXPECT_EQ(b().lastError.status, 0u);  // cleared once shown
  EXPECT_EQ(b().lastError.entity, kAuthEntityNone);
}

TEST_F(CredentialDialogTest, PasswordChangedNameIsSplitAtTheAtSign) {
  setSetting(1142, u"1");
  entities_.setCredentialsOf(user_, u"alice@corp", u"");
  entities_.setPasswordChanged(user_);
  toDialog(1, false, AuthStatusRecord{0, 0, 0x80130002, 0, 0, 0, user_});
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(word(shown[0], 36), 0x8007002Fu);
  EXPECT_EQ(text(shown[0], 40), u"alice");
  EXPECT_EQ(text(shown[0], 552), u"corp");
}

TEST_F(CredentialDialogTest, DialogsNeededButQuelledFailWith146) {
  struct Case {
    const char* prompt;
    bool keys;
  };
  for (const Case& k : {Case{"1", false}, Case{"0", true}}) {
    SCOPED_TRACE(k.prompt);
    setSetting(1142, k.prompt[0] == '1' ? u"1" : u"0");
    ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
    toDialog(1, k.keys);
    EXPECT_EQ(b().getErrorReason(), 146u);
    EXPECT_TRUE(prompts().empty());
    authBindingTeardown(&b());
  }
}

TEST_F(CredentialDialogTest, AnotherUserOnAnEstablishedSessionIsRefused) {
  setSetting(1142, u"1");
  entities_.setCredentialsOf(user_, u"alice", u"CORP");
  toDialog(1, true);
  Bytes answer = prompts().back();
  putText(answer, 40, u"mallory");
  const auto callsBefore = entities_.calls();
  const auto stores =
      std::count(callsBefore.begin(), callsBefore.end(), "store-credentials " + std::to_string(user_));
  hostAnswers(answer, E::TESSARU_DIALOG_CREDS);
  EXPECT_EQ(b().getErrorReason(), 15u);
  EXPECT_EQ(b().getErrorOrigin(), 730u);
  const auto calls = entities_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "store-credentials " + std::to_string(user_)), stores);
  // The same name in another case is the same user.
  authBindingTeardown(&b());
  authPromptBridgeReset();
  table_.authEntityClearPendingPrompt(user_, 0xFFFF);
  toDialog(1, true);
  answer = prompts().back();
  putText(answer, 40, u"ALICE");
  putText(answer, 552, u"corp");
  hostAnswers(answer, E::TESSARU_DIALOG_CREDS);
  EXPECT_EQ(b().getErrorReason(), 0u);
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
}

TEST_F(CredentialDialogTest, CancelFromTheDialogOrTheApp) {
  setSetting(1142, u"1");
  toDialog(1);
  Bytes cancel(sizeof(AuthPromptRecord) + 4, 0);
  const AuthPromptRecord head{21, 16, id_, user_, 0, 0, 4};
  std::memcpy(cancel.data(), &head, sizeof head);
  ASSERT_EQ(authPromptResponseDispatch(cancel.data(), static_cast<uint32_t>(cancel.size())), kStatusSuccess);
  drain();
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 0u);
  EXPECT_TRUE(entities_.called("clear-session " + std::to_string(user_)));
  EXPECT_TRUE(entities_.called("reset " + std::to_string(user_)));
  EXPECT_EQ(terminations(), Strings{"8007000a 50"});  // the Binding machine's cancel
  EXPECT_EQ(b().internalUnbind, 1);
  authBindingTeardown(&b());

  toDialog(1);
  const size_t before = prompts().size();
  post(E::USER_CANCEL);
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), before + 1);
  EXPECT_EQ(word(shown.back(), 0), 17u);  // the withdrawal
  EXPECT_EQ(b().internalUnbind, 0);
}

TEST_F(CredentialDialogTest, UserNamePromptShowsTheJoinedNameAndStoresTheAnswer) {
  entities_.setCredentialsOf(user_, u"alice", u"CORP");
  toDialog(32, true);
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].size(), kUsernamePromptSize);
  EXPECT_EQ(word(shown[0], 0), 30u);
  EXPECT_EQ(word(shown[0], 24), 528u);
  EXPECT_EQ(text(shown[0], 40), u"CORP\\alice");
  EXPECT_EQ(shown[0][552], 0);  // session keys present
  EXPECT_TRUE(entities_.called("secret " + std::to_string(user_)));
  char16_t held[64] = {};
  char16_t domain[64] = {};
  ASSERT_EQ(entities_.authEntityGetCredentials(user_, held, 64, domain, 64, nullptr, 0), 0);
  EXPECT_EQ(std::u16string(held), u"CORP\\alice");
  EXPECT_EQ(std::u16string(domain), u"");
  hostAnswers(shown[0], E::TESSARU_DIALOG_CREDS);
  EXPECT_EQ(b().getErrorReason(), 0u);
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
}

TEST_F(CredentialDialogTest, UserNameAnswerOfTheWrongTypeIsRefused) {
  toDialog(32);
  Bytes answer = prompts().back();
  answer[0] = 12;  // a password record in place of the user-name one
  answer.resize(kPasswordPromptSize, 0);
  const uint32_t length = kPasswordPromptSize - 28;
  std::memcpy(answer.data() + 24, &length, 4);
  hostAnswers(answer, E::TESSARU_DIALOG_CREDS);
  EXPECT_EQ(b().getErrorReason(), 15u);
  EXPECT_EQ(b().getErrorOrigin(), 386u);
}

TEST_F(CredentialDialogTest, PasscodeIsAlwaysAskedAndStoredWithItsAuthenticator) {
  entities_.setHeld(user_);  // held credentials are not reused for a passcode
  entities_.setCredentialsOf(user_, u"alice", u"");
  entities_.authEntitySetSecurIdAuthenticator(user_, u"token-1");
  toDialog(2);
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].size(), kPasscodePromptSize);
  EXPECT_EQ(word(shown[0], 0), 23u);
  EXPECT_EQ(word(shown[0], 24), 1552u);
  EXPECT_EQ(shown[0][40], 1);  // tray menu on
  EXPECT_EQ(shown[0][41], 0);
  EXPECT_EQ(text(shown[0], 42), u"alice");
  EXPECT_EQ(text(shown[0], 1066), u"token-1");
  EXPECT_EQ(shown[0][1578], 1);
  Bytes answer = shown[0];
  putText(answer, 554, u"123456");
  std::memset(answer.data() + 1066, 0, 512);
  putText(answer, 1066, u"token-2");
  const size_t holds = entities_.calls().size();
  hostAnswers(answer, E::OTP_DIALOG_CREDS);
  EXPECT_EQ(entities_.secretOf(user_), u"123456");
  char16_t name[32] = {};
  ASSERT_EQ(entities_.authEntityGetSecurIdAuthenticator(user_, name, 32), 0);
  EXPECT_EQ(std::u16string(name), u"token-2");
  const auto calls = entities_.calls();
  EXPECT_EQ(std::count_if(calls.begin() + holds, calls.end(),
                          [](const std::string& l) { return l.rfind("start-hold", 0) == 0; }),
            0);
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
}

TEST_F(CredentialDialogTest, PasscodeFailures) {
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  toDialog(2);
  EXPECT_EQ(b().getErrorReason(), 146u);
  authBindingTeardown(&b());
  krv::configDeleteValue("AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings);
  entities_.setCredentialsOf(user_, u"alice", u"CORP");
  toDialog(2, true);
  ASSERT_FALSE(prompts().empty());
  Bytes answer = prompts().back();
  putText(answer, 42, u"alice");
  hostAnswers(answer, E::OTP_DIALOG_CREDS);  // the entity has a domain: another user
  EXPECT_EQ(b().getErrorReason(), 15u);
  EXPECT_EQ(b().getErrorOrigin(), 344u);
}

TEST_F(CredentialDialogTest, CertificateAskedSilentlyThenAgainAfterAnIncompleteAnswer) {
  setSetting(1142, u"0");
  entities_.setCredentialsOf(user_, u"alice", u"");
  toDialog(8);
  b().credentialEntity = user_;
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].size(), kCertificatePromptSize);
  EXPECT_EQ(word(shown[0], 0), 22u);  // silent: nothing asks for a dialog
  EXPECT_EQ(word(shown[0], 24), 1048u);
  EXPECT_EQ(text(shown[0], 40), u"alice");
  EXPECT_EQ(shown[0][1065], 0);
  EXPECT_EQ(shown[0][1066], 1);
  // A user name without a certificate: asked again, as a dialog with the failure.
  hostAnswers(shown[0], E::TESSARU_DIALOG_CREDS);
  shown = prompts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(word(shown[1], 0), 25u);
  EXPECT_EQ(word(shown[1], 32), 0x80070001u);
  EXPECT_EQ(word(shown[1], 36), 1326u);
  Bytes answer = shown[1];
  putText(answer, 552, u"cert-ref-7");
  const uint64_t deadline = 133000000000000000ull;
  std::memcpy(answer.data() + 1068, &deadline, 8);
  hostAnswers(answer, E::TESSARU_DIALOG_CREDS);
  EXPECT_TRUE(entities_.called("start-hold " + std::to_string(user_) + " " + std::to_string(deadline)));
  EXPECT_EQ(entities_.secretOf(user_), u"cert-ref-7");
  char16_t held[32] = {};
  char16_t domain[32] = {};
  ASSERT_EQ(entities_.authEntityGetCredentials(user_, held, 32, domain, 32, nullptr, 0), 0);
  EXPECT_EQ(std::u16string(domain), u"");
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
}

TEST_F(CredentialDialogTest, NoCertificateFallsBackToThePasswordDialog) {
  setSetting(1142, u"1");
  toDialog(8);
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(word(shown[0], 0), 25u);
  hostAnswers(shown[0], E::USER_DOESNT_HAVE_CERT);
  EXPECT_TRUE(entities_.called("clear-session " + std::to_string(user_)));
  shown = prompts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(word(shown[1], 0), 12u);  // GettingCreds now runs the password dialog
  EXPECT_EQ(b().userCredentialType, 1u);
}

TEST_F(CredentialDialogTest, SmartCardModeChangeResetsTheStoredCertificate) {
  entities_.setHeld(user_);
  ASSERT_EQ(krv::configSetDword(1, "SmartCardMode", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  toDialog(8);
  EXPECT_TRUE(entities_.called("reset " + std::to_string(user_)));
  EXPECT_TRUE(entities_.called("smart-card " + std::to_string(user_) + " 1"));
}

TEST_F(CredentialDialogTest, QuelledCertificateRequestWithoutProfileCertificateFails146) {
  setSetting(1142, u"0");
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  toDialog(8);
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(word(shown[0], 0), 22u);
  hostAnswers(shown[0], E::NO_DEFAULT_CREDS);
  EXPECT_EQ(b().getErrorReason(), 146u);
}

class DeviceCredsTest : public CredentialDialogTest {
 protected:
  // A device binding in DeviceAuth whose (recording) device machine runs
  // GetDeviceCreds; prompts go to the user entity.
  void toDeviceCreds(uint32_t mode = 16, AuthStatusRecord lastError = {0, 0, 0, 0, 0, 0, 0xFFFFFFFFu}) {
    start(mode, 0, 0);
    if (mode != 16 && mode != 8) postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    finish(E::BEGIN_DEVICE_AUTH);
    ASSERT_EQ(child(), "device");
    b().userEntity = user_;
    b().credentialEntity = kAuthDefaultEntity;
    b().setCredentialSelection(&lastError);
    childLog().clear();
    BndCtx& c = b();
    c.startChild(c.current, authMakeGetDeviceCredsTreeCtx(&c));
    drain();
  }
  static uint32_t storedBehaviour() {
    uint32_t v = 0;
    return krv::configGetDword(&v, "AuthenticationBehavior", nullptr, krv::ConfigScope::ProfileCurrentSubkey) == 0
               ? v
               : 0xFFFFFFFFu;
  }
};

TEST_F(DeviceCredsTest, HeldDeviceCredentialsAreReused) {
  entities_.setHeld(kAuthDefaultEntity);
  toDeviceCreds();
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(childLog(), Strings{"device DEVICE_CREDS_READY"});
}

TEST_F(DeviceCredsTest, IncompleteAnswerAsksAgainWithTheDeviceName) {
  entities_.setCredentialsOf(kAuthDefaultEntity, u"host$", u"");
  toDeviceCreds();
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].size(), kCertificatePromptSize);
  EXPECT_EQ(word(shown[0], 0), 28u);
  EXPECT_EQ(word(shown[0], 12), kAuthDefaultEntity);
  EXPECT_EQ(text(shown[0], 40), u"");
  EXPECT_EQ(shown[0][1065], 1);
  EXPECT_EQ(shown[0][1066], 1);
  Bytes answer = shown[0];
  putText(answer, 552, u"device-cert");
  hostAnswers(answer, E::TESSARU_DIALOG_CREDS);  // no user name
  shown = prompts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(word(shown[1], 32), 0x80070001u);
  EXPECT_EQ(word(shown[1], 36), 1326u);
  EXPECT_EQ(text(shown[1], 40), u"host$");
  answer = shown[1];
  putText(answer, 552, u"device-cert");
  hostAnswers(answer, E::TESSARU_DIALOG_CREDS);
  EXPECT_EQ(entities_.secretOf(kAuthDefaultEntity), u"device-cert");
  EXPECT_EQ(childLog().back(), "device DEVICE_CREDS_READY");
}

TEST_F(DeviceCredsTest, FailureCodesShownToTheHost) {
  struct Case {
    uint32_t status, code, shownStatus, shownCode;
  };
  for (const Case& k : {Case{0x80070001, 1317, 0x8007002B, 0x8007002B}, Case{0x80070001, 0x8007002C, 0, 0},
                        Case{0x80070001, 1326, 0x80070001, 1326}}) {
    SCOPED_TRACE(k.code);
    toDeviceCreds(16, AuthStatusRecord{k.status, 0, k.code, 0, 0, 0, kAuthDefaultEntity});
    const auto shown = prompts();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(word(shown.back(), 32), k.shownStatus);
    EXPECT_EQ(word(shown.back(), 36), k.shownCode);
    authBindingTeardown(&b());
    authPromptBridgeReset();
    table_.authEntityClearPendingPrompt(user_, 0xFFFF);
  }
}

TEST_F(DeviceCredsTest, NoCertificateOrNoProfileCertificate) {
  // No profile certificate and no desktop user: 121, unattended keeps 64.
  toDeviceCreds(8);
  hostAnswers(prompts().back(), E::NO_DEFAULT_CREDS);
  EXPECT_EQ(b().getErrorReason(), 121u);
  EXPECT_EQ(storedBehaviour(), 64u);
  authBindingTeardown(&b());
  authPromptBridgeReset();
  table_.authEntityClearPendingPrompt(user_, 0xFFFF);
  // No certificate at all: 140, or 125 with the behaviour 1 in mode 2.
  toDeviceCreds(16);
  hostAnswers(prompts().back(), E::USER_DOESNT_HAVE_CERT);
  EXPECT_EQ(b().getErrorReason(), 140u);
  authBindingTeardown(&b());
  authPromptBridgeReset();
  table_.authEntityClearPendingPrompt(user_, 0xFFFF);
  toDeviceCreds(2);
  hostAnswers(prompts().back(), E::USER_DOESNT_HAVE_CERT);
  EXPECT_EQ(b().getErrorReason(), 125u);
  EXPECT_EQ(storedBehaviour(), 1u);
}

TEST_F(DeviceCredsTest, ACancelEndsTheUsersSessionABypassOrDisconnectTheDevices) {
  struct Case {
    E event;
    bool device;  // the device's session ends (else the user's)
    bool reset;   // and its credentials are reset
  };
  const Case cases[] = {
      {E::USER_CANCEL, false, true},
      {E::USER_BYPASS, true, false},
      {E::USER_DISCONNECT, true, true},
  };
  for (const auto& k : cases) {
    toDeviceCreds();
    ASSERT_FALSE(prompts().empty());
    const size_t before = entities_.calls().size();
    post(k.event);
    const auto calls = entities_.calls();
    const Strings after(calls.begin() + static_cast<long>(before), calls.end());
    const auto has = [&](const std::string& line) { return std::find(after.begin(), after.end(), line) != after.end(); };
    const std::string ended = std::to_string(k.device ? kAuthDefaultEntity : user_);
    const std::string kept = std::to_string(k.device ? user_ : kAuthDefaultEntity);
    const int event = static_cast<int>(k.event);
    EXPECT_TRUE(has("clear-session " + ended)) << event;
    EXPECT_FALSE(has("clear-session " + kept)) << event;
    EXPECT_EQ(has("reset " + ended), k.reset) << event;
    authBindingTeardown(&b());
    authPromptBridgeReset();
    table_.authEntityClearPendingPrompt(user_, 0xFFFF);
  }
}

}  // namespace credential_dialogs_test
