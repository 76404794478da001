// The UserAuth machine: credentials (GettingCreds), the attempt
// (AuthenticateUser), new credentials after a refusal, the NTLM password
// change, the logon notice, then USER_AUTHENTICATED to the parent.
#include <cstring>
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/prompt_bridge.h"
#include "openssl/crypto.h"
#include "config/named_settings.h"

namespace user_auth_machine {

using namespace binding_common;

class UserAuthFSM : public BindFSM {
 public:
  virtual void onInit(BndCtx& c, AuthEventRecord& r, uint32_t) { c.traceUnhandledEvent(r.code); }
  virtual void onUserCredsReady(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNakCredType(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNtlmPassExpiredChangeAllowed(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNtlmPassExpiredChangeUser(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNtlmPassChangeSuccessful(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onLogonNoticeAccepted(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class UserAuthFSMInitState final : public UserAuthFSM {
 public:
  const char* name() const override { return "InitUserAuth"; }
  void onInit(BndCtx& c, AuthEventRecord& r, uint32_t entity) override;
};
class UserAuthFSMGettingCredsState final : public UserAuthFSM {
 public:
  const char* name() const override { return "GettingCreds"; }
  void onUserCredsReady(BndCtx& c, AuthEventRecord& r) override;
};
class UserAuthFSMAuthenticatingUserState final : public UserAuthFSM {
 public:
  const char* name() const override { return "AuthenticatingUser"; }
  void onNakCredType(BndCtx& c, AuthEventRecord& r) override;
  void onNtlmPassExpiredChangeAllowed(BndCtx& c, AuthEventRecord& r) override;
  void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override;
};
class UserAuthFSMNTLMChangePasswordState final : public UserAuthFSM {
 public:
  const char* name() const override { return "NTLMChangePassword"; }
  void onNtlmPassChangeSuccessful(BndCtx& c, AuthEventRecord& r) override;
};
class UserAuthFSMLogonNoticeState final : public UserAuthFSM {
 public:
  const char* name() const override { return "LogonNotice"; }
  void onLogonNoticeAccepted(BndCtx& c, AuthEventRecord& r) override;
};
class UserAuthFSMInfoDialogState final : public UserAuthFSM {
 public:
  const char* name() const override { return "InfoDialog"; }
  void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) override;
};

template <class S>
UserAuthFSM* userAuthState() {
  static S s;
  return &s;
}

using Maker = BaseBindTreeCtx* (*)(BndCtx*);

void enterWith(BindFSM* from, BndCtx& c, BindFSM* next, Maker make) {
  bindingEnter(from, c, next);
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr);
}

void toGettingCreds(BindFSM* from, BndCtx& c) {
  enterWith(from, c, userAuthState<UserAuthFSMGettingCredsState>(), authBindingChildMakers().gettingCreds);
}
void toAuthenticating(BindFSM* from, BndCtx& c) {
  enterWith(from, c, userAuthState<UserAuthFSMAuthenticatingUserState>(), authBindingChildMakers().authenticateUser);
}

void UserAuthFSMInitState::onInit(BndCtx& c, AuthEventRecord&, uint32_t entity) {
  if (!c.userAuthenticated) {
    c.beginAttempt(entity);
    c.attachEntity(entity);
  }
  if (c.fastReconnect) return toAuthenticating(this, c);
  toGettingCreds(this, c);
}

void UserAuthFSMGettingCredsState::onUserCredsReady(BndCtx& c, AuthEventRecord&) {
  authEntityTable().authEntityClearCredentialsReset(c.userEntity);
  toAuthenticating(this, c);
}

void UserAuthFSMAuthenticatingUserState::onNakCredType(BndCtx& c, AuthEventRecord&) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityClearSession(c.userEntity);
  t.authEntityResetCredentials(c.userEntity);
  toGettingCreds(this, c);
}

void UserAuthFSMAuthenticatingUserState::onNtlmPassExpiredChangeAllowed(BndCtx& c, AuthEventRecord&) {
  c.lastError.status = 0x80070014u;
  enterWith(this, c, userAuthState<UserAuthFSMNTLMChangePasswordState>(), authBindingChildMakers().ntlmChangePassword);
}

void UserAuthFSMAuthenticatingUserState::onUserAuthenticated(BndCtx& c, AuthEventRecord& r) {
  c.userAuthenticated = 1;
  AuthEntityTableServices& t = authEntityTable();
  if (c.fastReconnect) {
    c.fastReconnect = 0;
  } else if (c.hasFastReconnectToken()) {
    t.authEntitySetSecret(c.userEntity, u"");
    t.authEntityEndHold(c.userEntity);
  } else {
    t.authEntityStartHold(c.userEntity, c.bindingIdValue, 0);
  }
  if (c.getContinuityName())
    return enterWith(this, c, userAuthState<UserAuthFSMLogonNoticeState>(), authBindingChildMakers().logonNotice);
  t.authEntityMarkAuthWithoutNotice(c.userEntity);
  c.current->repostCopyFront(&r);
  bindingEnter(this, c, userAuthState<UserAuthFSMInfoDialogState>());
}

void UserAuthFSMAuthenticatingUserState::onEntityRejected(BndCtx& c, AuthEventRecord&) {
  authEntityTable().authEntityEndHold(c.userEntity);
  if (c.getErrorReason() != 0) return c.exitFailure();
  if (static_cast<uint32_t>(c.getErrorStatus()) == 0x80070001u) {
    const AuthStatusRecord record{static_cast<uint32_t>(c.getErrorStatus()), c.getErrorReason(), c.getErrorValue1(),
                                  c.getErrorValue2(), c.errorFlag, c.getErrorOrigin(), c.getBlamedEntity()};
    c.setCredentialSelection(&record);
    c.clearError();
  }
  toGettingCreds(this, c);
}

void UserAuthFSMNTLMChangePasswordState::onNtlmPassChangeSuccessful(BndCtx& c, AuthEventRecord&) {
  toAuthenticating(this, c);
}

void UserAuthFSMLogonNoticeState::onLogonNoticeAccepted(BndCtx& c, AuthEventRecord&) {
  AuthMsgAttrTable table;
  uint8_t attribute[4] = {52, 0, 4, 0};
  authMsgAddAttribute(table, attribute, 52);
  uint8_t* message = nullptr;
  if (authMsgBuild(c, table, &message, 0) == kStatusSuccess) authMsgSend(c, message, 52);
  authEntityTable().authEntityClearAuthWithoutNotice(c.userEntity);
  postFront(c, AuthEventCode::USER_AUTHENTICATED);
  bindingEnter(this, c, userAuthState<UserAuthFSMInfoDialogState>());
}

void UserAuthFSMInfoDialogState::onUserAuthenticated(BndCtx& c, AuthEventRecord& r) {
  AuthEntityTableServices& t = authEntityTable();
  const uint32_t user = c.userEntity;
  if (t.authEntityIsNoticeSuppressed(user)) {
    t.authEntityClearNoticeSuppression(user);
  } else if (t.authEntityGetNoticeValue(user) != 0xFFFFFFFFu && !t.authEntityIsNoticeShown(user) &&
             t.authEntityHasTray(user)) {
    t.authEntityRaiseState(user, 4);
    if (krv::isDialogQuellEnabled()) {
      std::vector<uint8_t> record = authBuildCredentialNoticeRecord(user, t.authEntityGetNoticeValue(user));
      authSendPromptRecord(reinterpret_cast<const AuthPromptRecord*>(record.data()), user, nullptr);
      OPENSSL_cleanse(record.data(), record.size());
    }
    t.authEntityMarkNoticeShown(user);
  }
  c.exitForwarding(&r);
}

class UserAuthTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit UserAuthTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    c->userAuthInProgress = 1;
    currentState = userAuthState<UserAuthFSMInitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~UserAuthTreeCtx() override {
    if (!bindingContext) return;
    bindingContext->resetAttempt();
    bindingContext->userAuthInProgress = 0;
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<UserAuthFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInit(*c, *r, payloadU32(*r));
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::USER_AUTHENTICATED: return st->onUserAuthenticated(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::LOGON_NOTICE_ACCEPTED: return st->onLogonNoticeAccepted(*c, *r);
      case E::NAK_CRED_TYPE: return st->onNakCredType(*c, *r);
      case E::USER_CREDS_READY: return st->onUserCredsReady(*c, *r);
      case E::NTLM_PASS_EXPIRED_CHANGE_USER: return st->onNtlmPassExpiredChangeUser(*c, *r);
      case E::NTLM_PASS_EXPIRED_CHANGE_ALLOWED: return st->onNtlmPassExpiredChangeAllowed(*c, *r);
      case E::NTLM_PASS_CHANGE_SUCCESSFUL: return st->onNtlmPassChangeSuccessful(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace user_auth_machine

BaseBindTreeCtx* authMakeUserAuthTreeCtx(BndCtx* context) {
  return new (std::nothrow) user_auth_machine::UserAuthTreeCtx(context);
}

std::vector<uint8_t> authBuildCredentialNoticeRecord(uint32_t entityId, uint32_t value) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityRaiseState(entityId, 4);
  std::vector<uint8_t> r(1056, 0);
  const AuthPromptRecord head{8, 4, kAuthAllBindings, entityId, 0, 0, 1028};
  std::memcpy(r.data(), &head, sizeof head);
  std::memcpy(r.data() + 28, &value, 4);
  char16_t user[257] = {};
  char16_t domain[257] = {};
  if (t.authEntityGetCredentials(entityId, user, 257, domain, 257, nullptr, 0) == kStatusSuccess) {
    std::memcpy(r.data() + 32, user, 512);
    std::memcpy(r.data() + 544, domain, 512);
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  return r;
}
