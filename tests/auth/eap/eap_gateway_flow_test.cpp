// The EAP user and device machines with the real EAP layer and peer against
// the test gateway's EAP carriage and key exchange, in process: the
// client's messages are read from its connection and handed to the gateway,
// the gateway's answers come back as the binding's events. A test-only
// type-4 method exporting a fixed MSK stands in for the method module. After
// Success the gateway mixes the MSK into its signers as the client does and
// runs the key exchange: it only completes when both ends hold the same
// signer keys (the MSK and the labels agree).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "auth/supplicant/common_blob.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_machine.h"
#include "testing/gateway/auth/eap/gateway_eap.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/radius/radius_eap_backend.h"
#include "tests/auth/supplicant/eap_layer_harness.h"
#include "tests/auth/supplicant/eap_tls_pki.h"
#include "tests/auth/eap/eap_machine_fixture.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/free_radius_fixture.h"
#include "config/config_store.h"

namespace eap_gateway_flow_test {

using namespace eap_machine_fixture;
using krv::gateway::GatewayEapCarriage;
using krv::gateway::GwAuthAttribute;
using krv::gateway::GwAuthMessage;
using krv::gateway::GwSignerKeys;
using krv::gateway::ScriptedEapBackend;

std::u16string gFlowUser = u"jane";
std::u16string gFlowDomain = u"CORP";
std::u16string gFlowPassword = u"pw";
Status flowCredentials(uint32_t, uint32_t, char16_t* user, uint32_t, char16_t* domain, uint32_t, char16_t* password,
                       uint32_t) {
  if (user != nullptr) std::memcpy(user, gFlowUser.c_str(), 2 * (gFlowUser.size() + 1));
  if (domain != nullptr) std::memcpy(domain, gFlowDomain.c_str(), 2 * (gFlowDomain.size() + 1));
  if (password != nullptr) std::memcpy(password, gFlowPassword.c_str(), 2 * (gFlowPassword.size() + 1));
  return kStatusSuccess;
}

// The type-4 test method exports this MSK; its progress is gFlowProgress.
const Bytes kFlowMsk = [] {
  Bytes b(64);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
  return b;
}();
uint32_t& gFlowProgress = eap_layer_harness::fixedMskProgress();

const std::string kIdentity = "CORP\\jane";
Bytes identityResponse() {
  Bytes r = {2, 1, 0, static_cast<uint8_t>(5 + kIdentity.size()), 1};
  r.insert(r.end(), kIdentity.begin(), kIdentity.end());
  return r;
}

class EapGatewayFlowTest : public EapMachineTest {
 protected:
  void SetUp() override {
    EapMachineTest::SetUp();
    eapMachineSetLayer({});
    authSetMachineMakers({authMakeBindingTreeCtx, authMakeBoundTreeCtx, authMakeKeyExchangeTreeCtx});
    const std::u16string types = u"25,13,4";
    ASSERT_EQ(krv::configSetWideString(types.data(), types.size(), "SupportedEapTypes", nullptr,
                                       krv::ConfigScope::Global),
              kStatusSuccess);
    ASSERT_EQ(krv::configSetWideString(types.data(), types.size(), "SupportedEapTypesDA", nullptr,
                                       krv::ConfigScope::Global),
              kStatusSuccess);
    gFlowProgress = kEapProgressSuccess;
    gFlowUser = u"jane";
    gFlowDomain = u"CORP";
    gFlowPassword = u"pw";
    registerEapComponents(flowCredentials);
    registerEapMachines();
    ASSERT_EQ(eapLayerInstallTable(), kStatusSuccess);
    eapSetMethodList(eap_layer_harness::kFixedMskMethods);
    eap_layer_harness::fixedMsk() = kFlowMsk;
    ASSERT_EQ(EAPPeerStateMachine::Setup(), kStatusSuccess);
    eapR3QueueSetState(kEapR3StateRunning);
  }
  void TearDown() override {
    pump();
    if (binding(id_)) {
      // The binding's EAP session closes with its machine.
      authBindingTeardown(&b());
      pump();
    }
    EAPPeerStateMachine::Teardown();
    eapR3QueueSetState(kEapR3StateStopped);
    eapR3QueueFlush();
    eapSetMethodList(nullptr);
    eapLayerRemoveTable();
    EapMachineTest::TearDown();
  }
  // Runs the auth queue, the service messages and the peer's queue until
  // nothing moves.
  void pump() {
    for (int round = 0; round < 100; ++round) {
      drain();
      size_t ran = eapR3DrainQueue();
      RequestBlock* m = nullptr;
      while (eapR3TakeMessage(&m) == kStatusSuccess && m != nullptr) {
        eapR3ServiceDispatch(m);
        eapR3FreeMessage(m);
        m = nullptr;
        ++ran;
      }
      drain();
      if (ran == 0) return;
    }
  }
  // The messages the client sent since the last call (read from the
  // connection's buffers), its in-flight place freed for the next.
  std::vector<GwAuthMessage> takeSent() {
    std::vector<GwAuthMessage> out;
    const auto sent = tunnel_.sentMessages();
    for (size_t i = sentBefore_; i < sent.size(); ++i) {
      const uint8_t* p = sent[i].buffer;
      if (auto decoded = krv::gateway::gwAuthDecodeBody(std::span(p + 8, word(p)))) out.push_back(*decoded);
    }
    b().connection->freeAllMessages();
    sentBefore_ = tunnel_.sentMessages().size();
    return out;
  }
  void toClient(const GwAuthAttribute& attribute) {
    GwAuthMessage m;
    m.attributes.push_back(attribute);
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(E::EAP_PACKET, whole.data(), static_cast<uint32_t>(whole.size()));
    pump();
  }
  // The conversation from the hello to the gateway's final EAP code; the
  // client's EAP messages go to the carriage in turn.
  void converse(GatewayEapCarriage& gateway, bool device, const char* identity = "anon") {
    const uint16_t helloType = device ? kSmrIdEapHelloDevice : kSmrIdEapHelloUser;
    const Bytes hello = eapBuildHelloAttribute(helloType, device ? 2 : 1, false, identity, u"25,13,4");
    auto out = gateway.onClientMessage({0, {{helloType, Bytes(hello.begin() + 4, hello.end())}}});
    ASSERT_TRUE(out.has_value());
    for (int turn = 0; turn < 40 && out; ++turn) {
      toClient(*out);
      out.reset();
      for (const GwAuthMessage& m : takeSent())
        if (auto answer = gateway.onClientMessage(m)) out = answer;
    }
  }
  // The gateway's key exchange, signed with the signer keys it computed;
  // true when the client reached KEYS_EXCHANGED.
  bool keyExchange(krv::gateway::GatewayKeyExchange& gw) {
    const Bytes body = gw.serverMessageBody(offer_);
    const Bytes sig = gw.sign(3, body);
    Bytes verify;
    for (uint32_t v : {3u, static_cast<uint32_t>(sig.size()), static_cast<uint32_t>(body.size())})
      for (int i = 0; i < 4; ++i) verify.push_back(static_cast<uint8_t>(v >> (8 * i)));
    verify.insert(verify.end(), sig.begin(), sig.end());
    verify.insert(verify.end(), body.begin(), body.end());
    post(E::VERIFY_SIGNATURE, verify.data(), static_cast<uint32_t>(verify.size()));
    if (!result().empty()) return false;
    const Bytes whole = krv::gateway::gwWholeMessage(body);
    post(E::HANDLE_SVR_PARAMS, whole.data(), static_cast<uint32_t>(whole.size()));
    if (!result().empty()) return false;
    bool taken = false;
    for (const GwAuthMessage& m : takeSent())
      if (m.find(19)) taken = gw.takeClientKeyMessage(m);
    if (!taken) return false;
    const Bytes sign = {9, 0, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a'};
    post(E::MAKE_SIGNATURE, sign.data(), static_cast<uint32_t>(sign.size()));
    return true;
  }
  void begin(bool device, uint16_t minor) {
    startMachine(device, minor);
    // Above 5.15 a pinned server certificate keyed the binding first.
    b().implicitAuthDone = minor > 15 ? 1 : 0;
    ASSERT_EQ(keyExchangeAddSuiteAttr(b(), offer_), kStatusSuccess);
    before_ = {Bytes(b().compoundSigner.key(0), b().compoundSigner.key(0) + b().compoundSigner.keyLength()),
               Bytes(b().compoundSigner.key(1), b().compoundSigner.key(1) + b().compoundSigner.keyLength())};
    takeSent();
  }

  Bytes offer_;
  GwSignerKeys before_;
};

TEST_F(EapGatewayFlowTest, UserIdentityNakMethodSuccessThenKeyExchangeAtBothVersions) {
  for (const uint16_t minor : {15, 16}) {
    SCOPED_TRACE(minor);
    {
      krv::testing::EventCapture events;
      begin(false, minor);
      ScriptedEapBackend backend({{{1, 1, 0, 5, 1}, identityResponse()},
                                  {{1, 2, 0, 6, 26, 0}, {2, 2, 0, 8, 3, 25, 13, 4}},
                                  {{1, 3, 0, 6, 4, 0}, {2, 3, 0, 6, 4, 9}}},
                                 true, kFlowMsk);
      GatewayEapCarriage gateway(backend);
      converse(gateway, false);
      ASSERT_EQ(gateway.outcome(), GatewayEapCarriage::Outcome::Succeeded);
      EXPECT_EQ(backend.responses().size(), 3u);
      EXPECT_EQ(eapState(), "ClntSideAccepted");
      EXPECT_EQ(gateway.logoffs(), 1u);
      krv::gateway::GwKeyxConfig cfg;
      cfg.smrMinor = minor;
      krv::gateway::GatewayKeyExchange gw(cfg);
      const GwSignerKeys keys = gateway.signerKeys(minor, before_);
      gw.setSignerKeys(keys.clientToServer, keys.serverToClient);
      ASSERT_TRUE(keyExchange(gw)) << b().getErrorReason() << "/" << b().getErrorOrigin();
      EXPECT_EQ(result(), "USER_AUTHENTICATED");
      EXPECT_TRUE(b().isKeyExchangeComplete());
      // The key exchange verified the gateway's signature and the gateway
      // the client's: both ends held the same signer keys.
      EXPECT_EQ(b().compoundSigner.isCompounded(), minor > 15);
      EXPECT_EQ(b().legacySigner.origin(), minor > 15 ? c_LegacySigning::kOriginBuiltIn : c_LegacySigning::kOriginEap);
      // No MSK byte in any captured event.
      for (const auto& e : events.events()) {
        EXPECT_EQ(std::search(e.record.begin(), e.record.end(), kFlowMsk.begin(), kFlowMsk.begin() + 16),
                  e.record.end())
            << e.describe();
      }
    }
    TearDown();
    SetUp();
  }
}

TEST_F(EapGatewayFlowTest, SignerKeysOfAnotherLabelFailTheKeyExchange) {
  begin(false, 16);
  ScriptedEapBackend backend({{{1, 1, 0, 6, 4, 0}, {2, 1, 0, 6, 4, 9}}}, true, kFlowMsk);
  GatewayEapCarriage gateway(backend);
  converse(gateway, false);
  ASSERT_EQ(gateway.outcome(), GatewayEapCarriage::Outcome::Succeeded);
  krv::gateway::GwKeyxConfig cfg;
  cfg.smrMinor = 16;
  krv::gateway::GatewayKeyExchange gw(cfg);
  // The device label where the client used the user's.
  const GwSignerKeys keys = krv::gateway::gwEapSignerKeys(16, true, kFlowMsk, before_);
  gw.setSignerKeys(keys.clientToServer, keys.serverToClient);
  EXPECT_FALSE(keyExchange(gw));
  EXPECT_EQ(result(), "CHILD_DISCONNECTED");
}

TEST_F(EapGatewayFlowTest, DeviceReachesDeviceAuthenticated) {
  begin(true, 16);
  ScriptedEapBackend backend({{{1, 1, 0, 6, 4, 0}, {2, 1, 0, 6, 4, 9}}}, true, kFlowMsk);
  GatewayEapCarriage gateway(backend);
  converse(gateway, true);
  ASSERT_EQ(gateway.outcome(), GatewayEapCarriage::Outcome::Succeeded);
  EXPECT_EQ(gateway.kind(), 2u);
  krv::gateway::GwKeyxConfig cfg;
  cfg.smrMinor = 16;
  krv::gateway::GatewayKeyExchange gw(cfg);
  const GwSignerKeys keys = gateway.signerKeys(16, before_);
  gw.setSignerKeys(keys.clientToServer, keys.serverToClient);
  ASSERT_TRUE(keyExchange(gw));
  EXPECT_EQ(result(), "DEVICE_AUTHENTICATED");
}

TEST_F(EapGatewayFlowTest, GatewayFailureRejectsTheUser) {
  begin(false, 16);
  // The method's answer is not the one the server expects: Failure, which a
  // method that has not yet succeeded takes.
  gFlowProgress = kEapProgressConditional;
  ScriptedEapBackend backend({{{1, 1, 0, 6, 4, 0}, {2, 1, 0, 6, 4, 7}}}, true, kFlowMsk);
  GatewayEapCarriage gateway(backend);
  converse(gateway, false);
  EXPECT_EQ(gateway.outcome(), GatewayEapCarriage::Outcome::Failed);
  EXPECT_EQ(result(), "ENTITY_REJECTED");
  EXPECT_EQ(gateway.releases(), 1u);
  EXPECT_EQ(b().getBlamedEntity(), user_);
  EXPECT_EQ(b().compoundSigner.isCompounded(), false);
}

// The gateway's backend relays to FreeRADIUS; the client runs the shipped
// method module. MSCHAPv2 and GTC (its challenge answered automatically from
// the device's secret) each reach USER_AUTHENTICATED through the key
// exchange signed with the MSK both ends hold.
TEST_F(EapGatewayFlowTest, MethodsAgainstFreeRadiusThroughTheGateway) {
  KRV_REQUIRE_FREERADIUS(server);
  const std::u16string password(krv::testing::kRadiusPassword,
                                krv::testing::kRadiusPassword + std::strlen(krv::testing::kRadiusPassword));
  for (const char16_t* types : {u"26", u"6"}) {
    SCOPED_TRACE(types[0] == u'2' ? "MSCHAPv2" : "GTC");
    eapSetMethodList(nullptr);  // the shipped list: the supplicant module
    const std::u16string list(types);
    ASSERT_EQ(krv::configSetWideString(list.data(), list.size(), "SupportedEapTypes", nullptr,
                                       krv::ConfigScope::Global),
              kStatusSuccess);
    gFlowUser = u"alice";
    gFlowDomain = u"";
    gFlowPassword = password;
    entities_.setCredentialsOf(kAuthDefaultEntity, u"device", u"");
    entities_.setPasswordOf(kAuthDefaultEntity, password);
    begin(false, 16);
    krv::radius::RadiusEapBackend backend(server->port(), server->secret());
    GatewayEapCarriage gateway(backend);
    converse(gateway, false, krv::testing::kRadiusUser);
    ASSERT_EQ(gateway.outcome(), GatewayEapCarriage::Outcome::Succeeded) << server->logPath();
    // MSCHAPv2 exports its 32-byte key; GTC none (only the label is mixed).
    EXPECT_EQ(gateway.msk().size(), types[0] == u'2' ? 32u : 0u);
    krv::gateway::GwKeyxConfig cfg;
    cfg.smrMinor = 16;
    krv::gateway::GatewayKeyExchange gw(cfg);
    const GwSignerKeys keys = gateway.signerKeys(16, before_);
    gw.setSignerKeys(keys.clientToServer, keys.serverToClient);
    ASSERT_TRUE(keyExchange(gw)) << b().getErrorReason() << "/" << b().getErrorOrigin();
    EXPECT_EQ(result(), "USER_AUTHENTICATED");
    TearDown();
    SetUp();
  }
}

// EAP-TLS: the platform identity (the credential's secret names it) through
// the gateway's FreeRADIUS backend, for the user and the device, to the key
// exchange signed with the 64-byte MSK; a type-13 request without a
// platform key makes the user machine ask for certificate credentials.
TEST_F(EapGatewayFlowTest, EapTlsAgainstFreeRadiusThroughTheGateway) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  eap_tls_pki::TlsKeychainEnv keychain(config_);
  keychain.useIdentity(eap_tls_pki::rsaPki().client);
  for (const bool device : {false, true}) {
    SCOPED_TRACE(device ? "device" : "user");
    eapSetMethodList(nullptr);  // the shipped list: the supplicant module
    for (const char* name : {"SupportedEapTypes", "SupportedEapTypesDA"})
      ASSERT_EQ(krv::configSetWideString(u"13", 2, name, nullptr, krv::ConfigScope::Global), kStatusSuccess);
    gFlowUser = u"alice";
    gFlowDomain = u"";
    gFlowPassword = u"cert://profile";
    entities_.setPasswordOf(kAuthDefaultEntity, u"cert://profile");
    begin(device, 16);
    krv::radius::RadiusEapBackend backend(server->port(), server->secret());
    GatewayEapCarriage gateway(backend);
    converse(gateway, device, krv::testing::kRadiusUser);
    ASSERT_EQ(gateway.outcome(), GatewayEapCarriage::Outcome::Succeeded) << server->logPath();
    EXPECT_EQ(gateway.msk().size(), 64u);
    krv::gateway::GwKeyxConfig cfg;
    cfg.smrMinor = 16;
    krv::gateway::GatewayKeyExchange gw(cfg);
    const GwSignerKeys keys = gateway.signerKeys(16, before_);
    gw.setSignerKeys(keys.clientToServer, keys.serverToClient);
    ASSERT_TRUE(keyExchange(gw)) << b().getErrorReason() << "/" << b().getErrorOrigin();
    EXPECT_EQ(result(), device ? "DEVICE_AUTHENTICATED" : "USER_AUTHENTICATED");
    TearDown();
    SetUp();
  }
  eapSetMethodList(nullptr);
  ASSERT_EQ(krv::configSetWideString(u"13", 2, "SupportedEapTypes", nullptr, krv::ConfigScope::Global),
            kStatusSuccess);
  gFlowPassword = u"a plain password";
  begin(false, 16);
  krv::radius::RadiusEapBackend backend(server->port(), server->secret());
  GatewayEapCarriage gateway(backend);
  converse(gateway, false, krv::testing::kRadiusUser);
  EXPECT_EQ(result(), "NAK_CRED_TYPE");
}

// PEAPv0 with MSCHAPv2 inside ("25,13" as shipped): the user and the device
// (whose tunnel allows only EAP-TLS unless the phase-2 setting names
// MSCHAPv2) reach their authenticated result through the gateway's
// FreeRADIUS backend; a wrong password rejects the user.
TEST_F(EapGatewayFlowTest, PeapAgainstFreeRadiusThroughTheGateway) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2", "peap");
  eap_tls_pki::TlsKeychainEnv keychain(config_);
  const std::string good = krv::testing::kRadiusPassword;
  struct Case {
    const char* name;
    bool device;
    std::string password;
    const char* result;
  };
  for (const Case& k : {Case{"user", false, good, "USER_AUTHENTICATED"},
                        Case{"device", true, good, "DEVICE_AUTHENTICATED"},
                        Case{"wrong password", false, "wrong", "ENTITY_REJECTED"}}) {
    SCOPED_TRACE(k.name);
    eapSetMethodList(nullptr);
    for (const char* name : {"SupportedEapTypes", "SupportedEapTypesDA"})
      ASSERT_EQ(krv::configSetWideString(u"25,13", 5, name, nullptr, krv::ConfigScope::Global), kStatusSuccess);
    if (k.device) {
      ASSERT_EQ(krv::configSetWideString(u"auth=MSCHAPV2", 13, "WPA_EAP_phase2", nullptr, krv::ConfigScope::Global),
                kStatusSuccess);
    }
    gFlowUser = u"alice";
    gFlowDomain = u"";
    gFlowPassword = std::u16string(k.password.begin(), k.password.end());
    entities_.setPasswordOf(kAuthDefaultEntity, gFlowPassword);
    begin(k.device, 16);
    krv::radius::RadiusEapBackend backend(server->port(), server->secret());
    GatewayEapCarriage gateway(backend);
    converse(gateway, k.device, krv::testing::kRadiusUser);
    if (std::string(k.result) == "ENTITY_REJECTED") {
      // The client ends at the inner failure (the server's retry offer is
      // not taken); the gateway never sees a success.
      EXPECT_NE(gateway.outcome(), GatewayEapCarriage::Outcome::Succeeded) << server->logPath();
      EXPECT_EQ(result(), k.result);
    } else {
      ASSERT_EQ(gateway.outcome(), GatewayEapCarriage::Outcome::Succeeded) << server->logPath();
      EXPECT_EQ(gateway.msk().size(), 64u);
      krv::gateway::GwKeyxConfig cfg;
      cfg.smrMinor = 16;
      krv::gateway::GatewayKeyExchange gw(cfg);
      const GwSignerKeys keys = gateway.signerKeys(16, before_);
      gw.setSignerKeys(keys.clientToServer, keys.serverToClient);
      ASSERT_TRUE(keyExchange(gw)) << b().getErrorReason() << "/" << b().getErrorOrigin();
      EXPECT_EQ(result(), k.result);
    }
    krv::configDeleteValue("WPA_EAP_phase2", nullptr, krv::ConfigScope::Global);
    TearDown();
    SetUp();
  }
}

}  // namespace eap_gateway_flow_test
