// GettingCreds under UserAuth: which credential machine runs, saved
// credentials, the certificate fall-backs, the web methods through
// WaitUserAtTray, and the ready traces.
#include <gtest/gtest.h>

#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace getting_creds_machine_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::makeChild;
using E = AuthEventCode;
using Strings = std::vector<std::string>;

inline constexpr char kCert[] = "cert";
inline constexpr char kOtp[] = "otp";
inline constexpr char kWindows[] = "windows";
inline constexpr char kUsername[] = "username";
inline constexpr char kAttempt[] = "attempt";

class GettingCredsTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = authMakeGettingCredsTreeCtx;
    m.waitUserAtTray = authMakeWaitUserAtTrayTreeCtx;
    m.authenticateUser = makeChild<kAttempt>;
    m.certCreds = makeChild<kCert>;
    m.otpCreds = makeChild<kOtp>;
    m.windowsCreds = makeChild<kWindows>;
    m.usernameCred = makeChild<kUsername>;
    authSetBindingChildMakers(m);
  }
  // UserAuth started for user 2 with the method and credential type.
  void toCreds(uint32_t method, uint32_t credentialType) {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, 2);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    b().configuredUserAuthType = method;
    b().userCredentialType = credentialType;
    childLog().clear();
    callsBefore_ = entities_.calls().size();
    finish(E::BEGIN_USER_AUTH);
  }
  std::string credsState() {
    TreeCtx* t = b().root->child;  // Binding
    for (int i = 0; i < 2 && t; ++i) t = t->child;  // UserAuth, GettingCreds
    return t ? t->currentState->name() : "";
  }
  Strings newCalls() {
    const auto all = entities_.calls();
    return Strings(all.begin() + std::min(callsBefore_, all.size()), all.end());
  }
  size_t callsBefore_ = 0;
};

TEST_F(GettingCredsTest, CredentialSelectionTable) {
  struct Case {
    const char* name;
    uint32_t method, credential;
    int allowCert;        // -1 unset
    const char* prompt;   // "A_ZAN_AlwaysPrompt" or ""
    bool heldName, savedUser;
    const char* state;
    const char* child;    // "" none
    Strings calls;        // the entity table's calls after the notice value
    uint32_t reason;
  };
  const Case cases[] = {
      {"SAML needs no credentials", 128, 1, -1, "", false, true, "", "", {}, 0},
      {"OIDC needs no credentials", 256, 8, -1, "", false, false, "", "", {}, 0},
      {"device credentials", 1, 4, -1, "", true, false, "GetDACreds", "", {}, 0},
      {"certificate", 1, 8, -1, "", true, false, "GetCertCreds", "cert", {}, 0},
      {"certificate not allowed", 1, 8, 0, "", true, false, "GetWindowsCreds", "windows", {}, 0},
      {"one-time passcode", 32, 2, -1, "", true, false, "GetSecurIdCreds", "otp", {}, 0},
      {"password, name held", 1, 1, -1, "", true, true, "GetWindowsCreds", "windows", {}, 0},
      {"password, saved name used", 1, 1, -1, "", false, true, "GetWindowsCreds", "windows", {"use-saved 2"}, 0},
      {"password, nothing saved", 1, 1, -1, "", false, false, "GetWindowsCreds", "windows", {}, 0},
      {"user name only, saved and held", 1, 32, -1, "", false, true, "GetUsernameCred", "username",
       {"use-saved 2", "start-hold 2 0"}, 0},
      {"user name only, always prompt", 1, 32, -1, "1", false, true, "GetUsernameCred", "username", {}, 0},
      {"user name only, name held", 1, 32, -1, "", true, true, "GetUsernameCred", "username", {}, 0},
      {"unknown credential type", 1, 16, -1, "", true, false, "", "", {}, 61},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    krv::configDeleteValue("AllowCertAuth", nullptr, krv::ConfigScope::ProfileSettings);
    if (k.allowCert >= 0) krv::configSetDword(k.allowCert, "AllowCertAuth", nullptr, krv::ConfigScope::ProfileSettings);
    setSetting(1142, *k.prompt ? u"1" : u"0");
    krv::testing::FakeEntityTable table;  // a fresh table for the case
    table.setCredentialsOf(2, k.heldName ? u"ann" : u"", u"");
    if (k.savedUser) table.setSavedUser(2);
    toCreds(k.method, k.credential);
    Strings calls = table.calls();
    // What came before the notice value belongs to the binding's start.
    auto from = std::find(calls.begin(), calls.end(), "notice-value 2 4294967295");
    ASSERT_NE(from, calls.end());
    calls.erase(calls.begin(), from + 1);
    // Teardown-time calls are not made yet; the attached user's detach is.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string& l) { return l.rfind("connected", 0) == 0; }),
                calls.end());
    if (k.method == 128 || k.method == 256) {
      // Empty credentials, stage 4, then straight on to the attempt.
      EXPECT_EQ(calls, (Strings{"store-credentials 2", "raise 2 4", "clear-reset 2"}));
      EXPECT_EQ(childLog(), Strings{"attempt INIT_ACTION"});
      EXPECT_EQ(b().awaitingUserAtTray, 1);
    } else if (k.reason) {
      EXPECT_EQ(b().getErrorReason(), k.reason);
      EXPECT_EQ(state(), "WaitOnSsiRelease");
    } else {
      EXPECT_EQ(credsState(), k.state);
      EXPECT_EQ(calls, k.calls);
      EXPECT_EQ(childLog(), *k.child ? Strings{std::string(k.child) + " INIT_ACTION"} : Strings{});
    }
    if (k.credential == 32 && !k.reason) {
      EXPECT_EQ(b().eapFlagB, 0);
    }
    authBindingTeardown(&b());
  }
  setAuthEntityTableServices(&entities_);
}

TEST_F(GettingCredsTest, CertificateFallbacks) {
  // An earlier EAP certificate failure is cleared before the machine runs.
  toCreds(64, 8);
  ASSERT_EQ(credsState(), "GetCertCreds");
  authBindingTeardown(&b());
  start(1, 0, 1);
  postU32(E::USER_CONNECTED, 2);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  b().userCredentialType = 8;
  b().setError(0, 0, 0x8013000B, 0, 0, 5);
  finish(E::BEGIN_USER_AUTH);
  EXPECT_EQ(b().getErrorValue1(), 0u);
  EXPECT_TRUE(entities_.called("clear-reset 2"));
  // No certificate: the user/password machine within the same run.
  childLog().clear();
  finish(E::USER_DOESNT_HAVE_CERT);
  EXPECT_EQ(credsState(), "GetWindowsCreds");
  EXPECT_EQ(b().userCredentialType, 1u);
  EXPECT_EQ(childLog(), Strings{"windows INIT_ACTION"});
}

TEST_F(GettingCredsTest, ReadyTracesTheNamesOrUnknown) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    krv::testing::EventCapture events;
    entities_.setCredentialsOf(2, named ? u"ann" : u"", u"CORP");
    toCreds(1, 1);
    b().eapPasswordTyped = 1;
    finish(E::USER_CREDS_READY);
    EXPECT_EQ(b().eapPasswordTyped, 0);
    if (named)
      EXPECT_TRUE(events.reported(krv::auth::EV_SSI_USER_WINDOW_CREDS_READY, u"ann", u"CORP", id_)) << events.dump();
    else
      EXPECT_TRUE(events.reported(krv::auth::EV_SSI_USER_WINDOW_CREDS_READY, u"Unknown?", u"Unknown?", id_))
          << events.dump();
    // UserAuth goes on with the attempt.
    EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
    authBindingTeardown(&b());
  }
}

TEST_F(GettingCredsTest, WaitUserAtTrayEndsAtOnceForTheUser) {
  toCreds(128, 1);
  // The machine reported the user at the tray before anything else: the
  // attempt runs already.
  EXPECT_EQ(childLog(), Strings{"attempt INIT_ACTION"});
}

}  // namespace getting_creds_machine_test
