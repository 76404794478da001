#include "auth/engine/prompt_bridge.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/auth_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/prompt_events.h"
#include "services/auth/auth_services.h"
#include "services/session/session_services.h"

namespace prompt_bridge {

constexpr uint32_t ev(AuthEventCode c) { return static_cast<uint32_t>(c); }

// A prompt the bridge handed to the host application and may be answered.
struct SentPrompt {
  uint32_t entity;
  uint32_t binding;
};

struct Bridge {
  std::mutex lock;
  AuthEntityTable* table = nullptr;
  std::vector<SentPrompt> sent;
  AuthEntityTable& entities() { return table ? *table : authEntityTableInstance(); }
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

bool isWithdrawal(uint32_t kind) { return kind == 2 || kind == 32 || kind == 128 || kind == 512 || kind == 0xFFFF; }

// How an answer of a prompt type becomes an event.
enum class AnswerForm { None, DataEvent, DataEventNoPayload, Fixed, FixedNoPayload, EntityEvent };
struct AnswerRule {
  AnswerForm form;
  uint32_t fixedEvent;
  bool resolve;
  std::vector<uint32_t> allowed;  // events the first data word may name (owned: a list would dangle)
};

AnswerRule answerRule(uint32_t type) {
  using F = AnswerForm;
  const uint32_t creds = ev(AuthEventCode::TESSARU_DIALOG_CREDS);
  const uint32_t noDefault = ev(AuthEventCode::NO_DEFAULT_CREDS);
  const uint32_t noCert = ev(AuthEventCode::USER_DOESNT_HAVE_CERT);
  switch (type) {
    case 1: return {F::DataEvent, 0, false, {ev(AuthEventCode::NEW_NTLM_PASSWORD)}};
    case 12: case 30: case 33: case 34: return {F::DataEvent, 0, false, {creds}};
    case 16: return {F::DataEvent, 0, false, {creds, noDefault}};
    case 22: case 25: case 27: case 28: return {F::DataEvent, 0, false, {creds, noCert, noDefault}};
    case 23: return {F::DataEvent, 0, false, {ev(AuthEventCode::OTP_DIALOG_CREDS)}};
    case 2: case 4: case 5: case 6: case 7:
      return {F::Fixed, ev(AuthEventCode::PASSTHRU_PROMPT_RESPONSE), false, {}};
    case 3: return {F::DataEventNoPayload, 0, false, {ev(AuthEventCode::LOGON_NOTICE_ACCEPTED)}};
    case 32:  // the biometric check: confirmed, cancelled or refused
      return {F::DataEventNoPayload, 0, false,
              {creds, ev(AuthEventCode::DLG_USER_CANCEL), ev(AuthEventCode::DLG_USER_DISCONNECT),
               ev(AuthEventCode::BIOMETRIC_CHECK_SUCCESS)}};
    case 13: return {F::EntityEvent, 0, false, {}};
    case 18: return {F::Fixed, ev(AuthEventCode::DLG_USER_BYPASS), true, {}};
    case 19: return {F::Fixed, ev(AuthEventCode::DLG_USER_CANCEL), true, {}};
    case 20: return {F::Fixed, ev(AuthEventCode::DLG_USER_BYPASS), false, {}};
    case 21: return {F::Fixed, ev(AuthEventCode::DLG_USER_CANCEL), false, {}};
    case 24: return {F::FixedNoPayload, ev(AuthEventCode::DLG_USER_DISCONNECT), false, {}};
    case 26: return {F::Fixed, ev(AuthEventCode::DLG_USER_DISCONNECT), true, {}};
    default: return {F::None, 0, false, {}};
  }
}

Status dropAnswer(uint32_t type, uint32_t entity, uint32_t binding) {
  krv::evt::report(krv::auth::EV_SSI_PROMPT_ANSWER_DROPPED, kEvtLevelWarning, type, entity, binding);
  return kStatusFail;
}

}  // namespace prompt_bridge

using namespace prompt_bridge;

void authPromptBridgeSetTable(AuthEntityTable* table) {
  std::lock_guard<std::mutex> g(bridge().lock);
  bridge().table = table;
}

void authPromptBridgeReset() {
  std::lock_guard<std::mutex> g(bridge().lock);
  bridge().sent.clear();
}

Status authSendPromptRequest(const AuthPromptRecord* record, uint16_t notifyKind, uint64_t length,
                             const uint8_t* data, uint32_t entityId) {
  if (record) notifyKind = kAuthPromptNotifyKind;
  if (notifyKind == 0) return kStatusSuccess;
  const bool isDefault = entityId == kAuthEntityDefaultId;
  if (!isValidEntityId(entityId) && !isDefault) return kStatusSuccess;
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.lock);
  AuthEntityTable& t = b.entities();
  const uint32_t presence = t.authEntityGetPresence(entityId);
  const uint32_t recordLength = record ? static_cast<uint32_t>(sizeof(AuthPromptRecord)) + record->dataLength : 0;
  // Step 2: at the desktop without a tray, the prompt waits on the entity.
  if (!isDefault && presence == kAuthPresenceAtDesktop) {
    if (!record) {
      if (t.authEntityQueuePromptMessage(entityId, notifyKind, length, data) == kStatusSuccess) return kStatusSuccess;
    } else if (record->type == 14) {
      return kStatusSuccess;
    } else if (t.authEntityQueuePromptRecord(entityId, reinterpret_cast<const uint8_t*>(record), recordLength) ==
               kStatusSuccess) {
      return kStatusSuccess;
    }
  }
  const uint32_t before = isDefault ? 0 : t.authEntityGetPendingPrompts(entityId);
  bool maskChanged = false;
  uint32_t pendingKind = record ? record->pendingKind : (notifyKind == 14 ? 1 : 256);
  if (record && pendingKind == 0) {
    // sent without bookkeeping
  } else if (record && isWithdrawal(pendingKind)) {
    const uint32_t m = before;
    if (m == 0) {
      if (pendingKind != 2 && pendingKind != 512) return kStatusSuccess;
    } else if (pendingKind == 512 || pendingKind == 0xFFFF) {
      t.authEntityRestorePendingPrompts(entityId, 0);
      maskChanged = true;
    } else if ((pendingKind == 2 && m == 1) || (pendingKind == 32 && m == 16) || (pendingKind == 128 && m == 64)) {
      if (pendingKind != 2) {
        t.authEntityRestorePendingPrompts(entityId, 0);
        maskChanged = true;
      }
    } else {
      return kStatusSuccess;
    }
  } else if (!isDefault) {
    if (before != 0 && before >= pendingKind) return kAuthPromptBusy;
    t.authEntitySetPendingPrompt(entityId, pendingKind);
    maskChanged = t.authEntityGetPendingPrompts(entityId) != before;
  }
  uint32_t route = 0;
  if (isDefault)
    route = 1;
  else if (presence == kAuthPresenceAtDesktop)
    route = 2;
  else if (presence == kAuthPresenceAtTray)
    route = 3;
  if (route == 0) {
    // Nobody can see it: the mask goes back, or every later prompt of the
    // entity would be refused as busy.
    if (maskChanged) t.authEntityRestorePendingPrompts(entityId, before);
    return kAuthPromptNoSession;
  }
  Status s;
  if (record) {
    std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(record),
                              reinterpret_cast<const uint8_t*>(record) + recordLength);
    reinterpret_cast<AuthPromptRecord*>(copy.data())->reserved0 = 0;
    krv::evt::report(krv::auth::EV_SSI_POST_PROMPT, kEvtLevelDebug, entityId, uint32_t{notifyKind}, pendingKind,
                     record->type);
    s = clientNotify(kAuthPromptNotifyKind, recordLength, copy.data());
    std::memset(copy.data(), 0, copy.size());
  } else {
    krv::evt::report(krv::auth::EV_SSI_POST_PROMPT, kEvtLevelDebug, entityId, uint32_t{notifyKind}, pendingKind, 0u);
    s = clientNotify(notifyKind, static_cast<uint32_t>(length), data);
  }
  if (s < 0) {
    krv::evt::report(krv::auth::EV_SSI_POST_PROMPT_REQ_FAILED, kEvtLevelDebug, entityId, pendingKind, route);
    if (maskChanged) t.authEntityRestorePendingPrompts(entityId, before);
    return s;
  }
  if (record && pendingKind != 0 && !isWithdrawal(pendingKind)) {
    b.sent.push_back({entityId, record->bindingId});
    // A record naming another entity than the one it is shown to (the
    // device prompt names the credential entity) is answered under that one.
    if (record->entityId != entityId) b.sent.push_back({record->entityId, record->bindingId});
  }
  return kStatusSuccess;
}

Status authSendPromptRecord(const AuthPromptRecord* record, uint32_t entityId, BndCtx* context) {
  if (context) context->notifyConnection13();
  return authSendPromptRequest(record, kAuthPromptNotifyKind, 0, nullptr, entityId);
}

Status authRequestPrompt(const AuthPromptRecord* record, uint32_t entityId, BndCtx* context) {
  if (!isValidEntityId(entityId) && entityId != kAuthEntityDefaultId) return kStatusFail;
  return authSendPromptRecord(record, entityId, context);
}

Status authSendRawPrompt(uint16_t notifyKind, uint64_t length, const uint8_t* data, uint32_t entityId) {
  return authSendPromptRequest(nullptr, notifyKind, length, data, entityId);
}

void authPromptReleaseKinds(uint32_t entityId, uint32_t kinds) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.lock);
  b.entities().authEntityClearPendingPrompt(entityId, kinds);
}

Status authSendPromptClose(uint32_t entityId) {
  const AuthPromptRecord close{17, 0xFFFF, kAuthEntityAllBindings, entityId, 0, 0, 0};
  return authSendPromptRequest(&close, kAuthPromptNotifyKind, 0, nullptr, entityId);
}

Status authPromptResponseDispatch(const uint8_t* answer, uint32_t length) {
  if (!answer || length < sizeof(AuthPromptRecord)) return dropAnswer(0, kAuthEntityNone, 0);
  std::vector<uint8_t> copy(answer, answer + length);
  auto* r = reinterpret_cast<AuthPromptRecord*>(copy.data());
  if (r->dataLength > length - sizeof(AuthPromptRecord)) return dropAnswer(r->type, r->entityId, r->bindingId);
  const AnswerRule rule = answerRule(r->type);
  const bool needsWord = rule.form == AnswerForm::DataEvent || rule.form == AnswerForm::DataEventNoPayload ||
                         rule.form == AnswerForm::EntityEvent || rule.resolve;
  if (rule.form == AnswerForm::None || (needsWord && r->dataLength < 4))
    return dropAnswer(r->type, r->entityId, r->bindingId);
  uint32_t word = 0;
  if (r->dataLength >= 4) std::memcpy(&word, r->data(), 4);
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.lock);
  AuthEntityTable& t = b.entities();
  uint32_t binding = r->bindingId;
  uint32_t entity = r->entityId;
  if (rule.resolve && binding == kAuthEntityAllBindings) {
    const uint32_t found = t.authEntityFindByKey(word);
    if (found != kAuthEntityNone) {
      entity = found;
      r->entityId = found;
    }
    binding = t.authEntityFirstBinding(entity);
  }
  // Only an answer to a prompt the bridge sent for this entity and binding.
  auto it = b.sent.begin();
  for (; it != b.sent.end(); ++it)
    if (it->entity == entity &&
        (it->binding == binding || it->binding == kAuthEntityAllBindings || binding == kAuthEntityAllBindings))
      break;
  if (it == b.sent.end()) return dropAnswer(r->type, entity, binding);
  if (rule.form == AnswerForm::DataEvent || rule.form == AnswerForm::DataEventNoPayload) {
    bool allowed = false;
    for (uint32_t e : rule.allowed) allowed = allowed || e == word;
    if (!allowed) return dropAnswer(r->type, entity, binding);
  }
  if (rule.form == AnswerForm::EntityEvent) {
    t.authEntityClearPendingPrompt(entity, 1);
    b.sent.erase(it);
    authQueuePostEntityEvent(word, entity, nullptr);
    return kStatusSuccess;
  }
  if (binding == kAuthEntityAllBindings) return dropAnswer(r->type, entity, binding);
  b.sent.erase(it);
  switch (rule.form) {
    case AnswerForm::DataEvent: authPostEvent(word, binding, length, copy.data()); break;
    case AnswerForm::DataEventNoPayload: authPostEvent(word, binding, 0, nullptr); break;
    case AnswerForm::Fixed: authPostEvent(rule.fixedEvent, binding, length, copy.data()); break;
    case AnswerForm::FixedNoPayload: authPostEvent(rule.fixedEvent, binding, 0, nullptr); break;
    default: break;
  }
  std::memset(copy.data(), 0, copy.size());
  return kStatusSuccess;
}
