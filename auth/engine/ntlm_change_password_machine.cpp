// The NTLM password change: InitChangePassword asks the host for the old and
// the new password, WaitingForNewPassword sends the change blocks,
// WaitingForChangePassword takes the server's verdict (a refusal prompts
// again with its status), WaitingForTimer holds a confirmed change back for
// the configured delay.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "auth/auth_entity_services.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/ntlm_machine.h"
#include "auth/engine/ntlm_password_change.h"
#include "auth/engine/prompt_bridge.h"
#include "auth/engine/user_method_common.h"
#include "core/delayed_callback.h"
#include "services/auth/auth_services.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"

namespace ntlm_change_password_machine {

using namespace binding_common;

constexpr uint32_t kClientPasswordChangeDelaySetting = 1071;
constexpr uint32_t kDefaultPassChangeDelaySeconds = 15;

// The status shown in the next prompt after a refused change.
uint32_t refusalStatus(uint32_t code) {
  switch (static_cast<AuthEventCode>(code)) {
    case AuthEventCode::NTLM_PASS_CHANGE_RESTRICTION: return 0x80070016u;
    case AuthEventCode::NTLM_PASS_WRONG_PASSWORD: return 0x80070017u;
    default: return 0x80070018u;  // expired again, or the change failed
  }
}

// The user entity's current names (UTF-16, at most 255 units), wiped by the caller.
bool currentNames(BndCtx& c, char16_t (&user)[256], char16_t (&domain)[256]) {
  return authEntityTable().authEntityGetCredentials(c.userEntity, user, 255, domain, 255, nullptr, 0) ==
         kStatusSuccess;
}

// Builds and sends the change-password prompt: 0, 0x80000001 without
// memory, or the bridge's refusal.
Status sendPrompt(BndCtx& c) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityRaiseState(c.userEntity, 4);
  std::vector<uint8_t> record(kNtlmChangePromptSize, 0);
  const AuthPromptRecord head{1, user_method_common::kUserPromptKind, c.bindingIdValue, c.userEntity, 0, 0,
                              kNtlmChangePromptDataLength};
  std::memcpy(record.data(), &head, sizeof head);
  std::memcpy(record.data() + kNtlmChangePromptStatusOffset, &c.lastError.status, 4);
  c.setCredentialSelection(nullptr);
  char16_t user[256] = {}, domain[256] = {};
  if (currentNames(c, user, domain)) {
    std::memcpy(record.data() + kNtlmChangePromptUserOffset, user, 512);
    std::memcpy(record.data() + kNtlmChangePromptDomainOffset, domain, 512);
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  c.clearCollectCredentials();
  const Status s = authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record.data()), c.userEntity, &c);
  OPENSSL_cleanse(record.data(), record.size());
  if (s != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError,
                     "auth/NTLMChangePwdFSM:214");
  }
  return s;
}

// A UTF-16 field of the answer, up to its first NUL (at most 256 units).
std::u16string promptText(const uint8_t* field) {
  char16_t units[256];
  std::memcpy(units, field, sizeof units);
  uint32_t n = 0;
  while (n < 256 && units[n]) ++n;
  std::u16string text(units, n);
  OPENSSL_cleanse(units, sizeof units);
  return text;
}

void wipe(std::u16string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
}

class NTLMChangePasswordFSM : public BindFSM {
 public:
  virtual void onNewNtlmPassword(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onChangeSuccessful(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onChangeFailed(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

template <class S>
NTLMChangePasswordFSM* changeState() {
  static S s;
  return &s;
}

class InitState final : public NTLMChangePasswordFSM {
 public:
  const char* name() const override { return "InitChangePassword"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class WaitingForNewPasswordState final : public NTLMChangePasswordFSM {
 public:
  const char* name() const override { return "WaitingForNewPassword"; }
  void onNewNtlmPassword(BndCtx& c, AuthEventRecord& r) override;
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override {
    leavePrompt(c, r);
    authEntityTable().authEntityResetCredentials(c.userEntity);
    if (c.bound && c.authenticationMode == 8) return c.exitFailed(126, 0);
    c.exitForwarding(&r);
  }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override {
    leavePrompt(c, r);
    c.exitForwarding(&r);
  }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override {
    leavePrompt(c, r);
    authEntityTable().authEntityResetCredentials(c.userEntity);
    c.exitForwarding(&r);
  }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    user_method_common::withdrawUserPrompt(c);
    BindFSM::onError(c, r);
  }

 private:
  static void leavePrompt(BndCtx& c, const AuthEventRecord& r) {
    if (user_method_common::isDialogEvent(r.code)) {
      user_method_common::releaseUserPrompt(c);
    } else {
      user_method_common::withdrawUserPrompt(c);
    }
  }
};

class WaitingForChangePasswordState final : public NTLMChangePasswordFSM {
 public:
  const char* name() const override { return "WaitingForChangePassword"; }
  void onChangeSuccessful(BndCtx& c, AuthEventRecord& r) override;
  void onChangeFailed(BndCtx& c, AuthEventRecord& r) override;
};

class WaitingForTimerState final : public NTLMChangePasswordFSM {
 public:
  const char* name() const override { return "WaitingForTimer"; }
  void onChangeSuccessful(BndCtx& c, AuthEventRecord& r) override {
    if (c.ntlmValues) c.ntlmValues->cancelPassChangeTimer();
    c.exitForwarding(&r);
  }
};

void InitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  if (!krv::isDialogQuellEnabled()) return c.exitFailed(147, 0);
  if (sendPrompt(c) != kStatusSuccess) return c.exitFailed(138, 0);
  bindingEnter(this, c, changeState<WaitingForNewPasswordState>());
}

void WaitingForNewPasswordState::onNewNtlmPassword(BndCtx& c, AuthEventRecord& r) {
  user_method_common::releaseUserPrompt(c);
  AuthEntityTableServices& t = authEntityTable();
  std::u16string oldPassword, newPassword;
  if (r.payloadLength >= kNtlmChangePromptSize) {
    oldPassword = promptText(r.payload() + kNtlmChangePromptOldOffset);
    newPassword = promptText(r.payload() + kNtlmChangePromptNewOffset);
    OPENSSL_cleanse(r.payload() + kNtlmChangePromptOldOffset, 1024);
  }
  // The new password is the user's from now on, before the server confirms;
  // a refusal, cancel or disconnect resets the credentials again.
  t.authEntitySetSecret(c.userEntity, newPassword.c_str());
  NtlmPasswordChangeBlocks blocks;
  if (ntlmBuildPasswordChange(oldPassword, newPassword, blocks) == kStatusSuccess) {
    char16_t user[256] = {}, domain[256] = {};
    currentNames(c, user, domain);
    std::u16string userText(user), domainText(domain);
    // The machine goes on whatever the send returns: the server's verdict decides.
    authNtlmSendChangePassword(c, userText, domainText, blocks.newUnderOldNt, blocks.oldNtUnderNewNt,
                               blocks.newUnderLm, blocks.lmUnderNewNt);
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(domain, sizeof domain);
    wipe(userText);
    wipe(domainText);
  }
  wipe(oldPassword);
  wipe(newPassword);
  bindingEnter(this, c, changeState<WaitingForChangePasswordState>());
}

void WaitingForChangePasswordState::onChangeSuccessful(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntitySuppressNotice(c.userEntity);
  if (ntlmPassChangeDelaySeconds() == 0) return c.exitForwarding(&r);
  if (!c.ntlmValues) c.ntlmValues.reset(new (std::nothrow) NtlmV2Values);
  if (!c.ntlmValues) return c.exitForwarding(&r);
  c.ntlmValues->startPassChangeTimer(c.bindingIdValue);
  bindingEnter(this, c, changeState<WaitingForTimerState>());
}

void WaitingForChangePasswordState::onChangeFailed(BndCtx& c, AuthEventRecord& r) {
  // The refused password stored early is no one's: the secret goes, the
  // names stay for the next prompt.
  authEntityTable().authEntitySetSecret(c.userEntity, u"");
  if (!krv::isDialogQuellEnabled()) return c.exitWithEvent(evCode(AuthEventCode::DLG_USER_DISCONNECT));
  c.lastError.status = refusalStatus(r.code);
  if (sendPrompt(c) != kStatusSuccess) return c.exitFailed(138, 0);
  bindingEnter(this, c, changeState<WaitingForNewPasswordState>());
}

class NTLMChangePasswordTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit NTLMChangePasswordTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current), binding_(c) {
    currentState = changeState<InitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~NTLMChangePasswordTreeCtx() override {
    if (binding_->ntlmValues) binding_->ntlmValues->cancelPassChangeTimer();
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<NTLMChangePasswordFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::SSI_RELEASE:
        c->markSsiReleased(c->bindingIdValue);
        return st->onError(*c, *r);
      case E::ERROR: return st->onError(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::NEW_NTLM_PASSWORD: return st->onNewNtlmPassword(*c, *r);
      case E::NTLM_PASS_CHANGE_SUCCESSFUL: return st->onChangeSuccessful(*c, *r);
      case E::NTLM_PASS_EXPIRED_CHANGE_ALLOWED:
      case E::NTLM_PASS_CHANGE_RESTRICTION:
      case E::NTLM_PASS_WRONG_PASSWORD:
      case E::NTLM_PASS_CHANGE_FAILED: return st->onChangeFailed(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }

 private:
  BndCtx* binding_;
};

void passChangeTimerFired(void* context, void*) {
  authPostEvent(static_cast<uint32_t>(AuthEventCode::NTLM_PASS_CHANGE_SUCCESSFUL),
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)), 0, nullptr);
}

}  // namespace ntlm_change_password_machine

uint32_t ntlmPassChangeDelaySeconds() {
  uint32_t v = 0xFFFFFFFFu;
  if (krv::configGetDwordSetting(ntlm_change_password_machine::kClientPasswordChangeDelaySetting, &v) ==
          kStatusSuccess &&
      v != 0xFFFFFFFFu)
    return v;
  v = 0xFFFFFFFFu;
  if (krv::configGetDword(&v, "PassChangeDelay", nullptr, krv::ConfigScope::ProfileSettings) == kStatusSuccess &&
      v != 0xFFFFFFFFu)
    return v;
  return ntlm_change_password_machine::kDefaultPassChangeDelaySeconds;
}

void NtlmV2Values::startPassChangeTimer(uint32_t bindingId) {
  cancelPassChangeTimer();
  passChangeTimer = scheduleDelayedCallback(ntlmPassChangeDelaySeconds() * 1000,
                                            ntlm_change_password_machine::passChangeTimerFired,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>(bindingId)), nullptr);
}

void NtlmV2Values::cancelPassChangeTimer() {
  if (passChangeTimer) cancelDelayedCallback(passChangeTimer);
  passChangeTimer = 0;
}

BaseBindTreeCtx* authMakeNtlmChangePasswordTreeCtx(BndCtx* context) {
  return new (std::nothrow) ntlm_change_password_machine::NTLMChangePasswordTreeCtx(context);
}
