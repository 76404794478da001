#include "auth/engine/keyx_machine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/frame_handlers.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_events.h"
#include "auth/engine/ntlm_core.h"
#include "auth/engine/ntlm_machine.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "security/session/cipher_material.h"
#include "security/session/cipher_suites.h"
#include "core/heap.h"
#include "config/config_store.h"


namespace keyx_machine {

constexpr uint32_t code(AuthEventCode c) { return static_cast<uint32_t>(c); }
constexpr Status kKeyxSignatureRefused = kStatusAuthSignatureFailed;  // 0x80070005
constexpr Status kKeyxUnusable = kStatusSecUnusable;                  // 0x80070004

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool sameBytes(const uint8_t* a, const uint8_t* b, uint32_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// The attribute area of a whole received message (body length at 0, body at 10).
AuthAttributeBytes messageArea(const uint8_t* message) {
  const uint32_t body = le32(message);
  return AuthAttributeBytes{message + 14, body > 4 ? body - 4 : 0};
}

// The signer that checks the server's message holds only the built-in keys
// every client has, and no pinned server certificate keyed the binding.
bool keyxServerSignerIsPublic(const BndCtx& c) {
  if (c.implicitAuthDone) return false;
  if (c.serverSmrAtLeast5_16()) return !c.compoundSigner.isCompounded();
  return c.signatureScheme == 1 && c.legacySigner.origin() == c_LegacySigning::kOriginBuiltIn;
}

void keyxReportUnprotected(const BndCtx& c, const char* what) {
  krv::evt::report(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED, kEvtLevelError, c.bindingIdValue, what);
}

void warnConstantKeys(BndCtx& c, bool compound) {
  const bool constant = compound ? !c.compoundSigner.isCompounded()
                                 : c.legacySigner.origin() == c_LegacySigning::kOriginBuiltIn;
  if (!constant || c.constantKeysWarned) return;
  c.constantKeysWarned = true;
  krv::evt::report(krv::auth::EV_SSI_CONSTANT_SIGNING_KEYS, kEvtLevelWarning, c.bindingIdValue);
}

// --- key exchange states ---------------------------------------------------

class KeyxState : public BindFSM {
 public:
  virtual void onKeyxVerify(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onMakeSignature(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onHandleSvrParams(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class KeyExchangeFSMInitState final : public KeyxState {
 public:
  const char* name() const override { return "InitKeyExchange"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class KeyExchangeFSMVerifySignatureState final : public KeyxState {
 public:
  const char* name() const override { return "VerifySignature"; }
  void onKeyxVerify(BndCtx& c, AuthEventRecord& r) override;
};
class KeyExchangeFSMHandleSvrParamsState final : public KeyxState {
 public:
  const char* name() const override { return "HandleSvrParams"; }
  void onHandleSvrParams(BndCtx& c, AuthEventRecord& r) override;
};
class KeyExchangeFSMMakeSignatureState final : public KeyxState {
 public:
  const char* name() const override { return "MakeSignature"; }
  void onMakeSignature(BndCtx& c, AuthEventRecord& r) override;
};

KeyxState* keyxInit() {
  static KeyExchangeFSMInitState s;
  return &s;
}
KeyxState* keyxVerify() {
  static KeyExchangeFSMVerifySignatureState s;
  return &s;
}
KeyxState* keyxParams() {
  static KeyExchangeFSMHandleSvrParamsState s;
  return &s;
}
KeyxState* keyxSign() {
  static KeyExchangeFSMMakeSignatureState s;
  return &s;
}

void enter(BindFSM* from, BndCtx& c, BindFSM* next) {
  TreeFSM::traceEnter(next, &c);
  TreeCtx::setState(from, c.current, next);
}

class KeyExchangeTreeCtx final : public BaseBindTreeCtx {
 public:
  KeyExchangeTreeCtx(BndCtx* c, uint32_t scheme) : BaseBindTreeCtx(c, c->current) {
    c->isRekey = 1;
    if (scheme) c->signatureScheme = scheme;
    currentState = keyxInit();
    TreeFSM::traceEnter(currentState, c);
  }
  ~KeyExchangeTreeCtx() override {
    BndCtx* c = bindingContext;
    if (!c) return;
    c->isRekey = 0;
    if (c->connection && c->connection->material) c->connection->material->scrubKeys();
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<KeyxState*>(currentState);
    switch (static_cast<AuthEventCode>(r->code)) {
      case AuthEventCode::CHILD_DISCONNECTED: st->onChildDisconnected(*c, *r); return;
      case AuthEventCode::INIT_ACTION: st->onInitAction(*c, *r); return;
      case AuthEventCode::PEERS_SMR_VER:
        // The server's SMR version attribute {16, 8, major, minor}.
        if (r->payloadLength >= 8) c->setServerSmrVersion(le16(r->payload() + 4), le16(r->payload() + 6));
        return;
      case AuthEventCode::MAKE_SIGNATURE: st->onMakeSignature(*c, *r); return;
      case AuthEventCode::VERIFY_SIGNATURE: st->onKeyxVerify(*c, *r); return;
      case AuthEventCode::KEYS_EXCHANGED: st->onKeysExchanged(*c, *r); return;
      case AuthEventCode::ENTITY_DELETED:
      case AuthEventCode::USER_LOGGED_OFF: c->queueEventCopy(*r); return;
      case AuthEventCode::HANDLE_SVR_PARAMS: st->onHandleSvrParams(*c, *r); return;
      case AuthEventCode::IN_RANGE_TEST:
      case AuthEventCode::BLOCK_IO: break;
      default:
        if (bindFsmDispatchCommon(st, c, r)) return;
        break;
    }
    if (c->savedState)
      c->queueEventCopy(*r);
    else
      c->traceUnhandledEvent(r->code);
  }
};

void KeyExchangeFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) { enter(this, c, keyxVerify()); }

// VERIFY_SIGNATURE: u32 sequence, u32 signature length, u32 data length, signature, data.
void KeyExchangeFSMVerifySignatureState::onKeyxVerify(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength < 12) {
    c.exitFailed(15, 256);
    return;
  }
  const uint8_t* p = r.payload();
  const uint32_t sequence = le32(p);
  const uint32_t sigLength = le32(p + 4);
  const uint32_t dataLength = le32(p + 8);
  if (static_cast<uint64_t>(sigLength) + dataLength + 12 > r.payloadLength) {
    c.exitFailed(15, 256);
    return;
  }
  const uint8_t* signature = p + 12;
  const uint8_t* data = signature + sigLength;
  if (keyxServerSignerIsPublic(c) && !authAllowUnprotectedSessions()) {
    keyxReportUnprotected(c, "a key-exchange message signed only with the built-in initial keys");
    if (c.connection) authRxFrameDrainAfterKeys(c.connection, kKeyxSignatureRefused);
    c.exitFailed(49, kKeyxOriginBuiltInSigner);
    return;
  }
  Status result;
  bool ntlmRefused = false;
  if (c.serverSmrAtLeast5_16()) {
    uint8_t mac[48];
    if (sigLength != 48) {
      result = kKeyxSignatureRefused;
    } else if (KeyValues::compoundMac(3, c.compoundSigner.key(1), c.compoundSigner.keyLength(), sequence, data,
                                      dataLength, mac, sizeof mac) != kStatusSuccess) {
      result = kKeyxUnusable;
    } else {
      result = sameBytes(mac, signature, 48) ? kStatusSuccess : kKeyxSignatureRefused;
    }
  } else if (c.signatureScheme == 1) {
    uint8_t record[16];
    if (sigLength != 16) {
      result = kKeyxSignatureRefused;
    } else if (c.legacySign(record, 1, sequence, data, dataLength) != kStatusSuccess) {
      result = kKeyxUnusable;
    } else if (sameBytes(record, signature, 16)) {
      result = kStatusSuccess;
    } else {
      auto okText = [](bool ok) { return ok ? "OK" : "Failed"; };
      krv::evt::report(krv::auth::EV_SSI_DH_VERIFY_FAIL, kEvtLevelDebug, okText(sameBytes(record, signature, 4)),
                       okText(sameBytes(record + 4, signature + 4, 8)), okText(sameBytes(record + 12, signature + 12, 4)),
                       c.bindingIdValue);
      result = kKeyxSignatureRefused;
    }
  } else if (c.signatureScheme == 2) {
    // The NTLM session signature over the NTLMv2 method's key block; a
    // mismatch has recorded its own reason (45/387), which stays.
    if (sigLength != 16) {
      result = kKeyxSignatureRefused;
    } else {
      result = c.ntlmVerify(data, dataLength, signature, c.bindingIdValue);
      ntlmRefused = result != kStatusSuccess && c.getErrorReason() == 45 && c.getErrorOrigin() == 387;
    }
  } else {
    result = kKeyxUnusable;
  }
  if (c.connection) authRxFrameDrainAfterKeys(c.connection, result);
  if (result == kStatusSuccess) {
    enter(this, c, keyxParams());
  } else if (ntlmRefused) {
    c.exitFailure();
  } else if (result == kKeyxSignatureRefused) {
    c.exitFailed(45, 273);
  } else {
    c.exitFailed(15, 275);
  }
}

// Records the reason and ends the machine.
void keyxRefuse(BndCtx& c, uint32_t reason, uint32_t origin, Status status = 0) {
  c.setError(reason, status, 0, 0, 0, origin);
  c.exitFailure();
}

// The first exchange's checks of attributes 1 (NTLM names) and 51; 0 or the
// refusal as reason << 16 | origin.
uint32_t keyxFirstExchangeRefusal(BndCtx& c, const AuthMsgAttrTable& t) {
  if (c.signatureScheme == 2) {
    const uint8_t* a1 = authMsgFindAttribute(t, 1, 10);
    if (!a1) return 45u << 16 | 541;
    const uint32_t length = authAttrLength(a1);
    const uint32_t n = le16(a1 + 6), d = le16(a1 + 8);
    const uint8_t* name = a1 + 10;
    const bool ok = 10 + n + d == length && n >= 2 && n % 2 == 0 && d % 2 == 0 && le16(name + n - 2) == 0 &&
                    (d == 0 || le16(name + n + d - 2) == 0);
    if (!ok) return 45u << 16 | 553;
    const uint8_t* a15 = authMsgFindAttribute(t, 15, 6);
    std::u16string user(reinterpret_cast<const char16_t*>(name), n / 2 - 1);
    std::u16string domain = d ? std::u16string(reinterpret_cast<const char16_t*>(name + n), d / 2 - 1) : u"";
    c.storeEntityMaterial(user, ntlmDomainHandedOn(c.ntlmValues.get(), domain), a15 ? le16(a15 + 4) : 0xFFFFFFFFu);
  }
  if (const uint8_t* a51 = authMsgFindAttribute(t, 51, 6)) {
    if (!(c.smrMajor > 5 || (c.smrMajor == 5 && c.smrMinor > 12))) return 45u << 16 | 606;
    const uint32_t l = le16(a51 + 4);
    if (l < 1 || l + 6 > authAttrLength(a51) || a51[6 + l - 1] != 0) return 45u << 16 | 613;
    if (c.setContinuityName(reinterpret_cast<const char*>(a51 + 6)) != kStatusSuccess) return 138u << 16;
  }
  return 0;
}

// The suite selection of the first exchange (attribute 46); 0 or the refusal
// (1004: already recorded by the selection check).
uint32_t keyxSelectionRefusal(BndCtx& c, const AuthMsgAttrTable& t) {
  const uint8_t* a46 = authMsgFindAttribute(t, 46, 8);
  if (!a46) return 45u << 16 | 843;
  // The parameter-block grammar wants UTF-16 texts to end in a NUL, which
  // the offer's version texts do not: a selection as long as the offer is
  // left to the selection check, which compares it with the offer byte
  // for byte.
  const bool offerSized =
      c.connection && c.connection->offerLength != 0 && authAttrLength(a46) == c.connection->offerLength + 8u;
  if (!offerSized && authParseParamBlock(a46) != kStatusSuccess) return 45u << 16 | 847;
  if (c.checkServerSuiteSelection(a46) != kStatusSuccess) return 45u << 16 | 1004;
  return 0;
}

bool keyxFirstExchangeChecks(BndCtx& c, const AuthMsgAttrTable& t) {
  const uint32_t refusal = keyxFirstExchangeRefusal(c, t);
  if (refusal) keyxRefuse(c, refusal >> 16, refusal & 0xFFFF);
  return refusal == 0;
}

bool keyxParameters(BndCtx& c, const AuthMsgAttrTable& t, const uint8_t* message) {
  const uint8_t* a1 = authMsgFindAttribute(t, 1, 10);
  if (!a1) return keyxRefuse(c, 45, 723), false;
  if (le16(a1 + 4) != 4) return keyxRefuse(c, 45, 730), false;
  c.setKeyExchangeKind(4);
  const uint8_t* a14 = authMsgFindAttribute(t, 14, 6);
  const uint32_t version = a14 ? a14[5] : 0;
  c.setKeyExchangeVersion(version);
  if (version >= 2) return keyxRefuse(c, 53, 747, kKeyxUnusable), false;
  if (!c.keyExchangeComplete) c.requestKeyUpdate(1);
  c.setEncryptionId(1);
  const uint8_t* a13 = authMsgFindAttribute(t, 13, 6);
  const uint32_t id = a13 ? le16(a13 + 4) : 0;
  if (!a13 || (id != 5 && id != 6 && id != 7 && id != 10)) return keyxRefuse(c, 49, 774), false;
  c.setEncryptionId(id);
  if (const uint8_t* a48 = authMsgFindAttribute(t, 48, 8)) {
    c.keyAgreement = a48[4];
    c.suiteBMode = a48[5];
    const uint32_t cls = (c.keyAgreement >= 3 && c.keyAgreement <= 5) ? 4 : 2;
    if (!(c.keyAgreementClasses & cls)) return keyxRefuse(c, 45, 803), false;
    c.keyAgreementClass = cls;
    krv::evt::report(krv::auth::EV_SSI_USE_ECDH_CURVE_SMR, kEvtLevelInfo, authKeyAgreementName(c.keyAgreement),
                     authSuiteBModeName(c.suiteBMode));
  } else {
    if (!(c.keyAgreementClasses & 2)) return keyxRefuse(c, 45, 818), false;
    c.keyAgreementClass = 2;
    c.suiteBMode = 1;
  }
  c_SecHvxConnectionClnt* conn = c.connection;
  if (!conn) return keyxRefuse(c, 69, 831, kStatusAuthFrameCancelled), false;
  conn->material.reset();
  if (!c.keyExchangeComplete) {
    const uint32_t refusal = keyxSelectionRefusal(c, t);
    if ((refusal & 0xFFFF) == 1004) return c.exitFailure(), false;  // 45/1004 is recorded and stays
    if (refusal) return keyxRefuse(c, refusal >> 16, refusal & 0xFFFF), false;
  }
  if (const uint8_t* a31 = authMsgFindAttribute(t, 31, 12)) {
    c.setRealTimeCipher(le32(a31 + 4));
    conn->realTimeMacLength = a31[8];
    conn->messageTrailerLength = a31[9];
  } else {
    c.setRealTimeCipher(3);
    conn->realTimeMacLength = 12;
    conn->messageTrailerLength = 12;
  }
  if (c.realTimeSuite == 0) {
    const uint32_t zeros[2] = {0, 0};
    c.signalConnection(11, zeros, sizeof zeros);
  }
  krv::evt::report(krv::auth::EV_SSI_COUNTER_MODE_TYPE, kEvtLevelInfo, c.bindingIdValue,
                   authDataEncryptionName(c.realTimeCipher));
  if (authKeyxRefusedUnprotectedChoice(c, c.encryptionId, c.realTimeCipher))
    return keyxRefuse(c, 49, kKeyxOriginUnprotectedChoice), false;
  const AuthAttributeBytes area = messageArea(message);
  const uint32_t curve = ecdhCurveFromMessage(area);
  if (curve == 0) return keyxRefuse(c, 49, 883, kKeyxUnusable), false;
  if (c.keyAgreementClass != 2) return keyxRefuse(c, 49, 898, kKeyxUnusable), false;
  std::unique_ptr<c_Cipher_Material> material(c_Cipher_Material_ECDH::create(curve));
  if (!material) return keyxRefuse(c, 49, 898, kKeyxUnusable), false;
  if (material->getStatus() != kStatusSuccess) return keyxRefuse(c, 49, 907, kKeyxUnusable), false;
  CipherMaterialBinding binding;
  binding.bindingId = c.bindingIdValue;
  binding.encryptionId = c.encryptionId;
  binding.realTimeCipher = c.realTimeCipher;
  const bool compound = c.serverSmrAtLeast5_16();
  Status s = material->takePeerPublicValue(binding, area);
  if (s == kStatusSuccess) s = material->deriveKeys(binding, compound ? 3 : 0, compound ? 1 : 0);
  // A refused server value or a failed derivation ends the exchange here:
  // nothing is created or sent, and no signature request would follow.
  if (s != kStatusSuccess || !material->isDerived()) return keyxRefuse(c, 49, 920, kKeyxUnusable), false;
  c.serverKeyValues = binding.serverPublicValue;
  conn->setMaterial(std::move(material));
  Encrypt_Session* session = conn->createEncryptSession(c.encryptionId, c.messageSuite, conn->cipherMaterial());
  if (!session) {
    conn->releaseSessions();
    conn->material.reset();
    return keyxRefuse(c, 49, 942, kKeyxUnusable), false;
  }
  conn->installNewestSession(session);
  (void)conn->createRtSec(c.realTimeSuite);
  authKeyxSendKeyMessage(c, compound ? 48 : 16);
  conn->activateRxSession();
  krv::evt::report(krv::auth::EV_SSI_CLIENT_KEY_EXCHANGE, kEvtLevelInfo, c.bindingIdValue);
  return true;
}

void KeyExchangeFSMHandleSvrParamsState::onHandleSvrParams(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) {
    c.exitFailed(15, 489);
    return;
  }
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess) {
    c.exitFailed(15, 501);
    return;
  }
  if (!c.keyExchangeComplete && !keyxFirstExchangeChecks(c, t)) return;
  if (!keyxParameters(c, t, r.payload())) return;
  c.setKeyExchangeComplete();
  enter(this, c, keyxSign());
}

// MAKE_SIGNATURE: u32 sequence, u32 data length, data.
void KeyExchangeFSMMakeSignatureState::onMakeSignature(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength < 8 || static_cast<uint64_t>(le32(r.payload() + 4)) + 8 > r.payloadLength) {
    c.exitFailed(15, 987);
    return;
  }
  const uint32_t sequence = le32(r.payload());
  const uint32_t length = le32(r.payload() + 4);
  const uint8_t* data = r.payload() + 8;
  const bool compound = c.serverSmrAtLeast5_16();
  Status result = kKeyxUnusable;
  if (compound) {
    warnConstantKeys(c, true);
    uint8_t mac[48];
    result = KeyValues::compoundMac(3, c.compoundSigner.key(0), c.compoundSigner.keyLength(), sequence, data, length,
                                    mac, sizeof mac);
    if (result == kStatusSuccess) {
      authDrainConnectionRequests(c.connection, 0, mac, sizeof mac);
      if (c.connection->cipherMaterial()) c.connection->cipherMaterial()->installSigningKeys(c.compoundSigner);
    }
  } else if (c.signatureScheme == 1) {
    warnConstantKeys(c, false);
    uint8_t record[16];
    result = c.legacySign(record, 0, sequence, data, length);
    if (result == kStatusSuccess) authDrainConnectionRequests(c.connection, 0, record, sizeof record);
  } else if (c.signatureScheme == 2) {
    uint8_t record[16];
    result = c.ntlmSign(data, length, record, 1);
    if (result == kStatusSuccess) {
      authDrainConnectionRequests(c.connection, 0, record, sizeof record);
      ++c.ntlmKeyBlock()->clientSequence;
    }
  }
  if (result == kStatusSuccess) {
    c.exitWithEvent(code(AuthEventCode::KEYS_EXCHANGED));
  } else {
    if (c.connection) authDrainConnectionRequests(c.connection, result, nullptr, 0);
    c.exitFailed(15, 999);
  }
}

}  // namespace keyx_machine

using namespace keyx_machine;

bool authAllowUnprotectedSessions() {
  uint32_t allow = 0;
  return krv::configGetDword(&allow, kAllowUnprotectedSessionsValue, nullptr, krv::ConfigScope::Global) ==
             kStatusSuccess &&
         allow == 1;
}

const char* authKeyxRefusedUnprotectedChoice(const BndCtx& c, uint32_t encryptionId, uint32_t realTimeCipher) {
  const char* what = encryptionId == 10 ? "message encryption id 10 (frames and messages in clear)"
                     : realTimeCipher == 0 ? "real-time cipher choice 0 (the null cipher)"
                                           : nullptr;
  if (!what || authAllowUnprotectedSessions()) return nullptr;
  keyxReportUnprotected(c, what);
  return what;
}

uint32_t authKeyxCheckServerAttributes(BndCtx& c, uint8_t* message, uint32_t length) {
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, message, length, t, false) != kStatusSuccess) return 15u << 16 | 501;
  if (const uint32_t refusal = keyxFirstExchangeRefusal(c, t)) return refusal;
  return keyxSelectionRefusal(c, t);
}

BaseBindTreeCtx* authMakeKeyExchangeTreeCtx(BndCtx* context, uint32_t signatureScheme) {
  return new (std::nothrow) KeyExchangeTreeCtx(context, signatureScheme);
}

Status authKeyxSendKeyMessage(BndCtx& c, uint32_t trailerLength) {
  c_SecHvxConnectionClnt* conn = c.connection;
  c_Cipher_Material* material = conn ? conn->cipherMaterial() : nullptr;
  if (!material) return kStatusFail;
  uint32_t publicLength = 0;
  if (material->getPublicValueLength(&publicLength) != kStatusSuccess) return kStatusFail;
  std::vector<uint8_t> a19(publicLength + material->getNonceLength() + 10);
  uint32_t written = 0;
  if (material->addPublicValueAttribute(a19.data(), static_cast<uint32_t>(a19.size()), &written) != kStatusSuccess ||
      written < 10)
    return kStatusFail;
  c.clientKeyValues.assign(a19.begin() + 10, a19.begin() + written);
  AuthMsgAttrTable table;
  uint8_t smr[8];
  authMsgAddSmrVersion(c, smr, table);
  authMsgAddAttribute(table, a19.data(), 19);
  std::vector<uint8_t> a47;
  if (!c.keyExchangeComplete && c.buildSuiteConfirmAttr(a47) == kStatusSuccess)
    authMsgAddAttribute(table, a47.data(), 47);
  uint8_t* message = nullptr;
  const Status built = authMsgBuild(c, table, &message, 0);
  if (built != kStatusSuccess) return built;
  if (trailerLength) {
    // The tunnel takes body + trailer + 2 bytes of the message: the block
    // grows by the trailer so that the signature has its room.
    const uint32_t size = le32(message) + 8;
    auto* grown = static_cast<uint8_t*>(heapAlloc(utilityHeap(), uint64_t{size} + trailerLength, kHeapWipeOnFree));
    if (!grown) {
      heapFree(message);
      return kStatusNoMemory;
    }
    std::memcpy(grown, message, size);
    std::memset(grown + size, 0, trailerLength);
    heapFree(message);
    message = grown;
    message[5] = 1;
    message[6] = static_cast<uint8_t>(trailerLength);
  }
  const Status sent = authMsgSend(c, message, kAuthKeyExchangeMessageId);
  c.sessionEncrypted = 1;
  return sent;
}

// --- continuity exchange ----------------------------------------------------------

namespace keyx_continuity {

std::vector<uint8_t> concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class ContinuityState : public BindFSM {
 public:
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityAck(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class ContinuityExchangeFSMInitState final : public ContinuityState {
 public:
  const char* name() const override { return "InitContinuityExchange"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class ContinuityExchangeFSMWaitOnContinuitySigState final : public ContinuityState {
 public:
  const char* name() const override { return "WaitOnContinuitySignature"; }
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override;
};
class ContinuityExchangeFSMWaitOnContinuityAckState final : public ContinuityState {
 public:
  const char* name() const override { return "WaitOnContinuityAck"; }
  void onContinuityAck(BndCtx& c, AuthEventRecord&) override {
    c.exitWithEvent(code(AuthEventCode::CONTINUITY_EXCHANGED));
  }
};

ContinuityState* contInit() {
  static ContinuityExchangeFSMInitState s;
  return &s;
}
ContinuityState* contWaitSig() {
  static ContinuityExchangeFSMWaitOnContinuitySigState s;
  return &s;
}
ContinuityState* contWaitAck() {
  static ContinuityExchangeFSMWaitOnContinuityAckState s;
  return &s;
}

class ContinuityExchangeTreeCtx final : public BaseBindTreeCtx {
 public:
  ContinuityExchangeTreeCtx(BndCtx* c, uint32_t scheme) : BaseBindTreeCtx(c, c->current) {
    c->continuityScheme = scheme;
    currentState = contInit();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<ContinuityState*>(currentState);
    switch (static_cast<AuthEventCode>(r->code)) {
      case AuthEventCode::INIT_ACTION: st->onInitAction(*c, *r); return;
      case AuthEventCode::VERIFY_SIGNATURE: st->onVerifySignature(*c, *r); return;
      case AuthEventCode::KEYS_EXCHANGED: st->onKeysExchanged(*c, *r); return;
      case AuthEventCode::CONTINUITY_SIG: st->onContinuitySig(*c, *r); return;
      case AuthEventCode::CONTINUITY_ACK: st->onContinuityAck(*c, *r); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

void ContinuityExchangeFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) { enter(this, c, contWaitSig()); }

// The checked attributes of the server's message, applied only after its
// signature verified.
struct ContinuityAttrs {
  bool hasNames = false;
  std::u16string user, domain;
  uint32_t value15 = 0xFFFFFFFFu;
  bool hasDevice = false;
  std::u16string device;
  const char* continuityName = nullptr;
};

// 0 when the message's attributes are well formed, else the origin of the
// refusal (reason 45).
uint32_t continuityCheckAttrs(BndCtx& c, const AuthMsgAttrTable& t, ContinuityAttrs& out) {
  if (const uint8_t* a = authMsgFindAttribute(t, 37, 8)) {
    const uint32_t n = le16(a + 4), d = le16(a + 6);
    const uint8_t* name = a + 8;
    if (8 + n + d != authAttrLength(a) || n < 2 || n % 2 || d % 2 || le16(name + n - 2) != 0 ||
        (d != 0 && le16(name + n + d - 2) != 0))
      return 275;
    out.hasNames = true;
    out.user.assign(reinterpret_cast<const char16_t*>(name), n / 2 - 1);
    if (d > 2) out.domain.assign(reinterpret_cast<const char16_t*>(name + n), d / 2 - 1);
    if (const uint8_t* a15 = authMsgFindAttribute(t, 15, 6)) out.value15 = le16(a15 + 4);
  }
  if (const uint8_t* a = authMsgFindAttribute(t, 65, 8)) {
    const uint32_t an = le16(a + 4), b = le16(a + 6);
    const uint8_t* name = a + 8;
    if (an + b + 8 != authAttrLength(a) || an < 2 || an % 2 || b % 2 || le16(name + an - 2) != 0 ||
        (b != 0 && le16(name + an + b - 2) != 0))
      return 350;
    out.hasDevice = true;
    out.device.assign(reinterpret_cast<const char16_t*>(name), an / 2 - 1);
  }
  if (const uint8_t* a = authMsgFindAttribute(t, 51, 6)) {
    if (!(c.smrMajor > 5 || (c.smrMajor == 5 && c.smrMinor > 12))) return 366;
    const uint32_t l = le16(a + 4);
    if (l < 1 || l + 6 > authAttrLength(a) || a[6 + l - 1] != 0) return 373;
    out.continuityName = reinterpret_cast<const char*>(a + 6);
  }
  return 0;
}

// A {u16 L, L bytes} attribute whose L matches its length; null otherwise.
const uint8_t* continuityBlob(const AuthMsgAttrTable& t, uint32_t type, uint32_t* length) {
  const uint8_t* a = authMsgFindAttribute(t, type, 6);
  if (!a || le16(a + 4) != authAttrLength(a) - 6u) return nullptr;
  *length = le16(a + 4);
  return a + 6;
}

bool digestOf(uint32_t algorithm, const std::vector<uint8_t>& bytes, uint8_t* out, uint32_t size) {
  return Crypto::Digest::compute(algorithm, bytes.data(), static_cast<uint32_t>(bytes.size()), out, size, nullptr,
                                 0) == kStatusSuccess;
}

}  // namespace keyx_continuity

using namespace keyx_continuity;

Status continuityLegacySignature(const BndCtx& c, uint32_t direction, const std::vector<uint8_t>& first,
                                 const std::vector<uint8_t>& second, uint8_t out[16]) {
  uint8_t digest[20];
  if (!digestOf(Crypto::Digest::kSha1, concat(first, second), digest, sizeof digest)) return kStatusFail;
  return c.legacySign(out, direction, kContinuitySequence, digest, sizeof digest);
}

Status continuityShaSignature(const BndCtx& c, uint32_t direction, const std::vector<uint8_t>& first,
                              const std::vector<uint8_t>& second, uint8_t out[64]) {
  std::vector<uint8_t> data(4 + 64);
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(kContinuitySequence >> (8 * i));
  if (!digestOf(Crypto::Digest::kSha512, concat(first, second), data.data() + 4, 64)) return kStatusFail;
  const uint8_t* key = c.legacySigner.key(direction);
  if (!key) return kStatusFail;
  return Crypto::HMAC::compute(Crypto::Digest::kSha512, key, c.legacySigner.keyLength(), data.data(),
                               static_cast<uint32_t>(data.size()), out, 64, nullptr, 0);
}

void ContinuityExchangeFSMWaitOnContinuitySigState::onContinuitySig(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, 775);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 787);
  ContinuityAttrs attrs;
  if (const uint32_t origin = continuityCheckAttrs(c, t, attrs)) {
    c.setErrorCode(45, origin);
    return c.exitFailure();
  }
  uint32_t sigLength = 0, nonceLength = 0;
  const uint8_t* sig = continuityBlob(t, 35, &sigLength);
  const uint8_t* nonce = continuityBlob(t, 55, &nonceLength);
  const bool compound = c.serverSmrAtLeast5_16();
  const bool nonceAbsent = authMsgFindAttribute(t, 55, 0) == nullptr;
  if (!sig || (compound ? !nonce : !nonceAbsent)) return c.exitFailed(45, 832);
  const std::vector<uint8_t>& C = c.clientKeyValues;
  const std::vector<uint8_t>& S = c.serverKeyValues;
  if (compound) {
    krv::evt::report(krv::auth::EV_SSI_RECEIVED_SERVER_COMPOUND_CONTINUITY, kEvtLevelDebug, c.bindingIdValue);
    uint8_t expected[48], digest[48];
    const std::vector<uint8_t> ns(nonce, nonce + nonceLength);
    bool ok = sigLength == 48 && nonceLength > 0 &&
              c.compoundSigner.update(kContinuityServerNonceLabel, nonce, nonceLength, 0) == kStatusSuccess &&
              digestOf(Crypto::Digest::kSha384, ns, digest, sizeof digest) &&
              KeyValues::compoundMac(3, c.compoundSigner.key(1), c.compoundSigner.keyLength(), kContinuitySequence,
                                     digest, sizeof digest, expected, sizeof expected) == kStatusSuccess &&
              sameBytes(expected, sig, 48);
    if (!ok) return c.exitFailed(45, 845);
    uint8_t nc[64], answer[48];
    ok = cryptoRandomFill(nc, sizeof nc, true) == kStatusSuccess &&
         c.compoundSigner.update(kContinuityClientNonceLabel, nc, sizeof nc, 0) == kStatusSuccess &&
         digestOf(Crypto::Digest::kSha384, concat(ns, std::vector<uint8_t>(nc, nc + 64)), digest, sizeof digest) &&
         KeyValues::compoundMac(3, c.compoundSigner.key(0), c.compoundSigner.keyLength(), kContinuitySequence, digest,
                                sizeof digest, answer, sizeof answer) == kStatusSuccess &&
         authMsgSendWithPayload(c, answer, sizeof answer, nc, sizeof nc) == kStatusSuccess;
    if (!ok) return c.exitFailed(15, 850);
  } else if (c.suiteBMode != 1) {
    krv::evt::report(krv::auth::EV_SSI_RECEIVED_SERVER_SHA_CONTINUITY, kEvtLevelDebug, c.bindingIdValue);
    uint8_t expected[64];
    if (sigLength != 64 || continuityShaSignature(c, 1, C, S, expected) != kStatusSuccess ||
        !sameBytes(expected, sig, 64))
      return c.exitFailed(45, 867);
    uint8_t answer[64];
    if (continuityShaSignature(c, 0, S, C, answer) != kStatusSuccess ||
        authMsgSendWithPayload(c, answer, sizeof answer, nullptr, 0) != kStatusSuccess)
      return c.exitFailed(15, 872);
  } else if (c.continuityScheme == 2) {
    // NTLM session signatures over SHA-1 of the two sides' values.
    uint8_t digest[20];
    if (sigLength != 16 || !digestOf(Crypto::Digest::kSha1, concat(C, S), digest, sizeof digest))
      return c.exitFailed(45, 878);
    const Status verified = c.ntlmVerify(digest, sizeof digest, sig, c.bindingIdValue);
    if (verified != kStatusSuccess) {
      krv::evt::report(krv::auth::EV_SSI_VERIFY_SIG_ERROR, kEvtLevelDebug, verified, c.bindingIdValue);
      if (c.getErrorReason() == 45 && c.getErrorOrigin() == 387) return c.exitFailure();
      return c.exitFailed(45, 878);
    }
    uint8_t answer[16];
    if (!digestOf(Crypto::Digest::kSha1, concat(S, C), digest, sizeof digest) ||
        c.ntlmSign(digest, sizeof digest, answer, 1) != kStatusSuccess)
      return c.exitFailed(15, 883);
    ++c.ntlmKeyBlock()->clientSequence;
    if (authMsgSendWithPayload(c, answer, sizeof answer, nullptr, 0) != kStatusSuccess) return c.exitFailed(15, 883);
  } else {
    uint8_t expected[16];
    if (c.continuityScheme != 1 || sigLength != 16 || continuityLegacySignature(c, 1, C, S, expected) != kStatusSuccess)
      return c.exitFailed(45, 878);
    if (!sameBytes(expected, sig, 16)) {
      auto okText = [](bool ok) { return ok ? "OK" : "Failed"; };
      krv::evt::report(krv::auth::EV_SSI_DH_VERIFY_FAIL, kEvtLevelDebug, okText(sameBytes(expected, sig, 4)),
                       okText(sameBytes(expected + 4, sig + 4, 8)), okText(sameBytes(expected + 12, sig + 12, 4)),
                       c.bindingIdValue);
      return c.exitFailed(45, 878);
    }
    uint8_t answer[16];
    if (continuityLegacySignature(c, 0, S, C, answer) != kStatusSuccess ||
        authMsgSendWithPayload(c, answer, sizeof answer, nullptr, 0) != kStatusSuccess)
      return c.exitFailed(15, 883);
  }
  // The signature verified: the server's names now count.
  if (attrs.hasNames && c.userAuthInProgress) {
    const std::u16string domain =
        c.continuityScheme == 2 ? ntlmDomainHandedOn(c.ntlmValues.get(), attrs.domain) : attrs.domain;
    c.storeEntityMaterial(attrs.user, domain, attrs.value15);
  }
  if (attrs.hasDevice && !authEntityTable().authEntityIsHeld(kAuthDefaultEntity)) {
    const uint32_t id = authEntityTable().authEntityCreate(0xFFFFFFFEu, nullptr, 5);
    if (id != kAuthEntityNone) {
      authEntityTable().authEntityStoreCredentials(id, attrs.device.c_str(), nullptr, nullptr);
      c.deviceAuthenticated = 1;
    }
  }
  if (attrs.continuityName && c.setContinuityName(attrs.continuityName) != kStatusSuccess)
    return c.exitFailed(138, 379);
  if (const uint8_t* a64 = authMsgFindAttribute(t, 64, 4)) {
    if (!compound) return c.exitFailed(45, 892);
    uint32_t tokenLength = 0;
    const uint8_t* token = continuityBlob(t, 64, &tokenLength);
    if (!token || tokenLength == 0) return c.exitFailed(45, 898);
    (void)a64;
    c.storeFastReconnectToken(token, tokenLength);
  }
  enter(this, c, contWaitAck());
}

uint32_t authContinuityCheckAttributes(BndCtx& c, uint8_t* message, uint32_t length) {
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, message, length, t, false) != kStatusSuccess) return 787;
  ContinuityAttrs attrs;
  return continuityCheckAttrs(c, t, attrs);
}

BaseBindTreeCtx* authMakeContinuityExchangeTreeCtx(BndCtx* context, uint32_t scheme) {
  return new (std::nothrow) ContinuityExchangeTreeCtx(context, scheme);
}
