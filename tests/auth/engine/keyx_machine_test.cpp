#include "auth/engine/keyx_machine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_events.h"
#include "auth/engine/ntlm_events.h"
#include "auth/engine/ntlm_machine.h"
#include "security/session/cipher_material.h"
#include "config/config_store.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/auth/gateway_negotiation.h"
#include "testing/gateway/auth/gateway_ntlm.h"

namespace keyx_machine_test {

using Bytes = std::vector<uint8_t>;
using krv::gateway::GatewayKeyExchange;
using krv::gateway::GwKeyxConfig;

constexpr uint32_t evt(AuthEventCode c) { return static_cast<uint32_t>(c); }

// A message the client handed over (still in the connection's hands): its
// body is the head at 8 and the attributes, u32 at 0 bytes long.
std::optional<krv::gateway::GwAuthMessage> sentBody(const uint8_t* message) {
  const uint32_t bodyLength = message[0] | (message[1] << 8) | (message[2] << 16) | (message[3] << 24);
  return krv::gateway::gwAuthDecodeBody(std::span(message + 8, bodyLength));
}

// The real key exchange under the test root machine; the gateway's half
// answers in process.
class KeyExchangeTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    authSetMachineMakers(
        {auth_engine_fixture::makeTestBinding, auth_engine_fixture::makeTestBound, authMakeKeyExchangeTreeCtx});
  }

  // Whose keys the binding's signers hold when the exchange starts.
  enum class Signer {
    kMethodKeys,  // a user method's: LEAP's seed, a compounded signer
    kBuiltIn,     // only the built-in initial keys every client has
    kPinned,      // the built-in ones, on a binding a pinned server keyed
  };
  // A binding at the given SMR 5.minor with its offer made and a key
  // exchange started (scheme 1); the gateway knows the binding's signer keys.
  BndCtx& start(GatewayKeyExchange& gw, uint32_t smrMinor, Signer signer = Signer::kMethodKeys) {
    id_ = newBinding();
    BndCtx& c = *binding(id_);
    c.setServerSmrVersion(5, static_cast<uint16_t>(smrMinor));
    EXPECT_EQ(keyExchangeAddSuiteAttr(c, offer_), kStatusSuccess);
    if (signer == Signer::kMethodKeys) {
      const uint8_t seed[16] = {0x4C, 0x45, 0x41, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      EXPECT_EQ(c.legacySigner.resetFromSeed(seed, sizeof seed), kStatusSuccess);
      EXPECT_EQ(c.compoundSigner.compound("method", seed, sizeof seed, 0), kStatusSuccess);
    }
    c.implicitAuthDone = signer == Signer::kPinned ? 1 : 0;
    if (gw.compound()) {
      gw.setSignerKeys(Bytes(c.compoundSigner.key(0), c.compoundSigner.key(0) + c.compoundSigner.keyLength()),
                       Bytes(c.compoundSigner.key(1), c.compoundSigner.key(1) + c.compoundSigner.keyLength()));
    } else {
      gw.setSignerKeys(Bytes(c.legacySigner.key(0), c.legacySigner.key(0) + c.legacySigner.keyLength()),
                       Bytes(c.legacySigner.key(1), c.legacySigner.key(1) + c.legacySigner.keyLength()));
    }
    c.startChild(c.current, authMakeKeyExchangeTreeCtx(&c, 1));
    drain();
    return c;
  }
  void post(AuthEventCode code, const Bytes& payload) {
    authPostEvent(evt(code), id_, static_cast<uint32_t>(payload.size()), payload.data());
    drain();
  }
  // The server's signed message: VERIFY_SIGNATURE, then HANDLE_SVR_PARAMS.
  void serverMessage(GatewayKeyExchange& gw, uint32_t sequence = 3) {
    body_ = gw.serverMessageBody(offer_);
    const Bytes sig = gw.sign(sequence, body_);
    Bytes verify;
    for (uint32_t v : {sequence, static_cast<uint32_t>(sig.size()), static_cast<uint32_t>(body_.size())})
      for (int i = 0; i < 4; ++i) verify.push_back(static_cast<uint8_t>(v >> (8 * i)));
    verify.insert(verify.end(), sig.begin(), sig.end());
    verify.insert(verify.end(), body_.begin(), body_.end());
    post(AuthEventCode::VERIFY_SIGNATURE, verify);
    if (!exited()) post(AuthEventCode::HANDLE_SVR_PARAMS, krv::gateway::gwWholeMessage(body_));
  }
  // The client's key-exchange message as the gateway reads it.
  std::optional<krv::gateway::GwAuthMessage> clientKeyMessage() {
    const auto sent = tunnel_.sentMessages();
    for (auto m = sent.rbegin(); m != sent.rend(); ++m) {  // the latest binding's
      auto decoded = sentBody(m->buffer);
      if (decoded && decoded->find(19)) return decoded;
    }
    return std::nullopt;
  }
  bool logged(const std::string& event) {
    for (const auto& l : auth_engine_fixture::machineLog())
      if (l == "binding " + std::to_string(id_) + " " + event) return true;
    return false;
  }
  bool exited() { return logged("CHILD_DISCONNECTED") || logged("KEYS_EXCHANGED"); }

  static void allowUnprotected(bool on) {
    ASSERT_EQ(krv::configSetDword(on ? 1 : 0, kAllowUnprotectedSessionsValue, nullptr, krv::ConfigScope::Global),
              kStatusSuccess);
  }

  krv::testing::ConfigTestEnv config_;
  uint32_t id_ = 0;
  Bytes offer_;
  Bytes body_;
};

class KeyExchangeRoundTest : public KeyExchangeTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(KeyExchangeRoundTest, ClientAndGatewayDeriveEqualKeys) {
  GwKeyxConfig cfg;
  cfg.smrMinor = GetParam();
  GatewayKeyExchange gw(cfg);
  BndCtx& c = start(gw, cfg.smrMinor);
  krv::testing::EventCapture events;
  serverMessage(gw);
  ASSERT_FALSE(exited()) << c.getErrorReason() << "/" << c.getErrorOrigin();
  EXPECT_EQ(c.messageSuite, 10u);
  EXPECT_EQ(c.realTimeSuite, 12u);
  EXPECT_TRUE(c.isKeyExchangeComplete());
  EXPECT_EQ(c.sessionEncrypted, 1);
  auto message = clientKeyMessage();
  ASSERT_TRUE(message);
  ASSERT_TRUE(message->find(47));  // the suite confirmation of the first exchange
  ASSERT_TRUE(gw.takeClientKeyMessage(*message));
  const c_Cipher_Material* material = c.connection->cipherMaterial();
  ASSERT_TRUE(material && material->isDerived());
  const auto& keys = *gw.keys();
  for (uint32_t k = 0; k < kSessionKeyCount; ++k) {
    const auto key = static_cast<SessionKey>(k);
    const Bytes& c2s = keys.clientToServer[k];
    const Bytes& s2c = keys.serverToClient[k];
    if (c2s.empty()) continue;
    EXPECT_EQ(Bytes(material->clientToServer(key), material->clientToServer(key) + c2s.size()), c2s) << k;
    EXPECT_EQ(Bytes(material->serverToClient(key), material->serverToClient(key) + s2c.size()), s2c) << k;
  }
  EXPECT_EQ(c.clientKeyValues, gw.clientValues());
  EXPECT_EQ(c.serverKeyValues, gw.serverValues());
  // The signing request of message 12 ends the exchange.
  Bytes sign = {9, 0, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a'};
  post(AuthEventCode::MAKE_SIGNATURE, sign);
  EXPECT_TRUE(logged("KEYS_EXCHANGED"));
  EXPECT_EQ(c.isRekey, 0);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_CONSTANT_SIGNING_KEYS), 0u);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), 0u);
}

INSTANTIATE_TEST_SUITE_P(Smr, KeyExchangeRoundTest, ::testing::Values(15u, 19u));

// A server key message that only the built-in initial keys check: anyone
// on the path could have signed it, so it is refused (49/277, the event,
// nothing sent, the frames held for the check released) unless a pinned
// server keyed the binding or "AllowUnprotectedSessions" is 1, where the
// exchange runs and warns once that it signed with the built-in keys.
TEST_F(KeyExchangeTest, AServerMessageOnlyTheBuiltInKeysCheck) {
  struct Case {
    const char* name;
    uint32_t smrMinor;
    Signer signer;
    bool allow;
    bool refused;
  };
  const Case cases[] = {
      {"legacy built-in", 15, Signer::kBuiltIn, false, true},
      {"compound never compounded", 19, Signer::kBuiltIn, false, true},
      {"legacy built-in, allowed", 15, Signer::kBuiltIn, true, false},
      {"compound never compounded, allowed", 19, Signer::kBuiltIn, true, false},
      {"compound after a pinned server", 19, Signer::kPinned, false, false},
      {"legacy method keys", 15, Signer::kMethodKeys, false, false},
      {"compounded", 19, Signer::kMethodKeys, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    allowUnprotected(k.allow);
    krv::testing::EventCapture events;
    GwKeyxConfig cfg;
    cfg.smrMinor = k.smrMinor;
    GatewayKeyExchange gw(cfg);
    BndCtx& c = start(gw, k.smrMinor, k.signer);
    const size_t sentBefore = tunnel_.sentMessages().size();
    serverMessage(gw);
    if (k.refused) {
      EXPECT_TRUE(logged("CHILD_DISCONNECTED"));
      EXPECT_EQ(c.getErrorReason(), 49u);
      EXPECT_EQ(c.getErrorOrigin(), kKeyxOriginBuiltInSigner);
      EXPECT_EQ(tunnel_.sentMessages().size(), sentBefore) << "nothing is sent";
      EXPECT_FALSE(c.isKeyExchangeComplete());
      ASSERT_EQ(events.withId(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED.id).size(), 1u) << events.dump();
      EXPECT_EQ(events.withId(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED.id)[0].level, kEvtLevelError);
      continue;
    }
    ASSERT_FALSE(exited()) << c.getErrorReason() << "/" << c.getErrorOrigin();
    post(AuthEventCode::MAKE_SIGNATURE, Bytes{9, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(logged("KEYS_EXCHANGED"));
    EXPECT_EQ(events.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), 0u);
    EXPECT_EQ(events.count(krv::auth::EV_SSI_CONSTANT_SIGNING_KEYS), k.signer == Signer::kMethodKeys ? 0u : 1u);
  }
}

// Every message cipher and real-time choice, legacy and labelled derivation
// (the unprotected ones allowed).
TEST_F(KeyExchangeTest, EqualKeysForEveryCipherChoice) {
  allowUnprotected(true);
  for (uint32_t minor : {15u, 19u})
    for (uint32_t encryptionId : {5u, 6u, 7u, 10u})
      for (uint32_t realTime : {0u, 1u, 2u, 3u, 4u}) {
        GwKeyxConfig cfg;
        cfg.smrMinor = minor;
        cfg.encryptionId = encryptionId;
        cfg.realTimeCipher = realTime;
        GatewayKeyExchange gw(cfg);
        BndCtx& c = start(gw, minor);
        serverMessage(gw);
        const std::string name = std::to_string(minor) + "/" + std::to_string(encryptionId) + "/" +
                                 std::to_string(realTime);
        ASSERT_FALSE(exited()) << name << ": " << c.getErrorReason() << "/" << c.getErrorOrigin();
        auto message = clientKeyMessage();
        ASSERT_TRUE(message && gw.takeClientKeyMessage(*message)) << name;
        const c_Cipher_Material* material = c.connection->cipherMaterial();
        for (uint32_t k = 0; k < kSessionKeyCount; ++k) {
          const Bytes& c2s = gw.keys()->clientToServer[k];
          const Bytes& s2c = gw.keys()->serverToClient[k];
          const auto key = static_cast<SessionKey>(k);
          if (!c2s.empty()) {
            EXPECT_EQ(Bytes(material->clientToServer(key), material->clientToServer(key) + c2s.size()), c2s)
                << name << " key " << k;
          }
          if (!s2c.empty()) {
            EXPECT_EQ(Bytes(material->serverToClient(key), material->serverToClient(key) + s2c.size()), s2c)
                << name << " key " << k;
          }
        }
      }
}

TEST_F(KeyExchangeTest, ServerAnswersEndWithTheirReason) {
  struct Case {
    const char* name;
    uint32_t smrMinor;
    void (*setup)(GwKeyxConfig&);
    uint32_t classes;
    uint32_t reason, origin;
  };
  const Case cases[] = {
      {"wrong signature", 15, [](GwKeyxConfig& g) { g.wrongSignature = true; }, 2, 45, 273},
      {"wrong compound signature", 19, [](GwKeyxConfig& g) { g.wrongSignature = true; }, 2, 45, 273},
      {"no selection", 15, [](GwKeyxConfig& g) { g.sendAttr46 = false; }, 2, 45, 843},
      {"two class-1 suites", 15, [](GwKeyxConfig& g) { g.selected = {10, 18}; }, 2, 45, 1004},
      {"alias selected", 15, [](GwKeyxConfig& g) { g.selected = {10, 24}; }, 2, 45, 1004},
      {"encryption id 8", 15, [](GwKeyxConfig& g) { g.encryptionId = 8; }, 2, 49, 774},
      // Unprotected choices, with "AllowUnprotectedSessions" off.
      {"messages in clear", 15, [](GwKeyxConfig& g) { g.encryptionId = 10; }, 2, 49, 776},
      {"null real-time cipher", 19, [](GwKeyxConfig& g) { g.realTimeCipher = 0; }, 2, 49, 776},
      {"version 2", 15, [](GwKeyxConfig& g) { g.keyExchangeVersion = 2; }, 2, 53, 747},
      {"other class not acceptable", 15, [](GwKeyxConfig& g) { g.keyAgreementId = 4; }, 2, 45, 803},
      {"other class acceptable", 15, [](GwKeyxConfig& g) { g.keyAgreementId = 4; }, 6, 49, 898},
      {"invalid curve point", 15, [](GwKeyxConfig& g) { g.invalidPoint = true; }, 2, 49, 920},
      {"short nonce", 19, [](GwKeyxConfig& g) { g.shortNonce = true; }, 2, 49, 920},
  };
  for (const auto& tc : cases) {
    krv::testing::EventCapture events;
    GwKeyxConfig cfg;
    cfg.smrMinor = tc.smrMinor;
    tc.setup(cfg);
    GatewayKeyExchange gw(cfg);
    BndCtx& c = start(gw, cfg.smrMinor);
    c.keyAgreementClasses = tc.classes;
    const size_t sentBefore = tunnel_.sentMessages().size();
    serverMessage(gw);
    EXPECT_TRUE(logged("CHILD_DISCONNECTED")) << tc.name;
    EXPECT_EQ(c.getErrorReason(), tc.reason) << tc.name;
    EXPECT_EQ(c.getErrorOrigin(), tc.origin) << tc.name;
    EXPECT_EQ(tunnel_.sentMessages().size(), sentBefore) << tc.name << ": nothing is sent";
    EXPECT_EQ(events.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), tc.origin == 776 ? 1u : 0u) << tc.name;
    if (tc.reason == 49 && tc.origin != 774 && tc.origin != 776) {
      EXPECT_EQ(c.getErrorStatus(), kStatusSecUnusable) << tc.name;
    }
  }
}

TEST_F(KeyExchangeTest, CompoundServerRefusesALegacyLengthSignature) {
  GwKeyxConfig cfg;
  cfg.smrMinor = 15;  // signs with 16 bytes...
  GatewayKeyExchange gw(cfg);
  BndCtx& c = start(gw, 19);  // ...to a binding that expects the compound form
  serverMessage(gw);
  EXPECT_EQ(c.getErrorReason(), 45u);
  EXPECT_EQ(c.getErrorOrigin(), 273u);
}

TEST_F(KeyExchangeTest, RekeyWithoutSelectionAndDefaultRealTimeChoice) {
  GwKeyxConfig cfg;
  cfg.sendAttr31 = false;
  GatewayKeyExchange first(cfg);
  BndCtx& c = start(first, 15);
  serverMessage(first);
  post(AuthEventCode::MAKE_SIGNATURE, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(logged("KEYS_EXCHANGED"));
  EXPECT_EQ(c.realTimeCipher, 3u);
  EXPECT_EQ(c.connection->realTimeMacLength, 12);
  EXPECT_EQ(c.connection->messageTrailerLength, 12);
  // A second exchange on the same binding: no attribute 46 needed.
  auth_engine_fixture::machineLog().clear();
  GwKeyxConfig again;
  again.sendAttr46 = false;
  GatewayKeyExchange second(again);
  second.setSignerKeys(Bytes(c.legacySigner.key(0), c.legacySigner.key(0) + 16),
                       Bytes(c.legacySigner.key(1), c.legacySigner.key(1) + 16));
  c.startChild(c.current, authMakeKeyExchangeTreeCtx(&c, 0));
  drain();
  serverMessage(second);
  EXPECT_FALSE(logged("CHILD_DISCONNECTED")) << c.getErrorReason() << "/" << c.getErrorOrigin();
  EXPECT_EQ(c.messageSuite, 10u);  // the first exchange's suites stay
}

// A re-key the gateway starts on a bound binding: the Bind machine's
// KeyExchange state runs the real machine with the signature request, the
// new session becomes the newest with the old one kept, and the parent's
// state comes back on KEYS_EXCHANGED.
TEST_F(KeyExchangeTest, GatewayStartedRekeyOnABoundBinding) {
  GatewayKeyExchange first{GwKeyxConfig{}};
  BndCtx& c = start(first, 15);
  serverMessage(first);
  post(AuthEventCode::MAKE_SIGNATURE, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(logged("KEYS_EXCHANGED"));
  Encrypt_Session* before = c.connection->newestSession;
  ASSERT_NE(before, nullptr);
  c.bound = 1;
  auth_engine_fixture::machineLog().clear();
  GwKeyxConfig again;
  again.sendAttr46 = false;
  GatewayKeyExchange second(again);
  second.setSignerKeys(Bytes(c.legacySigner.key(0), c.legacySigner.key(0) + 16),
                       Bytes(c.legacySigner.key(1), c.legacySigner.key(1) + 16));
  serverMessage(second, 7);  // VERIFY_SIGNATURE reaches the bound binding's test machine first
  EXPECT_EQ(c.isRekey, 1);
  EXPECT_NE(c.connection->newestSession, before);
  EXPECT_EQ(c.connection->previousSession, before);
  EXPECT_EQ(c.connection->receiveSession, c.connection->newestSession);
  post(AuthEventCode::MAKE_SIGNATURE, Bytes{2, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(logged("KEYS_EXCHANGED"));
  EXPECT_EQ(c.isRekey, 0);
  EXPECT_EQ(c.savedState, nullptr);
}

// --- continuity -------------------------------------------------------------------------

class ContinuityTest : public KeyExchangeTest {
 protected:
  // A keyed binding (the key values of an earlier exchange) running the
  // continuity exchange with scheme 1.
  BndCtx& startContinuity(uint32_t smrMinor, uint32_t cnsaMode = 1) {
    id_ = newBinding();
    BndCtx& c = *binding(id_);
    c.setServerSmrVersion(5, static_cast<uint16_t>(smrMinor));
    c.suiteBMode = cnsaMode;
    c.clientKeyValues = Bytes(80, 0xC1);
    c.serverKeyValues = Bytes(80, 0x5E);
    c.keyExchangeComplete = 1;
    c.startChild(c.current, authMakeContinuityExchangeTreeCtx(&c, 1));
    drain();
    return c;
  }
  Bytes key(const BndCtx& c, uint32_t direction) {
    return Bytes(c.legacySigner.key(direction), c.legacySigner.key(direction) + c.legacySigner.keyLength());
  }
  static Bytes blob(uint16_t type, const Bytes& value) {
    Bytes a = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0};
    const uint32_t n = static_cast<uint32_t>(value.size());
    a[2] = static_cast<uint8_t>(n + 6);
    a[3] = static_cast<uint8_t>((n + 6) >> 8);
    a.push_back(static_cast<uint8_t>(n));
    a.push_back(static_cast<uint8_t>(n >> 8));
    a.insert(a.end(), value.begin(), value.end());
    return Bytes(a.begin() + 4, a.end());
  }
  // The gateway's half of the exchange for the binding's keys and values.
  krv::gateway::GatewayContinuity gateway(const BndCtx& c, bool wrong = false, bool shaForm = false) {
    krv::gateway::GwContinuityConfig g;
    g.shaForm = shaForm;
    g.sequence = kContinuitySequence;
    g.clientToServer = key(c, 0);
    g.serverToClient = key(c, 1);
    g.clientValues = c.clientKeyValues;
    g.serverValues = c.serverKeyValues;
    g.wrongSignature = wrong;
    return krv::gateway::GatewayContinuity(g);
  }
  Bytes legacyMessage(const BndCtx& c, bool wrong, std::vector<krv::gateway::GwAuthAttribute> extra = {}) {
    return krv::gateway::gwAuthEncodeBody(gateway(c, wrong).message(std::move(extra)));
  }
  std::optional<krv::gateway::GwAuthMessage> sentMessage(uint16_t type) {
    for (const auto& m : tunnel_.sentMessages()) {
      auto decoded = sentBody(m.buffer);
      if (decoded && decoded->find(type)) return decoded;
    }
    return std::nullopt;
  }
  Bytes sentAttribute(uint16_t type) {
    for (const auto& m : tunnel_.sentMessages()) {
      auto decoded = sentBody(m.buffer);
      if (decoded && decoded->find(type)) return decoded->find(type)->value;
    }
    return {};
  }
};

TEST_F(ContinuityTest, LegacyFormAnswersAndEndsOnTheAcknowledgement) {
  BndCtx& c = startContinuity(15);
  post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(legacyMessage(c, false)));
  ASSERT_FALSE(logged("CHILD_DISCONNECTED")) << c.getErrorReason() << "/" << c.getErrorOrigin();
  // The answer: the client's signature over SHA-1(S || C), checked by the gateway.
  const auto answer = sentMessage(35);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find(35)->value.size(), 18u);
  EXPECT_TRUE(gateway(c).checkClientAnswer(*answer));
  post(AuthEventCode::CONTINUITY_ACK, {});
  EXPECT_TRUE(logged("CONTINUITY_EXCHANGED"));
}

TEST_F(ContinuityTest, BadSignatureAppliesNothing) {
  BndCtx& c = startContinuity(15);
  c.userAuthInProgress = 1;
  // Names (37), device name (65) and continuity name (51) ride with a bad signature.
  const Bytes names37 = {6, 0, 0, 0, 'b', 0, 'o', 0, 0, 0};  // N 6 ("bo" and NUL), D 0
  const Bytes device = {4, 0, 0, 0, 'p', 0, 0, 0};            // A 4 ("p" and NUL), B 0
  const Bytes cname = {4, 0, 'c', 'o', 'n', 0};
  const std::vector<krv::gateway::GwAuthAttribute> extra = {{37, names37}, {65, device}, {51, cname}};
  post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(legacyMessage(c, true, extra)));
  EXPECT_TRUE(logged("CHILD_DISCONNECTED"));
  EXPECT_EQ(c.getErrorReason(), 45u);
  EXPECT_EQ(c.getErrorOrigin(), 878u);
  EXPECT_EQ(c.entityMaterialStored, 0);
  EXPECT_EQ(c.getContinuityName(), nullptr);
  EXPECT_EQ(c.deviceAuthenticated, 0);
  for (const auto& call : entities_.calls()) EXPECT_EQ(call.rfind("create", 0), std::string::npos) << call;
  EXPECT_TRUE(tunnel_.sentMessages().empty());

  // The same attributes with a good signature are applied.
  BndCtx& d = startContinuity(15);
  d.userAuthInProgress = 1;
  post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(legacyMessage(d, false, extra)));
  EXPECT_EQ(d.entityMaterialStored, 1);
  EXPECT_EQ(d.entityUserName, u"bo");
  ASSERT_NE(d.getContinuityName(), nullptr);
  EXPECT_EQ(std::string(d.getContinuityName()), "con");
  EXPECT_EQ(d.deviceAuthenticated, 1);
}

TEST_F(ContinuityTest, FormRulesAndTokenVersion) {
  struct Case {
    const char* name;
    uint32_t smrMinor;
    std::vector<krv::gateway::GwAuthAttribute> attributes;
    uint32_t reason, origin;
  };
  const Bytes sig16(16, 1), sig48(48, 1), nonce = {4, 0, 1, 2, 3, 4};
  const Case cases[] = {
      {"compound without nonce", 19, {{35, blob(35, sig48)}}, 45, 832},
      {"legacy with nonce", 15, {{35, blob(35, sig16)}, {55, nonce}}, 45, 832},
      {"no signature", 15, {}, 45, 832},
      {"compound bad signature", 19, {{35, blob(35, sig48)}, {55, nonce}}, 45, 845},
      {"continuity name too early", 12, {{35, blob(35, sig16)}, {51, Bytes{2, 0, 'a', 0}}}, 45, 366},
      {"continuity name without NUL", 15, {{35, blob(35, sig16)}, {51, Bytes{5, 0, 'a', 'b', 'c', 'd', 'e'}}}, 45, 373},
  };
  for (const auto& tc : cases) {
    BndCtx& c = startContinuity(tc.smrMinor);
    krv::gateway::GwAuthMessage m;
    m.attributes = tc.attributes;
    if (m.attributes.empty()) m.attributes.push_back({15, Bytes{0, 0}});
    post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m)));
    EXPECT_EQ(c.getErrorReason(), tc.reason) << tc.name;
    EXPECT_EQ(c.getErrorOrigin(), tc.origin) << tc.name;
  }
  // A token from a server at 5.15 is refused after the signature verified.
  BndCtx& c = startContinuity(15);
  post(AuthEventCode::CONTINUITY_SIG,
       krv::gateway::gwWholeMessage(legacyMessage(c, false, {{64, Bytes{2, 0, 7, 7}}})));
  EXPECT_EQ(c.getErrorOrigin(), 892u);
}

TEST_F(ContinuityTest, CompoundFormAgainstTheGateway) {
  BndCtx& c = startContinuity(19);
  krv::gateway::GwContinuityConfig g;
  g.compound = true;
  g.sequence = kContinuitySequence;
  g.compoundClientToServer = Bytes(c.compoundSigner.key(0), c.compoundSigner.key(0) + c.compoundSigner.keyLength());
  g.compoundServerToClient = Bytes(c.compoundSigner.key(1), c.compoundSigner.key(1) + c.compoundSigner.keyLength());
  g.serverNonceLabel = kContinuityServerNonceLabel;
  g.clientNonceLabel = kContinuityClientNonceLabel;
  g.serverNonce = Bytes(64, 0x33);
  krv::gateway::GatewayContinuity gw(g);
  post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(gw.message())));
  ASSERT_FALSE(logged("CHILD_DISCONNECTED")) << c.getErrorReason() << "/" << c.getErrorOrigin();
  const auto answer = sentMessage(35);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find(35)->value.size(), 50u);  // 48 signature bytes
  ASSERT_TRUE(answer->find(54));
  EXPECT_EQ(answer->find(54)->value.size(), 66u);  // 64 nonce bytes
  EXPECT_TRUE(gw.checkClientAnswer(*answer));
  // A wrong compound signature is refused with 45/845.
  BndCtx& d = startContinuity(19);
  g.compoundClientToServer = Bytes(d.compoundSigner.key(0), d.compoundSigner.key(0) + d.compoundSigner.keyLength());
  g.compoundServerToClient = Bytes(d.compoundSigner.key(1), d.compoundSigner.key(1) + d.compoundSigner.keyLength());
  g.wrongSignature = true;
  post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(
                                          krv::gateway::GatewayContinuity(g).message())));
  EXPECT_EQ(d.getErrorOrigin(), 845u);
}

TEST_F(ContinuityTest, ShaFormWithCnsaMode) {
  BndCtx& c = startContinuity(14, 2);
  const auto gw = gateway(c, false, true);
  post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(gw.message())));
  EXPECT_FALSE(logged("CHILD_DISCONNECTED")) << c.getErrorReason() << "/" << c.getErrorOrigin();
  const auto answer = sentMessage(35);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find(35)->value.size(), 66u);
  EXPECT_TRUE(gw.checkClientAnswer(*answer));
  // The same server signature in the legacy form's place is refused.
  BndCtx& d = startContinuity(14, 1);
  post(AuthEventCode::CONTINUITY_SIG,
       krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(gateway(d, false, true).message())));
  EXPECT_EQ(d.getErrorOrigin(), 878u);
}

}  // namespace keyx_machine_test

// --- NTLM session signatures (scheme 2) ------------------------------------------------
// Servers at SMR 5.15 and below sign the key and continuity exchanges of an
// NTLM user with NTLM message signatures over the NTLM session's keys. The
// gateway's signer is its own OpenSSL code; both start from one key block.

namespace keyx_machine_test {

class NtlmSignatureTest : public ContinuityTest {
 protected:
  // The binding's NTLM key block (KEY_EXCH, 128-bit) and the gateway's
  // session holding the same keys.
  void ntlmKeys(BndCtx& c) {
    c.ntlmValues = std::make_unique<NtlmV2Values>();
    uint8_t exported[16], base[16];
    std::memset(exported, 0x5A, 16);
    std::memset(base, 0xB1, 16);
    ASSERT_EQ(ntlmDeriveSessionKeys(0xE2898215, exported, base, c.ntlmValues->keys), kStatusSuccess);
    const NtlmKeyBlock& k = c.ntlmValues->keys;
    std::memcpy(session_.clientSigningKey, k.clientSigningKey, 16);
    std::memcpy(session_.serverSigningKey, k.serverSigningKey, 16);
    std::memcpy(session_.clientSealingKey, k.clientSealingKey, 16);
    std::memcpy(session_.serverSealingKey, k.serverSealingKey, 16);
    gwSigner_ = std::make_unique<GatewayNtlmSigner>(session_);
  }
  BndCtx& startKeyExchange(bool withKeys = true) {
    id_ = newBinding();
    BndCtx& c = *binding(id_);
    c.setServerSmrVersion(5, 15);
    EXPECT_EQ(keyExchangeAddSuiteAttr(c, offer_), kStatusSuccess);
    if (withKeys) ntlmKeys(c);
    c.startChild(c.current, authMakeKeyExchangeTreeCtx(&c, 2));
    drain();
    return c;
  }
  // VERIFY_SIGNATURE with the gateway's record over the server body, changed by `alter`.
  void verify(GatewayKeyExchange& gw, void (*alter)(uint8_t*) = nullptr) {
    body_ = gw.serverMessageBody(offer_);
    uint8_t record[16];
    ASSERT_TRUE(gwSigner_ ? gwSigner_->sign(body_.data(), body_.size(), record) : true);
    if (alter) alter(record);
    Bytes v;
    for (uint32_t x : {3u, 16u, static_cast<uint32_t>(body_.size())})
      for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    v.insert(v.end(), record, record + 16);
    v.insert(v.end(), body_.begin(), body_.end());
    post(AuthEventCode::VERIFY_SIGNATURE, v);
  }
  static Bytes sha1(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    Bytes out(20);
    unsigned int n = 0;
    EVP_Digest(joined.data(), joined.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
  }
  GatewayNtlmSession session_;
  std::unique_ptr<GatewayNtlmSigner> gwSigner_;
};

TEST_F(NtlmSignatureTest, KeyExchangeSignedWithNtlmSignaturesEndsWithKeysExchanged) {
  GwKeyxConfig cfg;
  cfg.ntlmUser = u"alice";
  cfg.ntlmDomain = u"CORP";
  GatewayKeyExchange gw(cfg);
  BndCtx& c = startKeyExchange();
  verify(gw);
  ASSERT_FALSE(exited()) << c.getErrorReason() << "/" << c.getErrorOrigin();
  EXPECT_EQ(c.ntlmValues->keys.serverSequence, 1u);
  post(AuthEventCode::HANDLE_SVR_PARAMS, krv::gateway::gwWholeMessage(body_));
  ASSERT_FALSE(exited()) << c.getErrorReason() << "/" << c.getErrorOrigin();
  auto message = clientKeyMessage();
  ASSERT_TRUE(message);
  ASSERT_TRUE(gw.takeClientKeyMessage(*message));
  post(AuthEventCode::MAKE_SIGNATURE, Bytes{9, 0, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a'});
  EXPECT_TRUE(logged("KEYS_EXCHANGED"));
  EXPECT_EQ(c.ntlmValues->keys.clientSequence, 1u);
  // The next record carries the key block's sequence number, not the caller's.
  uint8_t record[16];
  ASSERT_EQ(c.ntlmSign(reinterpret_cast<const uint8_t*>("data"), 4, record, 1), kStatusSuccess);
  EXPECT_EQ(record[12], 1);
}

TEST_F(NtlmSignatureTest, ClientRecordsVerifyAtTheGatewayInSequence) {
  GwKeyxConfig cfg;
  GatewayKeyExchange gw(cfg);
  BndCtx& c = startKeyExchange();
  for (uint32_t i = 0; i < 3; ++i) {
    const Bytes data = {static_cast<uint8_t>(i), 'x', 'y'};
    uint8_t record[16];
    ASSERT_EQ(c.ntlmSign(data.data(), 3, record, 1), kStatusSuccess);
    ++c.ntlmValues->keys.clientSequence;
    EXPECT_TRUE(gwSigner_->verifyClient(data.data(), 3, record)) << i;
  }
  // A record made again for a sequence number the gateway has passed is refused.
  c.ntlmValues->keys.clientSequence = 1;
  uint8_t replay[16];
  ASSERT_EQ(c.ntlmSign(reinterpret_cast<const uint8_t*>("abc"), 3, replay, 1), kStatusSuccess);
  EXPECT_FALSE(gwSigner_->verifyClient(reinterpret_cast<const uint8_t*>("abc"), 3, replay));
}

TEST_F(NtlmSignatureTest, ServerSignatureRefusals) {
  struct Case {
    const char* name;
    void (*alter)(uint8_t*);
    bool keys;
    uint32_t reason, origin, checksumEvents, fieldEvents;
  };
  const Case cases[] = {
      {"checksum differs", [](uint8_t* r) { r[6] ^= 1; }, true, 45, 387, 1, 0},
      {"sequence differs", [](uint8_t* r) { r[12] ^= 1; }, true, 45, 387, 0, 1},
      {"version differs", [](uint8_t* r) { r[0] = 2; }, true, 45, 387, 0, 1},
      {"no NTLM key block", nullptr, false, 15, 275, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GwKeyxConfig cfg;
    GatewayKeyExchange gw(cfg);
    krv::testing::EventCapture events;
    gwSigner_.reset();
    BndCtx& c = startKeyExchange(k.keys);
    verify(gw, k.alter);
    EXPECT_TRUE(logged("CHILD_DISCONNECTED"));
    EXPECT_EQ(c.getErrorReason(), k.reason);
    EXPECT_EQ(c.getErrorOrigin(), k.origin);
    EXPECT_EQ(events.count(krv::auth::EV_SSI_PASSWRD_CHANGE_FAILED_NTLM_SIG_VERIFY), k.checksumEvents);
    EXPECT_EQ(events.count(krv::auth::EV_SSI_NTLM_VERIFY_FAIL), k.fieldEvents);
    if (k.keys) {
      EXPECT_EQ(c.ntlmValues->keys.serverSequence, 0u);
    }
  }
}

TEST_F(NtlmSignatureTest, ContinuityExchangeWithNtlmSignatures) {
  for (bool wrong : {false, true}) {
    SCOPED_TRACE(wrong ? "wrong server record" : "right server record");
    id_ = newBinding();
    BndCtx& c = *binding(id_);
    c.setServerSmrVersion(5, 15);
    c.suiteBMode = 1;
    c.clientKeyValues = Bytes(80, 0xC1);
    c.serverKeyValues = Bytes(80, 0x5E);
    c.keyExchangeComplete = 1;
    ntlmKeys(c);
    c.startChild(c.current, authMakeContinuityExchangeTreeCtx(&c, 2));
    drain();
    const Bytes signedByServer = sha1(c.clientKeyValues, c.serverKeyValues);
    uint8_t record[16];
    ASSERT_TRUE(gwSigner_->sign(signedByServer.data(), signedByServer.size(), record));
    if (wrong) record[5] ^= 0x80;
    krv::gateway::GwAuthMessage m;
    m.attributes.push_back({35, blob(35, Bytes(record, record + 16))});
    const size_t sentBefore = tunnel_.sentMessages().size();
    post(AuthEventCode::CONTINUITY_SIG, krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m)));
    if (wrong) {
      EXPECT_EQ(c.getErrorReason(), 45u);
      EXPECT_EQ(c.getErrorOrigin(), 387u);
      EXPECT_EQ(tunnel_.sentMessages().size(), sentBefore);
      continue;
    }
    ASSERT_FALSE(logged("CHILD_DISCONNECTED")) << c.getErrorReason() << "/" << c.getErrorOrigin();
    const auto sent = tunnel_.sentMessages();
    ASSERT_GT(sent.size(), sentBefore);
    const auto answer = sentBody(sent.back().buffer);
    ASSERT_TRUE(answer && answer->find(35));
    const Bytes& value = answer->find(35)->value;
    ASSERT_EQ(value.size(), 18u);
    const Bytes signedByClient = sha1(c.serverKeyValues, c.clientKeyValues);
    EXPECT_TRUE(gwSigner_->verifyClient(signedByClient.data(), signedByClient.size(), value.data() + 2));
    EXPECT_EQ(c.ntlmValues->keys.clientSequence, 1u);
    EXPECT_EQ(c.ntlmValues->keys.serverSequence, 1u);
  }
}

}  // namespace keyx_machine_test

namespace keyx_machine_test {

// The domain handed on with the names a server at 5.15 or below returns.
TEST(NtlmDomainHandedOnTest, ChoiceByTheChallengesNamesAndTheConfiguredDomain) {
  struct Case {
    const char* name;
    std::u16string computer, netbiosDomain, configured, server, expected;
  };
  const Case cases[] = {
      {"server's domain", u"GW", u"CORP", u"CORP", u"CORP", u"CORP"},
      {"computer and domain names equal", u"GW", u"GW", u"CORP", u"CORP", u""},
      {"no server domain", u"GW", u"CORP", u"CORP", u"", u""},
      {"server domain is the computer name", u"GW", u"CORP", u"CORP", u"gw", u""},
      {"dotted configured domain", u"GW", u"CORP", u"corp.example", u"CORP", u"corp.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtlmV2Values v;
    v.serverComputerName = c.computer;
    v.serverDomainName = c.netbiosDomain;
    v.domain = c.configured;
    EXPECT_EQ(ntlmDomainHandedOn(&v, c.server), c.expected);
  }
  EXPECT_EQ(ntlmDomainHandedOn(nullptr, u"CORP"), u"CORP");
}

}  // namespace keyx_machine_test
