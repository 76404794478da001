// Re-authentication through the Bound machine and the FastReconnect machine.
#include <gtest/gtest.h>

#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace reauth_machines_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::noticeLog;
using binding_machine_fixture::RecordingChild;
using krv::gateway::Bytes;
using E = AuthEventCode;
using Strings = std::vector<std::string>;

BaseBindTreeCtx* makeContinuityChild(BndCtx* c, uint32_t start) {
  return new RecordingChild(c, start == 1 ? "continuity-1" : "continuity");
}

class ReAuthTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.reAuth = authMakeReAuthTreeCtx;
    m.continuity = makeContinuityChild;
    authSetBindingChildMakers(m);
  }
  void toBound() {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, 2);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    finish(E::BEGIN_USER_AUTH);
    b().credentialEntity = 2;
    b().userAuthenticated = 1;
    finish(E::USER_AUTHENTICATED);
    ASSERT_EQ(state(), "WaitOnNextConversation");
    childLog().clear();
  }
  void requestReauth(uint8_t notify) {
    krv::gateway::GwAuthMessage m;
    m.attributes = {{39, Bytes{3, 0, 0, 0, notify}}};
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(E::REAUTH_REQUEST, whole.data(), static_cast<uint32_t>(whole.size()));
  }
  bool called(const std::string& line) {
    const auto calls = engine_.calls();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  }
  static bool frTokenStored() {
    uint32_t v = 0;
    return krv::configGetDword(&v, "FRToken", nullptr, krv::ConfigScope::ProfileCurrentSubkey) == 0;
  }
};

TEST_F(ReAuthTest, ReauthenticationForgetsTheTokenAndAuthenticatesAgain) {
  struct Case {
    uint8_t notify;
    E outcome;  // USER_AUTHENTICATED, CHILD_DISCONNECTED (failure), DLG_USER_CANCEL, USER_CANCEL
    const char* state;
    const char* termination;
  };
  const Case cases[] = {
      {1, E::USER_AUTHENTICATED, "WaitOnNextConversation", ""},
      {0, E::USER_AUTHENTICATED, "WaitOnNextConversation", ""},
      {0, E::CHILD_DISCONNECTED, "WaitOnSsiRelease", "80070001 61"},
      {1, E::DLG_USER_CANCEL, "WaitOnSsiRelease", "8007000a 51"},
      {0, E::USER_CANCEL, "ReAuth", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.notify) << " " << authEventName(static_cast<uint32_t>(k.outcome)));
    toBound();
    entities_.setExists(3);
    store("FRToken", 7);
    krv::configDeleteValue("SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState);
    const std::string id = std::to_string(id_);
    const size_t sent = tunnel_.sentMessages().size();
    requestReauth(k.notify);
    ASSERT_EQ(state(), "ReAuth");
    EXPECT_EQ(b().reauthInProgress, 1);
    EXPECT_FALSE(frTokenStored());
    uint32_t flush = 0;
    EXPECT_EQ(krv::configGetDword(&flush, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState), 0);
    EXPECT_EQ(flush, 1u);
    EXPECT_EQ(called("state 77 " + id + " 2"), k.notify == 1);
    EXPECT_EQ(tunnel_.sentMessages().size(), sent + 1);  // message 40
    EXPECT_TRUE(entities_.called("reset 2"));
    EXPECT_EQ(childLog(), Strings{"user INIT_ACTION 3"});
    const auto callsBefore = engine_.calls();
    const int sevens = static_cast<int>(std::count(callsBefore.begin(), callsBefore.end(), "state 77 " + id + " 7"));
    switch (k.outcome) {
      case E::USER_AUTHENTICATED: finish(E::USER_AUTHENTICATED); break;
      case E::CHILD_DISCONNECTED: failChild(61, 0); break;
      default: post(k.outcome); break;  // the user child forwards a cancel
    }
    EXPECT_EQ(state(), k.state);
    if (*k.termination) {
      EXPECT_EQ(lastTermination(), k.termination);
    }
    const auto calls = engine_.calls();
    const int sevensAfter = static_cast<int>(std::count(calls.begin(), calls.end(), "state 77 " + id + " 7"));
    EXPECT_EQ(sevensAfter - sevens, k.outcome == E::USER_AUTHENTICATED ? 1 : 0);
    if (std::string(k.state) != "ReAuth") {
      EXPECT_EQ(b().reauthInProgress, 0);
    }
    EXPECT_FALSE(frTokenStored());  // whatever the outcome
    authBindingTeardown(&b());
    entities_.authEntityDelete(3);
  }
}

class FastReconnectTest : public ReAuthTest {
 protected:
  // A binding in UserAuth with the FastReconnect machine started under its
  // (recording) user machine.
  void startFastReconnect(bool flag, bool encrypted, const Bytes& token) {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, 2);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    finish(E::BEGIN_USER_AUTH);
    ASSERT_EQ(state(), "UserAuth");
    b().fastReconnect = flag;
    b().sessionEncrypted = encrypted;
    b().credentialEntity = 2;
    if (!token.empty()) {
      ASSERT_TRUE(b().storeFastReconnectToken(token.data(), static_cast<uint32_t>(token.size())));
    }
    keyBefore_.assign(b().compoundSigner.key(0), b().compoundSigner.key(0) + b().compoundSigner.keyLength());
    childLog().clear();
    BndCtx& c = b();
    c.startChild(c.current, authMakeFastReconnectTreeCtx(&c));
    drain();
  }
  bool keysChanged() {
    return Bytes(b().compoundSigner.key(0), b().compoundSigner.key(0) + b().compoundSigner.keyLength()) != keyBefore_;
  }
  std::string frState() { return b().current->currentState->name(); }
  Bytes keyBefore_;
};

TEST_F(FastReconnectTest, RefusedWithoutTheFlagOrEncryption) {
  struct Case {
    bool flag, encrypted;
    uint32_t reason, origin;
  };
  for (const Case& k : {Case{false, true, 61, 0}, Case{true, false, 45, kFastReconnectOriginNoEncryption}}) {
    SCOPED_TRACE(k.reason);
    const size_t sent = tunnel_.sentMessages().size();
    startFastReconnect(k.flag, k.encrypted, {});
    EXPECT_EQ(b().getErrorReason(), k.reason);
    EXPECT_EQ(b().getErrorOrigin(), k.origin);
    EXPECT_EQ(tunnel_.sentMessages().size(), sent);
    EXPECT_EQ(state(), "WaitOnSsiRelease");
    authBindingTeardown(&b());
  }
}

TEST_F(FastReconnectTest, TheStoredTokenIsMixedIntoTheSigningKeys) {
  startFastReconnect(true, true, {});
  EXPECT_EQ(frState(), "WaitOnContinuityExchangeState");
  EXPECT_FALSE(keysChanged());
  authBindingTeardown(&b());

  startFastReconnect(true, true, {9, 8, 7, 6});
  EXPECT_EQ(frState(), "WaitOnContinuityExchangeState");
  EXPECT_TRUE(keysChanged());
}

TEST_F(FastReconnectTest, ContinuityClearsTheSecretFirstAndEndsAuthenticated) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    krv::testing::EventCapture events;
    if (named) entities_.setCredentialsOf(2, u"ann", u"CORP");
    startFastReconnect(true, true, {1, 2, 3});
    post(E::CONTINUITY_SIG);
    EXPECT_TRUE(entities_.called("secret 2"));
    EXPECT_TRUE(entities_.called("end-hold 2"));
    EXPECT_EQ(childLog(), (Strings{"continuity-1 INIT_ACTION", "continuity-1 CONTINUITY_SIG"}));
    finish(E::CONTINUITY_EXCHANGED);
    // The attempt that started it hears USER_AUTHENTICATED.
    EXPECT_EQ(childLog().back(), "user USER_AUTHENTICATED");
    EXPECT_EQ(events.count(krv::auth::EV_SSI_USER_AUTHENTICATED_BY), named ? 1u : 0u);
    if (named) {
      EXPECT_TRUE(events.reported(krv::auth::EV_SSI_USER_AUTHENTICATED_BY, u"ann", u"CORP", "FastReconnect"))
          << events.dump();
    }
    authBindingTeardown(&b());
    entities_.setCredentialsOf(2, u"", u"");
  }
}

}  // namespace reauth_machines_test
