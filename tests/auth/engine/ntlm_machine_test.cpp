// The NTLMv2 machine under AuthenticateUser: the CHALLENGE answered with an
// AUTHENTICATE the test gateway accepts, the refusals by reason and origin,
// and the hand-over to the key exchange.
#include "auth/engine/ntlm_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "auth/engine/authenticate_user_machine.h"
#include "auth/engine/binding_machine.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/auth/gateway_ntlm.h"
#include "tests/auth/engine/binding_machine_fixture.h"

namespace ntlm_machine_test {

using binding_machine_fixture::makeChild;
using Bytes = std::vector<uint8_t>;
using E = AuthEventCode;

inline constexpr char kCredsLabel[] = "creds";

const uint8_t kServerChallenge[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

class NtlmMachineTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = makeChild<kCredsLabel>;
    m.authenticateUser = authMakeAuthenticateUserTreeCtx;
    m.ntlm = authMakeNtlmV2TreeCtx;
    authSetBindingChildMakers(m);
  }
  void TearDown() override {
    ntlmSetTestHooks({});
    BindingMachineTest::TearDown();
  }
  // User 2 (alice / CORP / its password) has sent the hello offering NTLM.
  void toHello() {
    store("HelloListMask", 1);
    store("UserAuthenticationType", 0);
    entities_.setCredentialsOf(2, u"alice", u"CORP");
    entities_.setPasswordOf(2, u"Pa55word");
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, 2);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 17);
    b().implicitAuthDone = 1;
    finish(E::BEGIN_USER_AUTH);
    b().qualifiedName = u"CORP\\alice";
    b().userCredentialType = 1;
    finish(E::USER_CREDS_READY);
    b().connection->freeAllMessages();  // the hello was delivered
    sentBefore_ = tunnel_.sentMessages().size();
  }
  void postMessage(E code, std::vector<krv::gateway::GwAuthAttribute> attributes) {
    krv::gateway::GwAuthMessage m;
    m.attributes = std::move(attributes);
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(code, whole.data(), static_cast<uint32_t>(whole.size()));
  }
  static krv::gateway::GwAuthAttribute challengeAttr(const Bytes& ntlm) {
    Bytes value = {static_cast<uint8_t>(ntlm.size()), static_cast<uint8_t>(ntlm.size() >> 8)};
    value.insert(value.end(), ntlm.begin(), ntlm.end());
    return {3, value};
  }
  // The NTLM part of the last message sent (attribute 4), empty when none.
  Bytes sentAuthenticate() {
    const auto sent = tunnel_.sentMessages();
    if (sent.size() <= sentBefore_) return {};
    const uint8_t* p = sent.back().buffer;
    const uint32_t body = p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
    auto decoded = krv::gateway::gwAuthDecodeBody(std::span(p + 8, body));
    if (!decoded) return {};
    for (const auto& a : decoded->attributes)
      if (a.type == 4 && a.value.size() >= 2) return Bytes(a.value.begin() + 2, a.value.end());
    return {};
  }
  std::string methodState() {
    TreeCtx* t = b().root->child;
    for (int i = 0; i < 3 && t; ++i) t = t->child;
    return t ? t->currentState->name() : "";
  }
  size_t sentBefore_ = 0;
};

TEST_F(NtlmMachineTest, ChallengeIsAnsweredWithAnAuthenticateTheGatewayAccepts) {
  toHello();
  GatewayNtlmServerNames names;
  names.time = 0x01DB123400000000ull;
  const Bytes challenge = gwNtlmChallenge(kServerChallenge, 0xE2898215, names);
  postMessage(E::NTLM_CHALLENGE, {challengeAttr(challenge)});
  ASSERT_EQ(methodState(), "WaitOnAcceptReject");
  const Bytes authenticate = sentAuthenticate();
  ASSERT_FALSE(authenticate.empty());
  GatewayNtlmSession session;
  EXPECT_TRUE(gwNtlmVerifyAuthenticate(authenticate, kServerChallenge, {u"alice", u"CORP", u"Pa55word"}, session));
  EXPECT_FALSE(gwNtlmVerifyAuthenticate(authenticate, kServerChallenge, {u"alice", u"CORP", u"other"}, session));
  // The account it names, refused or not: what the gateway records of the
  // credentials it was offered; a cut message names none.
  std::u16string domain, user;
  ASSERT_TRUE(gwNtlmAuthenticateNames(authenticate, &domain, &user));
  EXPECT_EQ(user, u"alice");
  EXPECT_FALSE(gwNtlmAuthenticateNames(Bytes(authenticate.begin(), authenticate.begin() + 40), &domain, &user));
  ASSERT_TRUE(b().ntlmValues);
  EXPECT_EQ(b().ntlmValues->serverComputerName, u"GW");
  EXPECT_EQ(b().ntlmValues->serverDnsDomainName, u"corp.test");
  // Both ends hold the same session keys.
  gwNtlmVerifyAuthenticate(authenticate, kServerChallenge, {u"alice", u"CORP", u"Pa55word"}, session);
  EXPECT_EQ(0, std::memcmp(session.clientSigningKey, b().ntlmValues->keys.clientSigningKey, 16));
  EXPECT_EQ(0, std::memcmp(session.serverSealingKey, b().ntlmValues->keys.serverSealingKey, 16));
  // The compound-MAC material agrees with the gateway's, once.
  uint8_t clientMaterial[16], gatewayMaterial[16];
  ASSERT_EQ(ntlmCompoundMaterial(b().ntlmValues->keys, clientMaterial), kStatusSuccess);
  ASSERT_TRUE(gwNtlmCompoundMaterial(session, gatewayMaterial));
  EXPECT_EQ(0, std::memcmp(clientMaterial, gatewayMaterial, 16));
  EXPECT_EQ(b().ntlmValues->keys.serverSequence, 1u);
  // The binding's plaintext copy is gone once the response is built, but the
  // entity keeps its secret: a later binding of the held entity needs it.
  EXPECT_TRUE(b().ntlmValues->secret.empty());
  const auto calls = entities_.calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "secret 2"), calls.end());
}

TEST_F(NtlmMachineTest, RefusalsByReasonAndOrigin) {
  GatewayNtlmServerNames names;
  Bytes badRange = gwNtlmChallenge(kServerChallenge, 0xE2898215, names);
  badRange[40] = 0xFF;  // target info longer than the part
  Bytes overrun = challengeAttr(gwNtlmChallenge(kServerChallenge, 0xE2898215, names)).value;
  overrun[0] = static_cast<uint8_t>(overrun[0] + 1);  // NTLM length past the attribute
  struct Case {
    const char* name;
    bool payload;
    std::vector<krv::gateway::GwAuthAttribute> attributes;
    uint32_t reason, origin;
  };
  const Case cases[] = {
      {"no payload", false, {}, 15, 246},
      {"no attribute 3", true, {{22, Bytes(8, 0)}}, 45, 265},
      {"NTLM length overruns the attribute", true, {{3, overrun}}, 45, 265},
      {"target info past the part", true, {challengeAttr(badRange)}, 45, 278},
      {"short NTLM part", true, {challengeAttr(Bytes(40, 0))}, 45, 278},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toHello();
    if (c.payload) {
      postMessage(E::NTLM_CHALLENGE, c.attributes);
    } else {
      post(E::NTLM_CHALLENGE);
    }
    EXPECT_EQ(b().getErrorReason(), c.reason);
    EXPECT_EQ(b().getErrorOrigin(), c.origin);
    EXPECT_TRUE(sentAuthenticate().empty());
    authBindingTeardown(&b());
  }
}

TEST_F(NtlmMachineTest, PublishedVectorThroughTheMachineWithTestHooks) {
  const uint8_t clientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  uint8_t exported[16];
  std::memset(exported, 0x55, 16);
  ntlmSetTestHooks({clientChallenge, exported, 0x01DB000000000000ull});
  toHello();
  GatewayNtlmServerNames names;
  const Bytes challenge = gwNtlmChallenge(kServerChallenge, 0xE2898215, names);
  postMessage(E::NTLM_CHALLENGE, {challengeAttr(challenge)});
  const Bytes authenticate = sentAuthenticate();
  ASSERT_GT(authenticate.size(), 64u);
  // The hooks reach the response: client challenge in the blob, timestamp.
  const uint32_t ntOffset = authenticate[24] | authenticate[25] << 8;
  EXPECT_EQ(0, std::memcmp(authenticate.data() + ntOffset + 32, clientChallenge, 8));
  EXPECT_EQ(authenticate[ntOffset + 24 + 7], 0x01);
  GatewayNtlmSession session;
  ASSERT_TRUE(gwNtlmVerifyAuthenticate(authenticate, kServerChallenge, {u"alice", u"CORP", u"Pa55word"}, session));
  EXPECT_EQ(0, std::memcmp(session.exportedSessionKey, exported, 16));
}

TEST_F(NtlmMachineTest, VerdictHandsOverToTheKeyExchangeOrEndsTheMethod) {
  toHello();
  GatewayNtlmServerNames names;
  postMessage(E::NTLM_CHALLENGE, {challengeAttr(gwNtlmChallenge(kServerChallenge, 0xE2898215, names))});
  ASSERT_EQ(methodState(), "WaitOnAcceptReject");
  postStatus(E::ENTITY_REJECTED, 1326, 0x80070005u);
  EXPECT_NE(methodState(), "WaitOnAcceptReject");
  EXPECT_EQ(b().getErrorReason(), 1326u);
}

}  // namespace ntlm_machine_test

namespace ntlm_machine_test {

// The server's accept (its signature) mixes the NTLM material into the
// compound signer for servers above 5.15 and starts the key exchange.
TEST_F(NtlmMachineTest, AcceptMixesTheMaterialAndStartsTheExchange) {
  toHello();
  GatewayNtlmServerNames names;
  postMessage(E::NTLM_CHALLENGE, {challengeAttr(gwNtlmChallenge(kServerChallenge, 0xE2898215, names))});
  ASSERT_EQ(methodState(), "WaitOnAcceptReject");
  ASSERT_FALSE(b().compoundSigner.isCompounded());
  const uint8_t payload[12] = {};
  post(E::VERIFY_SIGNATURE, payload, sizeof payload);
  EXPECT_TRUE(b().compoundSigner.isCompounded());
  EXPECT_EQ(b().ntlmValues->keys.serverSequence, 1u);
}

}  // namespace ntlm_machine_test
