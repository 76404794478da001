// Implicit authentication against the test gateway's server, in process:
// the real Binding, NegotiateAuth and ImplicitAuth machines, the
// certificate work of the service thread run on the test thread, and every
// message carried in frames (in the clear, then protected with the keys
// both ends derived). The client identity's RSA keys come from a pool made
// once per test program.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/engine/eap_r3_service.h"
#include "auth/engine/ima_server_pin.h"
#include "auth/engine/ima_service.h"
#include "auth/engine/implicit_auth_machine.h"
#include "auth/engine/negotiate_machines.h"
#include "security/client_identity/ima_client_identity.h"
#include "security/session/cipher_suites.h"
#include "security/session/encrypt_session.h"
#include "core/packet_queue.h"
#include "testing/gateway/auth/gateway_implicit.h"
#include "testing/gateway/auth/gateway_negotiation.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/auth/engine/frame_test_support.h"
#include "tests/fixtures/ima_test_keys.h"
#include "config/settings_encryption.h"

namespace implicit_auth_gateway_test {

using auth_engine_fixture::FrameRecord;
using frame_test_support::Block;
using krv::ConfigScope;
using krv::gateway::Bytes;
using krv::gateway::GatewayImplicitAuth;
using krv::gateway::GwAuthMessage;
using krv::gateway::GwImaIdentity;
using krv::gateway::GwImplicitConfig;
using E = AuthEventCode;

std::shared_ptr<const GwImaIdentity> gatewayIdentity(int which) {
  static const auto a = std::make_shared<const GwImaIdentity>("ima.gateway.test", 2048);
  static const auto b = std::make_shared<const GwImaIdentity>("ima.gateway.test", 2048);
  return which == 0 ? a : b;
}

class ImplicitAuthGatewayTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    ASSERT_EQ(krv::configEnsureEncryptionKey(), kStatusSuccess);
    imaSetTestKeySource(krv::testing::imaTestKey);
    AuthBindingChildMakers m = authBindingChildMakers();
    m.negotiateAuth = authMakeNegotiateAuthTreeCtx;
    m.implicitAuth = authMakeImplicitAuthTreeCtx;
    authSetBindingChildMakers(m);
  }
  void TearDown() override {
    imaSetTestKeySource(nullptr);
    BindingMachineTest::TearDown();
  }

  // A new connection up to the client's hello, and a fresh gateway peer.
  void connect(GwImplicitConfig config, int identity = 0) {
    peer_ = std::make_unique<krv::gateway::GatewayBindingPeer>();
    gw_ = std::make_unique<GatewayImplicitAuth>(std::move(config), gatewayIdentity(identity));
    clientSeq_ = serverSeq_ = 0;
    toNegotiateAuth(16);
    auto hello = clientMessages();
    ASSERT_EQ(hello.size(), 1u);
    ASSERT_TRUE(gw_->takeHello(hello[0]));
    hello_ = hello[0];
  }

  // Every message the client has handed over, carried to the gateway in
  // frames and acknowledged.
  std::vector<GwAuthMessage> clientMessages() {
    std::vector<GwAuthMessage> out;
    c_SecHvxConnectionClnt* conn = binding(id_) ? b().connection : nullptr;
    while (conn && conn->messageInFlight()) {
      uint32_t body;
      std::memcpy(&body, conn->inFlight.buffer, 4);
      // The id the client keeps the message under (the gateway's report
      // names the first attribute, which for the proof is 60).
      const uint32_t messageId = conn->inFlight.id;
      FrameRecord record;
      Bytes header(2 + body, 0);
      int frame = 0;
      const uint32_t sequence = ++clientSeq_;
      authPostTxFrame(77, id_, record.record(), conn->inFlight.buffer, header.data(), sequence, &frame, nullptr, 0,
                      nullptr, nullptr, 0, 0, nullptr, 0);
      drain();
      auto m = peer_->takeClientHeader(header, sequence);
      if (!m) {
        ADD_FAILURE() << "the gateway cannot read the client's message";
        break;
      }
      clientEncrypted_.push_back(header.size() > 1 && peer_->keyed());
      out.push_back(*m);
      for (const auto& r : peer_->takeDeliveryReports()) {
        authPostMsgDeliveryStatus(messageId, id_, 0, r.sequence, 0);
        drain();
      }
    }
    return out;
  }
  void gatewaySends(const GwAuthMessage& m) {
    const uint32_t sequence = ++serverSeq_;
    const Bytes header = peer_->makeHeader(m, sequence);
    FrameRecord record;
    Block empty({});
    authPostRxFrame(77, id_, record.record(), &empty.rb, header.data(), static_cast<uint32_t>(header.size()),
                    sequence, nullptr, 0);
    drain();
  }
  // The service thread's part, on this thread: every queued request handled.
  int pumpService() {
    int handled = 0;
    RequestBlock* m = nullptr;
    while (eapR3TakeMessage(&m) == kStatusSuccess) {
      kinds_.push_back(eapR3Head(m)->kind);
      eapR3ServiceDispatch(m);
      eapR3FreeMessage(m);
      drain();
      ++handled;
    }
    return handled;
  }
  // Installs the gateway's derived keys in its peer.
  void gatewayKeys() {
    ASSERT_TRUE(gw_->keys().has_value());
    const BndCtx& c = b();
    Encrypt_Session* s = c.connection->sendSession;
    ASSERT_NE(s, nullptr);
    const uint32_t mode = authSuiteCipherModeId(c.messageSuite);
    peer_->installKeys(mode, krv::gateway::gwCipherKeyLength(c.encryptionId, c.realTimeCipher), s->tagLength(),
                       *gw_->keys());
  }

  // Challenge to accept; false when the client stopped (its error is recorded).
  bool runExchange() {
    kinds_.clear();
    gatewaySends(gw_->challenge());
    pumpService();
    auto keyx = clientMessages();
    if (keyx.size() != 1) return false;
    EXPECT_TRUE(keyx[0].find(0x3004));
    EXPECT_TRUE(keyx[0].find(19));
    EXPECT_FALSE(keyx[0].find(16)) << "no SMR version in the key exchange";
    if (!gw_->takeClientKeyExchange(keyx[0])) return false;
    gatewayKeys();
    gatewaySends(gw_->finish());
    pumpService();
    auto proof = clientMessages();
    if (proof.size() != 1) return false;
    proof_ = proof[0];
    EXPECT_TRUE(gw_->takeClientProof(proof[0])) << gw_->error();
    if (gw_->wantsPendingCertificate()) {
      gatewaySends(gw_->pendingRequest());
      auto pending = clientMessages();
      if (pending.size() != 1) return false;
      EXPECT_TRUE(gw_->takePendingCertificate(pending[0])) << gw_->error();
    }
    gatewaySends(gw_->accept());
    pumpService();
    return true;
  }

  std::string pinnedName() {
    char16_t buffer[300] = {};
    uint32_t count = 300;
    if (krv::configGetWideString(buffer, &count, kImaServerCertCnValue, nullptr, ConfigScope::ProfileCurrentSubkey) !=
        kStatusSuccess)
      return {};
    std::u16string w(buffer);
    return std::string(w.begin(), w.end());
  }
  Bytes stored(const char* value) {
    auto v = krv::configCopyBinary(value, imaPoolPathForName("ima.gateway.test").c_str(), ConfigScope::Global);
    return v ? *v : Bytes{};
  }
  Bytes clientCertificateInUse() {
    ImaClientIdentity id;
    Bytes der;
    if (imaLoadStoredIdentity(imaPoolPathForName("ima.gateway.test").c_str(), kImaClientCertValue, id) ==
        kStatusSuccess)
      id.certificateDer(der);
    return der;
  }

  std::unique_ptr<krv::gateway::GatewayBindingPeer> peer_;
  std::unique_ptr<GatewayImplicitAuth> gw_;
  GwAuthMessage hello_, proof_;
  std::vector<bool> clientEncrypted_;
  std::vector<uint32_t> kinds_;
  uint32_t clientSeq_ = 0, serverSeq_ = 0;
};

TEST_F(ImplicitAuthGatewayTest, FirstContactPinsAndBinds) {
  connect({});
  ASSERT_TRUE(runExchange()) << b().getErrorReason() << "/" << b().getErrorOrigin();
  EXPECT_TRUE(gw_->clientSigned());
  EXPECT_EQ(gw_->clientCertificate(), clientCertificateInUse());
  EXPECT_EQ(proof_.find(58)->value.size(), 2u + 256u);
  // The pin: name, hash of the gateway's certificate, renewed now.
  EXPECT_EQ(pinnedName(), "ima.gateway.test");
  EXPECT_EQ(stored(kImaServerCertHashValue), krv::gateway::gwSha512(gatewayIdentity(0)->certificateDer()));
  // Both ends hold the same keys, and the client's transcript is the gateway's.
  EXPECT_EQ(b().transcriptDigest, gw_->transcript().digest());
  // After the tunnel's word that no redirection follows, the Binding
  // machine runs NegotiateAuth again: its second hello is encrypted and
  // carries none of the one-time attributes.
  EXPECT_EQ(state(), "WaitOnRedirectionAfterIMA");
  post(E::NO_REDIRECTION);
  EXPECT_EQ(state(), "NegotiateAuth");
  auto second = clientMessages();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].find(0x4002));
  for (uint16_t once : {53, 17, 45, 54}) EXPECT_FALSE(second[0].find(once)) << once;
  EXPECT_TRUE(clientEncrypted_.back());
  for (uint16_t once : {53, 17, 45}) EXPECT_TRUE(hello_.find(once)) << once;

  // Data flows both ways with the derived frame keys.
  Encrypt_Session* s = b().connection->sendSession;
  const uint8_t aad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const bool gcm = authSuiteCipherModeId(b().messageSuite) == 3;
  const uint32_t checksum = gcm ? 0 : 4, pad = gcm ? 1 : 16, payload = 64;
  const uint32_t padding = (pad - (payload + checksum + 2) % pad) % pad;
  const uint32_t total = payload + padding + checksum + 2 + s->tagLength();
  Bytes data(total, 0);
  for (uint32_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(0x40 + i);
  Block out(data);
  FrameRecord txRecord;
  int txFrame = 0;
  uint32_t sum = 0;
  authPostTxFrame(77, id_, txRecord.record(), nullptr, nullptr, 31, &txFrame, &out.rb, total - payload, &sum, nullptr,
                  0, 1, aad, 8);
  drain();
  ASSERT_EQ(tunnel_.completionOf(&txFrame).status, kStatusSuccess);
  auto opened = peer_->session()->unprotectFrame(out.bytes, 31, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, Bytes(data.begin(), data.begin() + payload));
}

TEST_F(ImplicitAuthGatewayTest, AReconnectWithTheSameCertificateRenewsThePin) {
  connect({});
  ASSERT_TRUE(runExchange());
  const Bytes firstClient = gw_->clientCertificate();
  const auto pinstamp = stored(kImaServerCertPinstampValue);
  b().connection->freeAllMessages();
  // A second connection some days later.
  const int64_t later = 3 * 86400;
  int64_t t = 0;
  std::memcpy(&t, pinstamp.data(), 8);
  t -= later;
  krv::configSetBinary(&t, 8, kImaServerCertPinstampValue, imaPoolPathForName("ima.gateway.test").c_str(),
                       ConfigScope::Global);
  connect({});
  const int64_t before = imaNowSeconds();
  ASSERT_TRUE(runExchange()) << b().getErrorReason() << "/" << b().getErrorOrigin();
  EXPECT_EQ(b().getErrorReason(), 0u);
  Bytes renewed = stored(kImaServerCertPinstampValue);
  std::memcpy(&t, renewed.data(), 8);
  EXPECT_GE(t, before) << "renewed by this connection";
  EXPECT_LE(t, imaNowSeconds());
  EXPECT_EQ(gw_->clientCertificate(), firstClient) << "the same client certificate for the same server";
}

TEST_F(ImplicitAuthGatewayTest, ASwappedCertificateIsRefusedWhileThePinHolds) {
  connect({});
  ASSERT_TRUE(runExchange());
  b().connection->freeAllMessages();
  connect({}, 1);  // same name, another key and certificate
  const size_t before = tunnel_.sentMessages().size();
  gatewaySends(gw_->challenge());
  pumpService();
  EXPECT_EQ(b().getErrorReason(), 157u);
  EXPECT_EQ(b().getErrorOrigin(), 646u);
  EXPECT_EQ(tunnel_.sentMessages().size(), before) << "no key exchange was sent";
  EXPECT_EQ(b().connection->cipherMaterial(), nullptr) << "nothing derived";
  EXPECT_EQ(b().sessionEncrypted, 0);
}

TEST_F(ImplicitAuthGatewayTest, AnAnnouncedNextCertificateIsAcceptedOnTheNextConnection) {
  GwImplicitConfig announce;
  announce.nextIdentity = gatewayIdentity(1);
  connect(announce);
  ASSERT_TRUE(runExchange());
  EXPECT_TRUE(gw_->clientAskedNextCertificate()) << "62 while the next certificate is outstanding";
  EXPECT_EQ(stored(kImaPendingServerCertHashValue), krv::gateway::gwSha512(gatewayIdentity(1)->certificateDer()));
  EXPECT_EQ(stored(kImaPendingServerCertDupHashValue), krv::gateway::gwSha384(gatewayIdentity(1)->certificateDer()));
  // Announced again with the old certificate: the client knows it, no 62.
  b().connection->freeAllMessages();
  connect(announce);
  ASSERT_TRUE(runExchange()) << b().getErrorReason() << "/" << b().getErrorOrigin();
  EXPECT_FALSE(gw_->clientAskedNextCertificate());
  // The gateway now presents its next certificate.
  b().connection->freeAllMessages();
  connect({}, 1);
  ASSERT_TRUE(runExchange()) << b().getErrorReason() << "/" << b().getErrorOrigin();
  EXPECT_EQ(b().getErrorReason(), 0u);
  EXPECT_EQ(stored(kImaServerCertHashValue), krv::gateway::gwSha512(gatewayIdentity(1)->certificateDer()));
  // ... after which the old one is refused.
  b().connection->freeAllMessages();
  connect({}, 0);
  gatewaySends(gw_->challenge());
  pumpService();
  EXPECT_EQ(b().getErrorReason(), 157u);
}

TEST_F(ImplicitAuthGatewayTest, AForcedRotationCommitsTheNewIdentityAfterTheAccept) {
  connect({});
  ASSERT_TRUE(runExchange());
  const Bytes oldCert = gw_->clientCertificate();
  b().connection->freeAllMessages();
  // Rotation is due (interval 1 day, identity 2 days old).
  setSetting(1220, u"1");
  int64_t t = imaNowSeconds() - 2 * 86400;
  krv::configSetBinary(&t, 8, kImaClientCertTimestampValue, imaPoolPathForName("ima.gateway.test").c_str(),
                       ConfigScope::Global);
  connect({});
  ASSERT_TRUE(runExchange()) << b().getErrorReason() << "/" << b().getErrorOrigin();
  ASSERT_TRUE(proof_.find(61)) << "the pending certificate's hash";
  EXPECT_FALSE(gw_->pendingCertificate().empty());
  EXPECT_EQ(gw_->clientCertificate(), oldCert) << "proved with the identity in use";
  EXPECT_EQ(kinds_.back(), 64u) << "the replacement is committed after the accept";
  EXPECT_EQ(clientCertificateInUse(), gw_->pendingCertificate());
  EXPECT_TRUE(stored(kImaClientCertPendingValue).empty());
}

TEST_F(ImplicitAuthGatewayTest, AnAcceptWhileWaitingForThePendingRequestSkipsTheReplacement) {
  connect({});
  ASSERT_TRUE(runExchange());
  b().connection->freeAllMessages();
  setSetting(1220, u"1");
  int64_t t = imaNowSeconds() - 2 * 86400;
  krv::configSetBinary(&t, 8, kImaClientCertTimestampValue, imaPoolPathForName("ima.gateway.test").c_str(),
                       ConfigScope::Global);
  GwImplicitConfig noRequest;
  noRequest.requestPendingCertificate = false;
  connect(noRequest);
  const Bytes inUse = clientCertificateInUse();
  ASSERT_TRUE(runExchange());
  EXPECT_TRUE(proof_.find(61));
  EXPECT_EQ(std::count(kinds_.begin(), kinds_.end(), 64u), 0) << "no replace request";
  EXPECT_EQ(state(), "WaitOnRedirectionAfterIMA");
  EXPECT_EQ(clientCertificateInUse(), inUse);
}

TEST_F(ImplicitAuthGatewayTest, WithoutAClientCertificateOnlyTheFinishIsSent) {
  connect({});
  ASSERT_TRUE(runExchange());
  ASSERT_FALSE(clientCertificateInUse().empty());
  b().connection->freeAllMessages();
  // A connection opened to wait for a user drops the stored client
  // certificate before it asks for one; a service answer without a
  // certificate makes the client prove the transcript with 60 alone.
  connect({});
  b().connection->waitForUser = 1;
  kinds_.clear();
  gatewaySends(gw_->challenge());
  pumpService();
  auto keyx = clientMessages();
  ASSERT_EQ(keyx.size(), 1u);
  ASSERT_TRUE(gw_->takeClientKeyExchange(keyx[0]));
  gatewayKeys();
  // The service answers without a certificate.
  gatewaySends(gw_->finish());
  EXPECT_TRUE(clientCertificateInUse().empty());
  RequestBlock* request = nullptr;
  ASSERT_EQ(eapR3TakeMessage(&request), kStatusSuccess);
  EXPECT_EQ(eapR3Head(request)->kind, 62u);
  eapR3FreeMessage(request);
  const Bytes none = imaBuildGetResult(id_, kStatusSuccess, {}, {});
  post(E::RETURN_GET_CLIENT_CERTIFICATE, none.data(), static_cast<uint32_t>(none.size()));
  EXPECT_FALSE(pumpService()) << "no signature request";
  auto proof = clientMessages();
  ASSERT_EQ(proof.size(), 1u);
  EXPECT_FALSE(proof[0].find(56));
  EXPECT_FALSE(proof[0].find(58));
  ASSERT_TRUE(proof[0].find(60));
  EXPECT_TRUE(gw_->takeClientProof(proof[0])) << gw_->error();
  EXPECT_FALSE(gw_->clientSigned());
}

struct FaultCase {
  const char* name;
  GwImplicitConfig config;
  uint32_t reason, origin;
  bool serviceAsked;
};

TEST_F(ImplicitAuthGatewayTest, ServerFaults) {
  GwImplicitConfig noSignature, wrongSignature, shortFinish;
  noSignature.omitSignature = true;
  wrongSignature.wrongSignature = true;
  shortFinish.shortFinish = true;
  for (const FaultCase& k : {FaultCase{"no signature", noSignature, 45, 297, false},
                             FaultCase{"wrong signature", wrongSignature, 45, 435, true},
                             FaultCase{"finish one byte short", shortFinish, 45, 988, true}}) {
    SCOPED_TRACE(k.name);
    connect(k.config);
    kinds_.clear();
    gatewaySends(gw_->challenge());
    EXPECT_EQ(pumpService() > 0, k.serviceAsked);
    if (b().getErrorReason() == 0) {
      auto keyx = clientMessages();
      ASSERT_EQ(keyx.size(), 1u);
      ASSERT_TRUE(gw_->takeClientKeyExchange(keyx[0]));
      gatewayKeys();
      gatewaySends(gw_->finish());
    }
    EXPECT_EQ(b().getErrorReason(), k.reason);
    EXPECT_EQ(b().getErrorOrigin(), k.origin);
    b().connection->freeAllMessages();
  }
}

}  // namespace implicit_auth_gateway_test

namespace implicit_auth_gateway_test {

// Refusals of malformed server messages and service results, each at the
// step that reads them.
class ImplicitAuthRefusalTest : public ImplicitAuthGatewayTest {
 protected:
  // Challenge answered and keys on both sides; the finish is next.
  void toFinish(GwImplicitConfig config = {}) {
    connect(std::move(config));
    gatewaySends(gw_->challenge());
    pumpService();
    auto keyx = clientMessages();
    ASSERT_EQ(keyx.size(), 1u);
    ASSERT_TRUE(gw_->takeClientKeyExchange(keyx[0]));
    gatewayKeys();
  }
  // The finish taken; the service request 62 taken off the queue.
  void toGetResult() {
    toFinish();
    gatewaySends(gw_->finish());
    RequestBlock* request = nullptr;
    ASSERT_EQ(eapR3TakeMessage(&request), kStatusSuccess);
    ASSERT_EQ(eapR3Head(request)->kind, 62u);
    eapR3FreeMessage(request);
  }
  void postResult(E code, const Bytes& result) {
    post(code, result.data(), static_cast<uint32_t>(result.size()));
  }
  void expectRefusal(uint32_t reason, uint32_t origin) {
    EXPECT_EQ(b().getErrorReason(), reason);
    EXPECT_EQ(b().getErrorOrigin(), origin);
  }
  static Bytes head(uint32_t kind, uint32_t size, uint32_t binding) {
    Bytes h(12, 0);
    std::memcpy(h.data(), &kind, 4);
    std::memcpy(h.data() + 4, &size, 4);
    std::memcpy(h.data() + 8, &binding, 4);
    return h;
  }
};

TEST_F(ImplicitAuthRefusalTest, AChallengeWithoutTheServerCertificate) {
  connect({});
  GwAuthMessage challenge = gw_->challenge();
  std::erase_if(challenge.attributes, [](const auto& a) { return a.type == 57; });
  gatewaySends(challenge);
  expectRefusal(45, 291);
  EXPECT_FALSE(pumpService()) << "no verification asked";
}

TEST_F(ImplicitAuthRefusalTest, FinishRefusals) {
  struct Case {
    const char* name;
    std::function<void(GwAuthMessage&)> change;
    uint32_t origin;
  };
  const Case cases[] = {
      {"another transcript", [](GwAuthMessage& m) { m.attributes[0].value.back() ^= 1; }, 993},
      {"a next-certificate hash of 47 bytes",
       [](GwAuthMessage& m) { m.attributes.push_back({61, Bytes{47, 0}}); m.attributes.back().value.resize(49, 7); },
       1006},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    toFinish();
    GwAuthMessage finish = gw_->finish();
    k.change(finish);
    gatewaySends(finish);
    expectRefusal(45, k.origin);
    EXPECT_FALSE(pumpService()) << "no certificate asked";
    b().connection->freeAllMessages();
    post(E::USER_DISCONNECT);
  }
}

TEST_F(ImplicitAuthRefusalTest, ServiceResultRefusals) {
  toGetResult();
  postResult(E::RETURN_GET_CLIENT_CERTIFICATE, head(63, 12, id_));
  expectRefusal(15, 1107);
  b().connection->freeAllMessages();
  post(E::USER_DISCONNECT);

  toGetResult();
  postResult(E::RETURN_GET_CLIENT_CERTIFICATE, imaBuildGetResult(id_, makeStatus(0x80000001), {}, {}));
  expectRefusal(15, 1115);
  b().connection->freeAllMessages();
  post(E::USER_DISCONNECT);

  // A signature result whose length runs past the message.
  toGetResult();
  postResult(E::RETURN_GET_CLIENT_CERTIFICATE, imaBuildGetResult(id_, 0, Bytes(300, 0x30), {}));
  RequestBlock* request = nullptr;
  ASSERT_EQ(eapR3TakeMessage(&request), kStatusSuccess);
  EXPECT_EQ(eapR3Head(request)->kind, 58u);
  eapR3FreeMessage(request);
  Bytes bad = head(59, 20, id_);
  const uint32_t fields[2] = {0, 400};
  bad.insert(bad.end(), reinterpret_cast<const uint8_t*>(fields), reinterpret_cast<const uint8_t*>(fields) + 8);
  postResult(E::RETURN_MAKE_CERT_SIGNATURE, bad);
  expectRefusal(15, 1235);
}

TEST_F(ImplicitAuthRefusalTest, AVerificationResultThatDoesNotReadIsRefused) {
  connect({});
  gatewaySends(gw_->challenge());
  RequestBlock* request = nullptr;
  ASSERT_EQ(eapR3TakeMessage(&request), kStatusSuccess);
  EXPECT_EQ(eapR3Head(request)->kind, 56u);
  eapR3FreeMessage(request);
  Bytes bad = imaBuildVerifyResult(id_, 0, true, u"ima.gateway.test");
  bad[12 + 13] = 0xF0;  // the name's offset beyond the message
  postResult(E::RETURN_VERIFY_CERT_SIGNATURE, bad);
  expectRefusal(15, 426);
  EXPECT_TRUE(pinnedName().empty());
}

TEST_F(ImplicitAuthRefusalTest, AnAcceptWithoutTheAnnouncedCertificate) {
  GwImplicitConfig announce;
  announce.nextIdentity = gatewayIdentity(1);
  toFinish(announce);
  gatewaySends(gw_->finish());
  pumpService();
  auto proof = clientMessages();
  ASSERT_EQ(proof.size(), 1u);
  EXPECT_TRUE(proof[0].find(62));
  GwAuthMessage accept;
  accept.attributes.push_back({0x3014, {}});
  gatewaySends(accept);
  expectRefusal(45, 1511);
  EXPECT_TRUE(stored(kImaPendingServerCertHashValue).empty());
}

}  // namespace implicit_auth_gateway_test

namespace implicit_auth_gateway_test {

TEST_F(ImplicitAuthGatewayTest, APinnedServerMayNotFallBackToAHelloRefusal) {
  connect({});
  ASSERT_TRUE(runExchange());
  b().connection->freeAllMessages();
  krv::gateway::GwHelloRefusal refusal;
  refusal.smrMinor = 15;
  connect({});
  gatewaySends(krv::gateway::gwHelloNak(refusal));
  EXPECT_EQ(b().getErrorReason(), 158u);
  EXPECT_EQ(b().getErrorOrigin(), 623u);
  EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), 0x80070005u);
  EXPECT_EQ(pinnedName(), "ima.gateway.test");
  // Once the pin has run out, the name is forgotten and the refusal taken.
  b().connection->freeAllMessages();
  const int64_t old = imaNowSeconds() - 91 * 86400;
  krv::configSetBinary(&old, 8, kImaServerCertPinstampValue, imaPoolPathForName("ima.gateway.test").c_str(),
                       ConfigScope::Global);
  connect({});
  gatewaySends(krv::gateway::gwHelloNak(refusal));
  EXPECT_NE(b().getErrorReason(), 158u);
  EXPECT_TRUE(pinnedName().empty());
}

}  // namespace implicit_auth_gateway_test
