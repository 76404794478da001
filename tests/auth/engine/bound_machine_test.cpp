// The Bound machine: re-keys, re-authentication requests, token refreshes,
// users arriving, the policy trigger and resumption messages, the user
// checks, cancel, bypass, disconnect and the server's release.
#include <gtest/gtest.h>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/binding_machine.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace bound_machine_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::noticeLog;
using krv::gateway::Bytes;
using krv::gateway::GwAuthAttribute;
using E = AuthEventCode;
using Strings = std::vector<std::string>;

Bytes message(std::vector<GwAuthAttribute> attributes) {
  krv::gateway::GwAuthMessage m;
  m.attributes = std::move(attributes);
  return krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

class BoundTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  // A user binding carried to Bound (user 2, mode 1 unless told).
  void toBound(uint32_t mode = 1, uint32_t user = 2) {
    start(mode, 0, 1);  // the tunnel waits for the user
    postU32(E::USER_CONNECTED, user);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    finish(E::BEGIN_USER_AUTH);
    b().credentialEntity = user;
    b().userAuthenticated = 1;
    finish(E::USER_AUTHENTICATED);
    ASSERT_EQ(state(), "WaitOnNextConversation");
    childLog().clear();
  }
  void postMessage(E code, const Bytes& m) { post(code, m.data(), static_cast<uint32_t>(m.size())); }
  // Message types handed to the tunnel, in order.
  std::vector<uint32_t> sentIds() {
    std::vector<uint32_t> ids;
    for (const auto& m : tunnel_.sentMessages()) {
      const uint8_t* p = m.buffer;
      const uint32_t body = p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
      auto decoded = krv::gateway::gwAuthDecodeBody(std::span(p + 8, body));
      if (decoded && !decoded->attributes.empty()) ids.push_back(decoded->attributes.front().type);
    }
    return ids;
  }
};

TEST_F(BoundTest, InitBoundReportsAndWaits) {
  toBound();
  EXPECT_EQ(b().bound, 1);
  EXPECT_EQ(b().awaitingUser, 1);
  EXPECT_EQ(b().root->child->fsmPath, std::string("Bound,WaitOnNextConversation"));
  const auto calls = engine_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "state 77 " + std::to_string(id_) + " 7"), calls.end());
}

TEST_F(BoundTest, InitBoundWithoutUserClearsNegotiationAndReattachesAfterReconnect) {
  start(16);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  finish(E::DEVICE_AUTHENTICATED);
  finish(E::AUTH_MODE_OBTAINED);
  b().authNegotiated = 1;
  post(E::NO_REDIRECTION);
  ASSERT_EQ(state(), "WaitOnNextConversation");
  EXPECT_EQ(b().authNegotiated, 0);

  // A user binding bound with a reconnect pending: the sole entity is re-attached.
  start(1);
  postU32(E::USER_CONNECTED, 2);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_USER_AUTH);
  b().userAuthenticated = 1;
  b().reconnectPending = 1;
  entities_.setSoleEntity(6);
  finish(E::USER_AUTHENTICATED);
  EXPECT_TRUE(entities_.called("connected 6 " + std::to_string(id_) + " 0"));
}

TEST_F(BoundTest, ServerRekeyRunsAKeyExchangeAndComesBack) {
  toBound();
  post(E::VERIFY_SIGNATURE);
  EXPECT_EQ(state(), "KeyExchange");
  EXPECT_EQ(b().awaitingUser, 0);
  EXPECT_EQ(childLog(), (Strings{"keyx INIT_ACTION", "keyx VERIFY_SIGNATURE"}));
  finish(E::KEYS_EXCHANGED);
  EXPECT_EQ(state(), "WaitOnNextConversation");
  EXPECT_EQ(b().awaitingUser, 1);
}

TEST_F(BoundTest, ReauthRequestTable) {
  struct Case {
    const char* name;
    Bytes payload;
    bool entityKnown;
    uint32_t reason, origin;
    const char* state;
  };
  // An attribute whose length runs past the body.
  Bytes bad = message({{39, le32(3)}});
  const Bytes head = {39, 0, 8, 0};
  auto at = std::search(bad.begin(), bad.end(), head.begin(), head.end());
  ASSERT_NE(at, bad.end());
  at[2] = 0x40;
  const Case cases[] = {
      {"no payload", {}, true, 15, kBoundOriginNoPayload, "WaitOnSsiRelease"},
      {"unparsable", bad, true, 15, kBoundOriginUnparsable, "WaitOnSsiRelease"},
      {"no attribute 39", message({{38, le32(3)}}), true, 45, kBoundOriginNoReauthAttr, "WaitOnSsiRelease"},
      // The codec refuses a known attribute below its size.
      {"attribute 39 too short", message({{39, le32(3)}}), true, 15, kBoundOriginUnparsable, "WaitOnSsiRelease"},
      {"unknown entity", message({{39, Bytes{3, 0, 0, 0, 1}}}), false, 35, kBoundOriginUnknownEntity,
       "WaitOnSsiRelease"},
      {"known entity", message({{39, Bytes{3, 0, 0, 0, 1}}}), true, 0, 0, "ReAuth"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    toBound();
    if (k.entityKnown) entities_.setExists(3);
    postMessage(E::REAUTH_REQUEST, k.payload);
    EXPECT_EQ(state(), k.state);
    EXPECT_EQ(b().getErrorReason(), k.reason);
    EXPECT_EQ(b().getErrorOrigin(), k.origin);
    if (k.reason == 35) {
      EXPECT_EQ(childLog(), (Strings{"reauth INIT_ACTION 3", "reauth CHILD_DISCONNECTED"}));
      EXPECT_EQ(lastTermination(), "80070006 35");
    }
    if (k.reason == 0) {
      EXPECT_EQ(childLog(), Strings{"reauth INIT_ACTION 3"});
      EXPECT_EQ(b().reauthRequested, 1);
      EXPECT_EQ(b().reauthNotify, 1);
      finish(E::USER_AUTHENTICATED);
      EXPECT_EQ(state(), "WaitOnNextConversation");
    }
    authBindingTeardown(&b());
    entities_.authEntityDelete(3);
  }
}

TEST_F(BoundTest, FastReconnectRefreshStoresTheTokenAndAnswers67) {
  toBound();
  krv::testing::EventCapture events;
  const Bytes token = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
  Bytes value = {5, 0};
  value.insert(value.end(), token.begin(), token.end());
  const size_t sentBefore = tunnel_.sentMessages().size();
  postMessage(E::FAST_RECONNECT_REFRESH, message({{66, value}}));
  EXPECT_EQ(state(), "WaitOnNextConversation");
  uint8_t stored[16] = {};
  uint32_t length = sizeof stored;
  ASSERT_TRUE(b().readFastReconnectToken(stored, &length));
  EXPECT_EQ(Bytes(stored, stored + length), token);
  ASSERT_EQ(tunnel_.sentMessages().size(), sentBefore + 1);
  EXPECT_EQ(sentIds().back(), 67u);
  // The token's bytes appear in no event.
  for (const auto& e : events.events())
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), token.begin(), token.end()), e.record.end())
        << e.describe();
}

TEST_F(BoundTest, FastReconnectRefreshWithDisagreeingLengthsStoresNothing) {
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t reason, origin;
  };
  const Case cases[] = {
      {"token length 5 in an attribute of 10", message({{66, Bytes{5, 0, 1, 2, 3, 4}}}), 45, kBoundOriginBadRefresh},
      {"no attribute 66", message({{65, Bytes{1, 0, 9}}}), 45, kBoundOriginBadRefresh},
      {"no payload", {}, 15, kBoundOriginNoPayload},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    toBound();
    postMessage(E::FAST_RECONNECT_REFRESH, k.payload);
    EXPECT_EQ(b().getErrorReason(), k.reason);
    EXPECT_EQ(b().getErrorOrigin(), k.origin);
    EXPECT_FALSE(b().hasFastReconnectToken());
    EXPECT_EQ(state(), "WaitOnSsiRelease");
    authBindingTeardown(&b());
  }
}

TEST_F(BoundTest, SessionResumedSendsOneMessage44WhileTheFirstIsUnanswered) {
  toBound();
  b().reAuthenticateOnResume = 1;
  post(E::SESSION_RESUMED);
  post(E::SESSION_RESUMED);
  const auto ids = sentIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 44u), 1);
  EXPECT_TRUE(entities_.called("reset 2"));
}

TEST_F(BoundTest, PolicyTriggerSendsMessage69AndResetsTheUsersCredentials) {
  toBound();
  post(E::REAUTH_POLICY_TRIGGER);
  EXPECT_EQ(sentIds().back(), 69u);
  EXPECT_TRUE(entities_.called("reset 2"));
  EXPECT_EQ(state(), "WaitOnNextConversation");
}

TEST_F(BoundTest, ArrivingUsersByBehaviour) {
  // Device only: ignored.
  start(16);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  finish(E::DEVICE_AUTHENTICATED);
  finish(E::AUTH_MODE_OBTAINED);
  post(E::NO_REDIRECTION);
  ASSERT_EQ(state(), "WaitOnNextConversation");
  postU32(E::USER_CONNECTED, 4);
  EXPECT_EQ(state(), "WaitOnNextConversation");
  EXPECT_EQ(b().userEntity, kAuthEntityNone);

  // Unattended: the behaviour becomes 32 and the sole user is authenticated.
  authBindingTeardown(&b());
  start(8);
  ASSERT_TRUE(serviceAnswers());
  b().setServerSmrVersion(5, 15);
  finish(E::BEGIN_DEVICE_AUTH);
  finish(E::DEVICE_AUTHENTICATED);
  finish(E::AUTH_MODE_OBTAINED);
  post(E::NO_REDIRECTION);
  ASSERT_EQ(state(), "WaitOnNextConversation");
  ASSERT_EQ(b().authenticationBehavior, 8u);
  entities_.setRegularCount(1);
  childLog().clear();
  postU32(E::USER_CONNECTED, 4);
  EXPECT_EQ(b().authenticationBehavior, 32u);
  EXPECT_EQ(b().userEntity, 4u);
  EXPECT_EQ(state(), "NegotiateUserAuth");
  finish(E::BEGIN_USER_AUTH);
  EXPECT_EQ(state(), "UserAuth");
  EXPECT_EQ(childLog(), (Strings{"negotiate INIT_ACTION", "user INIT_ACTION 4"}));
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(state(), "WaitOnNextConversation");

  // A second user who is not the sole one: 107.
  entities_.setRegularCount(2);
  postU32(E::USER_CONNECTED, 5);
  EXPECT_EQ(lastTermination(), "8007000a 107");
  EXPECT_EQ(state(), "WaitOnSsiRelease");
}

TEST_F(BoundTest, UserCountCheckFailsWith107) {
  toBound();
  entities_.setMultipleUsers(true);
  post(E::CHECK_USER_COUNT);
  EXPECT_EQ(b().getErrorReason(), 107u);
  EXPECT_EQ(b().getErrorOrigin(), kBoundOriginUserCount);
  EXPECT_EQ(lastTermination(), "8007000a 107");
  EXPECT_EQ(state(), "WaitOnSsiRelease");
}

TEST_F(BoundTest, UnattendedCancelKeepsTheBindingWhenTheServerAllowsIt) {
  struct Case {
    uint32_t serverAuthType, serverCredType, storedAuthType;
    bool staysBound;
  };
  for (const Case& k : {Case{0, 0, 0, true}, Case{2, 0, 2, true}, Case{2, 0, 3, false}, Case{2, 7, 2, false}}) {
    SCOPED_TRACE(testing::Message() << k.serverAuthType << " " << k.serverCredType << " " << k.storedAuthType);
    toBound(8);
    b().userAuthenticated = 0;
    b().attachEntity(2);
    b().serverAuthType = k.serverAuthType;
    b().serverCredentialType = k.serverCredType;
    if (k.storedAuthType) store("UserAuthenticationType", k.storedAuthType);
    const size_t before = terminations().size();
    post(E::USER_CANCEL);
    if (k.staysBound) {
      EXPECT_EQ(state(), "WaitOnNextConversation");
      EXPECT_EQ(terminations().size(), before);
      EXPECT_TRUE(entities_.called("detach 2 " + std::to_string(id_)));
      EXPECT_EQ(b().credentialEntity, kAuthEntityNone);
    } else {
      EXPECT_EQ(lastTermination(), "8007000a 50");
      EXPECT_EQ(state(), "WaitOnSsiRelease");
    }
    authBindingTeardown(&b());
  }
}

TEST_F(BoundTest, CancelBypassDisconnectMatrix) {
  struct Case {
    E event;
    bool released;
    const char* termination;
    const char* notice;
    uint32_t release;
  };
  const Case cases[] = {
      {E::USER_CANCEL, false, "8007000a 50", "UNBIND_BYPASSED", 50},
      {E::DLG_USER_BYPASS, false, "80070013 50", "INTERNAL_UNBIND_BYPASSED", 50},
      {E::USER_BYPASS, false, "80070013 50", "UNBIND_BYPASSED", 50},
      {E::DLG_USER_DISCONNECT, false, "8007000a 51", "INTERNAL_UNBIND_FATAL", 51},
      {E::USER_DISCONNECT, false, "8007000a 51", "UNBIND_FATAL", 51},
      {E::USER_CANCEL, true, "", "UNBIND_FATAL", 0},
      {E::DLG_USER_CANCEL, true, "", "INTERNAL_UNBIND_FATAL", 0},
      {E::DLG_USER_BYPASS, true, "", "INTERNAL_UNBIND_BYPASSED", 0},
      {E::USER_DISCONNECT, true, "", "UNBIND_FATAL", 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << authEventName(static_cast<uint32_t>(k.event)) << " " << k.released);
    noticeLog().clear();
    toBound();
    const int unbindsBefore = unbinds();
    if (k.released) b().ssiReleased = 1;
    const size_t before = terminations().size();
    post(k.event);
    EXPECT_TRUE(entities_.called("reset 2"));
    if (*k.termination) {
      ASSERT_EQ(terminations().size(), before + 1);
      EXPECT_EQ(lastTermination(), k.termination);
      EXPECT_EQ(state(), "WaitOnSsiRelease");
      post(E::USER_CANCEL);  // ignored now
      EXPECT_EQ(terminations().size(), before + 1);
      postStatus(E::SSI_RELEASE, k.release);
    } else {
      EXPECT_EQ(terminations().size(), before);
    }
    EXPECT_EQ(noticeLog(), Strings{k.notice});
    EXPECT_TRUE(gone());
    EXPECT_EQ(unbinds(), unbindsBefore + 1);
    ++n;
  }
  EXPECT_EQ(authBindingTableNext(nullptr), nullptr);
}

TEST_F(BoundTest, ServerReleaseWhileBoundEndsWithOneNotice) {
  struct Case {
    uint32_t reason, flags;
    const char* notice;
  };
  for (const Case& k : {Case{51, 0, "INTERNAL_UNBIND_FATAL"}, Case{50, 0, "UNBIND_BYPASSED"},
                        Case{12, 0, "INTERNAL_UNBIND"}, Case{60, 1, "INTERNAL_UNBIND_FATAL"},
                        Case{60, 0, "INTERNAL_UNBIND"}}) {
    SCOPED_TRACE(k.reason);
    session_.setReasonFlags(60, k.flags);
    noticeLog().clear();
    toBound();
    const int unbindsBefore = unbinds();
    postStatus(E::SSI_RELEASE, k.reason);
    EXPECT_TRUE(entities_.called("last-reason 2 " + std::to_string(k.reason)));
    EXPECT_EQ(noticeLog(), Strings{k.notice});
    EXPECT_TRUE(gone());
    EXPECT_EQ(unbinds(), unbindsBefore + 1);
  }
}

TEST_F(BoundTest, ReleaseWithoutCredentialEntityStillTearsDown) {
  toBound();
  b().credentialEntity = kAuthEntityNone;
  postStatus(E::SSI_RELEASE, 60);
  EXPECT_EQ(noticeLog(), Strings{"INTERNAL_UNBIND"});
  EXPECT_TRUE(gone());
  EXPECT_EQ(unbinds(), 1);
  EXPECT_EQ(terminations(), Strings{});
  EXPECT_EQ(authBindingTableNext(nullptr), nullptr);
}

TEST_F(BoundTest, UserAtDesktopWhoIsNotTheSoleUserEndsTheBinding) {
  toBound();
  entities_.setRegularCount(2);
  postU32(E::USER_AT_DESKTOP, 7);
  EXPECT_EQ(lastTermination(), "8007000a 107");
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  postStatus(E::SSI_RELEASE, 0);
  EXPECT_TRUE(gone());
}

TEST_F(BoundTest, WaitOnSsiReleaseDropsLateEventsSilently) {
  toBound();
  entities_.setMultipleUsers(true);
  post(E::CHECK_USER_COUNT);
  ASSERT_EQ(state(), "WaitOnSsiRelease");
  krv::testing::EventCapture events;
  for (E e : {E::IN_RANGE_TEST, E::BLOCK_IO, E::REAUTH_POLICY_TRIGGER, E::SESSION_RESUMED, E::USER_BYPASS,
              E::BEGIN_USER_AUTH, E::USER_AUTHENTICATED, E::VERIFY_SIGNATURE, E::CHECK_USER_COUNT})
    post(e);
  postMessage(E::REAUTH_REQUEST, message({{39, Bytes{3, 0, 0, 0, 1}}}));
  EXPECT_EQ(events.count(krv::auth::EV_SSI_UNEXPECTED_BIND_EVENT), 0u) << events.dump();
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  EXPECT_EQ(terminations().size(), 1u);
}

}  // namespace bound_machine_test
