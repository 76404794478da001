// The BiometricCheck machine: a prompt record asks the host application for
// the user's biometric confirmation; there is no biometric facility on this
// platform, so the host's answer to the record is the check.
#include <cstring>
#include <new>

#include "client/security/auth_new/auth_entity_services.h"
#include "client/security/auth_new/engine/binding_common.h"
#include "client/security/auth_new/engine/binding_events.h"
#include "client/security/auth_new/engine/binding_machine.h"
#include "client/security/auth_new/engine/bnd_ctx.h"
#include "client/security/auth_new/engine/hvx_connection.h"
#include "client/security/auth_new/engine/prompt_bridge.h"
#include "client/security/auth_new/engine/user_method_common.h"
#include "provider/session/session_services.h"
#include "util/config/named_settings.h"
#include "util/config/numbered_settings.h"

namespace biometric_check_machine {

using namespace binding_common;
using user_method_common::isDialogEvent;
using user_method_common::releaseUserPrompt;
using user_method_common::withdrawUserPrompt;

constexpr uint32_t kBiometricPromptKind = 16;

class BiometricCheckFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  virtual void onBiometricCheckSuccess(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onRelease(BndCtx& c, AuthEventRecord& r) {
    c.markSsiReleased(c.bindingIdValue);
    BindFSM::onError(c, r);
  }
};

class InitState final : public BiometricCheckFSM {
 public:
  const char* name() const override { return "InitBiometricCheck"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class WaitState final : public BiometricCheckFSM {
 public:
  const char* name() const override { return "WaitBiometricComplete"; }
  void onBiometricCheckSuccess(BndCtx& c, AuthEventRecord&) override {
    releaseUserPrompt(c);
    c.exitWithEvent(evCode(AuthEventCode::BIOMETRIC_CHECK_SUCCESS));
  }
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override { declined(c, r); }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override { declined(c, r); }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { declined(c, r); }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    withdrawUserPrompt(c);
    BindFSM::onError(c, r);
  }
  void onRelease(BndCtx& c, AuthEventRecord& r) override {
    withdrawUserPrompt(c);
    BiometricCheckFSM::onRelease(c, r);
  }

 private:
  static void declined(BndCtx& c, AuthEventRecord& r) {
    if (isDialogEvent(r.code))
      releaseUserPrompt(c);
    else
      withdrawUserPrompt(c);
    c.exitFailed(150, 0);
  }
};

void InitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  if (c.connection && c.connection->userOnly) return c.exitWithEvent(evCode(AuthEventCode::BIOMETRIC_CHECK_SUCCESS));
  const uint32_t last = authEntityTable().authEntityGetLastReason(c.userEntity);
  if (last != 0 && (last == 12 || (getDisconnectReasonFlags(last) & 3) == 2))
    return c.exitWithEvent(evCode(AuthEventCode::BIOMETRIC_CHECK_SUCCESS));
  if (!krv::isDialogQuellEnabled()) return c.exitWithEvent(evCode(AuthEventCode::DLG_USER_DISCONNECT));
  uint32_t setting = 0;
  const bool required = krv::configGetDwordSetting(1193, &setting) == kStatusSuccess && setting == 1;
  const std::vector<uint8_t> record = authBiometricPromptRecord(c.bindingIdValue, c.userEntity, required);
  if (authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record.data()), c.userEntity, &c) !=
      kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError, "biometric check");
    return c.exitFailed(138, 0);
  }
  static WaitState wait;
  bindingEnter(this, c, &wait);
}

class BiometricCheckTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit BiometricCheckTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    static InitState init;
    currentState = &init;
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<BiometricCheckFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::SSI_RELEASE: return st->onRelease(*c, *r);
      case E::ERROR: return st->onError(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::DLG_USER_CANCEL:
      case E::USER_CANCEL: return st->onUserCancel(*c, *r);
      case E::DLG_USER_BYPASS:
      case E::USER_BYPASS: return st->onUserBypass(*c, *r);
      case E::DLG_USER_DISCONNECT:
      case E::USER_DISCONNECT: return st->onUserDisconnect(*c, *r);
      case E::BIOMETRIC_CHECK_SUCCESS: return st->onBiometricCheckSuccess(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace biometric_check_machine

std::vector<uint8_t> authBiometricPromptRecord(uint32_t bindingId, uint32_t entityId, bool required) {
  std::vector<uint8_t> r(sizeof(AuthPromptRecord) + 8, 0);
  const AuthPromptRecord head{32, biometric_check_machine::kBiometricPromptKind, bindingId, entityId, 0, 0, 8};
  std::memcpy(r.data(), &head, sizeof head);
  const uint32_t answer = static_cast<uint32_t>(AuthEventCode::DLG_USER_DISCONNECT);
  std::memcpy(r.data() + sizeof head, &answer, 4);
  r[sizeof head + 4] = required ? 1 : 0;
  return r;
}

BaseBindTreeCtx* authMakeBiometricCheckTreeCtx(BndCtx* context) {
  return new (std::nothrow) biometric_check_machine::BiometricCheckTreeCtx(context);
}
