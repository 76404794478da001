// Fixture of the LEAP, SecurID PAP, SAML and OIDC machine tests: the real
// UserAuth, AuthenticateUser and method machines under the Binding machine
// (credential collection recorded), the prompt bridge on a real entity
// table, the scripted host, and the test gateway's halves of the methods,
// the key exchange and the continuity exchange, all in process.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/authenticate_user_machine.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_machine.h"
#include "auth/engine/prompt_bridge.h"
#include "auth/engine/user_methods.h"
#include "security/session/encrypt_session.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/auth/gateway_negotiation.h"
#include "testing/gateway/auth/gateway_user_methods.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/auth/engine/prompt_table_fixture.h"
#include "tests/security/session/key_exchange_pair.h"
#include "tests/fixtures/scripted_web_login_host.h"

namespace user_method_fixture {

using Bytes = std::vector<uint8_t>;
using E = AuthEventCode;
using krv::gateway::GwAuthMessage;
using Host = krv::testing::ScriptedPromptHost;

inline constexpr char kCredsLabel[] = "creds";

inline uint32_t word(const Bytes& r, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}

class UserMethodTest : public prompt_table_fixture::PromptTableTest {
 protected:
  void SetUp() override {
    PromptTableTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = binding_machine_fixture::makeChild<kCredsLabel>;
    m.authenticateUser = authMakeAuthenticateUserTreeCtx;
    m.leap = authMakeLeapTreeCtx;
    m.securIdPap = authMakeSecurIdPapTreeCtx;
    m.saml = authMakeSamlTreeCtx;
    m.oidc = authMakeOidcTreeCtx;
    authSetBindingChildMakers(m);
  }
  void TearDown() override {
    pair_ = krv::crypto_test::KeyExchangePair{};  // before the heaps go
    PromptTableTest::TearDown();
  }

  // The user's hello offering `method` has been sent to a server at SMR
  // 5.<minor>; the user's secret (password or passcode) is `secret`.
  void toHello(uint32_t method, uint32_t credentialType, uint32_t smrMinor, const std::u16string& secret) {
    store("HelloListMask", method);
    store("UserAuthenticationType", 0);
    entities_.setCredentialsOf(user_, u"alice", u"CORP");
    entities_.setPasswordOf(user_, secret);
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, static_cast<uint16_t>(smrMinor));
    // Above 5.15 a pinned server certificate keyed the binding first.
    b().implicitAuthDone = smrMinor > 15 ? 1 : 0;
    offer_.clear();
    ASSERT_EQ(keyExchangeAddSuiteAttr(b(), offer_), kStatusSuccess);
    finish(E::BEGIN_USER_AUTH);
    b().qualifiedName = u"CORP\\alice";
    b().userCredentialType = credentialType;
    finish(E::USER_CREDS_READY);
    b().connection->freeAllMessages();  // the hello was delivered
    sentBefore_ = tunnel_.sentMessages().size();
  }
  void postMessage(E code, const GwAuthMessage& m) {
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(code, whole.data(), static_cast<uint32_t>(whole.size()));
  }
  // The messages the client sent since the hello, decoded; the connection
  // then counts them as delivered.
  std::vector<GwAuthMessage> sent() {
    std::vector<GwAuthMessage> out;
    const auto all = tunnel_.sentMessages();
    for (size_t i = sentBefore_; i < all.size(); ++i) {
      const uint8_t* p = all[i].buffer;
      const uint32_t body = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
      if (auto d = krv::gateway::gwAuthDecodeBody(std::span(p + 8, body))) out.push_back(*d);
    }
    return out;
  }
  // The last sent message holding attribute `type`.
  std::optional<GwAuthMessage> sentWith(uint16_t type) {
    const auto all = sent();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->find(type)) return *it;
    return std::nullopt;
  }
  // The messages sent so far were delivered (and freed): later reads start after them.
  void delivered() {
    b().connection->freeAllMessages();
    sentBefore_ = tunnel_.sentMessages().size();
  }
  // The method machine's state (Binding, UserAuth, AuthenticateUser, method).
  std::string methodState() {
    if (!binding(id_)) return "";
    TreeCtx* t = b().root->child;
    for (int i = 0; i < 3 && t; ++i) t = t->child;
    return t ? t->currentState->name() : "";
  }
  bool bound() { return binding(id_) && state() == "WaitOnNextConversation" && b().userAuthenticated == 1; }

  // The gateway's signed key message handed to the client's signature
  // check (VERIFY_SIGNATURE); its body.
  Bytes postServerKeySignature(krv::gateway::GatewayKeyExchange& gw, uint32_t sequence = 3) {
    delivered();
    const Bytes body = gw.serverMessageBody(offer_);
    const Bytes sig = gw.sign(sequence, body);
    Bytes verify;
    for (uint32_t v : {sequence, static_cast<uint32_t>(sig.size()), static_cast<uint32_t>(body.size())})
      for (int i = 0; i < 4; ++i) verify.push_back(static_cast<uint8_t>(v >> (8 * i)));
    verify.insert(verify.end(), sig.begin(), sig.end());
    verify.insert(verify.end(), body.begin(), body.end());
    post(E::VERIFY_SIGNATURE, verify.data(), static_cast<uint32_t>(verify.size()));
    return body;
  }
  // The gateway's key exchange for the signer keys it holds; true when both
  // ends derived the same keys and the exchange ended.
  bool keyExchange(krv::gateway::GatewayKeyExchange& gw, uint32_t sequence = 3) {
    const Bytes body = postServerKeySignature(gw, sequence);
    if (!binding(id_) || b().getErrorReason() != 0) {
      ADD_FAILURE() << "server key message refused";
      return false;
    }
    const Bytes whole = krv::gateway::gwWholeMessage(body);
    post(E::HANDLE_SVR_PARAMS, whole.data(), static_cast<uint32_t>(whole.size()));
    auto message = sentWith(19);
    if (!message || !gw.takeClientKeyMessage(*message)) {
      ADD_FAILURE() << "no client key message the gateway takes";
      return false;
    }
    const c_Cipher_Material* material = b().connection->cipherMaterial();
    if (!material || !material->isDerived()) {
      ADD_FAILURE() << "no keys derived";
      return false;
    }
    for (uint32_t k = 0; k < kSessionKeyCount; ++k) {
      const Bytes& c2s = gw.keys()->clientToServer[k];
      const auto key = static_cast<SessionKey>(k);
      if (!c2s.empty() && Bytes(material->clientToServer(key), material->clientToServer(key) + c2s.size()) != c2s)
        return false;
    }
    delivered();
    const Bytes sign = {9, 0, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a'};
    post(E::MAKE_SIGNATURE, sign.data(), static_cast<uint32_t>(sign.size()));
    return true;
  }
  // Message keys on both sides without an exchange (web logins need them).
  void preKey() {
    ASSERT_TRUE(krv::crypto_test::runKeyExchange(pair_, 1, 7, 3));
    Encrypt_Session* session = Encrypt_Session::create(7, 17, 16, pair_.client.get());
    ASSERT_NE(session, nullptr);
    c_SecHvxConnectionClnt* conn = b().connection;
    conn->installNewestSession(session);
    conn->activateRxSession();
    conn->activateTxSession();
    conn->keyExchangeKind = 4;
    b().sessionEncrypted = 1;
    b().setKeyExchangeComplete();
    b().clientKeyValues = Bytes(80, 0xC1);
    b().serverKeyValues = Bytes(80, 0x5E);
  }
  // The binding's compound keys as they were before any method (a fresh signer).
  static Bytes initialCompoundKey(uint32_t direction) {
    const c_CompoundMacSigning fresh;
    return Bytes(fresh.key(direction), fresh.key(direction) + fresh.keyLength());
  }
  Bytes legacyKey(uint32_t direction) {
    return Bytes(b().legacySigner.key(direction), b().legacySigner.key(direction) + b().legacySigner.keyLength());
  }
  krv::testing::ScriptedPromptHost::Notifications notifications() { return session_.notifications(); }

  size_t sentBefore_ = 0;
  Bytes offer_;
  krv::crypto_test::KeyExchangePair pair_;
};

}  // namespace user_method_fixture
