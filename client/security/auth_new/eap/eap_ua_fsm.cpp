// The EAP user-authentication machine (EapUaTreeCtx / EapUaFSM): relays the
// binding's EAP conversation for a user, carries method prompts (with the
// client's EAP-GTC password rules), binds the EAP key material into the
// signers and hands over to the key or continuity exchange.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/security/auth_new/auth_entity_services.h"
#include "client/security/auth_new/eap/eap_machine_common.h"
#include "client/security/auth_new/eap/eap_machine_events.h"
#include "client/security/auth_new/eap/eap_machines.h"
#include "client/security/auth_new/engine/binding_common.h"
#include "client/security/auth_new/engine/binding_events.h"
#include "client/security/auth_new/engine/bnd_ctx.h"
#include "client/security/auth_new/engine/method_builders.h"
#include "client/security/auth_new/engine/prompt_bridge.h"
#include "crypto/session_labels.h"
#include "runtime/core/heap.h"
#include "util/config/numbered_settings.h"

namespace eap_ua_fsm {

using namespace eap_machine_common;
using binding_common::bindingEnter;
using E = AuthEventCode;

constexpr uint32_t kGtcTokenSetting = 1153;
constexpr uint32_t kPromptTypeChangePassword = 2;
constexpr uint32_t kPromptTypeToken = 7;
// Offsets in a prompt record's data: the user-name field of a request, the
// prompt text, and the answer and new password of a reply.
constexpr uint32_t kUserNameOffset = 4;
constexpr uint32_t kPromptTextOffset = 520;
constexpr uint32_t kAnswerOffset = 8;
constexpr uint32_t kNewPasswordOffset = 1544;
constexpr uint32_t kFieldUnits = 256;

// The entity whose credentials the attempt uses (the user).
uint32_t userOf(const BndCtx& c) { return c.credentialEntity; }

class EapUaFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  virtual void onEapPacket(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onSendEapPacket(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onPromptRequest(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onPromptResponse(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onClntSideRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  void onKeysExchanged(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
};

template <class S>
EapUaFSM* uaState() {
  static S s;
  return &s;
}

class InitState;
class WaitOnSendEapPacketState;
class WaitOnEapPacketState;
class ClntSideAcceptedState;
class KeyOrContinuityExchangeState;
class WaitingForEapPromptResponseState;

// The steps of the two waiting states (and ClntSideAccepted's rejection).
void accepted(EapUaFSM* from, BndCtx& c, AuthEventRecord& r);
void rejected(BndCtx& c, AuthEventRecord& r);
void entityRejected(BndCtx& c, AuthEventRecord& r, bool adjustCredentialType);
void sendPrompt(EapUaFSM* from, BndCtx& c, AuthEventRecord& r);

class InitState final : public EapUaFSM {
 public:
  const char* name() const override { return "InitEapUA"; }
  void onInitAction(BndCtx& c, AuthEventRecord&) override {
    c.configuredUserAuthType = 64;
    c.setEapFlagC(1);
  }
  void onEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayServerPacket(c, r, kEapKindUser, true)) bindingEnter(this, c, uaState<WaitOnSendEapPacketState>());
  }
};

class WaitOnSendEapPacketState final : public EapUaFSM {
 public:
  const char* name() const override { return "WaitOnSendEapPacket"; }
  void onSendEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayPeerResponse(c, r)) bindingEnter(this, c, uaState<WaitOnEapPacketState>());
  }
  void onPromptRequest(BndCtx& c, AuthEventRecord& r) override;
  void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) override { accepted(this, c, r); }
  void onClntSideRejected(BndCtx& c, AuthEventRecord& r) override { rejected(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { entityRejected(c, r, true); }
};

class WaitOnEapPacketState final : public EapUaFSM {
 public:
  const char* name() const override { return "WaitOnEapPacket"; }
  void onEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayServerPacket(c, r, kEapKindUser, false)) bindingEnter(this, c, uaState<WaitOnSendEapPacketState>());
  }
  // A method asking for input outside a packet exchange.
  void onPromptRequest(BndCtx& c, AuthEventRecord& r) override {
    authEntityTable().authEntityRaiseState(userOf(c), 4);
    if (!promptingAllowed()) return c.exitFailed(146, kEapOriginPromptForbidden);
    if (r.payloadLength < kPromptHead ||
        authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(r.payload()), userOf(c), &c) != kStatusSuccess) {
      krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError,
                       "client/security/auth_new/EapUaFSM:114");
      return c.exitFailed(138, kEapOriginPromptFailed);
    }
    bindingEnter(this, c, uaState<WaitingForEapPromptResponseState>());
  }
  void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) override { accepted(this, c, r); }
  void onClntSideRejected(BndCtx& c, AuthEventRecord& r) override { rejected(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { entityRejected(c, r, false); }
};

class ClntSideAcceptedState final : public EapUaFSM {
 public:
  const char* name() const override { return "ClntSideAccepted"; }
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override {
    startExchange(this, c, r, uaState<KeyOrContinuityExchangeState>());
  }
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override {
    startExchange(this, c, r, uaState<KeyOrContinuityExchangeState>());
  }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { entityRejected(c, r, false); }
};

class KeyOrContinuityExchangeState final : public EapUaFSM {
 public:
  const char* name() const override { return "KeyOrContinuityExchange"; }
  void onKeysExchanged(BndCtx& c, AuthEventRecord&) override {
    c.exitWithEvent(evCodeOf(E::USER_AUTHENTICATED));
  }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord&) override {
    c.exitWithEvent(evCodeOf(E::USER_AUTHENTICATED));
  }
};

class WaitingForEapPromptResponseState final : public EapUaFSM {
 public:
  const char* name() const override { return "WaitingForEapPromptResponse"; }
  void onPromptResponse(BndCtx& c, AuthEventRecord& r) override;
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override { cancelled(c, r, true); }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { cancelled(c, r, false); }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override {
    releaseOrClose(c, r, userOf(c));
    c.exitForwarding(&r);
  }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    closePrompt(c, userOf(c));
    BindFSM::onError(c, r);
  }

 private:
  static void cancelled(BndCtx& c, AuthEventRecord& r, bool cancel);
};

void accepted(EapUaFSM* from, BndCtx& c, AuthEventRecord& r) {
  if (!bindKeyMaterial(c, r, krv::session_labels::kEapUserAuthCompletionLabel)) return;
  bindingEnter(from, c, uaState<ClntSideAcceptedState>());
  authEapSendLogoff(c);
}

// Event 4027 with the user's stored name and domain (wiped after).
void reportLogonFailed(BndCtx& c, uint32_t status) {
  char16_t user[256] = {};
  char16_t domain[256] = {};
  authEntityTable().authEntityGetCredentials(userOf(c), user, 256, domain, 256, nullptr, 0);
  krv::evt::report(krv::auth::EV_SSI_LOGON_FAILED, kEvtLevelInfo, user, domain, status, c.bindingIdValue);
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
}

void rejected(BndCtx& c, AuthEventRecord& r) {
  AuthEntityTableServices& t = authEntityTable();
  authEapSendRelease(c);
  t.authEntityClearFlag48(userOf(c));
  AuthStatusRecord record = statusRecordOf(r);
  constexpr uint32_t kWantsCertificate = 0x8013000Bu;
  constexpr uint32_t kWantsPassword = 0x8013000Cu;
  if (record.entity == 0xFFFFFFFFu && (record.value1 == kWantsCertificate || record.value1 == kWantsPassword)) {
    // The method asked for the other kind of credential: user authentication
    // starts again with it.
    c.setErrorFromRecord(record);
    c.serverAuthType = 64;
    const uint32_t type = record.value1 == kWantsPassword ? 1 : 8;
    c.serverCredentialType = type;
    c.userCredentialType = type;
    if (type == 1)
      krv::evt::report(krv::auth::EV_SSI_EAP_NEGOTIATED_TO_USER_CREDS, kEvtLevelInfo, c.bindingIdValue);
    else
      krv::evt::report(krv::auth::EV_SSI_EAP_NEGOTIATED_TO_CERT_CREDS, kEvtLevelInfo, c.bindingIdValue);
    return c.exitWithEvent(evCodeOf(E::NAK_CRED_TYPE));
  }
  if (record.entity == 0xFFFFFFFFu) record.entity = userOf(c);
  c.setErrorFromRecord(record);
  if (record.reason != 0) return c.exitFailure();
  if ((record.value1 & 0x1FFF0000u) == 0x00120000u) return c.exitWithEvent(evCodeOf(E::ENTITY_REJECTED));
  if (BndCtx::isFatalEapStatus(record.value1)) t.authEntityMarkAuthenticated(userOf(c), c.userCredentialType);
  reportLogonFailed(c, record.value1);
  c.exitWithEvent(evCodeOf(E::ENTITY_REJECTED));
}

void entityRejected(BndCtx& c, AuthEventRecord& r, bool adjustCredentialType) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityMarkAuthenticated(userOf(c), c.userCredentialType);
  if (adjustCredentialType && c.serverCredentialType == 32 && c.userCredentialType == 1) c.userCredentialType = 32;
  t.authEntityClearFlag48(userOf(c));
  AuthStatusRecord record = statusRecordOf(r);
  if (record.entity == 0xFFFFFFFFu) record.entity = userOf(c);
  c.setErrorFromRecord(record);
  reportLogonFailed(c, record.value1);
  c.exitWithEvent(evCodeOf(E::ENTITY_REJECTED));
}

// The user's name as the server knows it: DOMAIN\user, or the user alone.
std::u16string qualifiedUserName(BndCtx& c) {
  char16_t user[256] = {};
  char16_t domain[256] = {};
  authEntityTable().authEntityGetCredentials(userOf(c), user, 256, domain, 256, nullptr, 0);
  std::u16string out = domain[0] ? std::u16string(domain) + u"\\" + user : std::u16string(user);
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  return out;
}

std::u16string storedUserName(BndCtx& c) {
  char16_t user[256] = {};
  authEntityTable().authEntityGetCredentials(userOf(c), user, 256, nullptr, 0, nullptr, 0);
  std::u16string out(user);
  OPENSSL_cleanse(user, sizeof user);
  return out;
}

// Answers the first EAP-GTC challenge with the device's stored secret. False
// when it could not (the challenge is then prompted).
bool answerFromDeviceSecret(BndCtx& c, const AuthPromptRecord& request) {
  char16_t secret[256] = {};
  const Status read = authEntityTable().authEntityGetCredentials(kAuthDefaultEntity, nullptr, 0, nullptr, 0, secret, 256);
  if (read != kStatusSuccess) {
    OPENSSL_cleanse(secret, sizeof secret);
    krv::evt::report(krv::auth::EV_SSI_EAP_GTC_ERR_CURRENT_USER_DOMAIN_PASSWORD, kEvtLevelDebug, read);
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(std::char_traits<char16_t>::length(secret));
  if (n == 0) {
    krv::evt::report(krv::auth::EV_SSI_EAP_GTC_NULL_PASSWORD, kEvtLevelDebug);
    return false;
  }
  const uint32_t dataLength = 2 * (n + 1) + 8;
  const uint32_t total = kPromptHead + dataLength;
  auto* answer = static_cast<uint8_t*>(heapAlloc(fastHeap(), total, kHeapWipeOnFree));
  if (!answer) {
    OPENSSL_cleanse(secret, sizeof secret);
    krv::evt::report(krv::auth::EV_SSI_EAP_GTC_ERR_ALLOC_OUT_PROMPT_BLOB, kEvtLevelDebug);
    return false;
  }
  std::memset(answer, 0, total);
  std::memcpy(answer, &request, 24);
  std::memcpy(answer + 24, &dataLength, 4);
  const uint32_t event = evCodeOf(E::PASSTHRU_PROMPT_RESPONSE);
  const uint32_t units = n + 1;
  std::memcpy(answer + kPromptHead, &event, 4);
  std::memcpy(answer + kPromptHead + 4, &units, 4);
  std::memcpy(answer + kPromptHead + 8, secret, size_t{units} * 2);
  OPENSSL_cleanse(secret, sizeof secret);
  krv::evt::report(krv::auth::EV_SSI_EAP_GTC_AUTO_RESPOND_FIRST_PROMPT, kEvtLevelDebug);
  c.setEapFlagC(0);
  passAnswer(c, answer, total);
  OPENSSL_cleanse(answer, total);
  heapFree(answer);
  return true;
}

// Whether the challenge text holds one of the configured password-change
// tokens (setting 1153, ';'-separated; empty tokens never match).
bool asksForNewPassword(const std::u16string& promptText) {
  char16_t buffer[kFieldUnits + 1] = {};
  uint32_t count = kFieldUnits;
  if (krv::configReadNumberedSetting(kGtcTokenSetting, buffer, &count, false) != kStatusSuccess) return false;
  const std::u16string tokens(buffer, std::char_traits<char16_t>::length(buffer));
  if (tokens.empty()) return false;
  krv::evt::report(krv::auth::EV_SSI_EAP_GTC_PWD_CHANGE_TOKENS, kEvtLevelDebug, tokens);
  size_t start = 0;
  while (start <= tokens.size()) {
    size_t end = tokens.find(u';', start);
    if (end == std::u16string::npos) end = tokens.size();
    const std::u16string token = tokens.substr(start, end - start);
    krv::evt::report(krv::auth::EV_SSI_EAP_GTC_COMPARE_TOKEN, kEvtLevelDebug, token, promptText);
    if (!token.empty() && promptText.find(token) != std::u16string::npos) {
      krv::evt::report(krv::auth::EV_SSI_EAP_GTC_PWD_CHANGE_MATCH, kEvtLevelDebug);
      return true;
    }
    start = end + 1;
  }
  return false;
}

void WaitOnSendEapPacketState::onPromptRequest(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityRaiseState(userOf(c), 4);
  if (r.payloadLength < kPromptHead) return c.exitFailed(15, kEapOriginShortPrompt);
  auto* record = reinterpret_cast<AuthPromptRecord*>(r.payload());
  const uint32_t dataLength = std::min<uint32_t>(record->dataLength, r.payloadLength - kPromptHead);
  if (record->type != kPromptTypeToken || dataLength == 0) return sendPrompt(this, c, r);
  // An EAP-GTC challenge.
  c.setEapGtc(1);
  c.setEapFlagD(0);
  const std::u16string text = readField(record->data(), dataLength, kPromptTextOffset, kFieldUnits);
  krv::evt::report(krv::auth::EV_SSI_EAP_GTC_PROMPT, kEvtLevelDebug, text);
  std::u16string name;
  if (c.getEapFlagB() == 0) {
    // User name only: every challenge goes to the user.
    krv::evt::report(krv::auth::EV_SSI_EAP_GTC_RFC_BEHAVIOR, kEvtLevelDebug);
    c.userCredentialType = 32;
    name = qualifiedUserName(c);
  } else {
    if (c.getEapFlagC() != 0) {
      if (answerFromDeviceSecret(c, *record)) return;
      krv::evt::report(krv::auth::EV_SSI_EAP_GTC_POST_FIRST_PROMPT, kEvtLevelDebug);
    } else {
      if (asksForNewPassword(text)) c.setEapFlagD(1);
      krv::evt::report(krv::auth::EV_SSI_EAP_GTC_POST_SECONDARY_PROMPT, kEvtLevelDebug);
    }
    name = storedUserName(c);
    if (name.size() > 255) name.resize(255);
  }
  if (!promptingAllowed()) return c.exitFailed(146, kEapOriginPromptForbidden);
  if (!writeField(record->data(), dataLength, kUserNameOffset, kFieldUnits, name))
    return c.exitFailed(15, kEapOriginShortPrompt);
  sendPrompt(this, c, r);
}

void sendPrompt(EapUaFSM* from, BndCtx& c, AuthEventRecord& r) {
  const Status s = authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(r.payload()), userOf(c), &c);
  if (s != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_EAP_GTC_ERR_POST_PROMPT, kEvtLevelDebug, s);
    return c.exitFailed(138, kEapOriginPromptFailed);
  }
  bindingEnter(from, c, uaState<WaitingForEapPromptResponseState>());
}

void WaitingForEapPromptResponseState::onPromptResponse(BndCtx& c, AuthEventRecord& r) {
  releaseHold(c, userOf(c));
  if (r.payloadLength < kPromptHead) return c.exitFailed(15, kEapOriginBadAnswer);
  const auto* record = reinterpret_cast<const AuthPromptRecord*>(r.payload());
  const uint32_t dataLength = record->dataLength;
  if (dataLength > r.payloadLength - kPromptHead) return c.exitFailed(15, kEapOriginBadAnswer);
  const bool answered = record->reserved0 == 0;
  AuthEntityTableServices& t = authEntityTable();
  if (record->type == kPromptTypeChangePassword && answered) {
    if (dataLength < kNewPasswordOffset + 2) return c.exitFailed(15, kEapOriginBadAnswer);
    std::u16string password = readField(record->data(), dataLength, kNewPasswordOffset, kFieldUnits);
    t.authEntitySetSecret(userOf(c), password.c_str());
    OPENSSL_cleanse(password.data(), password.size() * 2);
    t.authEntitySetFlag48(userOf(c));
    c.setEapFlagE(1);
  } else if (record->type == kPromptTypeToken && answered && c.getEapFlagB() != 0) {
    if (dataLength < kAnswerOffset) return c.exitFailed(15, kEapOriginBadAnswer);
    std::u16string answer = readField(record->data(), dataLength, kAnswerOffset, kFieldUnits);
    if (c.getEapFlagC() != 0) {
      c.setEapFlagC(0);
      char16_t held[256] = {};
      t.authEntityGetCredentials(userOf(c), nullptr, 0, nullptr, 0, held, 256);
      if (held[0] == 0) {
        t.authEntitySetSecret(userOf(c), answer.c_str());
        krv::evt::report(krv::auth::EV_SSI_EAP_GTC_SWITCH_TO_WINDOWS_CREDS, kEvtLevelDebug);
      }
      OPENSSL_cleanse(held, sizeof held);
    } else if (c.getEapFlagD() != 0) {
      t.authEntitySetSecret(userOf(c), answer.c_str());
      t.authEntitySetFlag48(userOf(c));
      krv::evt::report(krv::auth::EV_SSI_EAP_GTC_CHANGE_PWD, kEvtLevelDebug);
      c.setEapFlagD(0);
    }
    OPENSSL_cleanse(answer.data(), answer.size() * 2);
  }
  passAnswer(c, r.payload(), kPromptHead + dataLength);
  bindingEnter(this, c, uaState<WaitOnSendEapPacketState>());
}

void WaitingForEapPromptResponseState::cancelled(BndCtx& c, AuthEventRecord& r, bool cancel) {
  AuthEntityTableServices& t = authEntityTable();
  const bool dialog = isDialogVariant(r.code);
  releaseOrClose(c, r, userOf(c));
  if (dialog && c.isEapGtc() && c.getEapFlagB() == 0) {
    // A user-name-only EAP-GTC prompt dismissed: the user is rejected and
    // asked for credentials again.
    const AuthStatusRecord failure{0x80070001u, 0, 1326, 0, 0, 0, userOf(c)};
    c.setErrorFromRecord(failure);
    authEapSendRelease(c);
    t.authEntityClearFlag48(userOf(c));
    c.setCollectCredentials();
    return c.exitWithEvent(evCodeOf(E::ENTITY_REJECTED));
  }
  t.authEntityResetCredentials(userOf(c));
  if (cancel && c.bound && c.authenticationMode == 8) return c.exitFailed(126, kEapOriginUnattendedCancel);
  c.exitForwarding(&r);
}

class EapUaTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit EapUaTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = uaState<InitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~EapUaTreeCtx() override {
    if (bindingContext) {
      closeSession(*bindingContext);
      bindingContext->setEapInHello(0);
    }
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<EapUaFSM*>(currentState);
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::SSI_RELEASE:
        c->markSsiReleased(c->bindingIdValue);
        return st->onError(*c, *r);
      case E::PEERS_SMR_VER:
        if (r->payloadLength >= 8)
          c->setServerSmrVersion(static_cast<uint16_t>(readU32(r->payload())),
                                 static_cast<uint16_t>(readU32(r->payload() + 4)));
        return;
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::SEND_EAP_PACKET: return st->onSendEapPacket(*c, *r);
      case E::EAP_PACKET: return st->onEapPacket(*c, *r);
      case E::ERROR: return st->onError(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
      case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
      case E::CLNT_SIDE_REJECTED: return st->onClntSideRejected(*c, *r);
      case E::CLNT_SIDE_ACCEPTED: return st->onClntSideAccepted(*c, *r);
      case E::DLG_USER_CANCEL:
      case E::USER_CANCEL: return st->onUserCancel(*c, *r);
      case E::DLG_USER_BYPASS:
      case E::USER_BYPASS: return st->onUserBypass(*c, *r);
      case E::DLG_USER_DISCONNECT:
      case E::USER_DISCONNECT: return st->onUserDisconnect(*c, *r);
      case E::PASSTHRU_PROMPT_REQUEST: return st->onPromptRequest(*c, *r);
      case E::PASSTHRU_PROMPT_RESPONSE: return st->onPromptResponse(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace eap_ua_fsm

BaseBindTreeCtx* authMakeEapUaTreeCtx(BndCtx* context) { return new (std::nothrow) eap_ua_fsm::EapUaTreeCtx(context); }
