// The BiometricCheck machine: a prompt record asks the host application for
// the user's biometric confirmation; there is no biometric facility on this
// platform, so the host's answer to the record is the check.
#include <cstring>
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/prompt_bridge.h"
#include "auth/engine/prompt_wait_machine.h"
#include "auth/engine/user_method_common.h"
#include "services/session/session_services.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"

namespace biometric_check_machine {

using namespace binding_common;
using prompt_wait_machine::PromptWaitFSM;
using user_method_common::isDialogEvent;
using user_method_common::releaseUserPrompt;
using user_method_common::withdrawUserPrompt;

constexpr uint32_t kBiometricPromptKind = 16;

class InitState final : public PromptWaitFSM {
 public:
  const char* name() const override { return "InitBiometricCheck"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class WaitState final : public PromptWaitFSM {
 public:
  const char* name() const override { return "WaitBiometricComplete"; }
  void onAnswered(BndCtx& c, AuthEventRecord&) override {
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
    PromptWaitFSM::onRelease(c, r);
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

using BiometricCheckTreeCtx =
    prompt_wait_machine::PromptWaitTreeCtx<InitState, AuthEventCode::BIOMETRIC_CHECK_SUCCESS>;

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
