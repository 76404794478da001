// The client's user methods other than NTLM over the real tunnel against the
// test gateway's auth responder in the namespace bed. EAP: the client's
// EAP user machine with the supplicant layer and its "eap r3" thread; the
// gateway relays the conversation to FreeRADIUS and, on its Success, signs
// the key exchange with the signer keys mixed from the MSK. The binding is
// bound when both ends derived the same record keys, so RPC data travels
// protected both ways.
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "auth/supplicant/eap_layer.h"
#include "auth/eap/eap_machines.h"
#include "auth/engine/keyx_events.h"
#include "auth/engine/securid_pap_machine.h"
#include "security/client_identity/ima_client_identity.h"
#include "security/session/message_signing.h"
#include "testing/gateway/auth/eap/gateway_eap_user_method.h"
#include "testing/gateway/auth/gateway_leap_method.h"
#include "testing/gateway/auth/gateway_securid_method.h"
#include "testing/radius/radius_eap_backend.h"
#include "tests/auth/supplicant/eap_tls_pki.h"
#include "tests/auth/tunnel/privileged/auth_tunnel_bed_fixture.h"
#include "tests/fixtures/free_radius_fixture.h"
#include "tests/fixtures/ima_test_keys.h"

namespace auth_tunnel_methods_bed_test {

using namespace auth_tunnel_bed;

// The EAP layer reads the entity's stored credentials, as the daemon wires it.
Status methodsBedCredentials(uint32_t entityId, uint32_t, char16_t* user, uint32_t userUnits, char16_t* domain,
                             uint32_t domainUnits, char16_t* password, uint32_t passwordUnits) {
  return authEntityTable().authEntityGetCredentials(entityId, user, userUnits, domain, domainUnits, password,
                                                    passwordUnits);
}

std::u16string wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }

std::string describeView(const std::optional<krv::gateway::GatewayAuthView>& v) {
  if (!v) return "no binding at the gateway";
  std::ostringstream out;
  out << "received";
  for (uint16_t t : v->received) out << " " << t;
  out << "; sent";
  for (uint16_t t : v->sent) out << " " << t;
  out << "; keyed " << v->keyed << " bound " << v->bound << " rejections " << v->rejections
      << " key messages refused " << v->keyMessagesRefused << " opened " << v->dataOpened << " refused "
      << v->dataRefused;
  return out.str();
}

class MethodsBedTest : public AuthTunnelBedTest {
 protected:
  void TearDown() override {
    stopHost();
    if (eapRunning_) {
      eapR3Shutdown();
      eapR3Cleanup();
    }
    AuthTunnelBedTest::TearDown();
    if (eapRunning_) eapLayerRemoveTable();
    eapRunning_ = false;
  }

  // The client with the EAP layer in place (registered before the engine
  // starts, as the daemon does): the user offers EAP with the types of
  // `types` only, holding `password`.
  void startEapClient(const std::u16string& types, const std::u16string& password) {
    store("HelloListMask", kAuthMethodEap);
    ASSERT_EQ(krv::configSetWideString(types.data(), static_cast<uint32_t>(types.size()), "SupportedEapTypes",
                                       nullptr, krv::ConfigScope::Global),
              kStatusSuccess);
    registerEapComponents(methodsBedCredentials);
    registerEapMachines();
    eapRunning_ = true;
    startClient(password);
    if (HasFatalFailure()) return;
    ASSERT_EQ(eapPeerInitialize(), kStatusSuccess);
    ASSERT_EQ(eapR3Start(), kStatusSuccess);
    ASSERT_EQ(authEntityTable().authEntityStoreCredentials(alice_, u"alice", u"", password.c_str()), kStatusSuccess);
  }

  // The host application answering the one-time-passcode dialog (type 23)
  // with alice and `passcode`, then each SecurID prompt (kinds 4 to 6) with
  // the text `answers` holds for its kind; every prompt is kept. Passcode
  // dialogs after the first are left to the test.
  void startSecurIdHost(std::u16string passcode, std::map<uint32_t, std::u16string> answers) {
    hostRunning_ = true;
    host_ = std::thread([this, passcode, answers] {
      bool passcodeGiven = false;
      size_t seen = 0;
      while (hostRunning_) {
        const auto sent = session_->notifications();
        for (; seen < sent.size(); ++seen) {
          const auto& [kind, record] = sent[seen];
          if (kind != kAuthPromptNotifyKind || record.size() < 28) continue;
          uint32_t type = 0;
          std::memcpy(&type, record.data(), 4);
          if (type == 23 && record.size() >= 1066 + 512) {
            if (passcodeGiven) continue;
            passcodeGiven = true;
            std::vector<uint8_t> reply = record;
            const uint32_t event = static_cast<uint32_t>(AuthEventCode::OTP_DIALOG_CREDS);
            std::memcpy(reply.data() + 28, &event, 4);
            std::memset(reply.data() + 42, 0, 3 * 512);
            std::memcpy(reply.data() + 42, u"alice", 10);
            std::memcpy(reply.data() + 554, passcode.data(), passcode.size() * 2);
            krv::testing::ScriptedPromptHost::answer(reply);
          } else if (record.size() == kSecurIdPromptSize && answers.count(type)) {
            securIdPrompts_.push_back(type);
            krv::testing::ScriptedPromptHost::answer(
                krv::testing::ScriptedPromptHost::securIdAnswer(record, answers.at(type)));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  bool eapRunning_ = false;
  std::vector<uint32_t> securIdPrompts_;  // written by the host thread until it stops
};

struct EapCase {
  const char* name;
  const char16_t* types;  // what the client offers
  const char* server;     // FreeRADIUS plain (""), with EAP-TLS ("tls") or with PEAP ("peap")
  bool rightPassword;
  uint32_t minor = 15;  // above 15: after the implicit authentication, the MSK compounded
};

// The process keychain trusting the test root, holding the client identity
// that "ProfileCertificateRef" names (EAP-TLS reads it by "cert://profile").
class BedKeychain {
 public:
  BedKeychain() {
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::KeychainImpl>(
        dir_.path(), krv::platform::TrustAnchorSource::fromCertificates({eap_tls_pki::rsaPki().root.der})));
    // The settings' encryption key lives in the keychain: the new one needs its own.
    EXPECT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
  }
  bool useClientIdentity() {
    const eap_tls_pki::TestCert& cert = eap_tls_pki::rsaPki().client;
    const krv::platform::KeychainIdentity identity = cert.identity();
    krv::keychainAddIdentity(&identity, nullptr);
    auto refs = krv::keychainCopyIdentityRefs(nullptr);
    if (!refs) return false;
    for (const krv::PersistentRef& ref : *refs) {
      auto der = krv::certCopyCertificateData(&ref, nullptr);
      if (!der || *der != cert.der) continue;
      return krv::configSetBinary(ref.data(), static_cast<uint32_t>(ref.size()), "ProfileCertificateRef", nullptr,
                                  krv::ConfigScope::ProfileSettings) == kStatusSuccess;
    }
    return false;
  }

 private:
  krv::testing::TempDir dir_;
};

class EapOverTunnelTest : public MethodsBedTest, public ::testing::WithParamInterface<EapCase> {
 protected:
  void TearDown() override {
    MethodsBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
};

// EAP against FreeRADIUS (MSCHAPv2, EAP-TLS with the platform identity,
// PEAP with MSCHAPv2 inside): with the right credentials the binding is
// bound and data flows sealed both ways; with a wrong password the user is
// refused and the connection never opens to data.
TEST_P(EapOverTunnelTest, AliceAuthenticatesThroughTheGatewaysRadius) {
  const EapCase& param = GetParam();
  const std::string kind = param.server;
  // The EAP-TLS identity's keychain, for the TLS kinds only.
  std::optional<BedKeychain> keychain;
  if (!kind.empty()) keychain.emplace();
  krv::testing::FreeRadiusFixture* server =
      kind.empty() ? krv::testing::FreeRadiusFixture::shared()
                   : krv::testing::FreeRadiusFixture::sharedTls(kind == "peap" ? eap_tls_pki::tlsSetup("1.2", "peap")
                                                                               : eap_tls_pki::tlsSetup("1.2"));
  if (!server) {
    if (std::getenv("CI")) FAIL() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
    GTEST_SKIP() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
  }
  if (kind == "tls") {
    ASSERT_TRUE(keychain->useClientIdentity());
  }
  // Made here, in the test's namespace, where FreeRADIUS listens.
  krv::radius::RadiusEapBackend backend(server->port(), server->secret());
  imaSetTestKeySource(krv::testing::imaTestKey);
  GatewayAuthConfig config;
  config.smrMinor = param.minor;
  config.userMethod = [&backend, minor = config.smrMinor] {
    return std::make_unique<krv::gateway::GatewayEapUserMethod>(backend, minor);
  };
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  const std::u16string password = !param.rightPassword ? u"not-it"
                                  : kind == "tls"      ? u"cert://profile"
                                                       : wide(krv::testing::kRadiusPassword);
  startEapClient(param.types, password);
  startHost(u"alice", u"", password, 1);
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  if (!param.rightPassword) {
    // MSCHAPv2 reads the server's failure itself: the user is rejected
    // (logged once) and asked again in a dialog; then the user leaves and
    // the connection ends, never opened to data.
    ASSERT_TRUE(eventually([&] { return passwordPrompts().size() == 2; }))
        << describeView(gatewayView(gateway)) << authTrace() << " radius log " << server->logPath();
    EXPECT_EQ(events_.count(krv::auth::EV_SSI_LOGON_FAILED), 1u);
    EXPECT_FALSE(gatewayView(gateway)->bound);
    EXPECT_FALSE(gatewayView(gateway)->keyed) << "no key exchange without the server's Success";
    EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
    const std::vector<uint8_t> again = passwordPrompts().back();
    uint32_t type = 0;
    std::memcpy(&type, again.data(), 4);
    EXPECT_EQ(type, 12u) << "a dialog this time";
    ASSERT_EQ(krv::testing::ScriptedPromptHost::answer(
                  krv::testing::ScriptedPromptHost::userLeaves(again, AuthEventCode::DLG_USER_DISCONNECT)),
              kStatusSuccess);
    ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(30);
    return;
  }
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describeView(gatewayView(gateway)) << authTrace() << " radius log " << server->logPath();
  EXPECT_EQ(gatewayView(gateway)->account, "alice");
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace(30);
  const std::vector<uint8_t> message = rpcMessage(77, 3, 60);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describeView(gatewayView(gateway)) << authTrace(30);
  EXPECT_GE(gatewayView(gateway)->dataOpened, 1u) << "the client's payload arrived sealed";
  EXPECT_EQ(gatewayView(gateway)->dataRefused, 0u);
  EXPECT_TRUE(closeConnection(handle));
}

INSTANTIATE_TEST_SUITE_P(Methods, EapOverTunnelTest,
                         ::testing::Values(EapCase{"MsChapV2", u"26", "", true},
                                           EapCase{"MsChapV2WrongPassword", u"26", "", false},
                                           EapCase{"MsChapV2AtSmr5_16", u"26", "", true, 16},
                                           EapCase{"Tls", u"13", "tls", true},
                                           EapCase{"TlsAtSmr5_16", u"13", "tls", true, 16},
                                           EapCase{"PeapMsChapV2", u"25", "peap", true},
                                           EapCase{"PeapWrongPassword", u"25", "peap", false}),
                         [](const ::testing::TestParamInfo<EapCase>& info) { return std::string(info.param.name); });

}  // namespace auth_tunnel_methods_bed_test

namespace auth_tunnel_methods_bed_test {

// SecurID PAP at SMR 5.15 and 5.19: the passcode from the one-time-passcode dialog,
// then the gateway's new-PIN, PIN-accepted and next-token prompts answered
// by the host. At 5.15 the key exchange is signed with the built-in legacy
// keys, which anyone holds: the client refuses it (reason 49, nothing
// keyed) unless "AllowUnprotectedSessions" is 1. At 5.19 a pinned server
// certificate keyed the binding first. Bound, data flows both ways.
struct SecurIdCase {
  const char* name;
  uint32_t minor;
  bool allowUnprotected;
  bool bound;
};

class SecurIdOverTunnelTest : public MethodsBedTest, public ::testing::WithParamInterface<SecurIdCase> {
 protected:
  void TearDown() override {
    MethodsBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
};

TEST_P(SecurIdOverTunnelTest, SecurIdPasscodeAndPromptsThenBound) {
  imaSetTestKeySource(krv::testing::imaTestKey);
  const krv::gateway::Bytes pinInfo = {4, 8, 1, 0, '1', '2', '3', '4', '5', '6', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const c_LegacySigning builtIn;
  const krv::gateway::Bytes c2s(builtIn.key(0), builtIn.key(0) + builtIn.keyLength());
  const krv::gateway::Bytes s2c(builtIn.key(1), builtIn.key(1) + builtIn.keyLength());
  krv::gateway::GatewaySecurIdUserMethod* method = nullptr;
  const SecurIdCase& param = GetParam();
  ASSERT_EQ(krv::configSetDword(param.allowUnprotected ? 1 : 0, "AllowUnprotectedSessions", nullptr,
                                krv::ConfigScope::Global),
            kStatusSuccess);
  GatewayAuthConfig config;
  config.smrMinor = param.minor;
  config.userMethod = [&] {
    auto m = std::make_unique<krv::gateway::GatewaySecurIdUserMethod>(
        krv::gateway::GwSecurIdAccount{"alice123456", {{6, pinInfo, "8642"}, {5, {}, "8642009911"}, {4, {}, "220011"}}},
        c2s, s2c);
    method = m.get();
    return m;
  };
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  store("HelloListMask", kAuthMethodSecurIdPap);
  startClient(u"");
  // On a keyed binding the passcode dialog must name the user the entity
  // holds, without a domain.
  ASSERT_EQ(authEntityTable().authEntityStoreCredentials(alice_, u"alice", u"", u""), kStatusSuccess);
  startSecurIdHost(u"alice123456", {{6, u"8642"}, {5, u"8642009911"}, {4, u"220011"}});
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  if (!param.bound) {
    ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); })) << authTrace();
    EXPECT_EQ(disconnectsCopy().front(), 49u);
    EXPECT_EQ(events_.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), 1u);
    EXPECT_EQ(method->answers(), 3u);
    const auto views = auth_->views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_FALSE(views.begin()->second.keyed);
    EXPECT_EQ(views.begin()->second.dataOpened, 0u);
    stopHost();
    return;
  }
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describeView(gatewayView(gateway)) << authTrace();
  EXPECT_EQ(method->answers(), 3u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace(30);
  const std::vector<uint8_t> message = rpcMessage(77, 4, 48);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describeView(gatewayView(gateway)) << authTrace(30);
  EXPECT_GE(gatewayView(gateway)->dataOpened, 1u);
  EXPECT_TRUE(closeConnection(handle));
  stopHost();
  EXPECT_EQ(securIdPrompts_, (std::vector<uint32_t>{6, 5, 4}));
}

// Above 5.15, after the implicit authentication, the last answer joins the
// compound signer before the continuity exchange.
INSTANTIATE_TEST_SUITE_P(Smr, SecurIdOverTunnelTest,
                         ::testing::Values(SecurIdCase{"5_15", 15, false, false},
                                           SecurIdCase{"5_15Allowed", 15, true, true},
                                           SecurIdCase{"5_19", 19, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wrong passcode: the gateway refuses it, the user is rejected (logged
// once) and the passcode dialog comes back; the user leaves and the
// connection ends, never keyed.
TEST_F(MethodsBedTest, AWrongSecurIdPasscodeIsRefused) {
  GatewayAuthConfig config;
  config.userMethod = [] {
    return std::make_unique<krv::gateway::GatewaySecurIdUserMethod>(
        krv::gateway::GwSecurIdAccount{"alice123456", {}}, krv::gateway::Bytes(16, 1), krv::gateway::Bytes(16, 2));
  };
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  store("HelloListMask", kAuthMethodSecurIdPap);
  startClient(u"");
  startSecurIdHost(u"alice000000", {});
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->rejections == 1;
  })) << describeView(gatewayView(gateway)) << authTrace();
  stopHost();
  // The passcode dialogs shown so far and the last of them.
  const auto passcodeDialogs = [&] {
    size_t n = 0;
    std::vector<uint8_t> last;
    for (const auto& [kind, record] : session_->notifications()) {
      uint32_t type = 0;
      if (kind == kAuthPromptNotifyKind && record.size() >= 4) std::memcpy(&type, record.data(), 4);
      if (type == 23) {
        ++n;
        last = record;
      }
    }
    return std::make_pair(n, last);
  };
  ASSERT_TRUE(eventually([&] { return passcodeDialogs().first == 2; })) << authTrace(30);
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_LOGON_FAILED), 1u);
  EXPECT_FALSE(gatewayView(gateway)->keyed);
  EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
  ASSERT_EQ(krv::testing::ScriptedPromptHost::answer(krv::testing::ScriptedPromptHost::userLeaves(
                passcodeDialogs().second, AuthEventCode::DLG_USER_DISCONNECT)),
            kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(30);
}

}  // namespace auth_tunnel_methods_bed_test

namespace auth_tunnel_methods_bed_test {

// LEAP at SMR 5.15: the user hello offers LEAP with alice's name; the
// gateway checks her response, answers her challenge, and after her accept
// signs the key exchange with the keys of the LEAP session key: bound with
// data both ways. With a wrong password the gateway refuses her response,
// she is asked again and nothing is keyed.
struct LeapCase {
  const char* name;
  bool rightPassword;
  uint32_t minor;  // above 15: after the implicit authentication, the compound continuity exchange
};

class LeapOverTunnelTest : public MethodsBedTest, public ::testing::WithParamInterface<LeapCase> {
 protected:
  void TearDown() override {
    MethodsBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
};

TEST_P(LeapOverTunnelTest, AliceAuthenticatesWithLeap) {
  const bool rightPassword = GetParam().rightPassword;
  imaSetTestKeySource(krv::testing::imaTestKey);
  GatewayAuthConfig config;
  config.smrMinor = GetParam().minor;
  config.userMethod = [] {
    return std::make_unique<krv::gateway::GatewayLeapUserMethod>(krv::gateway::GwLeapAccount{u"Pa55word"});
  };
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  store("HelloListMask", kAuthMethodLeap);
  const std::u16string password = rightPassword ? u"Pa55word" : u"guess";
  startClient(password);
  ASSERT_EQ(authEntityTable().authEntityStoreCredentials(alice_, u"alice", u"", password.c_str()), kStatusSuccess);
  startHost(u"alice", u"", password, 1);
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  if (!rightPassword) {
    // The gateway refuses her response: she is rejected (logged once) and
    // asked again in a dialog; she leaves and the connection ends unkeyed.
    ASSERT_TRUE(eventually([&] { return passwordPrompts().size() == 2; }))
        << describeView(gatewayView(gateway)) << authTrace();
    EXPECT_EQ(gatewayView(gateway)->rejections, 1u);
    EXPECT_EQ(events_.count(krv::auth::EV_SSI_LOGON_FAILED), 1u);
    EXPECT_FALSE(gatewayView(gateway)->keyed);
    EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
    ASSERT_EQ(krv::testing::ScriptedPromptHost::answer(krv::testing::ScriptedPromptHost::userLeaves(
                  passwordPrompts().back(), AuthEventCode::DLG_USER_DISCONNECT)),
              kStatusSuccess);
    ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(30);
    return;
  }
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describeView(gatewayView(gateway)) << authTrace();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace(30);
  const std::vector<uint8_t> message = rpcMessage(77, 5, 52);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describeView(gatewayView(gateway)) << authTrace(30);
  EXPECT_GE(gatewayView(gateway)->dataOpened, 1u);
  EXPECT_TRUE(closeConnection(handle));
}

INSTANTIATE_TEST_SUITE_P(Passwords, LeapOverTunnelTest,
                         ::testing::Values(LeapCase{"Right", true, 15}, LeapCase{"Wrong", false, 15},
                                           LeapCase{"RightAtSmr5_19", true, 19}),
                         [](const ::testing::TestParamInfo<LeapCase>& info) { return std::string(info.param.name); });

}  // namespace auth_tunnel_methods_bed_test

namespace auth_tunnel_methods_bed_test {

// EAP-GTC against FreeRADIUS through the gateway: the server's GTC request
// is shown to the host as a type-7 prompt, the host answers with the
// password, and FreeRADIUS accepts. GTC yields no MSK: at SMR 5.15 both
// ends keep the legacy signer keys every binding starts with (which the
// client accepts only with "AllowUnprotectedSessions" on), above 5.15
// (after the implicit authentication) both mix the completion label alone
// into their compound signers; either way the exchange that follows
// verifies and data flows. A wrong answer ends in the server's Failure.
struct GtcCase {
  const char* name;
  uint32_t minor;
  bool rightAnswer;
};

class GtcOverTunnelTest : public MethodsBedTest, public ::testing::WithParamInterface<GtcCase> {
 protected:
  void TearDown() override {
    MethodsBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
  // The host answering each GTC prompt (type 7) with `answer`, and the
  // password prompts with alice and `password`.
  void startGtcHost(const std::u16string& password, const std::u16string& answer) {
    hostRunning_ = true;
    host_ = std::thread([this, password, answer] {
      size_t seen = 0;
      while (hostRunning_) {
        const auto sent = session_->notifications();
        for (; seen < sent.size(); ++seen) {
          const auto& [kind, record] = sent[seen];
          if (kind != kAuthPromptNotifyKind || record.size() < 28) continue;
          uint32_t type = 0;
          std::memcpy(&type, record.data(), 4);
          if ((type == 12 || type == 16) && record.size() >= kPasswordAnswerSize) {
            // The user's credentials: alice and the stored password.
            std::vector<uint8_t> reply = record;
            const uint32_t event = static_cast<uint32_t>(AuthEventCode::TESSARU_DIALOG_CREDS);
            std::memcpy(reply.data() + 28, &event, 4);
            std::memset(reply.data() + 40, 0, 3 * 512);
            std::memcpy(reply.data() + 40, u"alice", 10);
            std::memcpy(reply.data() + 1064, password.data(), password.size() * 2);
            krv::testing::ScriptedPromptHost::answer(reply);
            continue;
          }
          if (type != 7) continue;
          ++gtcPrompts_;
          std::vector<uint8_t> reply = record;
          reply.resize(std::max<size_t>(reply.size(), 28 + 2056), 0);
          const uint32_t dataLength = static_cast<uint32_t>(reply.size() - 28);
          const uint32_t event = static_cast<uint32_t>(AuthEventCode::PASSTHRU_PROMPT_RESPONSE);
          const uint32_t count = static_cast<uint32_t>(answer.size() + 1);
          std::memcpy(reply.data() + 24, &dataLength, 4);
          std::memcpy(reply.data() + 28, &event, 4);
          std::memcpy(reply.data() + 32, &count, 4);
          std::memset(reply.data() + 36, 0, 512);
          std::memcpy(reply.data() + 36, answer.data(), answer.size() * 2);
          krv::testing::ScriptedPromptHost::answer(reply);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::atomic<uint32_t> gtcPrompts_{0};
};

TEST_P(GtcOverTunnelTest, TheHostAnswersTheGtcPrompt) {
  const GtcCase& param = GetParam();
  krv::testing::FreeRadiusFixture* server = krv::testing::FreeRadiusFixture::shared();
  if (!server) {
    if (std::getenv("CI")) FAIL() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
    GTEST_SKIP() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
  }
  imaSetTestKeySource(krv::testing::imaTestKey);
  if (param.minor <= 15) {
    ASSERT_EQ(krv::configSetDword(1, "AllowUnprotectedSessions", nullptr, krv::ConfigScope::Global), kStatusSuccess);
  }
  krv::radius::RadiusEapBackend backend(server->port(), server->secret());
  GatewayAuthConfig config;
  config.smrMinor = param.minor;
  config.userMethod = [&backend, minor = param.minor] {
    return std::make_unique<krv::gateway::GatewayEapUserMethod>(backend, minor);
  };
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  const std::u16string password = wide(krv::testing::kRadiusPassword);
  startEapClient(u"6", password);
  startGtcHost(password, param.rightAnswer ? password : u"not-it");
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  if (!param.rightAnswer) {
    ASSERT_TRUE(eventually([&] { return events_.count(krv::auth::EV_SSI_LOGON_FAILED) >= 1; }))
        << describeView(gatewayView(gateway)) << authTrace() << " radius log " << server->logPath();
    EXPECT_GE(gtcPrompts_.load(), 1u);
    EXPECT_FALSE(gatewayView(gateway)->bound);
    EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
    stopHost();
    closeConnection(handle);
    return;
  }
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describeView(gatewayView(gateway)) << authTrace() << " radius log " << server->logPath();
  EXPECT_EQ(gtcPrompts_.load(), 1u);
  EXPECT_EQ(gatewayView(gateway)->keyMessagesRefused, 0u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace(30);
  const std::vector<uint8_t> message = rpcMessage(77, 6, 40);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describeView(gatewayView(gateway)) << authTrace(30);
  EXPECT_GE(gatewayView(gateway)->dataOpened, 1u);
  EXPECT_TRUE(closeConnection(handle));
}

INSTANTIATE_TEST_SUITE_P(Gtc, GtcOverTunnelTest,
                         ::testing::Values(GtcCase{"Smr5_15", 15, true}, GtcCase{"Smr5_16", 16, true},
                                           GtcCase{"WrongAnswer", 15, false}),
                         [](const ::testing::TestParamInfo<GtcCase>& info) { return std::string(info.param.name); });

}  // namespace auth_tunnel_methods_bed_test

namespace auth_tunnel_methods_bed_test {

// Device authentication over the tunnel: a device-only profile (mode 16);
// the gateway's refusal names device authentication, the host gives the
// device's credentials in the device prompt (type 28), the client's EAP
// device machine runs MSCHAPv2 through the gateway to FreeRADIUS, and on
// the Success both ends mix the device's MSK (legacy keys at SMR 5.15, the
// compound signer with the device label above, after the implicit
// authentication) before the key or continuity exchange; the binding is
// bound and data flows.
class DeviceOverTunnelTest : public MethodsBedTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void TearDown() override {
    MethodsBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
  // The host answering the device prompt with `user` and `secret`.
  void startDeviceHost(const std::u16string& user, const std::u16string& secret) {
    hostRunning_ = true;
    host_ = std::thread([this, user, secret] {
      size_t seen = 0;
      while (hostRunning_) {
        const auto sent = session_->notifications();
        for (; seen < sent.size(); ++seen) {
          const auto& [kind, record] = sent[seen];
          if (kind != kAuthPromptNotifyKind || record.size() < 552 + 512) continue;
          uint32_t type = 0;
          std::memcpy(&type, record.data(), 4);
          if (type != 27 && type != 28) continue;
          if (++devicePrompts_ > deviceAnswers_) continue;
          std::vector<uint8_t> reply = record;
          const uint32_t event = static_cast<uint32_t>(AuthEventCode::TESSARU_DIALOG_CREDS);
          std::memcpy(reply.data() + 28, &event, 4);
          std::memset(reply.data() + 40, 0, 2 * 512);
          std::memcpy(reply.data() + 40, user.data(), user.size() * 2);
          std::memcpy(reply.data() + 552, secret.data(), secret.size() * 2);
          krv::testing::ScriptedPromptHost::answer(reply);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The gateway of a device-only server relaying the device's EAP to `backend`.
  krv::gateway::TestGateway* startDeviceGateway(krv::radius::RadiusEapBackend& backend) {
    imaSetTestKeySource(krv::testing::imaTestKey);
    GatewayAuthConfig config;
    config.smrMinor = GetParam();
    config.mode = 16;  // the server's device-only mode, as the profile's
    config.userMethod = [&backend, minor = GetParam()] {
      return std::make_unique<krv::gateway::GatewayEapUserMethod>(backend, minor, krv::gateway::GwSignerKeys{},
                                                                  true);
    };
    return startAuthGateway(config);
  }
  // A device-only profile whose device offers EAP-MSCHAPv2.
  void startDeviceClient(const std::u16string& password) {
    startEapClient(u"26", password);
    store("AuthenticationMode", 16);
    store("HelloListMask", kAuthMethodEap | kAuthMethodDevice);
    ASSERT_EQ(krv::configSetWideString(u"26", 2, "SupportedEapTypesDA", nullptr, krv::ConfigScope::Global),
              kStatusSuccess);
  }
  std::atomic<uint32_t> devicePrompts_{0};
  uint32_t deviceAnswers_ = UINT32_MAX;  // device prompts the host answers
};

TEST_P(DeviceOverTunnelTest, TheDeviceIsAuthenticatedAndBound) {
  krv::testing::FreeRadiusFixture* server = krv::testing::FreeRadiusFixture::shared();
  if (!server) {
    if (std::getenv("CI")) FAIL() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
    GTEST_SKIP() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
  }
  krv::radius::RadiusEapBackend backend(server->port(), server->secret());
  krv::gateway::TestGateway* gateway = startDeviceGateway(backend);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  const std::u16string password = wide(krv::testing::kRadiusPassword);
  startDeviceClient(password);
  startDeviceHost(u"alice", password);
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describeView(gatewayView(gateway)) << authTrace() << " radius log " << [&] {
    std::ifstream in(server->logPath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }();
  EXPECT_EQ(gatewayView(gateway)->keyMessagesRefused, 0u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace(30);
  const std::vector<uint8_t> message = rpcMessage(77, 9, 40);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describeView(gatewayView(gateway)) << authTrace(30);
  EXPECT_GE(gatewayView(gateway)->dataOpened, 1u);
  EXPECT_TRUE(closeConnection(handle));
}

// A wrong device secret: FreeRADIUS answers MSCHAPv2 with its failure, the
// client ends the EAP session without an answer and collects the device's
// credentials again (the second device prompt is left unanswered); never
// bound, never open to data.
TEST_P(DeviceOverTunnelTest, AWrongDeviceSecretIsRefusedAndCollectedAgain) {
  krv::testing::FreeRadiusFixture* server = krv::testing::FreeRadiusFixture::shared();
  if (!server) {
    if (std::getenv("CI")) FAIL() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
    GTEST_SKIP() << "FreeRADIUS: " << krv::testing::FreeRadiusFixture::why();
  }
  krv::radius::RadiusEapBackend backend(server->port(), server->secret());
  krv::gateway::TestGateway* gateway = startDeviceGateway(backend);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startDeviceClient(wide(krv::testing::kRadiusPassword));
  deviceAnswers_ = 1;
  startDeviceHost(u"alice", u"not-it");
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return devicePrompts_.load() >= 2; }))
      << describeView(gatewayView(gateway)) << authTrace();
  ASSERT_TRUE(gatewayView(gateway));
  EXPECT_FALSE(gatewayView(gateway)->bound);
  EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
  stopHost();
  closeConnection(handle);
}

INSTANTIATE_TEST_SUITE_P(Smr, DeviceOverTunnelTest, ::testing::Values(15u, 16u),
                         [](const auto& info) { return "5_" + std::to_string(info.param); });

}  // namespace auth_tunnel_methods_bed_test
