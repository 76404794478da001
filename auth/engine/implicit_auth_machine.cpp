#include "auth/engine/implicit_auth_machine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/ima_server_pin.h"
#include "auth/engine/ima_service.h"
#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_events.h"
#include "auth/engine/keyx_machine.h"
#include "crypto/digest.h"
#include "security/client_identity/ima_client_identity.h"
#include "security/session/cipher_material.h"
#include "config/config_store.h"

namespace implicit_auth_machine {

using E = AuthEventCode;
constexpr uint32_t code(E c) { return static_cast<uint32_t>(c); }
constexpr Status kUnusable = makeStatus(0x80070004);
constexpr uint32_t kMaxBlob = 65530;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A {u16 length, bytes} value inside its attribute: the bytes, or null.
const uint8_t* blobOf(const uint8_t* attribute, uint32_t* length) {
  const uint32_t total = authAttrLength(attribute);
  if (total < 6) return nullptr;
  const uint32_t n = le16(attribute + 4);
  if (n + 6u > total) return nullptr;
  *length = n;
  return attribute + 6;
}

// An attribute {type, 6 + n, u16 n, bytes}.
std::vector<uint8_t> blobAttr(uint16_t type, const uint8_t* bytes, uint32_t n) {
  std::vector<uint8_t> a(6 + n);
  const uint32_t total = 6 + n;
  a[0] = static_cast<uint8_t>(type);
  a[1] = static_cast<uint8_t>(type >> 8);
  a[2] = static_cast<uint8_t>(total);
  a[3] = static_cast<uint8_t>(total >> 8);
  a[4] = static_cast<uint8_t>(n);
  a[5] = static_cast<uint8_t>(n >> 8);
  if (n) std::memcpy(a.data() + 6, bytes, n);
  return a;
}

void feedAll(BndCtx& c, const AuthMsgAttrTable& t, uint16_t except = 0) {
  for (uint8_t* a : t.slots) {
    if (!a) break;
    if (except && authAttrType(a) == except) continue;
    c.updateTranscript(a);
  }
}

// Builds and sends a message of the attributes, feeding each into the
// transcript first when `feed`.
Status sendMessage(BndCtx& c, std::vector<std::vector<uint8_t>>& attributes, uint32_t messageId, bool feed) {
  AuthMsgAttrTable t;
  for (auto& a : attributes) authMsgAddAttribute(t, a.data(), 0);
  uint8_t* message = nullptr;
  const Status built = authMsgBuild(c, t, &message, 0);
  if (built != kStatusSuccess) return built;
  if (feed)
    for (auto& a : attributes) c.updateTranscript(a.data());
  for (auto& a : attributes) OPENSSL_cleanse(a.data(), a.size());
  return authMsgSend(c, message, messageId);
}

class ImplicitAuthFSM : public BindFSM {
 public:
  virtual void onImaChallenge(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onReturnVerifyCertSignature(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onReturnMakeCertSignature(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onKeyxFinishedSig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onReturnGetClientCertificate(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onPendingCertRequest(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onImaAccept(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onReturnReplaceClientCertificate(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

#define IMA_STATE(Class, Name, ...)                 \
  class Class final : public ImplicitAuthFSM {      \
   public:                                          \
    const char* name() const override { return Name; } \
    __VA_ARGS__                                     \
  };

IMA_STATE(ImplicitAuthFSMWaitForImplicitAuthChallengeState, "WaitForImplicitAuthChallengeState",
          void onImaChallenge(BndCtx& c, AuthEventRecord& r) override;)
IMA_STATE(ImplicitAuthFSMWaitForReturnVerifyCertSignatureState, "WaitForReturnVerifyCertSignature",
          void onReturnVerifyCertSignature(BndCtx& c, AuthEventRecord& r) override;)
IMA_STATE(ImplicitAuthFSMWaitForKeyXFinishedSigState, "WaitForKeyXFinishedSigState",
          void onKeyxFinishedSig(BndCtx& c, AuthEventRecord& r) override;)
IMA_STATE(ImplicitAuthFSMWaitForReturnGetClientCertificateState, "WaitForReturnGetClientCertificateState",
          void onReturnGetClientCertificate(BndCtx& c, AuthEventRecord& r) override;)
IMA_STATE(ImplicitAuthFSMWaitForReturnMakeCertSignatureState, "WaitForReturnMakeCertSignature",
          void onReturnMakeCertSignature(BndCtx& c, AuthEventRecord& r) override;)
IMA_STATE(ImplicitAuthFSMWaitForPendingCertRequestState, "WaitForPendingCertRequestState",
          void onPendingCertRequest(BndCtx& c, AuthEventRecord& r) override;
          void onImaAccept(BndCtx& c, AuthEventRecord& r) override;)
IMA_STATE(ImplicitAuthFSMWaitForImplicitAuthAcceptState, "WaitForImplicitAuthAcceptState",
          void onImaAccept(BndCtx& c, AuthEventRecord& r) override;)
IMA_STATE(ImplicitAuthFSMWaitForReturnReplaceClientCertificateState, "WaitForReturnReplaceClientCertificateState",
          void onReturnReplaceClientCertificate(BndCtx& c, AuthEventRecord& r) override;)

template <class S>
ImplicitAuthFSM* state() {
  static S s;
  return &s;
}

void enter(BindFSM* from, BndCtx& c, BindFSM* next) {
  TreeFSM::traceEnter(next, &c);
  TreeCtx::setState(from, c.current, next);
}

class ImplicitAuthTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit ImplicitAuthTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = state<ImplicitAuthFSMWaitForImplicitAuthChallengeState>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~ImplicitAuthTreeCtx() override {
    BndCtx* c = bindingContext;
    if (!c) return;
    c->releaseChallenge();
    if (c->connection && c->connection->material) c->connection->material->releaseSharedSecret();
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<ImplicitAuthFSM*>(currentState);
    switch (static_cast<E>(r->code)) {
      case E::RETURN_MAKE_CERT_SIGNATURE: st->onReturnMakeCertSignature(*c, *r); return;
      case E::RETURN_VERIFY_CERT_SIGNATURE: st->onReturnVerifyCertSignature(*c, *r); return;
      case E::KEYX_FINISHED_SIG: st->onKeyxFinishedSig(*c, *r); return;
      case E::IMA_CHALLENGE: st->onImaChallenge(*c, *r); return;
      case E::PENDING_CERT_REQUEST: st->onPendingCertRequest(*c, *r); return;
      case E::IMA_ACCEPT: st->onImaAccept(*c, *r); return;
      case E::RETURN_GET_CLIENT_CERTIFICATE: st->onReturnGetClientCertificate(*c, *r); return;
      case E::RETURN_REPLACE_CLIENT_CERTIFICATE: st->onReturnReplaceClientCertificate(*c, *r); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

// --- the challenge ------------------------------------------------------------------

// The hello attributes the client sent, in the order both ends feed them.
void feedHello(BndCtx& c) {
  uint8_t smr[8];
  authMsgWriteSmrVersion(smr);
  c.updateTranscript(smr);
  uint8_t hello[6] = {0x02, 0x40, 6, 0, 0, 0};
  c.updateTranscript(hello);
  uint8_t capability[8];
  keyExchangeAddCapabilityAttr(c, capability);
  c.updateTranscript(capability);
  std::vector<uint8_t> offer, blob;
  if (keyExchangeAddSuiteAttr(c, offer) == kStatusSuccess) c.updateTranscript(offer.data());
  if (c.buildHelloBlobAttr(blob) == kStatusSuccess) c.updateTranscript(blob.data());
}

void ImplicitAuthFSMWaitForImplicitAuthChallengeState::onImaChallenge(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, 246);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 258);
  c.saveChallenge(r.payload());
  c.compoundSigner.init(3, 32);
  c.releaseTranscript();
  feedHello(c);
  feedAll(c, t, 59);
  const uint8_t* a57 = authMsgFindAttribute(t, 57, 6);
  uint32_t certLength = 0, sigLength = 0;
  const uint8_t* cert = a57 ? blobOf(a57, &certLength) : nullptr;
  if (!cert) return c.exitFailed(45, 291);
  const uint8_t* a59 = authMsgFindAttribute(t, 59, 6);
  const uint8_t* sig = a59 ? blobOf(a59, &sigLength) : nullptr;
  if (!sig) return c.exitFailed(45, 297);
  if (imaPostVerifyRequest(c.bindingIdValue, cert, certLength, sig, sigLength, c.transcriptDigest.data(),
                           static_cast<uint32_t>(c.transcriptDigest.size()),
                           KeyValues::getHashAlgorithm()) != kStatusSuccess)
    return c.exitFailed(15, 303);
  c.updateTranscript(a59);
  enter(this, c, state<ImplicitAuthFSMWaitForReturnVerifyCertSignatureState>());
}

// Records the refusal and ends the machine; false.
bool refuse(BndCtx& c, uint32_t reason, uint32_t origin, Status status = 0, uint8_t flag = 0) {
  c.setError(reason, status, 0, 0, flag, origin);
  c.exitFailure();
  return false;
}

// The server's parameters from the kept challenge, the curve material, the
// peer value and the derivation.
bool takeServerParameters(BndCtx& c) {
  AuthMsgAttrTable t;
  if (c.savedChallenge.size() < 10 || authMsgParse(c.bindingIdValue, c.savedChallenge.data(),
                                                   static_cast<uint32_t>(c.savedChallenge.size()), t,
                                                   false) != kStatusSuccess)
    return refuse(c, 15, 673);
  c.setKeyExchangeKind(4);
  const uint8_t* a14 = authMsgFindAttribute(t, 14, 6);
  if (!a14) return refuse(c, 45, 686);
  c.setKeyExchangeVersion(a14[5]);
  if (a14[5] >= 2) return refuse(c, 45, 692);
  c.requestKeyUpdate(1);
  const uint8_t* a13 = authMsgFindAttribute(t, 13, 6);
  if (!a13) return refuse(c, 45, 702);
  const uint32_t id = le16(a13 + 4);
  if (id != 5 && id != 6 && id != 7 && id != 10) return refuse(c, 49, 719);
  c.setEncryptionId(id);
  const uint8_t* a48 = authMsgFindAttribute(t, 48, 8);
  if (!a48) return refuse(c, 45, 726);
  c.keyAgreement = a48[4];
  c.suiteBMode = a48[5];
  const uint32_t cls = (c.keyAgreement >= 3 && c.keyAgreement <= 5) ? 4 : 2;
  if (!(c.keyAgreementClasses & cls)) return refuse(c, 45, 751);
  c.keyAgreementClass = cls;
  const uint8_t* a46 = authMsgFindAttribute(t, 46, 8);
  if (!a46) return refuse(c, 45, 759);
  // The offer's version texts carry no NUL, which the parameter-block
  // grammar wants: a selection as long as the offer is compared with the
  // offer byte for byte by the selection check instead.
  c_SecHvxConnectionClnt* conn = c.connection;
  const bool offerSized = conn && conn->offerLength != 0 && authAttrLength(a46) == conn->offerLength + 8u;
  if (!offerSized && authParseParamBlock(a46) != kStatusSuccess) return refuse(c, 45, 763);
  if (c.checkServerSuiteSelection(a46) != kStatusSuccess) return refuse(c, 45, 768);
  const uint8_t* a31 = authMsgFindAttribute(t, 31, 12);
  if (!a31) return refuse(c, 45, 775);
  c.setRealTimeCipher(le32(a31 + 4));
  if (!conn) return refuse(c, 15, 810);
  conn->realTimeMacLength = a31[8];
  conn->messageTrailerLength = a31[9];
  if (c.realTimeSuite == 0) {
    const uint32_t zeros[2] = {0, 0};
    c.signalConnection(11, zeros, sizeof zeros);
  }
  // As in the key exchange: no session left unprotected unless the
  // administrator allows it.
  if (authKeyxRefusedUnprotectedChoice(c, c.encryptionId, c.realTimeCipher))
    return refuse(c, 49, kKeyxOriginUnprotectedChoice);
  conn->material.reset();
  const uint32_t body = le32(c.savedChallenge.data());
  const AuthAttributeBytes area{c.savedChallenge.data() + 14, body > 4 ? body - 4 : 0};
  const uint32_t curve = ecdhCurveFromMessage(area);
  if (curve == 0) return refuse(c, 49, 795, kUnusable, 1);
  if (c.keyAgreementClass == 2) {
    std::unique_ptr<c_Cipher_Material> material(c_Cipher_Material_ECDH::create(curve));
    if (!material) return refuse(c, 15, 810);
    if (material->getStatus() != kStatusSuccess) return refuse(c, 15, 816);
    conn->setMaterial(std::move(material));
  }
  c_Cipher_Material* material = conn->cipherMaterial();
  if (!material) return refuse(c, 15, 810);
  CipherMaterialBinding binding;
  binding.bindingId = c.bindingIdValue;
  binding.encryptionId = c.encryptionId;
  binding.realTimeCipher = c.realTimeCipher;
  if (material->takePeerPublicValue(binding, area) == kStatusSuccess) {
    (void)material->deriveKeys(binding, 3, kDerivationLabelled);
    c.serverKeyValues = binding.serverPublicValue;
  }
  return true;
}

// Entering WaitForKeyXFinishedSig: message 0x3004 with the client's value,
// then the new session for both directions.
bool sendClientKeyExchange(BndCtx& c) {
  c_SecHvxConnectionClnt* conn = c.connection;
  c_Cipher_Material* material = conn ? conn->cipherMaterial() : nullptr;
  if (!material) return false;
  uint32_t publicLength = 0;
  if (material->getPublicValueLength(&publicLength) != kStatusSuccess) return false;
  std::vector<uint8_t> a19(publicLength + material->getNonceLength() + 10);
  uint32_t written = 0;
  if (material->addPublicValueAttribute(a19.data(), static_cast<uint32_t>(a19.size()), &written) != kStatusSuccess ||
      written < 10)
    return false;
  a19.resize(written);
  c.clientKeyValues.assign(a19.begin() + 10, a19.end());
  std::vector<std::vector<uint8_t>> attributes;
  attributes.push_back({0x04, 0x30, 4, 0});
  attributes.push_back(a19);
  if (sendMessage(c, attributes, kImaClientMessageId, true) != kStatusSuccess) return false;
  krv::evt::report(krv::auth::EV_SSI_CLIENT_KEY_EXCHANGE, kEvtLevelInfo, c.bindingIdValue);
  if (!material->isDerived()) return false;
  Encrypt_Session* session = conn->createEncryptSession(c.encryptionId, c.messageSuite, material);
  if (!session) return false;
  conn->installNewestSession(session);
  conn->activateRxSession();
  conn->activateTxSession();
  (void)conn->createRtSec(c.realTimeSuite);
  material->installSigningKeys(c.compoundSigner);
  c.sessionEncrypted = 1;
  c.setKeyExchangeComplete();
  return true;
}

void ImplicitAuthFSMWaitForReturnVerifyCertSignatureState::onReturnVerifyCertSignature(BndCtx& c,
                                                                                        AuthEventRecord& r) {
  ImaVerifyResult result;
  if (r.payloadLength == 0 || !imaReadVerifyResult(r.payload(), r.payloadLength, result)) return c.exitFailed(15, 426);
  if (result.status != kStatusSuccess) return c.exitFailed(45, 435);
  if (!imaCheckServerCertificate(c, result.commonName)) return c.exitFailure();
  if (!takeServerParameters(c)) return;
  enter(this, c, state<ImplicitAuthFSMWaitForKeyXFinishedSigState>());
  if (!sendClientKeyExchange(c)) c.exitFailedWithRecord(15, kUnusable, 0, 0, 0, 844);
}

// --- the finish and the client's proof -------------------------------------------------

void ImplicitAuthFSMWaitForKeyXFinishedSigState::onKeyxFinishedSig(BndCtx& c, AuthEventRecord& r) {
  if (!c.sessionEncrypted) return c.exitFailed(15, 956);
  if (r.payloadLength == 0) return c.exitFailed(15, 962);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 974);
  const uint8_t* a60 = authMsgFindAttribute(t, 60, 6);
  uint32_t length = 0;
  const uint8_t* finish = a60 ? blobOf(a60, &length) : nullptr;
  if (!finish) return c.exitFailed(45, 981);
  if (length != c.transcriptDigest.size()) return c.exitFailed(45, 988);
  if (CRYPTO_memcmp(finish, c.transcriptDigest.data(), length) != 0) return c.exitFailed(45, 993);
  if (const uint8_t* a61 = authMsgFindAttribute(t, 61, 4)) {
    uint32_t n = 0;
    const uint8_t* next = blobOf(a61, &n);
    if (!next || n != 48) return c.exitFailed(45, 1006);
    c.imaNextCertFlag = 1;
    if (imaPendingDupHashEquals(next, n)) c.imaNextCertFlag = 0;
  }
  feedAll(c, t);
  c.notifyConnection(1);
  enter(this, c, state<ImplicitAuthFSMWaitForReturnGetClientCertificateState>());
  if (c.connection && c.connection->waitForUser) {
    char pool[kImaPoolPathSize];
    if (imaPoolPath(pool) == kStatusSuccess) {
      krv::configDeleteValue(kImaClientCertValue, pool, krv::ConfigScope::Global);
      krv::configDeleteValue(kImaClientCertPendingValue, pool, krv::ConfigScope::Global);
    }
  }
  if (imaPostGetCertificatesRequest(c.bindingIdValue, 0) != kStatusSuccess) c.exitFailed(15, 1060);
}

void ImplicitAuthFSMWaitForReturnGetClientCertificateState::onReturnGetClientCertificate(BndCtx& c,
                                                                                          AuthEventRecord& r) {
  ImaGetResult result;
  if (r.payloadLength == 0 || !imaReadGetResult(r.payload(), r.payloadLength, result)) return c.exitFailed(15, 1107);
  if (result.status < 0) return c.exitFailed(15, 1115);
  c.setImplicitAuthData1(result.certificate.data(), static_cast<uint32_t>(result.certificate.size()));
  if (!result.replacement.empty())
    c.setImplicitAuthData2(result.replacement.data(), static_cast<uint32_t>(result.replacement.size()));
  else
    c.releaseImplicitAuthBlob();
  if (!c.imaClientCert.empty()) {
    enter(this, c, state<ImplicitAuthFSMWaitForReturnMakeCertSignatureState>());
    if (imaPostSignRequest(c.bindingIdValue, c.transcriptDigest.data(),
                           static_cast<uint32_t>(c.transcriptDigest.size()),
                           KeyValues::getHashAlgorithm()) != kStatusSuccess)
      c.exitFailed(15, 1181);
    return;
  }
  std::vector<std::vector<uint8_t>> attributes;
  attributes.push_back(blobAttr(60, c.transcriptDigest.data(), static_cast<uint32_t>(c.transcriptDigest.size())));
  if (c.imaNextCertFlag) attributes.push_back({62, 0, 4, 0});
  if (sendMessage(c, attributes, kImaNoCertificateMessageId, false) != kStatusSuccess) return c.exitFailed(15, 1133);
  enter(this, c, state<ImplicitAuthFSMWaitForImplicitAuthAcceptState>());
}

void ImplicitAuthFSMWaitForReturnMakeCertSignatureState::onReturnMakeCertSignature(BndCtx& c, AuthEventRecord& r) {
  ImaSignResult result;
  if (r.payloadLength == 0 || !imaReadSignResult(r.payload(), r.payloadLength, result)) return c.exitFailed(15, 1235);
  if (c.imaClientCert.size() >= kMaxBlob) return c.exitFailed(15, 1258);
  std::vector<std::vector<uint8_t>> attributes;
  attributes.push_back(blobAttr(60, c.transcriptDigest.data(), static_cast<uint32_t>(c.transcriptDigest.size())));
  attributes.push_back(blobAttr(56, c.imaClientCert.data(), static_cast<uint32_t>(c.imaClientCert.size())));
  if (result.status == kStatusSuccess && !result.signature.empty() && result.signature.size() < kMaxBlob)
    attributes.push_back(blobAttr(58, result.signature.data(), static_cast<uint32_t>(result.signature.size())));
  bool ok = true;
  if (!c.imaPendingCert.empty()) {
    uint8_t hash[48];
    ok = Crypto::Digest::compute(Crypto::Digest::kSha384, c.imaPendingCert.data(),
                                 static_cast<uint32_t>(c.imaPendingCert.size()), hash, sizeof hash, nullptr, 0) == kStatusSuccess;
    if (ok) attributes.push_back(blobAttr(61, hash, sizeof hash));
  }
  if (c.imaNextCertFlag) attributes.push_back({62, 0, 4, 0});
  if (ok) (void)sendMessage(c, attributes, kImaClientMessageId, true);
  if (!c.imaPendingCert.empty())
    enter(this, c, state<ImplicitAuthFSMWaitForPendingCertRequestState>());
  else
    enter(this, c, state<ImplicitAuthFSMWaitForImplicitAuthAcceptState>());
}

// --- the pending certificate and the accept ---------------------------------------------

void ImplicitAuthFSMWaitForPendingCertRequestState::onPendingCertRequest(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, 1359);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 1371);
  if (!authMsgFindAttribute(t, 62, 4)) return c.exitFailed(45, 1378);
  if (c.imaPendingCert.empty()) return c.exitFailed(45, 1384);
  if (c.imaPendingCert.size() >= kMaxBlob) return c.exitFailed(15, 1402);
  feedAll(c, t);
  std::vector<std::vector<uint8_t>> attributes;
  attributes.push_back(blobAttr(63, c.imaPendingCert.data(), static_cast<uint32_t>(c.imaPendingCert.size())));
  (void)sendMessage(c, attributes, kImaClientMessageId, true);
  enter(this, c, state<ImplicitAuthFSMWaitForImplicitAuthAcceptState>());
}

void ImplicitAuthFSMWaitForPendingCertRequestState::onImaAccept(BndCtx& c, AuthEventRecord& r) {
  c.releaseImplicitAuthBlob();
  authQueueRepostFront(&r);
  enter(this, c, state<ImplicitAuthFSMWaitForImplicitAuthAcceptState>());
}

void ImplicitAuthFSMWaitForImplicitAuthAcceptState::onImaAccept(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, 1469);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 1481);
  if (!authMsgFindAttribute(t, 0x3014, 4)) return c.exitFailed(45, 1488);
  feedAll(c, t);
  if (!c.imaPendingCert.empty()) {
    enter(this, c, state<ImplicitAuthFSMWaitForReturnReplaceClientCertificateState>());
    if (imaPostReplaceRequest(c.bindingIdValue) != kStatusSuccess) c.exitFailed(15, 1560);
    return;
  }
  if (c.imaNextCertFlag) {
    const uint8_t* a63 = authMsgFindAttribute(t, 63, 6);
    uint32_t n = 0;
    const uint8_t* next = a63 ? blobOf(a63, &n) : nullptr;
    if (!next) return c.exitFailed(45, 1511);
    if (const uint32_t origin = imaStorePendingServerHashes(next, n)) return c.exitFailed(15, origin);
  }
  c.exitWithEvent(code(E::IMPLICIT_AUTH_COMPLETE));
}

void ImplicitAuthFSMWaitForReturnReplaceClientCertificateState::onReturnReplaceClientCertificate(BndCtx& c,
                                                                                                  AuthEventRecord&) {
  c.exitWithEvent(code(E::IMPLICIT_AUTH_COMPLETE));
}

}  // namespace implicit_auth_machine

BaseBindTreeCtx* authMakeImplicitAuthTreeCtx(BndCtx* context) {
  return new (std::nothrow) implicit_auth_machine::ImplicitAuthTreeCtx(context);
}
