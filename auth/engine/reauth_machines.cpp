// The ReAuth machine (a bound user authenticated again at the server's
// request) and the FastReconnect machine (a user attempt carried by the
// stored token and the continuity exchange).
#include <cstring>
#include <new>
#include <vector>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/keyx_machine.h"
#include "core/heap.h"
#include "config/config_store.h"


namespace reauth_machines {

using namespace binding_common;

// --- ReAuth -----------------------------------------------------------------------------

class ReAuthFSM : public BindFSM {
 public:
  virtual void onStart(BndCtx& c, AuthEventRecord& r, uint32_t) { c.traceUnhandledEvent(r.code); }
  virtual void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onDialogCancel(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class ReAuthFSMInitState final : public ReAuthFSM {
 public:
  const char* name() const override { return "Init"; }
  void onStart(BndCtx& c, AuthEventRecord& r, uint32_t entity) override;
};

class ReAuthFSMReAuthenticatingUserState final : public ReAuthFSM {
 public:
  const char* name() const override { return "ReAuthenticatingUser"; }
  void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) override {
    c.reauthInProgress = 0;
    c.notifyConnection(7);
    c.exitForwarding(&r);
  }
  void onDialogCancel(BndCtx& c, AuthEventRecord&) override {
    c.exitWithEvent(evCode(AuthEventCode::USER_DISCONNECT));
  }
};

template <class S>
ReAuthFSM* reauthState() {
  static S s;
  return &s;
}

void ReAuthFSMInitState::onStart(BndCtx& c, AuthEventRecord&, uint32_t entity) {
  BindValues::deleteFastReconnectToken();
  krv::configSetDword(1, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState);
  if (c.reauthNotify) c.notifyConnection(2);
  AuthMsgAttrTable table;
  uint8_t smr[8];
  authMsgAddSmrVersion(c, smr, table);
  uint8_t attribute[4] = {40, 0, 4, 0};
  authMsgAddAttribute(table, attribute, 40);
  uint8_t* message = nullptr;
  if (authMsgBuild(c, table, &message, 0) == kStatusSuccess) authMsgSend(c, message, 40);
  authEntityTable().authEntityResetCredentials(c.userEntity);
  auto make = authBindingChildMakers().userAuth;
  bindingEnter(this, c, reauthState<ReAuthFSMReAuthenticatingUserState>());
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr, &entity);
}

class ReAuthTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit ReAuthTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    c->reauthInProgress = 1;
    currentState = reauthState<ReAuthFSMInitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~ReAuthTreeCtx() override {
    if (bindingContext) bindingContext->reauthInProgress = 0;
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<ReAuthFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onStart(*c, *r, payloadU32(*r));
      case E::USER_AUTHENTICATED: return st->onUserAuthenticated(*c, *r);
      case E::DLG_USER_CANCEL: return st->onDialogCancel(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::USER_CANCEL: c->traceUnhandledEvent(r->code); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

// --- FastReconnect -------------------------------------------------------------------------

class FastReconnectFSM : public BindFSM {
 public:
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class FastReconnectFSMInitState final : public FastReconnectFSM {
 public:
  const char* name() const override { return "Init"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class FastReconnectFSMWaitOnContinuityExchangeState final : public FastReconnectFSM {
 public:
  const char* name() const override { return "WaitOnContinuityExchangeState"; }
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override;
};
class FastReconnectFSMContinuityExchangeState final : public FastReconnectFSM {
 public:
  const char* name() const override { return "ContinuityExchange"; }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) override;
};

template <class S>
FastReconnectFSM* frState() {
  static S s;
  return &s;
}

void FastReconnectFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  if (!c.fastReconnect) return c.exitFailed(61, 0);
  if (!c.sessionEncrypted) return c.exitFailed(45, kFastReconnectOriginNoEncryption);
  uint32_t length = 0;
  c.readFastReconnectToken(nullptr, &length);
  if (length != 0) {
    // The token lives in a block wiped when freed.
    auto* token = static_cast<uint8_t*>(heapAlloc(fastHeap(), length, kHeapWipeOnFree));
    if (token) {
      uint32_t read = length;
      if (c.readFastReconnectToken(token, &read) && read == length)
        c.compoundSigner.update(kFastReconnectSigningLabel, token, length, 0);
      heapFree(token);
    }
  }
  bindingEnter(this, c, frState<FastReconnectFSMWaitOnContinuityExchangeState>());
}

void FastReconnectFSMWaitOnContinuityExchangeState::onContinuitySig(BndCtx& c, AuthEventRecord& r) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntitySetSecret(c.userEntity, u"");
  t.authEntityEndHold(c.userEntity);
  c.current->repostCopyFront(&r);
  bindingEnter(this, c, frState<FastReconnectFSMContinuityExchangeState>());
  TreeCtx* me = c.current;
  auto make = authBindingChildMakers().continuity;
  startChild(c, me, make ? make(&c, 1) : nullptr);
}

void FastReconnectFSMContinuityExchangeState::onContinuityExchanged(BndCtx& c, AuthEventRecord&) {
  char16_t user[256] = {};
  char16_t domain[256] = {};
  if (authEntityTable().authEntityGetCredentials(c.credentialEntity, user, 256, domain, 256, nullptr, 0) ==
          kStatusSuccess &&
      user[0] != 0)
    krv::evt::report(krv::auth::EV_SSI_USER_AUTHENTICATED_BY, kEvtLevelInfo, user, domain, "FastReconnect");
  c.exitWithEvent(evCode(AuthEventCode::USER_AUTHENTICATED));
}

class FastReconnectTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit FastReconnectTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = frState<FastReconnectFSMInitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<FastReconnectFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
      case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace reauth_machines

BaseBindTreeCtx* authMakeReAuthTreeCtx(BndCtx* context) {
  return new (std::nothrow) reauth_machines::ReAuthTreeCtx(context);
}

BaseBindTreeCtx* authMakeFastReconnectTreeCtx(BndCtx* context) {
  return new (std::nothrow) reauth_machines::FastReconnectTreeCtx(context);
}
