// The EAP user-authentication machine (EapUaTreeCtx over the relay states
// both EAP machines share): relays the binding's EAP conversation for a user,
// carries method prompts (with the client's EAP-GTC password rules), binds
// the EAP key material into the signers and hands over to the key or
// continuity exchange.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "auth/auth_entity_services.h"
#include "auth/eap/eap_machine_common.h"
#include "auth/eap/eap_machine_events.h"
#include "auth/eap/eap_machines.h"
#include "auth/eap/eap_relay_states.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/prompt_bridge.h"
#include "crypto/session_labels.h"
#include "core/heap.h"
#include "config/numbered_settings.h"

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

struct UaMachine;
using PromptAnswerState = RelayPromptAnswerState<UaMachine>;

struct UaMachine {
  static constexpr const char* kInitName = "InitEapUA";
  static constexpr uint32_t kKind = kEapKindUser;
  static constexpr AuthEventCode kAuthenticated = E::USER_AUTHENTICATED;
  static constexpr const char* kCompletionLabel = krv::session_labels::kEapUserAuthCompletionLabel;

  static void init(BndCtx& c) {
    c.configuredUserAuthType = 64;
    c.setEapFlagC(1);
  }
  // A prompt request in a packet exchange (with the EAP-GTC rules).
  static void promptWhileSending(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r);
  // A method asking for input outside a packet exchange.
  static void promptWhileWaiting(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r);
  static void rejected(BndCtx& c, AuthEventRecord& r);
  static void entityRejected(BndCtx& c, AuthEventRecord& r, RejectedIn in);
  static uint32_t promptEntity(const BndCtx& c) { return userOf(c); }
  static bool takeAnswer(BndCtx& c, const AuthPromptRecord& record, uint32_t dataLength);
  static void cancelled(BndCtx& c, AuthEventRecord& r, bool cancel);
  static bool intercept(BndCtx&, AuthEventRecord&) { return false; }
  static void closed(BndCtx& c) { c.setEapInHello(0); }
};

void sendPrompt(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r);

void UaMachine::promptWhileWaiting(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityRaiseState(userOf(c), 4);
  if (!promptingAllowed()) return c.exitFailed(146, kEapOriginPromptForbidden);
  if (r.payloadLength < kPromptHead ||
      authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(r.payload()), userOf(c), &c) != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError,
                     "auth/EapUaFSM:114");
    return c.exitFailed(138, kEapOriginPromptFailed);
  }
  bindingEnter(from, c, relayState<PromptAnswerState>());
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

void UaMachine::rejected(BndCtx& c, AuthEventRecord& r) {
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

void UaMachine::entityRejected(BndCtx& c, AuthEventRecord& r, RejectedIn in) {
  const bool adjustCredentialType = in == RejectedIn::SendWait;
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

void UaMachine::promptWhileSending(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityRaiseState(userOf(c), 4);
  if (r.payloadLength < kPromptHead) return c.exitFailed(15, kEapOriginShortPrompt);
  auto* record = reinterpret_cast<AuthPromptRecord*>(r.payload());
  const uint32_t dataLength = std::min<uint32_t>(record->dataLength, r.payloadLength - kPromptHead);
  if (record->type != kPromptTypeToken || dataLength == 0) return sendPrompt(from, c, r);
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
  sendPrompt(from, c, r);
}

void sendPrompt(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r) {
  const Status s = authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(r.payload()), userOf(c), &c);
  if (s != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_EAP_GTC_ERR_POST_PROMPT, kEvtLevelDebug, s);
    return c.exitFailed(138, kEapOriginPromptFailed);
  }
  bindingEnter(from, c, relayState<PromptAnswerState>());
}

// Takes the new password of a password-change answer, or the EAP-GTC answer
// that becomes the user's password, before the answer goes to the method.
bool UaMachine::takeAnswer(BndCtx& c, const AuthPromptRecord& record, uint32_t dataLength) {
  const bool answered = record.reserved0 == 0;
  AuthEntityTableServices& t = authEntityTable();
  if (record.type == kPromptTypeChangePassword && answered) {
    if (dataLength < kNewPasswordOffset + 2) {
      c.exitFailed(15, kEapOriginBadAnswer);
      return false;
    }
    std::u16string password = readField(record.data(), dataLength, kNewPasswordOffset, kFieldUnits);
    t.authEntitySetSecret(userOf(c), password.c_str());
    OPENSSL_cleanse(password.data(), password.size() * 2);
    t.authEntitySetFlag48(userOf(c));
    c.setEapFlagE(1);
  } else if (record.type == kPromptTypeToken && answered && c.getEapFlagB() != 0) {
    if (dataLength < kAnswerOffset) {
      c.exitFailed(15, kEapOriginBadAnswer);
      return false;
    }
    std::u16string answer = readField(record.data(), dataLength, kAnswerOffset, kFieldUnits);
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
  return true;
}

void UaMachine::cancelled(BndCtx& c, AuthEventRecord& r, bool cancel) {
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

using EapUaTreeCtx = EapRelayTreeCtx<UaMachine>;

}  // namespace eap_ua_fsm

BaseBindTreeCtx* authMakeEapUaTreeCtx(BndCtx* context) { return new (std::nothrow) eap_ua_fsm::EapUaTreeCtx(context); }
