// The logon notice machine: the server's notice text shown to the user
// through a prompt record, or accepted for the user when no dialog is due.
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
#include "base/text/utf.h"

namespace logon_notice_machine {

using namespace binding_common;
using prompt_wait_machine::PromptWaitFSM;
using user_method_common::isDialogEvent;
using user_method_common::releaseUserPrompt;
using user_method_common::withdrawUserPrompt;

constexpr uint32_t kNoticePromptKind = 16;

class InitState final : public PromptWaitFSM {
 public:
  const char* name() const override { return "InitLogonDialog"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class WaitState final : public PromptWaitFSM {
 public:
  const char* name() const override { return "WaitDialogComplete"; }
  void onAnswered(BndCtx& c, AuthEventRecord&) override {
    releaseUserPrompt(c);
    c.exitWithEvent(evCode(AuthEventCode::LOGON_NOTICE_ACCEPTED));
  }
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override { answered(c, r); }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override { answered(c, r); }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { answered(c, r); }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    withdrawUserPrompt(c);
    BindFSM::onError(c, r);
  }
  void onRelease(BndCtx& c, AuthEventRecord& r) override {
    c.markSsiReleased(c.bindingIdValue);
    onError(c, r);
  }

 private:
  static void answered(BndCtx& c, AuthEventRecord& r) {
    if (isDialogEvent(r.code))
      releaseUserPrompt(c);
    else
      withdrawUserPrompt(c);
    c.exitForwarding(&r);
  }
};

void InitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  const uint32_t accepted = evCode(AuthEventCode::LOGON_NOTICE_ACCEPTED);
  if (c.connection && c.connection->userOnly && !c.implicitAuthDone && !c.deviceAuthenticated)
    return c.exitWithEvent(accepted);
  AuthEntityTableServices& t = authEntityTable();
  if (!t.authEntityWasAuthWithoutNotice(c.userEntity)) {
    const uint32_t last = t.authEntityGetLastReason(c.userEntity);
    if (last != 0 && (last == 12 || (getDisconnectReasonFlags(last) & 3) == 2)) return c.exitWithEvent(accepted);
  }
  if (!krv::isDialogQuellEnabled()) return c.exitWithEvent(evCode(AuthEventCode::DLG_USER_DISCONNECT));
  const std::vector<uint8_t> record =
      authLogonNoticePromptRecord(c.bindingIdValue, c.userEntity, c.getContinuityName() ? c.getContinuityName() : "");
  if (record.empty()) return c.exitFailed(138, 0);
  if (authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record.data()), c.userEntity, &c) !=
      kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError, "logon notice");
    return c.exitFailed(138, 0);
  }
  static WaitState wait;
  bindingEnter(this, c, &wait);
}

using LogonNoticeTreeCtx = prompt_wait_machine::PromptWaitTreeCtx<InitState, AuthEventCode::LOGON_NOTICE_ACCEPTED>;

}  // namespace logon_notice_machine

std::vector<uint8_t> authLogonNoticePromptRecord(uint32_t bindingId, uint32_t entityId, const char* text) {
  const size_t bytes = std::strlen(text);
  size_t units = 0;
  if (bytes && utf8ToUtf16(text, bytes, nullptr, 0, &units, false) != kStatusSuccess && units == 0) return {};
  std::vector<uint8_t> r(sizeof(AuthPromptRecord) + 8 + 2 * units, 0);
  const AuthPromptRecord head{3, logon_notice_machine::kNoticePromptKind, bindingId, entityId, 0, 0,
                              static_cast<uint32_t>(8 + 2 * units)};
  std::memcpy(r.data(), &head, sizeof head);
  const uint32_t words[2] = {static_cast<uint32_t>(AuthEventCode::DLG_USER_DISCONNECT), static_cast<uint32_t>(units)};
  std::memcpy(r.data() + sizeof head, words, sizeof words);
  if (units) {
    std::vector<char16_t> converted(units);
    size_t written = 0;
    if (utf8ToUtf16(text, bytes, converted.data(), units, &written, false) != kStatusSuccess || written != units)
      return {};
    std::memcpy(r.data() + sizeof head + 8, converted.data(), 2 * units);
  }
  return r;
}

BaseBindTreeCtx* authMakeLogonNoticeTreeCtx(BndCtx* context) {
  return new (std::nothrow) logon_notice_machine::LogonNoticeTreeCtx(context);
}
