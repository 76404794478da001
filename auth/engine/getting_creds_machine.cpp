// GettingCreds (the credential machine that fits the method and the
// credential type) and WaitUserAtTray (the user's session, present at once
// here, before a web login).
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "openssl/crypto.h"
#include "config/config_store.h"
#include "config/named_settings.h"

namespace getting_creds_machine {

using namespace binding_common;

class GettingCredsFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  virtual void onUserCredsReady(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onUserDoesntHaveCert(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onUserAtDesktopWithTray(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class InitGettingCredsState final : public GettingCredsFSM {
 public:
  const char* name() const override { return "InitGettingCreds"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class GetDACredsState final : public GettingCredsFSM {
 public:
  const char* name() const override { return "GetDACreds"; }
};

// The four credential machines' states: what is traced when ready.
enum class Ready { Cert, Otp, Windows, Username };

class CredentialState final : public GettingCredsFSM {
 public:
  CredentialState(const char* n, Ready kind) : name_(n), kind_(kind) {}
  const char* name() const override { return name_; }
  void onUserCredsReady(BndCtx& c, AuthEventRecord& r) override;
  void onUserDoesntHaveCert(BndCtx& c, AuthEventRecord& r) override;

 private:
  const char* name_;
  Ready kind_;
};

class WebCredentialState final : public GettingCredsFSM {
 public:
  explicit WebCredentialState(const char* n) : name_(n) {}
  const char* name() const override { return name_; }
  void onUserAtDesktopWithTray(BndCtx& c, AuthEventRecord&) override { postFront(c, AuthEventCode::USER_CREDS_READY); }
  void onUserCredsReady(BndCtx& c, AuthEventRecord&) override {
    c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
  }

 private:
  const char* name_;
};

CredentialState* certState() {
  static CredentialState s("GetCertCreds", Ready::Cert);
  return &s;
}
CredentialState* otpState() {
  static CredentialState s("GetSecurIdCreds", Ready::Otp);
  return &s;
}
CredentialState* windowsState() {
  static CredentialState s("GetWindowsCreds", Ready::Windows);
  return &s;
}
CredentialState* usernameState() {
  static CredentialState s("GetUsernameCred", Ready::Username);
  return &s;
}

using Maker = BaseBindTreeCtx* (*)(BndCtx*);

void enterWith(BindFSM* from, BndCtx& c, BindFSM* next, Maker make) {
  bindingEnter(from, c, next);
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr);
}

bool hasUserName(uint32_t entity) {
  char16_t user[2] = {};
  // A name longer than the buffer still counts.
  const Status s = authEntityTable().authEntityGetCredentials(entity, user, 2, nullptr, 0, nullptr, 0);
  const bool has = s == kStatusSuccess && user[0] != 0;
  OPENSSL_cleanse(user, sizeof user);
  return has;
}

void enterWeb(BindFSM* from, BndCtx& c, const char* stateName) {
  static WebCredentialState saml("GetSamlCred");
  static WebCredentialState oidc("GetOidcCred");
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityStoreCredentials(c.userEntity, u"", u"", u"");
  t.authEntityRaiseState(c.userEntity, 4);
  enterWith(from, c, std::string_view(stateName) == "GetSamlCred" ? static_cast<BindFSM*>(&saml) : &oidc,
            authBindingChildMakers().waitUserAtTray);
}

void InitGettingCredsState::onInitAction(BndCtx& c, AuthEventRecord&) {
  AuthEntityTableServices& t = authEntityTable();
  const AuthBindingChildMakers& makers = authBindingChildMakers();
  t.authEntitySetNoticeValue(c.credentialEntity, 0xFFFFFFFFu);
  if (c.configuredUserAuthType == 128) return enterWeb(this, c, "GetSamlCred");
  if (c.configuredUserAuthType == 256) return enterWeb(this, c, "GetOidcCred");
  if (!hasUserName(c.credentialEntity) && c.userCredentialType != 32 && t.authEntityHasSavedUser(c.credentialEntity))
    t.authEntityUseSavedCredentials(c.credentialEntity);
  switch (c.userCredentialType) {
    case 4: return bindingEnter(this, c, [] {
        static GetDACredsState s;
        return &s;
      }());
    case 8: {
      bool allow = true;
      if (krv::configGetBool(&allow, "AllowCertAuth", krv::ConfigScope::ProfileSettings) != kStatusSuccess)
        allow = true;
      if (allow) {
        if (c.getErrorValue1() == 0x8013000Bu || c.getErrorValue1() == 0x8013000Cu) {
          c.clearError();
          t.authEntityClearCredentialsReset(c.userEntity);
        }
        return enterWith(this, c, certState(), makers.certCreds);
      }
      c.userCredentialType = 1;
      return enterWith(this, c, windowsState(), makers.windowsCreds);
    }
    case 2: return enterWith(this, c, otpState(), makers.otpCreds);
    case 1: return enterWith(this, c, windowsState(), makers.windowsCreds);
    case 32:
      c.eapFlagB = 0;
      if (c.getSavePasswordMode() != 1 && !hasUserName(c.credentialEntity) && krv::getDefaultCredentialsOption() == 0 &&
          t.authEntityHasSavedUser(c.userEntity)) {
        t.authEntityUseSavedCredentials(c.userEntity);
        t.authEntityStartHold(c.userEntity, c.bindingIdValue, 0);
      }
      return enterWith(this, c, usernameState(), makers.usernameCred);
    default:
      return c.exitFailed(61, 0);
  }
}

void CredentialState::onUserCredsReady(BndCtx& c, AuthEventRecord& r) {
  c.eapPasswordTyped = 0;
  char16_t user[256] = {};
  char16_t domain[256] = {};
  AuthEntityTableServices& t = authEntityTable();
  bool known = false;
  if (hasUserName(c.credentialEntity)) {
    known = kind_ == Ready::Username
                ? t.authEntityGetQualifiedName(c.credentialEntity, user, 256) == kStatusSuccess
                : t.authEntityGetCredentials(c.credentialEntity, user, 256, domain, 256, nullptr, 0) == kStatusSuccess;
  }
  const char16_t* u = known ? user : u"Unknown?";
  const char16_t* d = known ? domain : u"Unknown?";
  switch (kind_) {
    case Ready::Cert: krv::evt::report(krv::auth::EV_SSI_USER_CERT_CREDS_READY, kEvtLevelDebug, u, c.bindingIdValue); break;
    case Ready::Otp: krv::evt::report(krv::auth::EV_SSI_USER_OTP_CREDS_READY, kEvtLevelDebug, u, c.bindingIdValue); break;
    case Ready::Windows:
      krv::evt::report(krv::auth::EV_SSI_USER_WINDOW_CREDS_READY, kEvtLevelDebug, u, d, c.bindingIdValue);
      break;
    case Ready::Username: krv::evt::report(krv::auth::EV_SSI_USERNAME_CRED_READY, kEvtLevelDebug, u, c.bindingIdValue); break;
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  c.exitForwarding(&r);
}

void CredentialState::onUserDoesntHaveCert(BndCtx& c, AuthEventRecord& r) {
  if (kind_ != Ready::Cert) {
    c.traceUnhandledEvent(r.code);
    return;
  }
  c.userCredentialType = 1;
  enterWith(this, c, windowsState(), authBindingChildMakers().windowsCreds);
}

class GettingCredsTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit GettingCredsTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    static InitGettingCredsState init;
    currentState = &init;
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<GettingCredsFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::USER_AT_DESKTOP_WITH_TRAY: return st->onUserAtDesktopWithTray(*c, *r);
      case E::USER_CREDS_READY: return st->onUserCredsReady(*c, *r);
      case E::USER_DOESNT_HAVE_CERT: return st->onUserDoesntHaveCert(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

// --- WaitUserAtTray ---------------------------------------------------------------------------

class WaitUserAtTrayState final : public BindFSM {
 public:
  const char* name() const override { return "Init"; }
  void onInitAction(BndCtx& c, AuthEventRecord&) override {
    c.awaitingUserAtTray = 1;
    const uint32_t user = c.userEntity;
    c.exitWithPayload(evCode(AuthEventCode::USER_AT_DESKTOP_WITH_TRAY), &user);
  }
  void onUserLoggedOff(BndCtx& c, AuthEventRecord& r) override {
    if (payloadU32(r) == c.userEntity && c.bound) {
      c.internalUnbind = 1;
      c.exitFailedWithRecord(126, kStatusAuthUserAtDesktop, 0, 0, 0, 144);
    }
    BindFSM::onUserLoggedOff(c, r);
  }
};

class WaitUserAtTrayTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit WaitUserAtTrayTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    static WaitUserAtTrayState init;
    currentState = &init;
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return currentState->onInitAction(*c, *r);
      case E::USER_AT_DESKTOP_WITH_TRAY:
      case E::RETURN_VALIDATE_USER_MASTER_KEY: c->traceUnhandledEvent(r->code); return;
      default:
        if (!bindFsmDispatchCommon(currentState, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace getting_creds_machine

BaseBindTreeCtx* authMakeGettingCredsTreeCtx(BndCtx* context) {
  return new (std::nothrow) getting_creds_machine::GettingCredsTreeCtx(context);
}

BaseBindTreeCtx* authMakeWaitUserAtTrayTreeCtx(BndCtx* context) {
  return new (std::nothrow) getting_creds_machine::WaitUserAtTrayTreeCtx(context);
}
