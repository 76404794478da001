// The NTLMv2 logon against the test gateway's NTLM conversation, in
// process: the gateway's messages reach the client's machines through the
// real message codec (RX_MESSAGE), the client's messages go to the gateway
// as it sent them. alice/CORP to BOUND at SMR 5.15 (NTLM session signatures
// on the key exchange), a wrong password and a tampered AUTHENTICATE refused,
// and an expired password changed before the logon succeeds.
#include <gtest/gtest.h>

#include <string>

#include "auth/engine/binding_events.h"
#include "auth/engine/ntlm_machine.h"
#include "testing/gateway/auth/gateway_ntlm_conversation.h"
#include "tests/auth/engine/user_method_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace ntlm_conversation_test {

using namespace user_method_fixture;
using krv::gateway::GatewayNtlmConversation;
using krv::gateway::GwNtlmVerdict;

class NtlmConversationTest : public UserMethodTest {
 protected:
  void SetUp() override {
    UserMethodTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.ntlm = authMakeNtlmV2TreeCtx;
    m.ntlmChangePassword = authMakeNtlmChangePasswordTreeCtx;
    authSetBindingChildMakers(m);
    setSetting(1071, u"0");  // a changed password is used at once
  }
  // A gateway message through the client's codec. Once the binding has
  // message keys the codec would first decrypt it; those messages are posted
  // as the event the codec selects for them (postMessage).
  void receive(const GwAuthMessage& m) {
    if (b().sessionEncrypted) {
      ADD_FAILURE() << "keyed binding: post the codec's event";
      return;
    }
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(E::RX_MESSAGE, whole.data(), static_cast<uint32_t>(whole.size()));
  }
  // The gateway challenges; the client's AUTHENTICATE (changed by `tamper`) goes back to it.
  GwNtlmVerdict logon(GatewayNtlmConversation& gw, GwAuthMessage* answer, void (*tamper)(Bytes&) = nullptr) {
    if (b().sessionEncrypted) {
      postMessage(E::NTLM_CHALLENGE, gw.challenge());
    } else {
      receive(gw.challenge());
    }
    auto m = sentWith(4);
    if (!m) return GwNtlmVerdict::kNone;
    delivered();
    if (tamper) tamper(m->attributes.back().value);
    return gw.onAuthenticate(*m, answer);
  }
  // The accepted user's key exchange signed with NTLM session signatures; true at BOUND.
  bool keyExchangeToBound(GatewayNtlmConversation& gw) {
    krv::gateway::GwKeyxConfig cfg;
    cfg.ntlmUser = u"alice";
    cfg.ntlmDomain = u"CORP";
    krv::gateway::GatewayKeyExchange keyx(cfg);
    const Bytes body = keyx.serverMessageBody(offer_);
    uint8_t record[16];
    if (!gw.signer() || !gw.signer()->sign(body.data(), body.size(), record)) return false;
    Bytes verify;
    for (uint32_t v : {7u, 16u, static_cast<uint32_t>(body.size())})
      for (int i = 0; i < 4; ++i) verify.push_back(static_cast<uint8_t>(v >> (8 * i)));
    verify.insert(verify.end(), record, record + 16);
    verify.insert(verify.end(), body.begin(), body.end());
    post(E::VERIFY_SIGNATURE, verify.data(), static_cast<uint32_t>(verify.size()));
    GwAuthMessage serverMessage = *krv::gateway::gwAuthDecodeBody(body);
    receive(serverMessage);
    auto clientMessage = sentWith(19);
    if (!clientMessage || !keyx.takeClientKeyMessage(*clientMessage)) return false;
    delivered();
    const Bytes sign = {9, 0, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a'};
    post(E::MAKE_SIGNATURE, sign.data(), static_cast<uint32_t>(sign.size()));
    return bound();
  }

  GatewayNtlmServerNames names_;
};

TEST_F(NtlmConversationTest, AliceReachesBoundWithNtlmSignaturesOnTheKeyExchange) {
  GatewayNtlmConversation gw({{u"alice", u"CORP", u"Pa55word"}}, names_);
  toHello(kAuthMethodNtlm, 1, 15, u"Pa55word");
  GwAuthMessage answer;
  ASSERT_EQ(logon(gw, &answer), GwNtlmVerdict::kAccepted);
  ASSERT_TRUE(gw.session());
  EXPECT_EQ(gw.session()->user, u"alice");
  ASSERT_TRUE(keyExchangeToBound(gw)) << b().getErrorReason() << "/" << b().getErrorOrigin() << " " << methodState();
  // Both ends used one server record each way of the exchange.
  EXPECT_EQ(gw.signer()->serverSequence(), 1u);
  EXPECT_EQ(b().ntlmValues->keys.serverSequence, 1u);
  EXPECT_EQ(b().ntlmValues->keys.clientSequence, 1u);
}

TEST_F(NtlmConversationTest, WrongPasswordAndTamperedAuthenticateAreRefused) {
  struct Case {
    const char* name;
    std::u16string password;
    void (*tamper)(Bytes&);
  };
  const Case cases[] = {
      {"wrong password", u"guess", nullptr},
      {"one byte of NTProofStr", u"Pa55word",
       [](Bytes& a4) {
         const uint32_t ntOffset = a4[2 + 24] | a4[2 + 25] << 8;
         a4[2 + ntOffset + 3] ^= 0x01;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayNtlmConversation gw({{u"alice", u"CORP", u"Pa55word"}}, names_);
    krv::testing::EventCapture events;
    toHello(kAuthMethodNtlm, 1, 15, c.password);
    b().authenticationBehavior = 2;  // a refused user is ENTITY_REJECTED
    GwAuthMessage answer;
    ASSERT_EQ(logon(gw, &answer, c.tamper), GwNtlmVerdict::kRejected);
    EXPECT_FALSE(gw.session());
    receive(answer);
    EXPECT_NE(methodState(), "WaitOnAcceptReject");
    EXPECT_EQ(events.count(krv::auth::EV_SSI_LOGON_FAILED), 1u);
    EXPECT_FALSE(bound());
    if (binding(id_)) authBindingTeardown(&b());
    authPromptBridgeReset();
  }
}

TEST_F(NtlmConversationTest, ExpiredPasswordIsChangedThenAliceReachesBound) {
  GatewayNtlmAccount account{u"alice", u"CORP", u"OldPass1"};
  account.passwordExpired = true;
  GatewayNtlmConversation gw({account}, names_);
  toHello(kAuthMethodNtlm, 1, 15, u"OldPass1");
  GwAuthMessage answer;
  ASSERT_EQ(logon(gw, &answer), GwNtlmVerdict::kExpired);
  receive(answer);
  const auto prompt = Host::lastPrompt(notifications(), {1});
  ASSERT_TRUE(prompt);
  EXPECT_EQ(word(*prompt, 32), 0x80070014u);
  Bytes reply = *prompt;
  const uint32_t event = static_cast<uint32_t>(E::NEW_NTLM_PASSWORD);
  std::memcpy(reply.data() + 28, &event, 4);
  const std::u16string oldPassword = u"OldPass1", newPassword = u"NewPass2";
  std::memcpy(reply.data() + kNtlmChangePromptOldOffset, oldPassword.data(), oldPassword.size() * 2);
  std::memcpy(reply.data() + kNtlmChangePromptNewOffset, newPassword.data(), newPassword.size() * 2);
  ASSERT_EQ(Host::answer(reply), kStatusSuccess);
  drain();
  auto change = sentWith(23);
  ASSERT_TRUE(change);
  delivered();
  ASSERT_EQ(gw.onPasswordChange(*change, &answer), GwNtlmVerdict::kChanged);
  EXPECT_EQ(gw.accounts()[0].password, u"NewPass2");
  receive(answer);  // 7: the change succeeded; the user authenticates again
  ASSERT_TRUE(sentWith(2));  // a new hello offering NTLM
  delivered();
  ASSERT_EQ(logon(gw, &answer), GwNtlmVerdict::kAccepted);
  ASSERT_TRUE(keyExchangeToBound(gw)) << b().getErrorReason() << "/" << b().getErrorOrigin();
}

}  // namespace ntlm_conversation_test

