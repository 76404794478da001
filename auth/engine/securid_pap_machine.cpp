// InitSecurIdPap sends the passcode; WaitOnPromptChallenge takes the
// server's prompts and its accept; WaitingForSecurIdPromptResponse waits for
// the user's answer; KeyOrContinuityExchange ends the method.
#include "auth/engine/securid_pap_machine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/leap_core.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/method_events.h"
#include "auth/engine/prompt_bridge.h"
#include "auth/engine/user_method_common.h"
#include "crypto/session_labels.h"
#include "services/session/session_services.h"
#include "config/named_settings.h"

namespace securid_pap_machine {

using namespace binding_common;
using user_method_common::le32;

class SecurIdPapFSM : public BindFSM {
 public:
  virtual void onSecurIdPapChallenge(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onSecurIdPromptChallenge(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onPassthruPromptResponse(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class InitState final : public SecurIdPapFSM {
 public:
  const char* name() const override { return "InitSecurIdPap"; }
  void onInitAction(BndCtx& c, AuthEventRecord&) override { c.configuredUserAuthType = 32; }
  void onSecurIdPapChallenge(BndCtx& c, AuthEventRecord& r) override;
};
class WaitPromptChallengeState final : public SecurIdPapFSM {
 public:
  const char* name() const override { return "WaitOnPromptChallenge"; }
  void onSecurIdPromptChallenge(BndCtx& c, AuthEventRecord& r) override;
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override;
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override { onVerifySignature(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override {
    user_method_common::rejectUser(c, r, c.userEntity);
  }
};
class WaitPromptResponseState final : public SecurIdPapFSM {
 public:
  const char* name() const override { return "WaitingForSecurIdPromptResponse"; }
  void onPassthruPromptResponse(BndCtx& c, AuthEventRecord& r) override;
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override { leave(c, r, true); }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { leave(c, r, true); }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override { leave(c, r, false); }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    user_method_common::withdrawUserPrompt(c);
    BindFSM::onError(c, r);
  }

 private:
  // The prompt released (a dialog's own answer) or withdrawn; cancel and
  // disconnect also drop the stored credentials, bypass keeps them.
  static void leave(BndCtx& c, AuthEventRecord& r, bool clearCredentials) {
    if (user_method_common::isDialogEvent(r.code)) {
      user_method_common::releaseUserPrompt(c);
    } else {
      user_method_common::withdrawUserPrompt(c);
    }
    if (clearCredentials) authEntityTable().authEntityResetCredentials(c.userEntity);
    c.exitForwarding(&r);
  }
};
class ExchangeState final : public SecurIdPapFSM {
 public:
  const char* name() const override { return "KeyOrContinuityExchange"; }
  void onKeysExchanged(BndCtx& c, AuthEventRecord&) override { done(c); }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord&) override { done(c); }

 private:
  static void done(BndCtx& c) {
    char16_t user[256] = {};
    char16_t domain[256] = {};
    if (authEntityTable().authEntityGetCredentials(c.credentialEntity, user, 255, domain, 255, nullptr, 0) ==
            kStatusSuccess &&
        user[0] != 0)
      krv::evt::report(krv::auth::EV_SECURID_SUCCESS, kEvtLevelInfo, user);
    c.exitWithEvent(evCode(AuthEventCode::USER_AUTHENTICATED));
  }
};

template <class S>
SecurIdPapFSM* securIdState() {
  static S s;
  return &s;
}

void InitState::onSecurIdPapChallenge(BndCtx& c, AuthEventRecord&) {
  authSecurIdSendResponse(c);
  bindingEnter(this, c, securIdState<WaitPromptChallengeState>());
}

// The prompt to the host: 0, 0x80000001 without memory, or the refusal.
Status requestPrompt(BndCtx& c, uint32_t kind, const uint8_t* newPinInfo) {
  std::vector<uint8_t> record = securIdPromptRecord(kind, c.bindingIdValue, c.userEntity, newPinInfo);
  if (record.empty()) return kStatusNoMemory;
  authEntityTable().authEntityRaiseState(c.userEntity, 4);
  const Status s = authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record.data()), c.userEntity, &c);
  OPENSSL_cleanse(record.data(), record.size());
  return s;
}

void WaitPromptChallengeState::onSecurIdPromptChallenge(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, kSecurIdOriginNoPayload);
  std::vector<uint8_t> copy(r.payload(), r.payload() + r.payloadLength);
  AuthMsgAttrTable table;
  if (authMsgParse(c.bindingIdValue, copy.data(), static_cast<uint32_t>(copy.size()), table, false) != kStatusSuccess)
    return c.exitFailed(15, kSecurIdOriginUnparsable);
  const uint8_t* a = authMsgFindAttribute(table, 0x81A, 32);
  if (!a) return c.exitFailed(45, kSecurIdOriginNoPromptAttr);
  if (!krv::isDialogQuellEnabled()) return c.exitWithEvent(evCode(AuthEventCode::DLG_USER_DISCONNECT));
  const uint32_t kind = le32(a + 6);
  if (kind < 4 || kind > 6) return c.exitFailed(45, kSecurIdOriginBadPrompt);
  const Status s = requestPrompt(c, kind, kind == 6 ? a + 10 : nullptr);
  if (s == kStatusNoMemory) return c.exitFailed(45, kSecurIdOriginBadPrompt);
  if (s != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError,
                     "auth/SecurIdPapFSM:326");
    return c.exitFailed(138, 0);
  }
  bindingEnter(this, c, securIdState<WaitPromptResponseState>());
}

void WaitPromptChallengeState::onVerifySignature(BndCtx& c, AuthEventRecord& r) {
  if (c.serverSmrAtLeast5_16()) {
    UserMethodValues& v = c.userMethodValues();
    const uint64_t length = v.hasSecurIdText ? v.securIdText.size() : 0;
    c.compoundSigner.update(krv::session_labels::kSecurIdUserAuthSigningLabel, v.securIdText.data(),
                            static_cast<uint32_t>(length), 0);
    v.freeSecurIdText();
  }
  user_method_common::startExchange(this, c, r, securIdState<ExchangeState>(), false);
}

void WaitPromptResponseState::onPassthruPromptResponse(BndCtx& c, AuthEventRecord& r) {
  user_method_common::releaseUserPrompt(c);
  uint8_t* record = r.payloadLength >= 28 ? r.payload() : nullptr;
  const uint32_t status = record ? le32(record + 16) : 0xFFFFFFFFu;
  if (status == 0x80000002u) {
    authEntityTable().authEntityResetCredentials(c.userEntity);
    return c.exitWithEvent(evCode(AuthEventCode::DLG_USER_CANCEL));
  }
  // Only a complete answer (status 0, the whole record) is sent.
  if (record && status == 0 && le32(record + 24) == kSecurIdPromptDataLength &&
      r.payloadLength >= kSecurIdPromptSize) {
    char16_t answer[257] = {};
    std::memcpy(answer, record + 32, 512);
    uint32_t units = 0;
    while (units < 256 && answer[units]) ++units;
    authSecurIdSendPromptResponse(c, answer, units);
    OPENSSL_cleanse(answer, sizeof answer);
    OPENSSL_cleanse(record + 32, 512);
  }
  bindingEnter(this, c, securIdState<WaitPromptChallengeState>());
}

class SecurIdPapTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit SecurIdPapTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = securIdState<InitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  // The session core learns that the SecurID conversation is over, whatever its outcome.
  ~SecurIdPapTreeCtx() override { clientNotifyCode(15, 0); }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<SecurIdPapFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
      case E::SECURID_PAP_CHALLENGE: return st->onSecurIdPapChallenge(*c, *r);
      case E::SECURID_PROMPT_CHALLENGE: return st->onSecurIdPromptChallenge(*c, *r);
      case E::PASSTHRU_PROMPT_RESPONSE: return st->onPassthruPromptResponse(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace securid_pap_machine

std::vector<uint8_t> securIdPromptRecord(uint32_t kind, uint32_t bindingId, uint32_t userEntity,
                                         const uint8_t* newPinInfo) {
  std::vector<uint8_t> r(kSecurIdPromptSize, 0);
  const AuthPromptRecord head{kind, user_method_common::kUserPromptKind, bindingId, userEntity, 0, 0,
                              kSecurIdPromptDataLength};
  std::memcpy(r.data(), &head, sizeof head);
  if (kind == 6 && newPinInfo) std::memcpy(r.data() + kSecurIdNewPinOffset, newPinInfo, kSecurIdNewPinLength);
  return r;
}

BaseBindTreeCtx* authMakeSecurIdPapTreeCtx(BndCtx* context) {
  return new (std::nothrow) securid_pap_machine::SecurIdPapTreeCtx(context);
}
