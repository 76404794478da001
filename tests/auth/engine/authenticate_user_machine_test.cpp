// The AuthenticateUser machine: the hello mask, the EAP hello attribute,
// the user hello, the server's answers and the persisted settings.
#include "auth/engine/authenticate_user_machine.h"

#include <gtest/gtest.h>

#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace authenticate_user_machine_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::makeChild;
using krv::gateway::Bytes;
using E = AuthEventCode;
using Strings = std::vector<std::string>;

TEST(UserHelloMask, Table) {
  struct Case {
    const char* name;
    uint32_t list, serverType, serverCred, preferred, credential;
    uint32_t mask, event, type;
  };
  const Case cases[] = {
      {"device bit only", 0x1000, 0, 0, 0, 1, 0, 4152, 0},
      {"nothing at all", 0, 0, 0, 0, 1, 0, 4152, 0},
      {"password: SecurID dropped", 1 | 32 | 64, 0, 0, 0, 1, 1 | 64, 0, 0},
      {"only SecurID with a password", 32, 0, 0, 0, 1, 0, 4154, 32},
      {"only SecurID with OTP", 32, 0, 0, 0, 2, 32, 0, 0},
      {"OTP without SecurID allowed", 1 | 64, 0, 0, 0, 2, 0, 4154, 32},
      {"certificate with EAP", 1 | 64 | 128, 0, 0, 0, 8, 64, 0, 0},
      {"certificate without EAP", 1 | 128, 0, 0, 0, 8, 0, 4154, 64},
      {"credential type 0 keeps SecurID", 1 | 32, 0, 0, 0, 0, 1 | 32, 0, 0},
      {"preferred inside the mask", 1 | 64 | 128, 0, 0, 128, 1, 128, 0, 0},
      {"preferred outside the mask", 1 | 64, 0, 0, 128, 1, 1 | 64, 0, 0},
      {"server chose NTLM", 1 | 64, 1, 0, 64, 1, 1, 0, 0},
      {"server chose an excluded method", 1 | 64, 128, 0, 0, 1, 0, 4153, 128},
      {"server chose EAP without credential type", 64 | 1, 64, 0, 0, 8, 64, 0, 0},
      {"server chose EAP, certificate type", 64, 64, 8, 0, 1, 64, 0, 0},
      {"server chose SecurID, its OTP type", 32 | 1, 32, 2, 0, 1, 32, 0, 0},
      {"server chose SecurID, no type: user's password", 32 | 1, 32, 0, 0, 1, 0, 4154, 32},
      {"empty name does not change the mask", 64, 0, 0, 0, 1, 64, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const AuthUserHelloMask m = authComputeUserHelloMask(k.list, k.serverType, k.serverCred, k.preferred, k.credential);
    EXPECT_EQ(m.mask, k.mask);
    EXPECT_EQ(m.traceEvent, k.event);
    EXPECT_EQ(m.status, k.event ? makeStatus(0x80070001) : 0);
    if (k.event) {
      EXPECT_EQ(m.traceType, k.type);
    }
  }
}

TEST(EapHelloAttribute, GoldenVectorAndIdentityHiding) {
  const Bytes types = {'2', 0, '5', 0, ',', 0, '1', 0, '3', 0, 0, 0};
  const Bytes expected = {
      0x02, 0x10, 0x34, 0x00,                          // 0x1002, length 52
      0x30, 0x00, 0x00, 0x00, 0x04, 0x00, 0x14, 0x00,  // blob 48, kind 4, header 20
      0x08, 0x00, 'C',  'O',  'R',  'P',  '\\', 'a',  'n', 'n', 0x00, 0x00,
      0x04, 0x00, 0x1C, 0x00,                          // segment 4, length 28
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // kind 1, not hidden
      0x0C, 0x00, 0x00, 0x00, '2',  0,    '5',  0,    ',', 0,   '1', 0, '3', 0, 0, 0,
  };
  EXPECT_EQ(authEapHelloAttr(0x1002, 1, "CORP\\ann", 0, types), expected);
  // The device's kind 2 with a hidden identity of 9 bytes: 24 + 28.
  const Bytes device = authEapHelloAttr(0x2002, 2, "anonymous", 1, types);
  ASSERT_EQ(device.size(), 52u);
  EXPECT_EQ(device[0], 0x02);
  EXPECT_EQ(device[1], 0x20);
  EXPECT_EQ(device[10], 20);  // header length (9 + 17) & ~3 - 4
  EXPECT_EQ(device[4 + 20], 4);
  EXPECT_EQ(device[4 + 20 + 4], 2);
  EXPECT_EQ(device[4 + 20 + 8], 1);

  EXPECT_EQ(authEapHelloIdentity("ann@corp.example", true), "anonymous@corp.example");
  EXPECT_EQ(authEapHelloIdentity("CORP\\ann", true), "CORP\\anonymous");
  EXPECT_EQ(authEapHelloIdentity("ann", true), "anonymous");
  EXPECT_EQ(authEapHelloIdentity("CORP\\ann", false), "CORP\\ann");
}

TEST(NtlmNegotiateAttribute, Layout) {
  const Bytes a = authNtlmNegotiateAttr();
  const Bytes expected = {2, 0, 38, 0, 32, 0, 'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0,
                          0x15, 0x90, 0x88, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(a, expected);
}

inline constexpr char kCreds[] = "creds";
inline constexpr char kNtlm[] = "ntlm";
inline constexpr char kSaml[] = "saml";
inline constexpr char kEap[] = "eap";
inline constexpr char kFast[] = "fast";
inline constexpr char kSecurId[] = "securid";

class AuthenticateUserTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = makeChild<kCreds>;
    m.authenticateUser = authMakeAuthenticateUserTreeCtx;
    m.ntlm = makeChild<kNtlm>;
    m.saml = makeChild<kSaml>;
    m.eapUser = makeChild<kEap>;
    m.fastReconnect = makeChild<kFast>;
    m.securIdPap = makeChild<kSecurId>;
    authSetBindingChildMakers(m);
  }
  // The attempt's hello sent for user 2 with the given hello list mask.
  void toHello(uint32_t listMask, bool withCredentials = true, std::u16string name = u"CORP\\ann",
               uint32_t credentialType = 1) {
    store("HelloListMask", listMask);
    store("UserAuthenticationType", 0);  // no preferred method
    if (withCredentials) entities_.setCredentialsOf(2, u"ann", u"CORP");
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, 2);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 17);
    b().implicitAuthDone = 1;
    finish(E::BEGIN_USER_AUTH);
    b().qualifiedName = name;
    b().userCredentialType = credentialType;
    childLog().clear();
    sentBefore_ = tunnel_.sentMessages().size();
    finish(E::USER_CREDS_READY);
  }
  std::string attemptState() {
    // Binding -> UserAuth -> AuthenticateUser.
    TreeCtx* t = b().root->child;
    for (int i = 0; i < 2 && t; ++i) t = t->child;
    return t ? t->currentState->name() : "";
  }
  std::vector<uint16_t> helloTypes() {
    std::vector<uint16_t> types;
    const auto sent = tunnel_.sentMessages();
    if (sent.size() <= sentBefore_) return types;
    const uint8_t* p = sent.back().buffer;
    const uint32_t body = p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
    if (auto decoded = krv::gateway::gwAuthDecodeBody(std::span(p + 8, body)))
      for (const auto& a : decoded->attributes) types.push_back(a.type);
    return types;
  }
  uint32_t helloId() { return b().connection->inFlight.id; }
  void postMessage(E code, std::vector<krv::gateway::GwAuthAttribute> attributes) {
    krv::gateway::GwAuthMessage m;
    m.attributes = std::move(attributes);
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(code, whole.data(), static_cast<uint32_t>(whole.size()));
  }
  static uint32_t stored(const char* name) {
    uint32_t v = 0;
    return krv::configGetDword(&v, name, nullptr, krv::ConfigScope::ProfileCurrentSubkey) == 0 ? v : 0xFFFFFFFFu;
  }
  size_t sentBefore_ = 0;
};

TEST_F(AuthenticateUserTest, HelloOffersTheMethodsInTheFixedOrder) {
  toHello(64 | 256 | 128 | 1);
  EXPECT_EQ(attemptState(), "WaitForHelloResponse");
  EXPECT_EQ(helloTypes(), (std::vector<uint16_t>{16, 32, 53, 17, 45, 2, 0x5002, 0x302, 0x1002}));
  EXPECT_EQ(helloId(), 2u);  // the first method's type
  EXPECT_EQ(b().helloMask, 64u | 256 | 128 | 1);
  EXPECT_EQ(b().awaitingServerCredType, 1);
}

// LEAP and EAP name the user the credential entity holds now, whatever
// name the binding kept from before.
TEST_F(AuthenticateUserTest, LeapAndEapNameTheCredentialEntitysUser) {
  toHello(64 | 8, true, u"OLD\\name");
  EXPECT_EQ(helloTypes(), (std::vector<uint16_t>{16, 32, 53, 17, 45, 0x402, 0x1002}));
  EXPECT_EQ(helloId(), 0x402u);
  EXPECT_EQ(b().qualifiedName, u"CORP\\ann");
}

TEST_F(AuthenticateUserTest, WithoutCredentialsNtlmIsNotOffered) {
  toHello(1 | 128, false);
  EXPECT_EQ(helloTypes(), (std::vector<uint16_t>{16, 32, 53, 17, 45, 0x5002}));
  EXPECT_EQ(helloId(), 0x5002u);
}

// The name is read from the credential entity at the hello: an entity with
// no user name gives none.
TEST_F(AuthenticateUserTest, EmptyNameDropsEapAndNothingLeftFailsWith61) {
  krv::testing::EventCapture events;
  toHello(64 | 8, false, u"");
  EXPECT_EQ(b().getErrorReason(), 61u);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_NO_HELLOS_SENT), 1u);
  EXPECT_EQ(tunnel_.sentMessages().size(), sentBefore_);
  EXPECT_EQ(lastTermination(), "80070001 61");
}

TEST_F(AuthenticateUserTest, OnlySecurIdWithAPasswordFailsWith61) {
  krv::testing::EventCapture events;
  toHello(32);
  EXPECT_EQ(b().getErrorReason(), 61u);
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_CREDS_DO_NOT_MATCH, 3306u, id_)) << events.dump();
}

TEST_F(AuthenticateUserTest, ChallengeStartsTheOfferedMethodOnly) {
  toHello(1 | 128);
  postMessage(E::SAML_CHALLENGE, {{0x5003, Bytes{1, 2}}});
  EXPECT_EQ(attemptState(), "SAML");
  EXPECT_EQ(childLog(), (Strings{"saml INIT_ACTION", "saml SAML_CHALLENGE"}));
  authBindingTeardown(&b());

  toHello(128);
  postMessage(E::NTLM_CHALLENGE, {{3, Bytes{1, 2}}});
  EXPECT_EQ(b().getErrorReason(), 61u);
  EXPECT_EQ(b().getErrorOrigin(), 0u);
}

TEST_F(AuthenticateUserTest, HelloRefusalAnswers) {
  struct Case {
    const char* name;
    std::vector<krv::gateway::GwAuthAttribute> attributes;
    bool empty;
    uint32_t reason, origin;
    const char* state;
  };
  const Bytes refused = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  const Case cases[] = {
      {"no payload", {}, true, 15, 838, ""},
      {"no refusal", {{38, Bytes{1, 0, 0, 0}}}, false, 45, 857, "WaitForHelloResponse"},
      {"refused", {{25, refused}}, false, 61, 0, ""},
      {"fast reconnect", {{25, refused}, {68, Bytes{0, 0, 0, 0}}}, false, 0, 0, "FastReconnect"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    toHello(1 | 128);
    b().connection->freeAllMessages();  // the hello was delivered
    if (k.empty)
      post(E::HELLO_NAK);
    else
      postMessage(E::HELLO_NAK, k.attributes);
    EXPECT_EQ(b().getErrorReason(), k.reason);
    EXPECT_EQ(b().getErrorOrigin(), k.origin);
    if (*k.state) {
      EXPECT_EQ(attemptState(), k.state);
    }
    if (std::string(k.state) == "FastReconnect") {
      EXPECT_EQ(helloId(), 0x6002u);
      EXPECT_EQ(b().fastReconnect, 1);
      EXPECT_EQ(childLog(), Strings{"fast INIT_ACTION"});
    }
    authBindingTeardown(&b());
  }
}

TEST_F(AuthenticateUserTest, ErrorWithTheGenericStatusIsRewritten) {
  struct Case {
    uint32_t configured, reason, status;
  };
  for (const Case& k : {Case{1, 101, 0x8007001E}, Case{32, 101, 0x8007001E}, Case{128, 104, 0x800D0002}}) {
    SCOPED_TRACE(k.configured);
    toHello(1 | 128 | 32 | 64);
    b().configuredUserAuthType = k.configured;
    postStatus(E::ERROR, 0, 0x80070001);
    EXPECT_EQ(b().getErrorReason(), k.reason);
    EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), k.status);
    authBindingTeardown(&b());
  }
}

TEST_F(AuthenticateUserTest, SuccessPersistsTheSevenSettings) {
  toHello(1 | 128);
  postMessage(E::NTLM_CHALLENGE, {{3, Bytes{1, 2}}});
  ASSERT_EQ(attemptState(), "NTLMv2");
  b().userCredentialType = 32;
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(stored("UserAuthenticationType"), 1u);
  EXPECT_EQ(stored("UserCredentialType"), 1u);  // user-name-only becomes password
  EXPECT_EQ(stored("ServerSMRVersionMajor"), 5u);
  EXPECT_EQ(stored("ServerSMRVersionMinor"), 17u);
  char16_t text[64] = {};
  uint32_t count = 63;
  ASSERT_EQ(krv::configGetWideString(text, &count, "Username", nullptr, krv::ConfigScope::ProfileCurrentSubkey), 0);
  EXPECT_EQ(std::u16string(text), u"ann");
  count = 63;
  ASSERT_EQ(krv::configGetWideString(text, &count, "Domain", nullptr, krv::ConfigScope::ProfileCurrentSubkey), 0);
  EXPECT_EQ(std::u16string(text), u"CORP");
  EXPECT_TRUE(entities_.called("raise 2 4"));
  EXPECT_TRUE(entities_.called("credential-type 2 1"));
  EXPECT_EQ(b().qualifiedName, u"CORP\\ann");
  EXPECT_EQ(state(), "WaitOnNextConversation");
}

TEST_F(AuthenticateUserTest, FastReconnectSuccessPersistsNothing) {
  toHello(1 | 128);
  store("UserAuthenticationType", 77);
  const Bytes refused = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  postMessage(E::HELLO_NAK, {{25, refused}, {68, Bytes{0, 0, 0, 0}}});
  ASSERT_EQ(attemptState(), "FastReconnect");
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(stored("UserAuthenticationType"), 77u);
  EXPECT_EQ(stored("UserCredentialType"), 0xFFFFFFFFu);
  EXPECT_FALSE(entities_.called("raise 2 4"));
  EXPECT_EQ(state(), "WaitOnNextConversation");
}

TEST_F(AuthenticateUserTest, RejectionAnsweringTheHelloIsRecordedAndHandedUp) {
  toHello(1 | 128);
  const AuthStatusRecord r{0x80070001, 0, 7, 0, 0, 3, 0xFFFFFFFFu};
  post(E::ENTITY_REJECTED, &r, sizeof r);
  EXPECT_TRUE(entities_.called("reset 2"));
  // UserAuth asks again, with the generic status and the entity for the prompt.
  EXPECT_EQ(b().lastError.status, 0x80070001u);
  EXPECT_EQ(b().lastError.entity, 2u);
  EXPECT_EQ(childLog().back(), "creds INIT_ACTION");
}

TEST_F(AuthenticateUserTest, SecurIdSuccessPersistsThePasscodeTypeAndAuthenticator) {
  entities_.authEntitySetSecurIdAuthenticator(2, u"token-9");
  toHello(32 | 1, true, u"ann", 2);
  EXPECT_EQ(helloId(), 0x802u);
  postMessage(E::SECURID_PAP_CHALLENGE, {{0x803, Bytes{1, 2}}});
  ASSERT_EQ(attemptState(), "SecurIdPap");
  EXPECT_TRUE(entities_.called("raise 2 4"));
  finish(E::USER_AUTHENTICATED);
  EXPECT_EQ(stored("UserAuthenticationType"), 32u);
  EXPECT_EQ(stored("UserCredentialType"), 2u);
  char16_t text[32] = {};
  uint32_t count = 31;
  ASSERT_EQ(krv::configGetWideString(text, &count, "SecurIDAuthenticator", nullptr,
                                     krv::ConfigScope::ProfileCurrentSubkey),
            0);
  EXPECT_EQ(std::u16string(text), u"token-9");
}

}  // namespace authenticate_user_machine_test
