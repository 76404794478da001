// EAP-TLS through the real EAP layer, peer and supplicant module against the
// scripted EAP-TLS server: the client's identity lives in the file keychain
// and reaches the method as the credential's secret ("cert://…"); the MSK,
// EMSK and Session-Id must equal what the server's side of the TLS session
// exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "auth/supplicant/eap_tls_common.h"
#include "tests/auth/supplicant/eap_shim_fixture.h"
#include "tests/auth/supplicant/eap_tls_pki.h"

namespace eap_tls_method_test {

using namespace eap_shim_fixture;
using eap_tls_pki::rsaPki;
using eap_tls_pki::serverConfig;
using krv::testing::EapTlsServer;

class EapTlsMethodTest : public EapShimTest {
 protected:
  void SetUp() override {
    EapShimTest::SetUp();
    setTypes(u"13");
    gPassword = u"cert://profile";
    keychain.useIdentity(rsaPki().client);
  }
  static void setPhase1(const std::u16string& text) {
    ASSERT_EQ(krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), "WPA_EAP_phase1", nullptr,
                                       krv::ConfigScope::Global),
              kStatusSuccess);
  }
  struct Outcome {
    std::vector<Posted> last;
    std::vector<Posted> all;
    std::vector<Bytes> responses;  // every EAP response the client sent
    const Posted* accepted = nullptr;
    const Posted* rejected = nullptr;
  };
  // Identity, then the server's requests until it ends (or the client stops
  // answering).
  Outcome converse(EapTlsServer& server) {
    Outcome o;
    responseOf(send(eapRequest(100, 1, {})));
    Bytes request = server.start();
    for (int turn = 0; turn < 60 && !request.empty(); ++turn) {
      o.last = send(request);
      o.all.insert(o.all.end(), o.last.begin(), o.last.end());
      if (request[0] == 3 || request[0] == 4) break;
      const Bytes response = responseOf(o.last);
      if (response.empty()) break;
      o.responses.push_back(response);
      request = server.respond(response);
    }
    o.accepted = find(o.all, 75);
    o.rejected = find(o.all, 74);
    return o;
  }
  static Bytes keyOf(const Posted* accepted) {
    uint32_t length = 0;
    std::memcpy(&length, accepted->payload.data() + 4, 4);
    return Bytes(accepted->payload.begin() + 8, accepted->payload.begin() + 8 + length);
  }
  static uint32_t statusOf(const Posted* rejected) {
    uint32_t status = 0;
    std::memcpy(&status, rejected->payload.data() + 8, 4);
    return status;
  }

  eap_tls_pki::TlsKeychainEnv keychain{config};
};

TEST_F(EapTlsMethodTest, Tls12ReachesSuccessWithTheServersKeys) {
  krv::testing::EventCapture captured;
  EapTlsServer server(serverConfig());
  Outcome o = converse(server);
  ASSERT_TRUE(server.succeeded()) << server.error();
  ASSERT_NE(o.accepted, nullptr);
  EXPECT_TRUE(server.clientCertificateSeen());
  EXPECT_EQ(server.version(), "TLSv1.2");
  const Bytes keys = server.exportKey("client EAP encryption", {}, false, 128);
  const Bytes msk = keyOf(o.accepted);
  ASSERT_EQ(msk.size(), 64u);
  EXPECT_EQ(msk, Bytes(keys.begin(), keys.begin() + 64));
  // The handshake flights were fragmented: the server's carries the chain.
  EXPECT_GT(server.flights().front().size(), 1020u);
  // No key byte, and no private byte of the client's key, in any event.
  const krv::platform::SecretBytes secret = rsaPki().client.pkcs8();
  const auto priv = secret.bytes().subspan(secret.bytes().size() / 2, 16);
  for (const auto& e : captured.events()) {
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), msk.begin(), msk.begin() + 8), e.record.end())
        << e.describe();
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), priv.begin(), priv.end()), e.record.end())
        << e.describe();
  }
}

TEST_F(EapTlsMethodTest, Tls13WaitsForTheCommitmentMessage) {
  setPhase1(u"tls_disable_tlsv1_3=0");
  EapTlsServer server(serverConfig(0x0304, 0x0304));
  Outcome o = converse(server);
  ASSERT_TRUE(server.succeeded()) << server.error();
  EXPECT_EQ(server.version(), "TLSv1.3");
  ASSERT_NE(o.accepted, nullptr);
  // The Commitment Message was answered with a bare ACK.
  EXPECT_EQ(o.responses.back(), (Bytes{2, o.responses.back()[1], 0, 6, 13, 0}));
  const Bytes keys = server.exportKey("EXPORTER_EAP_TLS_Key_Material", {13}, true, 128);
  EXPECT_EQ(keyOf(o.accepted), Bytes(keys.begin(), keys.begin() + 64));
}

TEST_F(EapTlsMethodTest, Tls13IsOffUnlessThePhase1OptionTurnsItOn) {
  EapTlsServer server(serverConfig(0x0304, 0x0304));
  Outcome o = converse(server);
  EXPECT_FALSE(server.succeeded());
  EXPECT_EQ(o.accepted, nullptr);
}

TEST_F(EapTlsMethodTest, StrayApplicationDataEndsTheMethod) {
  setPhase1(u"tls_disable_tlsv1_3=0");
  for (int version : {0x0303, 0x0304}) {
    SCOPED_TRACE(version);
    auto c = serverConfig(version, version);
    c.strayApplicationData = {'h', 'e', 'l', 'l', 'o'};
    EapTlsServer server(c);
    Outcome o = converse(server);
    // An ACK answers the data; the server's Success then meets a failed method.
    EXPECT_EQ(o.responses.back().size(), 6u);
    EXPECT_EQ(o.accepted, nullptr);
    TearDown();
    SetUp();
    setPhase1(u"tls_disable_tlsv1_3=0");
  }
}

TEST_F(EapTlsMethodTest, ServerChainRefusalsStopTheClientsFlight) {
  struct Case {
    const char* name;
    const char16_t* host;
    int validate;  // -1: not stored
    bool trustRoot;
    uint32_t status;  // 0: accepted
  };
  for (const Case& k : {Case{"untrusted root", nullptr, -1, false, 0x80120001},
                        Case{"host mismatch", u"other.example.com", -1, true, 0x80120004},
                        Case{"validation off", nullptr, 0, false, 0}}) {
    SCOPED_TRACE(k.name);
    krv::testing::EventCapture captured;
    krv::configDeleteValue("HostToMatch", nullptr, krv::ConfigScope::ProfileSettings);
    krv::configDeleteValue("ValidateCerts", nullptr, krv::ConfigScope::ProfileSettings);
    if (k.host) eap_tls_pki::TlsKeychainEnv::setHost(k.host);
    if (k.validate >= 0) eap_tls_pki::TlsKeychainEnv::setValidate(k.validate != 0);
    auto c = serverConfig();
    if (!k.trustRoot) {
      // A server whose chain ends in a root the keychain does not trust.
      static const auto stranger = krv::testing::makeCertificate(
          krv::testing::CertSpec().cn("radius.example.com").dns("radius.example.com").rsa(2048),
          &rsaPki().strangerRoot);
      c.certificate = stranger.der;
      c.key = stranger.key.get();
      c.chain = {rsaPki().strangerRoot.der};
    }
    EapTlsServer server(c);
    Outcome o = converse(server);
    if (k.status == 0) {
      EXPECT_TRUE(server.succeeded()) << server.error();
      EXPECT_NE(o.accepted, nullptr);
      bool warned = false;
      for (const auto& e : captured.events())
        warned = warned || (e.level == kEvtLevelWarning && !e.arguments.empty() &&
                            e.arguments[0].text().find("without validation") != std::string::npos);
      EXPECT_TRUE(warned);
    } else {
      ASSERT_NE(o.rejected, nullptr);
      EXPECT_EQ(statusOf(o.rejected), k.status);
      // Only the ClientHello left: the flight with the client's certificate never did.
      EXPECT_EQ(server.clientMessages().size(), 1u);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(EapTlsMethodTest, WithoutAPlatformKeyNothingIsOpened) {
  gPassword = u"plain password";
  EapTlsServer server(serverConfig());
  responseOf(send(eapRequest(100, 1, {})));
  const auto posted = send(server.start());
  const auto* rejected = find(posted, 74);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(statusOf(rejected), 0x8013000Bu);
  EXPECT_EQ(tls_engine_users(), 0);
}

TEST_F(EapTlsMethodTest, AClientCertificateFromAnUnknownCaGetsAnAlertAndFailure) {
  keychain.useIdentity(rsaPki().strangerClient);
  EapTlsServer server(serverConfig());
  Outcome o = converse(server);
  EXPECT_TRUE(server.failed());
  EXPECT_FALSE(server.error().empty());
  EXPECT_EQ(o.accepted, nullptr);
  ASSERT_NE(o.rejected, nullptr);
}

}  // namespace eap_tls_method_test

namespace eap_tls_method_direct_test {

using eap_shim_fixture::Bytes;
using eap_tls_pki::rsaPki;
using eap_tls_pki::serverConfig;
using krv::testing::EapTlsServer;

// The method's entries driven directly (no peer): its outcome after every
// step, and the EMSK and Session-Id, which only the method hands out.
class EapTlsDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shimResetForTests();
    ASSERT_EQ(eap_peer_tls_register(), 0);
    method = eap_method_get(0, 13);
    keychain.useIdentity(rsaPki().client);
    context.tls = tls_init(nullptr);
    context.config.cert.privateKey = "cert://profile";
  }
  void TearDown() override {
    if (state) method->deinit(&context, state);
    tls_deinit(context.tls);
    shimResetForTests();
    EXPECT_EQ(tls_engine_users(), 0);
    EXPECT_EQ(shimKeyCount(), 0u);
  }
  // Runs to the server's end; the outcomes after the client's last flight
  // and after the last request.
  void converse(EapTlsServer& server) {
    state = method->init(&context);
    ASSERT_NE(state, nullptr);
    Bytes request = server.start();
    for (int turn = 0; turn < 40 && !request.empty() && request[0] == 1; ++turn) {
      wpabuf* in = wpabuf_create_copy(request.data(), request.size());
      wpabuf* out = method->process(&context, state, &context.outcome, in);
      wpabuf_release(in);
      outcomes.push_back(context.outcome);
      ASSERT_NE(out, nullptr);
      const Bytes response(wpabuf_head(out), wpabuf_head(out) + wpabuf_len(out));
      wpabuf_release(out);
      request = server.respond(response);
    }
  }
  Bytes take(uint8_t* (*entry)(ShimContext*, void*, size_t*)) {
    size_t length = 0;
    uint8_t* p = entry(&context, state, &length);
    if (!p) return {};
    Bytes out(p, p + length);
    std::free(p);
    return out;
  }

  krv::testing::ConfigTestEnv config;
  eap_tls_pki::TlsKeychainEnv keychain{config};
  ShimContext context;
  const eap_method_entry* method = nullptr;
  void* state = nullptr;
  std::vector<MethodOutcome> outcomes;
};

TEST_F(EapTlsDirectTest, Tls12KeysAndSessionId) {
  EapTlsServer server(serverConfig());
  converse(server);
  ASSERT_TRUE(server.succeeded()) << server.error();
  EXPECT_EQ(outcomes.back().methodState, kMethodStateDone);
  EXPECT_EQ(outcomes.back().decision, kDecisionUncondSucc);
  const Bytes keys = server.exportKey("client EAP encryption", {}, false, 128);
  EXPECT_EQ(take(method->getKey), Bytes(keys.begin(), keys.begin() + 64));
  EXPECT_EQ(take(method->getEmsk), Bytes(keys.begin() + 64, keys.end()));
  Bytes id = {13};
  for (const Bytes& r : {server.clientRandom(), server.serverRandom()}) id.insert(id.end(), r.begin(), r.end());
  EXPECT_EQ(take(method->getSessionId), id);
  char status[256];
  ASSERT_GT(method->getStatus(&context, state, status, sizeof status, 0), 0);
  EXPECT_EQ(std::string(status).rfind("eap_tls_version=TLSv1.2\nEAP TLS cipher=", 0), 0u);
  EXPECT_EQ(method->getStatus(&context, state, status, 10, 0), 0);
  EXPECT_TRUE(method->hasReauthData(&context, state));
}

TEST_F(EapTlsDirectTest, Tls13StaysConditionalUntilTheCommitment) {
  context.config.phase1 = "tls_disable_tlsv1_3=0";
  EapTlsServer server(serverConfig(0x0304, 0x0304));
  converse(server);
  ASSERT_TRUE(server.succeeded()) << server.error();
  // After the client's Finished and after the ACKed commitment: MAY_CONT / COND_SUCC.
  ASSERT_GE(outcomes.size(), 2u);
  for (size_t i = outcomes.size() - 2; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].methodState, kMethodStateMayCont);
    EXPECT_EQ(outcomes[i].decision, kDecisionCondSucc);
  }
  const Bytes keys = server.exportKey("EXPORTER_EAP_TLS_Key_Material", {13}, true, 128);
  EXPECT_EQ(take(method->getKey), Bytes(keys.begin(), keys.begin() + 64));
  EXPECT_EQ(take(method->getEmsk), Bytes(keys.begin() + 64, keys.end()));
  Bytes id = {13};
  const Bytes methodId = server.exportKey("EXPORTER_EAP_TLS_Method-Id", {13}, true, 64);
  id.insert(id.end(), methodId.begin(), methodId.end());
  EXPECT_EQ(take(method->getSessionId), id);
}

TEST_F(EapTlsDirectTest, ARefusedServerGetsNoKeys) {
  eap_tls_pki::TlsKeychainEnv::setHost(u"other.example.com");
  EapTlsServer server(serverConfig());
  state = method->init(&context);
  ASSERT_NE(state, nullptr);
  Bytes request = server.start();
  for (int turn = 0; turn < 40 && !request.empty() && request[0] == 1; ++turn) {
    wpabuf* in = wpabuf_create_copy(request.data(), request.size());
    wpabuf* out = method->process(&context, state, &context.outcome, in);
    wpabuf_release(in);
    ASSERT_NE(out, nullptr);
    request = server.respond(Bytes(wpabuf_head(out), wpabuf_head(out) + wpabuf_len(out)));
    wpabuf_release(out);
  }
  // Driven past the refusal (the module would have stopped at it), the
  // handshake ends but the method neither succeeds nor has a key.
  EXPECT_FALSE(method->isKeyAvailable(&context, state));
  EXPECT_EQ(context.outcome.decision, kDecisionFail);
}

}  // namespace eap_tls_method_direct_test
