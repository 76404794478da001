#include <cstring>
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "services/session/session_services.h"
#include "config/config_store.h"
#include "config/named_settings.h"

namespace bound_machine {

using namespace binding_common;

class BoundFSM : public BindFSM {
 public:
  virtual void onReauthRequest(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onBeginUserAuth(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onFastReconnectRefresh(BndCtx& c, AuthEventRecord& r) { unhandled(c, r.code); }
  virtual void onSsiRelease(BndCtx& c, AuthEventRecord& r) { releaseWhileRunning(c, r); }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { unhandled(c, r.code); }
  void onReauthPolicyTrigger(BndCtx& c, AuthEventRecord& r) override { unhandled(c, r.code); }
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override;
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override;
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override;

  void childFailed(BndCtx& c);
};

#define BOUND_STATE(Class, Name, Body)                   \
  class Class final : public BoundFSM {                  \
   public:                                               \
    const char* name() const override { return Name; }   \
    Body                                                 \
  };

BOUND_STATE(BoundFSMInitState, "InitBound", void onInitAction(BndCtx& c, AuthEventRecord& r) override;)
BOUND_STATE(BoundFSMWaitOnNextConversationState, "WaitOnNextConversation",
            void onVerifySignature(BndCtx& c, AuthEventRecord& r) override;
            void onReauthRequest(BndCtx& c, AuthEventRecord& r) override;
            void onFastReconnectRefresh(BndCtx& c, AuthEventRecord& r) override;
            void onUserConnected(BndCtx& c, AuthEventRecord& r) override;
            void onUserAtDesktop(BndCtx& c, AuthEventRecord& r) override;
            void onReauthPolicyTrigger(BndCtx& c, AuthEventRecord& r) override;
            void onSessionResumed(BndCtx& c, AuthEventRecord& r) override;
            void onCheckSmartcardValidity(BndCtx&, AuthEventRecord&) override {}
            void onCheckUserCount(BndCtx& c, AuthEventRecord& r) override;)
BOUND_STATE(BoundFSMNegotiateUserAuthState, "NegotiateUserAuth",
            void onBeginUserAuth(BndCtx& c, AuthEventRecord& r) override;)
BOUND_STATE(BoundFSMUserAuthState, "UserAuth", void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) override;)
BOUND_STATE(BoundFSMReAuthState, "ReAuth", void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) override;)
BOUND_STATE(BoundFSMKeyExchangeState, "KeyExchange", void onKeysExchanged(BndCtx& c, AuthEventRecord& r) override;)
BOUND_STATE(BoundFSMFastReconnectRefreshState, "FastReconnectRefresh",
            void onFastReconnectRefresh(BndCtx& c, AuthEventRecord& r) override;)
BOUND_STATE(BoundFSMWaitOnSsiReleaseState, "WaitOnSsiRelease",
            void onSsiRelease(BndCtx& c, AuthEventRecord& r) override { finishOnRelease(c, r); }
            void onVerifySignature(BndCtx&, AuthEventRecord&) override {}
            void onKeysExchanged(BndCtx&, AuthEventRecord&) override {}
            void onUserAtDesktop(BndCtx&, AuthEventRecord&) override {}
            void onUserConnected(BndCtx&, AuthEventRecord&) override {}
            void onSessionResumed(BndCtx&, AuthEventRecord&) override {}
            void onReauthPolicyTrigger(BndCtx&, AuthEventRecord&) override {}
            void onNoRedirection(BndCtx&, AuthEventRecord&) override {}
            void onInRangeTest(BndCtx&, AuthEventRecord&) override {}
            void onBlockIo(BndCtx&, AuthEventRecord&) override {}
            void onUserCancel(BndCtx&, AuthEventRecord&) override {}
            void onUserBypass(BndCtx&, AuthEventRecord&) override {}
            void onUserDisconnect(BndCtx&, AuthEventRecord&) override {}
            void onUserLoggedOff(BndCtx&, AuthEventRecord&) override {}
            void onReauthRequest(BndCtx&, AuthEventRecord&) override {}
            void onBeginUserAuth(BndCtx&, AuthEventRecord&) override {}
            void onUserAuthenticated(BndCtx&, AuthEventRecord&) override {}
            void onCheckUserCount(BndCtx&, AuthEventRecord&) override {}
            void onCheckSmartcardValidity(BndCtx&, AuthEventRecord&) override {})

#undef BOUND_STATE

template <class S>
BoundFSM* boundState() {
  static S s;
  return &s;
}

// --- entering states --------------------------------------------------------------------

void enterNextConversation(BindFSM* from, BndCtx& c) {
  bindingEnter(from, c, boundState<BoundFSMWaitOnNextConversationState>());
  c.awaitingUser = 1;
  AuthEntityTableServices& t = authEntityTable();
  if (c.userCredentialType == 8 && isValidEntityId(c.userEntity) && t.authEntityIsSmartCardMode(c.userEntity))
    c.current->postEvent(evCode(AuthEventCode::CHECK_SMARTCARD_VALIDITY), c.bindingIdValue, 0, nullptr);
  if (t.authEntityCheckMultipleUsers())
    c.current->postEvent(evCode(AuthEventCode::CHECK_USER_COUNT), c.bindingIdValue, 0, nullptr);
}

void enterBoundSsiWait(BindFSM* from, BndCtx& c) {
  bindingEnter(from, c, boundState<BoundFSMWaitOnSsiReleaseState>());
  c.awaitingUser = 0;
  c.awaitingSsiRelease = 1;
}

void reattachSoleEntity(BndCtx& c) {
  const uint32_t sole = authEntityTable().authEntitySoleEntityForBinding(c.bindingIdValue);
  if (sole != 0xFFFFFFFFu) return postNotice(c, kNoticeUserConnected, sole);
  c.reconnectPending = 0;
}

Status sendSingleAttribute(BndCtx& c, uint16_t type, bool withValue) {
  uint8_t attribute[6] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                          static_cast<uint8_t>(withValue ? 6 : 4), 0, 0, 0};
  AuthMsgAttrTable table;
  authMsgAddAttribute(table, attribute, type);
  uint8_t* message = nullptr;
  const Status s = authMsgBuild(c, table, &message, 0);
  if (s != kStatusSuccess) return s;
  return authMsgSend(c, message, type);
}

bool isDialogEvent(const AuthEventRecord& r) {
  return r.code == evCode(AuthEventCode::DLG_USER_CANCEL) || r.code == evCode(AuthEventCode::DLG_USER_BYPASS) ||
         r.code == evCode(AuthEventCode::DLG_USER_DISCONNECT);
}

void reportOrUnbindBound(BindFSM* from, BndCtx& c, Status status, uint32_t reason, uint32_t noticeIfNot,
                         bool dialog) {
  if (c.reportDisconnect(status, reason)) {
    if (dialog) c.internalUnbind = 1;
    return enterBoundSsiWait(from, c);
  }
  noticeAndUnbind(c, noticeIfNot);
}

// --- machine-wide -------------------------------------------------------------------------

bool unattendedStaysBound(BndCtx& c) {
  if (c.serverAuthType == 0) return true;
  uint32_t stored = 0;
  if (krv::configGetDword(&stored, "UserAuthenticationType", nullptr, krv::ConfigScope::ProfileCurrentSubkey) != 0)
    return false;
  return stored == c.serverAuthType &&
         (c.serverCredentialType == 0 || c.serverCredentialType == krv::getUserCredentialType());
}

void BoundFSM::onUserCancel(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityResetCredentials(c.credentialEntity);
  const bool dialog = isDialogEvent(r);
  const uint32_t notice = dialog ? kNoticeInternalUnbindFatal : kNoticeUnbindFatal;
  if (c.ssiReleased) {
    c.detachAllEntities(c.bindingIdValue);
    c.credentialEntity = 0xFFFFFFFFu;
    return noticeAndUnbind(c, notice);
  }
  if (c.authenticationMode == 8 && unattendedStaysBound(c)) {
    if (!c.userAuthenticated) {
      c.unlinkEntity(c.userEntity, c.bindingIdValue);
      c.credentialEntity = 0xFFFFFFFFu;
    }
    return enterNextConversation(this, c);
  }
  c.detachAllEntities(c.bindingIdValue);
  c.credentialEntity = 0xFFFFFFFFu;
  reportOrUnbindBound(this, c, kStatusAuthUserAtDesktop, krv::isTrayMenuEnabled() ? 50 : 51, notice, dialog);
}

void BoundFSM::onUserBypass(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityResetCredentials(c.credentialEntity);
  c.detachAllEntities(c.bindingIdValue);
  c.credentialEntity = 0xFFFFFFFFu;
  const bool dialog = isDialogEvent(r);
  const uint32_t notice = dialog ? kNoticeInternalUnbindBypassed : kNoticeUnbindBypassed;
  if (c.ssiReleased) return noticeAndUnbind(c, notice);
  reportOrUnbindBound(this, c, makeStatus(0x80070013), 50, notice, dialog);
}

void BoundFSM::onUserDisconnect(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityResetCredentials(c.credentialEntity);
  c.detachAllEntities(c.bindingIdValue);
  c.credentialEntity = 0xFFFFFFFFu;
  const bool dialog = isDialogEvent(r);
  const uint32_t notice = dialog ? kNoticeInternalUnbindFatal : kNoticeUnbindFatal;
  if (c.ssiReleased) return noticeAndUnbind(c, notice);
  krv::evt::report(krv::auth::EV_SSI_BOUND_USER_DISCONNECT, kEvtLevelDebug);
  reportOrUnbindBound(this, c, kStatusAuthUserAtDesktop, 51, notice, dialog);
}

void BoundFSM::childFailed(BndCtx& c) {
  const uint32_t r = c.getErrorReason();
  if (!c.ssiReleased) {
    if (r == 0) return;
    recordLastReason(c, r);
    if (c.reportDisconnect(c.getErrorStatus(), r)) return enterBoundSsiWait(this, c);
    return noticeAndUnbind(c, kNoticeUnbindFatal);
  }
  if (c.disconnectReported) return;
  failQueuedFrames(c);
  // A release with no credential entity left (a binding stuck after its
  // user went): the teardown still has to run, or the tunnel's references
  // to the binding are never dropped.
  if (c.credentialEntity == 0xFFFFFFFFu) return noticeAndUnbind(c, kNoticeInternalUnbind);
  recordLastReason(c, r);
  c.clearStoredCredentials(r);
  const uint32_t f = getDisconnectReasonFlags(r);
  auto cleanUp = [&] {
    c.userEntity = 0xFFFFFFFFu;
    c.detachAllEntities(c.bindingIdValue);
    c.credentialEntity = 0xFFFFFFFFu;
  };
  uint32_t notice = kNoticeInternalUnbind;
  if (r == 50) {
    cleanUp();
    notice = kNoticeUnbindBypassed;
  } else if (r == 126 || r == 51) {
    cleanUp();
    notice = kNoticeInternalUnbindFatal;
  } else if (r == 12) {
    c.detachAllEntities(c.bindingIdValue);
    c.credentialEntity = 0xFFFFFFFFu;
  } else if (f & 0x1) {
    notice = kNoticeInternalUnbindFatal;
  } else {
    cleanUp();
  }
  noticeAndUnbind(c, notice);
}

// --- states --------------------------------------------------------------------------------

void BoundFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  c.bound = 1;
  c.notifyConnection(7);
  enterNextConversation(this, c);
  if (!c.userAuthenticated) {
    c.authNegotiated = 0;
  } else if (c.reconnectPending) {
    reattachSoleEntity(c);
  }
}

void BoundFSMWaitOnNextConversationState::onVerifySignature(BndCtx& c, AuthEventRecord& r) {
  c.awaitingUser = 0;
  bindingEnter(this, c, boundState<BoundFSMKeyExchangeState>());
  TreeCtx* me = c.current;
  // The child's INIT_ACTION lands ahead of the copy.
  c.current->repostCopyFront(&r);
  startChild(c, me, authMakeKeyExchangeMachine(&c, 0));
}

void BoundFSMWaitOnNextConversationState::onReauthRequest(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return failAtHead(c, 15, kBoundOriginNoPayload);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return failAtHead(c, 15, kBoundOriginUnparsable);
  const uint8_t* a39 = authMsgFindAttribute(t, 39, 9);
  if (!a39) return failAtHead(c, 45, kBoundOriginNoReauthAttr);
  c.reauthRequested = 1;
  uint32_t entity;
  std::memcpy(&entity, a39 + 4, 4);
  if (!authEntityTable().authEntityExists(entity))
    failAtHead(c, 35, kBoundOriginUnknownEntity, kStatusAuthUserDisconnect);
  c.reauthNotify = a39[8];
  auto make = authBindingChildMakers().reAuth;
  c.awaitingUser = 0;
  bindingEnter(this, c, boundState<BoundFSMReAuthState>());
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr, &entity);
}

void BoundFSMWaitOnNextConversationState::onFastReconnectRefresh(BndCtx& c, AuthEventRecord& r) {
  c.current->repostCopyFront(&r);
  c.awaitingUser = 0;
  bindingEnter(this, c, boundState<BoundFSMFastReconnectRefreshState>());
}

void BoundFSMFastReconnectRefreshState::onFastReconnectRefresh(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return failAtHead(c, 15, kBoundOriginNoPayload);
  const uint32_t refused = authFastReconnectRefresh(c, r.payload(), r.payloadLength);
  if (refused) return failAtHead(c, refused >> 16, refused & 0xFFFF);
  sendSingleAttribute(c, 67, false);
  enterNextConversation(this, c);
}

void BoundFSMWaitOnNextConversationState::onUserConnected(BndCtx& c, AuthEventRecord& r) {
  const uint32_t e = payloadU32(r);
  if (c.authenticationBehavior == 8) c.authenticationBehavior = 32;
  if (c.authenticationBehavior == 16) return;
  if (c.authenticationBehavior == 32 && authEntityTable().authEntityIsSoleUser(e, c.authenticationMode)) {
    krv::evt::report(krv::auth::EV_SSI_USER_CONNECTED_TO_BINDING, kEvtLevelDebug, e, "Unknown?", "Unknown?",
                     c.bindingIdValue);
    c.awaitingUser = 0;
    c.setUserEntity(e);
    c.attachEntity(e);
    auto make = authBindingChildMakers().negotiateAuth;
    bindingEnter(this, c, boundState<BoundFSMNegotiateUserAuthState>());
    TreeCtx* me = c.current;
    return startChild(c, me, make ? make(&c) : nullptr);
  }
  tooManyUsers(this, c, boundState<BoundFSMWaitOnSsiReleaseState>());
}

void BoundFSMWaitOnNextConversationState::onUserAtDesktop(BndCtx& c, AuthEventRecord& r) {
  checkUserAtDesktop(c, r, true);
  // The check ends in the wait for the release when it reported.
  if (c.awaitingSsiRelease && c.current && c.current->currentState == this)
    enterBoundSsiWait(this, c);
}

void BoundFSMWaitOnNextConversationState::onReauthPolicyTrigger(BndCtx& c, AuthEventRecord&) {
  sendSingleAttribute(c, 69, true);
  if (c.userAuthenticated) authEntityTable().authEntityResetCredentials(c.credentialEntity);
}

void BoundFSMWaitOnNextConversationState::onSessionResumed(BndCtx& c, AuthEventRecord&) {
  if (!authMsgIsPending(c, 44)) sendSingleAttribute(c, 44, true);
  if (c.userAuthenticated && c.reAuthenticateOnResume) authEntityTable().authEntityResetCredentials(c.credentialEntity);
}

void BoundFSMWaitOnNextConversationState::onCheckUserCount(BndCtx& c, AuthEventRecord&) {
  if (authEntityTable().authEntityCheckMultipleUsers()) failAtHead(c, 107, kBoundOriginUserCount);
}

void BoundFSMNegotiateUserAuthState::onBeginUserAuth(BndCtx& c, AuthEventRecord&) {
  auto make = authBindingChildMakers().userAuth;
  const uint32_t user = c.userEntity;
  c.awaitingUser = 0;
  bindingEnter(this, c, boundState<BoundFSMUserAuthState>());
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr, &user);
}

void BoundFSMUserAuthState::onUserAuthenticated(BndCtx& c, AuthEventRecord&) {
  signalUser(c, c.userEntity);
  enterNextConversation(this, c);
}

void BoundFSMReAuthState::onUserAuthenticated(BndCtx& c, AuthEventRecord&) { enterNextConversation(this, c); }

void BoundFSMKeyExchangeState::onKeysExchanged(BndCtx& c, AuthEventRecord&) {
  enterNextConversation(this, c);
  if (c.reconnectPending) reattachSoleEntity(c);
}

// --- the context ----------------------------------------------------------------------------

class BoundTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit BoundTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = boundState<BoundFSMInitState>();
    TreeFSM::traceEnter(currentState, c);
    c->awaitingUser = 0;
  }

  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<BoundFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::CHILD_DISCONNECTED: return st->childFailed(*c);
      case E::ERROR: return errorEvent(*c, *r);
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::SSI_RELEASE: return st->onSsiRelease(*c, *r);
      case E::USER_AUTHENTICATED: return st->onUserAuthenticated(*c, *r);
      case E::BEGIN_USER_AUTH: return st->onBeginUserAuth(*c, *r);
      case E::REAUTH_REQUEST: return st->onReauthRequest(*c, *r);
      case E::FAST_RECONNECT_REFRESH: return st->onFastReconnectRefresh(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) unhandled(*c, r->code);
    }
  }
};

}  // namespace bound_machine

BaseBindTreeCtx* authMakeBoundTreeCtx(BndCtx* context) {
  return new (std::nothrow) bound_machine::BoundTreeCtx(context);
}

uint32_t authFastReconnectRefresh(BndCtx& c, uint8_t* message, uint32_t length) {
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, message, length, t, false) != kStatusSuccess)
    return 15u << 16 | kBoundOriginUnparsable;
  const uint8_t* a66 = authMsgFindAttribute(t, 66, 6);
  if (!a66) return 45u << 16 | kBoundOriginBadRefresh;
  uint16_t tokenLength;
  std::memcpy(&tokenLength, a66 + 4, 2);
  if (authAttrLength(a66) != uint32_t{tokenLength} + 6) return 45u << 16 | kBoundOriginBadRefresh;
  c.storeFastReconnectToken(a66 + 6, tokenLength);
  return 0;
}
