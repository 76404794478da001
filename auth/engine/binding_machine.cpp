#include "auth/engine/ntlm_machine.h"
#include "auth/engine/binding_machine.h"

#include <cstring>
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/authenticate_user_machine.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/device_auth_machine.h"
#include "auth/engine/implicit_auth_machine.h"
#include "auth/engine/eap_r3_service.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/keyx_machine.h"
#include "auth/engine/negotiate_machines.h"
#include "auth/engine/user_methods.h"
#include "services/session/session_services.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"

namespace binding_machine {

using namespace binding_common;

AuthBindingChildMakers& childMakers() {
  static AuthBindingChildMakers makers = authDefaultBindingChildMakers();
  return makers;
}

bool& serviceStarted() {
  static bool started = true;
  return started;
}

uint32_t biometricsSetting() {
  uint32_t v = 0;
  return krv::configGetDwordSetting(1193, &v) == kStatusSuccess ? v : 0;
}

// --- machine and states ---------------------------------------------------------------

class BindingFSM : public BindFSM {
 public:
  virtual void onReconnectAllEntities(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onZanservStarted(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onZanservReady(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onBeginImplicitAuth(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onBeginDeviceAuth(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onBeginUserAuth(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onAuthModeObtained(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onAuthMode(BndCtx& c, AuthEventRecord& r);
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onImplicitAuthComplete(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onDeviceAuthenticated(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onBiometricCheckSuccess(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onSsiRelease(BndCtx& c, AuthEventRecord& r) { releaseWhileRunning(c, r); }
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override;
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override;
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override;
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { unhandled(c, r.code); }

  // The context's failure handler (CHILD_DISCONNECTED).
  void childFailed(BndCtx& c);
};

#define BINDING_STATE(Class, Name, Body)                 \
  class Class final : public BindingFSM {                \
   public:                                               \
    const char* name() const override { return Name; }   \
    Body                                                 \
  };

BINDING_STATE(BindingFSMInitState, "InitBinding",
              void onInitAction(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMWaitOnFirstUserConnectState, "WaitOnFirstUserConnect",
              void onUserAtDesktop(BndCtx& c, AuthEventRecord& r) override;
              void onUserConnected(BndCtx& c, AuthEventRecord& r) override;
              void onReconnectAllEntities(BndCtx& c, AuthEventRecord& r) override;
              void onZanservStarted(BndCtx&, AuthEventRecord&) override {})
BINDING_STATE(BindingFSMWaitOnBiometricsCompleteState, "WaitOnBiometricsComplete",
              void onBiometricCheckSuccess(BndCtx& c, AuthEventRecord& r) override;
              void onZanservStarted(BndCtx&, AuthEventRecord&) override {})
BINDING_STATE(BindingFSMWaitOnZanServReadyState, "WaitOnZanServReady",
              void onZanservStarted(BndCtx& c, AuthEventRecord& r) override;
              void onZanservReady(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMNegotiateAuthState, "NegotiateAuth",
              void onBeginImplicitAuth(BndCtx& c, AuthEventRecord& r) override;
              void onBeginDeviceAuth(BndCtx& c, AuthEventRecord& r) override;
              void onBeginUserAuth(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMImplicitAuthState, "ImplicitAuth",
              void onImplicitAuthComplete(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMWaitOnRedirectionAfterIMAState, "WaitOnRedirectionAfterIMA",
              void onNoRedirection(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMDeviceAuthState, "DeviceAuth",
              void onDeviceAuthenticated(BndCtx& c, AuthEventRecord& r) override;
              void onEntityRejected(BndCtx& c, AuthEventRecord& r) override;
              void onUserCancel(BndCtx& c, AuthEventRecord& r) override;
              void onUserBypass(BndCtx& c, AuthEventRecord& r) override;
              void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override;
              bool giveUpDeviceStep(BndCtx& c);)
BINDING_STATE(BindingFSMNegotiateModeState, "NegotiateMode",
              void onAuthModeObtained(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMWaitOnRedirectionAfterDAState, "WaitOnRedirectionAfterDA",
              void onNoRedirection(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMNegotiateUserAuthState, "NegotiateUserAuth",
              void onBeginUserAuth(BndCtx& c, AuthEventRecord& r) override;)
BINDING_STATE(BindingFSMUserAuthState, "UserAuth",
              void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) override;)
// Every late event is dropped silently while the release is awaited.
BINDING_STATE(BindingFSMWaitOnSsiReleaseState, "WaitOnSsiRelease",
              void onSsiRelease(BndCtx& c, AuthEventRecord& r) override { finishOnRelease(c, r); }
              void onVerifySignature(BndCtx&, AuthEventRecord&) override {}
              void onKeysExchanged(BndCtx&, AuthEventRecord&) override {}
              void onUserAtDesktop(BndCtx&, AuthEventRecord&) override {}
              void onUserConnected(BndCtx&, AuthEventRecord&) override {}
              void onSessionResumed(BndCtx&, AuthEventRecord&) override {}
              void onNoRedirection(BndCtx&, AuthEventRecord&) override {}
              void onUserCancel(BndCtx&, AuthEventRecord&) override {}
              void onUserBypass(BndCtx&, AuthEventRecord&) override {}
              void onUserDisconnect(BndCtx&, AuthEventRecord&) override {}
              void onUserLoggedOff(BndCtx&, AuthEventRecord&) override {}
              void onReconnectAllEntities(BndCtx&, AuthEventRecord&) override {}
              void onBeginDeviceAuth(BndCtx&, AuthEventRecord&) override {}
              void onBeginUserAuth(BndCtx&, AuthEventRecord&) override {}
              void onAuthModeObtained(BndCtx&, AuthEventRecord&) override {}
              void onAuthMode(BndCtx&, AuthEventRecord&) override {}
              void onEntityRejected(BndCtx&, AuthEventRecord&) override {}
              void onDeviceAuthenticated(BndCtx&, AuthEventRecord&) override {}
              void onUserAuthenticated(BndCtx&, AuthEventRecord&) override {})

#undef BINDING_STATE

template <class S>
BindingFSM* state() {
  static S s;
  return &s;
}

// --- entering states (each with its entry actions) ----------------------------------------

void enterWaitFirstUser(BindFSM* from, BndCtx& c) {
  bindingEnter(from, c, state<BindingFSMWaitOnFirstUserConnectState>());
  c.awaitingUser = 1;
  c.firstUserWait = 1;
}

void enterServiceWait(BindFSM* from, BndCtx& c) {
  bindingEnter(from, c, state<BindingFSMWaitOnZanServReadyState>());
  c.awaitingServiceReady = 1;
  if (serviceStarted()) postFront(c, AuthEventCode::ZANSERV_STARTED);
}

void enterSsiWait(BindFSM* from, BndCtx& c) {
  bindingEnter(from, c, state<BindingFSMWaitOnSsiReleaseState>());
  c.awaitingUser = 0;
  c.awaitingSsiRelease = 1;
}

// Enters the state, then starts the child the maker gives (with INIT_ACTION).
template <class Make>
void enterWithChild(BindFSM* from, BndCtx& c, BindFSM* next, Make make, const uint32_t* initPayload = nullptr) {
  bindingEnter(from, c, next);
  TreeCtx* me = c.current;
  startChild(c, me, make(), initPayload);
}

void enterNegotiateAuth(BindFSM* from, BndCtx& c, BindFSM* next) {
  auto make = childMakers().negotiateAuth;
  enterWithChild(from, c, next, [&] { return make ? make(&c) : nullptr; });
}

void enterNegotiateMode(BindFSM* from, BndCtx& c, uint32_t unsolicited) {
  auto make = childMakers().negotiateMode;
  enterWithChild(from, c, state<BindingFSMNegotiateModeState>(),
                 [&] { return make ? make(&c, unsolicited) : nullptr; });
}

void enterUserAuth(BindFSM* from, BndCtx& c) {
  auto make = childMakers().userAuth;
  const uint32_t user = c.userEntity;
  bindingEnter(from, c, state<BindingFSMUserAuthState>());
  c.awaitingUser = 0;
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr, &user);
}

// The SSI-wait or the fatal unbind after a report.
void reportOrUnbind(BindFSM* from, BndCtx& c, Status status, uint32_t reason, uint32_t noticeIfNot, bool dialog) {
  if (c.reportDisconnect(status, reason)) {
    if (dialog) c.internalUnbind = 1;
    return enterSsiWait(from, c);
  }
  noticeAndUnbind(c, noticeIfNot);
}

bool isDialog(const AuthEventRecord& r) {
  return r.code == evCode(AuthEventCode::DLG_USER_CANCEL) || r.code == evCode(AuthEventCode::DLG_USER_BYPASS) ||
         r.code == evCode(AuthEventCode::DLG_USER_DISCONNECT);
}

// --- machine-wide operations -----------------------------------------------------------

void BindingFSM::onAuthMode(BndCtx& c, AuthEventRecord& r) {
  c.current->repostCopyFront(&r);
  enterNegotiateMode(this, c, 1);
}

void BindingFSM::onUserCancel(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityResetCredentials(c.credentialEntity);
  c.detachAllEntities(c.bindingIdValue);
  c.credentialEntity = 0xFFFFFFFFu;
  const bool dialog = isDialog(r);
  const uint32_t notice = dialog ? kNoticeInternalUnbindFatal : kNoticeUnbindFatal;
  if (c.ssiReleased) return noticeAndUnbind(c, notice);
  reportOrUnbind(this, c, kStatusAuthUserAtDesktop, krv::isTrayMenuEnabled() ? 50 : 51, notice, dialog);
}

void BindingFSM::onUserBypass(BndCtx& c, AuthEventRecord& r) {
  c.detachAllEntities(c.bindingIdValue);
  c.credentialEntity = 0xFFFFFFFFu;
  const bool dialog = isDialog(r);
  const uint32_t notice = dialog ? kNoticeInternalUnbindBypassed : kNoticeUnbindBypassed;
  if (c.ssiReleased) return noticeAndUnbind(c, notice);
  reportOrUnbind(this, c, makeStatus(0x80070013), 50, notice, dialog);
}

void BindingFSM::onUserDisconnect(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityResetCredentials(c.credentialEntity);
  c.detachAllEntities(c.bindingIdValue);
  c.credentialEntity = 0xFFFFFFFFu;
  const bool dialog = isDialog(r);
  const uint32_t notice = dialog ? kNoticeInternalUnbindFatal : kNoticeUnbindFatal;
  if (c.ssiReleased) return noticeAndUnbind(c, notice);
  krv::evt::report(krv::auth::EV_SSI_BINDING_USER_DISCONNECT, kEvtLevelDebug);
  reportOrUnbind(this, c, kStatusAuthUserAtDesktop, 51, notice, dialog);
}

void BindingFSM::childFailed(BndCtx& c) {
  const uint32_t r = c.getErrorReason();
  const Status s = c.getErrorStatus();
  const uint32_t f = getDisconnectReasonFlags(r);
  const bool detailed = (f & 0x2) && c.errorDetailFlag;
  if (!c.ssiReleased) {
    if (r == 0 || c.disconnectReported) return;
    recordLastReason(c, r);
    if (!c.reportDisconnect(s, r)) return noticeAndUnbind(c, kNoticeUnbindFatal);
    c.clearStoredCredentials(r);
    if ((r == 35 || r == 126) && !(f & 0x20) && !detailed) {
      c.detachAllEntities(c.bindingIdValue);
      c.credentialEntity = 0xFFFFFFFFu;
    }
    return enterSsiWait(this, c);
  }
  if (c.disconnectReported) return;
  failQueuedFrames(c);
  recordLastReason(c, r);
  c.clearStoredCredentials(r);
  auto cleanUp = [&] {
    c.detachAllEntities(c.bindingIdValue);
    c.userEntity = 0xFFFFFFFFu;
    c.credentialEntity = 0xFFFFFFFFu;
  };
  uint32_t notice = kNoticeInternalUnbind;
  if (r == 50) {
    cleanUp();
    notice = kNoticeUnbindBypassed;
  } else if (r == 51 || r == 126) {
    cleanUp();
    notice = kNoticeInternalUnbindFatal;
  } else if (f & 0x1) {
    notice = kNoticeInternalUnbindFatal;
  } else if ((f & 0x20) || detailed) {
    notice = kNoticeInternalUnbind;
  } else {
    cleanUp();
  }
  noticeAndUnbind(c, notice);
}

// --- states -----------------------------------------------------------------------------

void BindingFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  c.setKeyExchangeKind(0);
  c.setEncryptionId(7);
  c.setKeyExchangeVersion(0);
  c.requestKeyUpdate(0);
  AuthEntityTableServices& t = authEntityTable();
  const bool waitForUser = (c.connection && c.connection->waitForUser) || t.authEntityRegularCount() >= 1 ||
                           (t.authEntityExists(kAuthDefaultEntity) && t.authEntityGetLastReason(kAuthDefaultEntity) == 121) ||
                           biometricsSetting() != 0;
  switch (c.authenticationMode) {
    case 16:
      c.authenticationBehavior = 16;
      return waitForUser ? enterWaitFirstUser(this, c) : enterServiceWait(this, c);
    case 8:
      if (waitForUser) {
        c.authenticationBehavior = 64;
        return enterWaitFirstUser(this, c);
      }
      return c.authenticationBehavior == 64 ? enterWaitFirstUser(this, c) : enterServiceWait(this, c);
    default:
      return enterWaitFirstUser(this, c);
  }
}

void BindingFSMWaitOnFirstUserConnectState::onUserAtDesktop(BndCtx& c, AuthEventRecord& r) {
  c.firstUserWait = 0;
  postNotice(c, kNoticeUserConnected, payloadU32(r));
}

bool userOnlyTest(BndCtx& c) {
  if (c.authenticationMode != 2 || c.authenticationBehavior != 2) return false;
  AuthEntityTableServices& t = authEntityTable();
  if (t.authEntityIsHeld(kAuthDefaultEntity)) return false;
  if (c.connection && c.connection->userOnly) return true;
  const uint32_t last = t.authEntityGetLastReason(c.userEntity);
  return last != 0 && (last == 12 || (getDisconnectReasonFlags(last) & 3) == 2);
}

void BindingFSMWaitOnFirstUserConnectState::onUserConnected(BndCtx& c, AuthEventRecord& r) {
  const uint32_t e = payloadU32(r);
  if (authEntityTable().authEntityCheckMultipleUsers()) {
    c.firstUserWait = 0;
    return tooManyUsers(this, c, state<BindingFSMWaitOnSsiReleaseState>());
  }
  c.awaitingUser = 0;
  krv::evt::report(krv::auth::EV_SSI_USER_CONNECTED_TO_BINDING, kEvtLevelDebug, e, "Unknown?", "Unknown?",
                   c.bindingIdValue);
  c.setUserEntity(e);
  c.attachEntity(e);
  c.firstUserWait = 0;
  if (userOnlyTest(c)) c.authenticationBehavior = 1;
  if (biometricsSetting() != 0) {
    auto make = childMakers().biometricCheck;
    const uint32_t user = c.userEntity;
    return enterWithChild(this, c, state<BindingFSMWaitOnBiometricsCompleteState>(),
                          [&] { return make ? make(&c) : nullptr; }, &user);
  }
  enterServiceWait(this, c);
}

void BindingFSMWaitOnFirstUserConnectState::onReconnectAllEntities(BndCtx& c, AuthEventRecord&) {
  c.reconnectPending = 1;
  AuthEntityTableServices& t = authEntityTable();
  const uint32_t sole = t.authEntitySoleEntityForBinding(c.bindingIdValue);
  if (sole != 0xFFFFFFFFu) return postNotice(c, kNoticeUserConnected, sole);
  c.reconnectPending = 0;
  if (!t.authEntityCheckMultipleUsers()) return;
  c.firstUserWait = 0;
  tooManyUsers(this, c, state<BindingFSMWaitOnSsiReleaseState>());
}

void BindingFSMWaitOnBiometricsCompleteState::onBiometricCheckSuccess(BndCtx& c, AuthEventRecord&) {
  enterServiceWait(this, c);
}

void BindingFSMWaitOnZanServReadyState::onZanservStarted(BndCtx& c, AuthEventRecord&) {
  RequestBlock* m = eapR3AllocMessage(64, kEapR3Readiness, c.bindingIdValue);
  if (!m) return;
  if (eapR3PostMessage(m) < 0) eapR3FreeMessage(m);
}

void BindingFSMWaitOnZanServReadyState::onZanservReady(BndCtx& c, AuthEventRecord&) {
  c.awaitingServiceReady = 0;
  enterNegotiateAuth(this, c, state<BindingFSMNegotiateAuthState>());
}

void BindingFSMNegotiateAuthState::onBeginImplicitAuth(BndCtx& c, AuthEventRecord&) {
  if (!c.serverSmrAtLeast5_16() || c.implicitAuthDone)
    return failAtHead(c, 45, kBindingOriginMethodOrder);
  // The challenge NegotiateAuth put back at the head starts the child.
  auto make = childMakers().implicitAuth;
  bindingEnter(this, c, state<BindingFSMImplicitAuthState>());
  TreeCtx* me = c.current;
  adoptChild(c, me, make ? make(&c) : nullptr);
}

void BindingFSMNegotiateAuthState::onBeginDeviceAuth(BndCtx& c, AuthEventRecord&) {
  if (c.serverSmrAtLeast5_16() && !c.implicitAuthDone) return failAtHead(c, 45, kBindingOriginMethodOrder);
  auto make = childMakers().deviceAuth;
  const uint32_t entity = kAuthDefaultEntity;
  enterWithChild(this, c, state<BindingFSMDeviceAuthState>(), [&] { return make ? make(&c) : nullptr; },
                 &entity);
}

void BindingFSMNegotiateAuthState::onBeginUserAuth(BndCtx& c, AuthEventRecord&) {
  if (c.serverSmrAtLeast5_16() && !c.implicitAuthDone) return failAtHead(c, 45, kBindingOriginMethodOrder);
  enterUserAuth(this, c);
}

void BindingFSMImplicitAuthState::onImplicitAuthComplete(BndCtx& c, AuthEventRecord&) {
  c.implicitAuthDone = 1;
  if (c.connection) c.connection->postText(12346, nullptr);
  c.reportNegotiation();
  if (c.noRedirection) postFront(c, AuthEventCode::NO_REDIRECTION);
  bindingEnter(this, c, state<BindingFSMWaitOnRedirectionAfterIMAState>());
}

void BindingFSMWaitOnRedirectionAfterIMAState::onNoRedirection(BndCtx& c, AuthEventRecord&) {
  c.noRedirection = 1;
  enterNegotiateAuth(this, c, state<BindingFSMNegotiateAuthState>());
}

void BindingFSMDeviceAuthState::onDeviceAuthenticated(BndCtx& c, AuthEventRecord&) {
  c.deviceAuthenticated = 1;
  c.serverCredentialType = 0;
  c.serverAuthType = 0;
  if (!c.implicitAuthDone) c.notifyConnection(1);
  enterNegotiateMode(this, c, 0);
}

void BindingFSMDeviceAuthState::onEntityRejected(BndCtx& c, AuthEventRecord&) {
  if (c.authenticationMode == 2) {
    c.authenticationBehavior = 1;
    authEntityTable().authEntityDelete(kAuthDefaultEntity);
    return enterNegotiateMode(this, c, 0);
  }
  if (c.getErrorReason() == 0) return noticeAndUnbind(c, kNoticeUnbindFatal);
  if (c.ssiReleased || c.getErrorReason() == 121) return postFront(c, AuthEventCode::CHILD_DISCONNECTED);
  enterNegotiateMode(this, c, 0);
}

bool BindingFSMDeviceAuthState::giveUpDeviceStep(BndCtx& c) {
  if (c.getErrorReason() == 0 && c.getErrorStatus() == 0) return false;
  enterNegotiateMode(this, c, 0);
  return true;
}

void BindingFSMDeviceAuthState::onUserCancel(BndCtx& c, AuthEventRecord& r) {
  if (!giveUpDeviceStep(c)) BindingFSM::onUserCancel(c, r);
}
void BindingFSMDeviceAuthState::onUserBypass(BndCtx& c, AuthEventRecord& r) {
  if (!giveUpDeviceStep(c)) BindingFSM::onUserBypass(c, r);
}
void BindingFSMDeviceAuthState::onUserDisconnect(BndCtx& c, AuthEventRecord& r) {
  if (!giveUpDeviceStep(c)) BindingFSM::onUserDisconnect(c, r);
}

void BindingFSMNegotiateModeState::onAuthModeObtained(BndCtx& c, AuthEventRecord&) {
  const uint32_t mode = c.authenticationMode;
  c.signalConnection(6, &mode, sizeof mode);
  if (c.deviceAuthenticated) {
    if (!c.ssiReleased) {
      signalUser(c, c.credentialEntity);
      c.postCredentialEntity();
      if (!c.implicitAuthDone) c.reportNegotiation();
    }
    if (isValidEntityId(c.userEntity) && c.authenticationBehavior != 16) c.authenticationBehavior = 32;
    if (c.noRedirection) postFront(c, AuthEventCode::NO_REDIRECTION);
    return bindingEnter(this, c, state<BindingFSMWaitOnRedirectionAfterDAState>());
  }
  if (mode != 1) {
    const uint32_t reason = c.getErrorReason();
    if (reason == 51) return postFront(c, AuthEventCode::DLG_USER_DISCONNECT);
    if (reason == 50) return postFront(c, AuthEventCode::DLG_USER_BYPASS);
    if (reason == 126) return postFront(c, AuthEventCode::DLG_USER_CANCEL);
    if (reason != 0) {
      if (mode != 2) return postFront(c, AuthEventCode::CHILD_DISCONNECTED);
      krv::evt::report(krv::auth::EV_SSI_MODE_NEGOTIATION_WARNING, kEvtLevelWarning, reason, 34000 + reason,
                       c.bindingIdValue);
    }
  }
  if (mode == 2) c.authenticationBehavior = 1;
  if (c.authenticationBehavior == 1 || c.authenticationBehavior == 32)
    enterNegotiateAuth(this, c, state<BindingFSMNegotiateUserAuthState>());
}

void BindingFSMWaitOnRedirectionAfterDAState::onNoRedirection(BndCtx& c, AuthEventRecord&) {
  c.noRedirection = 1;
  if (c.deviceAuthenticated) {
    if (c.authenticationBehavior == 16) return c.exitWithEvent(evCode(AuthEventCode::BOUND));
    if (c.authenticationBehavior == 8) {
      if (authEntityTable().authEntityFindAtDesktop() == 0xFFFFFFFFu)
        return c.exitWithEvent(evCode(AuthEventCode::BOUND));
      return failAtHead(c, 129, kBindingOriginUnattendedUser);
    }
  }
  enterNegotiateAuth(this, c, state<BindingFSMNegotiateUserAuthState>());
}

void BindingFSMNegotiateUserAuthState::onBeginUserAuth(BndCtx& c, AuthEventRecord&) { enterUserAuth(this, c); }

void BindingFSMUserAuthState::onUserAuthenticated(BndCtx& c, AuthEventRecord&) {
  if (c.authenticationMode == 1) {
    const uint32_t mode = c.authenticationMode;
    c.signalConnection(6, &mode, sizeof mode);
  }
  signalUser(c, c.userEntity);
  c.postCredentialEntity();
  if (!c.implicitAuthDone && !c.deviceAuthenticated) c.reportNegotiation();
  c.exitWithEvent(evCode(AuthEventCode::BOUND));
}

// --- the context -----------------------------------------------------------------------

class BindingTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit BindingTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    c->awaitingUser = 0;
    currentState = state<BindingFSMInitState>();
    TreeFSM::traceEnter(currentState, c);
  }

  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<BindingFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::CHILD_DISCONNECTED: return st->childFailed(*c);
      case E::ERROR: return errorEvent(*c, *r);
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::SSI_RELEASE: return st->onSsiRelease(*c, *r);
      case E::IMPLICIT_AUTH_COMPLETE: return st->onImplicitAuthComplete(*c, *r);
      case E::DEVICE_AUTHENTICATED: return st->onDeviceAuthenticated(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::USER_AUTHENTICATED: return st->onUserAuthenticated(*c, *r);
      case E::AUTH_MODE_OBTAINED: return st->onAuthModeObtained(*c, *r);
      case E::BEGIN_IMPLICIT_AUTH: return st->onBeginImplicitAuth(*c, *r);
      case E::BEGIN_DEVICE_AUTH: return st->onBeginDeviceAuth(*c, *r);
      case E::BEGIN_USER_AUTH: return st->onBeginUserAuth(*c, *r);
      case E::RECONNECT_ALL_ENTITIES: return st->onReconnectAllEntities(*c, *r);
      case E::AUTH_MODE: return st->onAuthMode(*c, *r);
      case E::ZANSERV_STARTED:
        serviceStarted() = true;
        return st->onZanservStarted(*c, *r);
      case E::ZANSERV_READY: return st->onZanservReady(*c, *r);
      case E::BIOMETRIC_CHECK_SUCCESS: return st->onBiometricCheckSuccess(*c, *r);
      case E::IN_RANGE_TEST:
      case E::BLOCK_IO: return unhandled(*c, r->code);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) unhandled(*c, r->code);
    }
  }
};

}  // namespace binding_machine

using binding_machine::BindingTreeCtx;
using binding_machine::childMakers;
using binding_machine::serviceStarted;

// The EAP user machine comes from the EAP registration's slot (the EAP
// subsystem links the engine, not the reverse); without it EAP cannot start.
static BaseBindTreeCtx* eapUserFromSlot(BndCtx* context) {
  auto make = authEapSlots().makeUserContext;
  return make ? make(context) : nullptr;
}

AuthBindingChildMakers authDefaultBindingChildMakers() {
  AuthBindingChildMakers m;
  m.negotiateAuth = authMakeNegotiateAuthTreeCtx;
  m.negotiateMode = authMakeNegotiateModeTreeCtx;
  m.reAuth = authMakeReAuthTreeCtx;
  m.userAuth = authMakeUserAuthTreeCtx;
  m.authenticateUser = authMakeAuthenticateUserTreeCtx;
  m.fastReconnect = authMakeFastReconnectTreeCtx;
  m.gettingCreds = authMakeGettingCredsTreeCtx;
  m.waitUserAtTray = authMakeWaitUserAtTrayTreeCtx;
  m.biometricCheck = authMakeBiometricCheckTreeCtx;
  m.logonNotice = authMakeLogonNoticeTreeCtx;
  m.windowsCreds = authMakeGetWindowsCredsTreeCtx;
  m.usernameCred = authMakeGetUsernameCredTreeCtx;
  m.otpCreds = authMakeGetOTPCredsTreeCtx;
  m.certCreds = authMakeGetCertCredsTreeCtx;
  m.continuity = authMakeContinuityExchangeTreeCtx;
  m.ntlm = authMakeNtlmV2TreeCtx;
  m.ntlmChangePassword = authMakeNtlmChangePasswordTreeCtx;
  m.eapUser = eapUserFromSlot;
  // LEAP, SecurID PAP, SAML and OIDC user methods.
  m.leap = authMakeLeapTreeCtx;
  m.securIdPap = authMakeSecurIdPapTreeCtx;
  m.saml = authMakeSamlTreeCtx;
  m.oidc = authMakeOidcTreeCtx;
  // Implicit and device authentication.
  m.implicitAuth = authMakeImplicitAuthTreeCtx;
  m.deviceAuth = authMakeDeviceAuthTreeCtx;
  m.deviceCreds = authMakeGetDeviceCredsTreeCtx;
  m.authenticateDevice = authMakeAuthenticateDeviceTreeCtx;
  return m;
}

void authSetBindingChildMakers(const AuthBindingChildMakers& makers) { childMakers() = makers; }
const AuthBindingChildMakers& authBindingChildMakers() { return childMakers(); }

BaseBindTreeCtx* authMakeBindingTreeCtx(BndCtx* context) { return new (std::nothrow) BindingTreeCtx(context); }

void authSetClientServiceStarted(bool started) { serviceStarted() = started; }
bool authClientServiceStarted() { return serviceStarted(); }
