#include "auth/engine/negotiate_machines.h"

#include <cstring>
#include <new>
#include <vector>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_events.h"
#include "security/client_identity/ima_client_identity.h"
#include "crypto/random.h"
#include "net/devinfo/device_attributes.h"
#include "core/heap.h"
#include "config/config_store.h"
#include "config/named_settings.h"

namespace negotiate_machines {

constexpr uint32_t code(AuthEventCode c) { return static_cast<uint32_t>(c); }

uint32_t u32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void enterState(BindFSM* from, BndCtx& c, BindFSM* next) {
  TreeFSM::traceEnter(next, &c);
  TreeCtx::setState(from, c.current, next);
}

// A per-user value written on the server's word before the server is
// authenticated: logged by name.
void writePolicyValue(BndCtx& c, const char* name, uint32_t value) {
  krv::configSetDword(value, name, nullptr, krv::ConfigScope::ProfileCurrentSubkey);
  krv::evt::report(krv::auth::EV_SSI_POLICY_VALUE_WRITTEN, kEvtLevelInfo, name, c.bindingIdValue);
}

void storeServerMode(BndCtx& c, uint32_t mode) {
  krv::evt::report(krv::auth::EV_SSI_MODE_ACCEPTED, kEvtLevelWarning, AuthValues::authModeName(mode),
                   c.bindingIdValue);
  writePolicyValue(c, "AuthenticationMode", mode);
  writePolicyValue(c, "ServerSMRVersionMajor", c.smrMajor);
  writePolicyValue(c, "ServerSMRVersionMinor", c.smrMinor);
}

// PEERS_SMR_VER: the server's SMR version attribute {u16 16, u16 8, u16
// major, u16 minor}, as the codec posts it.
bool storeSmrVersion(BndCtx& c, const AuthEventRecord& r) {
  if (r.payloadLength < 8) return false;
  const uint8_t* p = r.payload();
  c.setServerSmrVersion(static_cast<uint16_t>(p[4] | (p[5] << 8)), static_cast<uint16_t>(p[6] | (p[7] << 8)));
  return true;
}

// --- NegotiateAuth -----------------------------------------------------------------

class NegotiateAuthFSM : public BindFSM {
 public:
  virtual void onImaChallenge(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onHelloNak(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  // Mode-negotiating: a failure recorded below ends this machine too.
  void onChildDisconnected(BndCtx& c, AuthEventRecord& r) override {
    if (c.getErrorReason() != 0 && !c.ssiReleased)
      c.exitFailure();
    else
      BindFSM::onChildDisconnected(c, r);
  }
};

class NegotiateAuthFSMInitState final : public NegotiateAuthFSM {
 public:
  const char* name() const override { return "InitNegotiateAuth"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class NegotiateAuthFSMWaitForHelloResponseState final : public NegotiateAuthFSM {
 public:
  const char* name() const override { return "WaitForHelloResponse"; }
  void onImaChallenge(BndCtx& c, AuthEventRecord& r) override;
  void onHelloNak(BndCtx& c, AuthEventRecord& r) override;
};

NegotiateAuthFSM* negotiateAuthInit() {
  static NegotiateAuthFSMInitState s;
  return &s;
}
NegotiateAuthFSM* negotiateAuthWait() {
  static NegotiateAuthFSMWaitForHelloResponseState s;
  return &s;
}

class NegotiateAuthTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit NegotiateAuthTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    c->credentialTypeOverridden = 0;
    currentState = negotiateAuthInit();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<NegotiateAuthFSM*>(currentState);
    switch (static_cast<AuthEventCode>(r->code)) {
      case AuthEventCode::CHILD_DISCONNECTED: st->onChildDisconnected(*c, *r); return;
      case AuthEventCode::INIT_ACTION: st->onInitAction(*c, *r); return;
      case AuthEventCode::PEERS_SMR_VER:
        if (!storeSmrVersion(*c, *r)) return;
        if (c->smrMajor > 5 || (c->smrMajor == 5 && c->smrMinor > 8)) return;
        krv::evt::report(krv::auth::EV_SSI_VERSION_MISMATCH, kEvtLevelError, 5u, 19u, uint32_t{c->smrMajor},
                         uint32_t{c->smrMinor}, c->bindingIdValue);
        c->exitFailedWithRecord(44, kStatusAuthBadMessage, 0, 0, 0, 207);
        return;
      case AuthEventCode::ERROR: st->onError(*c, *r); return;
      case AuthEventCode::VERIFY_SIGNATURE: st->onVerifySignature(*c, *r); return;
      case AuthEventCode::KEYS_EXCHANGED: st->onKeysExchanged(*c, *r); return;
      case AuthEventCode::HELLO_NAK: st->onHelloNak(*c, *r); return;
      case AuthEventCode::IMA_CHALLENGE: st->onImaChallenge(*c, *r); return;
      case AuthEventCode::AUTH_MODE: c->exitForwarding(r); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

Status sendHello(BndCtx& c) {
  AuthMsgAttrTable table;
  uint8_t attr4002[6] = {0x02, 0x40, 6, 0, 0, 0};
  authMsgAddAttribute(table, attr4002, 0x4002);
  uint8_t smr[8];
  authMsgAddSmrVersionAlways(c, smr, table);
  uint8_t mode[16] = {32, 0, 16, 0};
  const uint32_t words[3] = {12345, c.authenticationMode, c.authenticationBehavior};
  std::memcpy(mode + 4, words, sizeof words);
  authMsgAddAttribute(table, mode, 32);
  uint8_t blob[64];
  if (cryptoRandomFill(blob, sizeof blob, true) == kStatusSuccess) c.setHelloBlob(blob, sizeof blob);
  uint8_t platform[32] = {53, 0, 32, 0};
  uint8_t capability[8];
  std::vector<uint8_t> offer, blobAttr;
  if (!c.helloSent) {
    DevInfoOsVersion version{};
    devInfoGetOsVersion(&version);
    std::memcpy(platform + 4, &version, sizeof version);
    authMsgAddAttribute(table, platform, 53);
    keyExchangeAddCapabilityAttr(c, capability);
    authMsgAddAttribute(table, capability, 17);
    if (keyExchangeAddSuiteAttr(c, offer) == kStatusSuccess) authMsgAddAttribute(table, offer.data(), 45);
    if (c.buildHelloBlobAttr(blobAttr) == kStatusSuccess) authMsgAddAttribute(table, blobAttr.data(), 54);
    c.helloSent = 1;
  }
  uint8_t* token = nullptr;
  if (isValidEntityId(c.userEntity) && c.authenticationMode != 16 &&
      !(c.authenticationMode == 8 && c.authenticationBehavior == 8) && c.sessionEncrypted) {
    token = c.buildFastReconnectTokenAttr();
    if (token) authMsgAddAttribute(table, token, 64);
  }
  uint8_t* message = nullptr;
  Status s = authMsgBuild(c, table, &message, 0);
  if (token) heapFree(token);  // wiped when freed
  if (s != kStatusSuccess) return s;
  return authMsgSend(c, message, 0x4002);
}

void NegotiateAuthFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  const uint32_t configured = krv::getUserCredentialType();
  c.userCredentialType = configured ? configured : 1;
  if (sendHello(c) != kStatusSuccess) return c.exitFailed(61, 0);
  enterState(this, c, negotiateAuthWait());
}

void NegotiateAuthFSMWaitForHelloResponseState::onImaChallenge(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, 367);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 379);
  if (!c.serverSmrAtLeast5_16()) return c.exitFailed(45, 385);
  if (!authMsgFindAttribute(t, 0x3003, 4)) return c.exitFailed(45, 393);
  // The challenge goes first to the ImplicitAuth machine the parent starts.
  authQueueRepostFront(&r);
  c.exitWithEvent(code(AuthEventCode::BEGIN_IMPLICIT_AUTH));
}

void NegotiateAuthFSMWaitForHelloResponseState::onHelloNak(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, 407);
  AuthHelloRefusal refusal;
  const Status read = authHelloRefusalRead(c.bindingIdValue, r.payload(), r.payloadLength, refusal);
  if (read == kStatusAuthBadMessage) return c.exitFailed(15, 419);
  if (read != kStatusSuccess) {
    c.setErrorCode(45, 426);
    return;
  }
  const uint32_t serverType = refusal.authType;
  uint32_t serverCred = refusal.credentialType;
  const uint32_t serverMode = refusal.mode;
  if (refusal.fastReconnect) {
    c.fastReconnect = 1;
    krv::evt::report(krv::auth::EV_SSI_USING_FAST_RECONNECT, kEvtLevelInfo, c.bindingIdValue);
  } else {
    c.fastReconnect = 0;
    // A token is kept per profile and server: only this server's own token,
    // which it no longer takes, is dropped on its word. Without one there is
    // nothing to write.
    if (serverType != 4096 && c.hasFastReconnectToken()) {
      BindValues::deleteFastReconnectToken();
      krv::evt::report(krv::auth::EV_SSI_POLICY_VALUE_WRITTEN, kEvtLevelInfo, "FRToken", c.bindingIdValue);
    }
  }
  c.authNegotiated = 1;
  // A server pinned for implicit authentication must not fall back to a
  // hello refusal while the pin is in force; an expired pin is forgotten.
  if (!c.serverSmrAtLeast5_16()) {
    uint32_t units = 0;
    const bool named = krv::configGetWideString(nullptr, &units, kImaServerCertCnValue, nullptr,
                                                krv::ConfigScope::ProfileCurrentSubkey) == kStatusSuccess &&
                       units > 1;
    if (named) {
      if (c.checkImaServerCertPin()) {
        c.setError(158, makeStatus(0x80070005), 0, 0, 1, 623);
        return c.exitFailure();
      }
      krv::configDeleteValue(kImaServerCertCnValue, nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    }
  }
  if (serverMode != 1 && serverMode != c.authenticationMode) {
    storeServerMode(c, serverMode);
    return c.exitFailed(122, 0);
  }
  c.serverAuthType = serverType;
  krv::evt::report(krv::auth::EV_SSI_CLNT_HELLO_NEGOTIATED, kEvtLevelDebug, authUserAuthTypeTraceId(serverType));
  const uint32_t behaviour = c.authenticationBehavior;
  if (behaviour != 1 && behaviour != 32) {
    if ((c.authenticationMode == 1 || serverMode != 1) && serverType == 4096) {
      c.configuredUserAuthType = 4096;
      c.userCredentialType = 4;
      return c.exitWithEvent(code(AuthEventCode::BEGIN_DEVICE_AUTH));
    }
    storeServerMode(c, 1);
    return c.exitFailed(125, 0);
  }
  if (serverCred == 0) {
    const uint32_t u = c.userCredentialType;
    serverCred = (u == 1 || u == 32 || u == 8) ? u : 1;
  }
  c.serverCredentialType = serverCred;
  if (serverType == 4096) return c.exitFailed(122, 0);
  if (serverCred == 2 && serverCred != c.userCredentialType) c.credentialTypeOverridden = 1;
  c.configuredUserAuthType = serverType;
  c.userCredentialType = serverCred;
  c.exitWithEvent(code(AuthEventCode::BEGIN_USER_AUTH));
}

// --- NegotiateMode -------------------------------------------------------------------

class NegotiateModeFSM : public BindFSM {
 public:
  virtual void onAuthMode(BndCtx& c, AuthEventRecord& r, uint32_t) { c.traceUnhandledEvent(r.code); }
  virtual void onStart(BndCtx& c, AuthEventRecord& r, uint32_t) { c.traceUnhandledEvent(r.code); }
};
class NegotiateModeFSMInitState final : public NegotiateModeFSM {
 public:
  const char* name() const override { return "InitNegotiateMode"; }
  void onStart(BndCtx& c, AuthEventRecord& r, uint32_t unsolicited) override;
};
class NegotiateModeFSMWaitOnModeResponseState final : public NegotiateModeFSM {
 public:
  const char* name() const override { return "WaitOnModeResponse"; }
  void onAuthMode(BndCtx& c, AuthEventRecord& r, uint32_t unsolicited) override;
};
NegotiateModeFSM* negotiateModeInit() {
  static NegotiateModeFSMInitState s;
  return &s;
}
NegotiateModeFSM* negotiateModeWait() {
  static NegotiateModeFSMWaitOnModeResponseState s;
  return &s;
}

class NegotiateModeTreeCtx final : public BaseBindTreeCtx {
 public:
  NegotiateModeTreeCtx(BndCtx* c, uint32_t unsolicited) : BaseBindTreeCtx(c, c->current), unsolicited_(unsolicited) {
    currentState = negotiateModeInit();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<NegotiateModeFSM*>(currentState);
    switch (static_cast<AuthEventCode>(r->code)) {
      case AuthEventCode::INIT_ACTION: st->onStart(*c, *r, unsolicited_); return;
      case AuthEventCode::PEERS_SMR_VER: storeSmrVersion(*c, *r); return;
      case AuthEventCode::VERIFY_SIGNATURE: st->onVerifySignature(*c, *r); return;
      case AuthEventCode::KEYS_EXCHANGED: st->onKeysExchanged(*c, *r); return;
      case AuthEventCode::AUTH_MODE: st->onAuthMode(*c, *r, unsolicited_); return;
      case AuthEventCode::MODE_ACCEPTED:
      case AuthEventCode::IN_RANGE_TEST:
      case AuthEventCode::BLOCK_IO: c->traceUnhandledEvent(r->code); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }

 private:
  uint32_t unsolicited_;
};

void NegotiateModeFSMInitState::onStart(BndCtx& c, AuthEventRecord&, uint32_t unsolicited) {
  if (!unsolicited) {
    AuthMsgAttrTable table;
    uint8_t smr[8];
    authMsgAddSmrVersion(c, smr, table);
    uint8_t attr33[8] = {33, 0, 8, 0, 31, 0, 0, 0};
    authMsgAddAttribute(table, attr33, 33);
    uint8_t* message = nullptr;
    if (authMsgBuild(c, table, &message, 0) == kStatusSuccess) authMsgSend(c, message, 33);
  }
  enterState(this, c, negotiateModeWait());
}

// The outcome of a server mode S against the configured mode C.
enum class ModeOutcome { Stay, GoOn, Obtained, Reason };
struct ModeVerdict {
  ModeOutcome outcome;
  uint32_t store;   // 0: nothing stored
  uint32_t reason;  // for Reason
  bool behaviour64 = false;
};

ModeVerdict modeVerdict(uint32_t s, uint32_t c, uint32_t b, bool d, uint32_t users, bool smrAbove5_14) {
  using O = ModeOutcome;
  switch (s) {
    case 1:
      if (d) return {O::Reason, 1, b == 8 ? 121u : 125u};
      if (c == 2 || c == 4 || c == 8) return {O::Reason, 1, 125};
      if (c == 16) return {O::Reason, 1, users == 0 ? 121u : 125u};
      return {O::Stay, 0, 0};
    case 2:
      if (c == 1) return {O::Reason, 2, 122};
      if (c == 4) return {O::GoOn, 2, 0};
      if (c == 8 && d) return b == 8 ? ModeVerdict{O::Reason, 2, 121} : ModeVerdict{O::GoOn, 2, 0};
      if (c == 8) return b == 8 ? ModeVerdict{O::Reason, 0, 121, true} : ModeVerdict{O::Reason, 2, 122};
      if (c == 16) return users == 0 ? ModeVerdict{O::Reason, 2, 121} : ModeVerdict{O::GoOn, 2, 0};
      return {O::Stay, 0, 0};
    case 4:
      if (c == 1) return {O::Reason, 4, 122};
      if (c == 2) return d ? ModeVerdict{O::GoOn, 4, 0} : ModeVerdict{O::Reason, 4, 122};
      if (c == 8) return b == 8 ? ModeVerdict{O::Reason, 4, 121} : ModeVerdict{O::GoOn, 4, 0};
      if (c == 16) return users == 0 ? ModeVerdict{O::Reason, 4, 121} : ModeVerdict{O::GoOn, 4, 0};
      return {O::Stay, 0, 0};
    case 8:
      if (c == 1 || c == 4 || c == 16) return {O::GoOn, 8, 0};
      if (c == 2) return d ? ModeVerdict{O::GoOn, 8, 0} : ModeVerdict{O::Reason, 8, 122};
      return {O::Stay, 0, 0};
    case 16:
      if (!smrAbove5_14) return {O::Reason, 0, 124};
      if (c == 1 || c == 2 || c == 4 || c == 8) return {O::GoOn, 16, 0};
      return {O::Stay, 0, 0};
    default:
      return {O::Reason, 0, 61};
  }
}

void NegotiateModeFSMWaitOnModeResponseState::onAuthMode(BndCtx& c, AuthEventRecord& r, uint32_t unsolicited) {
  if (r.payloadLength == 0) return c.exitFailed(15, 263);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 275);
  const uint8_t* a33 = authMsgFindAttribute(t, 33, 8);
  if (!a33) return c.exitFailed(45, 282);
  const uint32_t s = u32At(a33 + 4);
  const uint32_t configured = c.authenticationMode;
  if (s == configured) return c.exitWithEvent(code(AuthEventCode::AUTH_MODE_OBTAINED));
  if (unsolicited && (s & 31) == 0) return c.exitFailed(124, 0);
  const bool above5_14 = c.smrMajor > 5 || (c.smrMajor == 5 && c.smrMinor > 14);
  const ModeVerdict v = modeVerdict(s, configured, c.authenticationBehavior, c.deviceAuthenticated != 0,
                                    authEntityTable().authEntityRegularCount(), above5_14);
  if (v.outcome == ModeOutcome::Stay) return;
  if (v.behaviour64) writePolicyValue(c, "AuthenticationBehavior", 64);
  if (v.store) {
    storeServerMode(c, v.store);
    c.setAuthenticationMode(v.store);
  }
  if (v.outcome == ModeOutcome::Reason) return c.exitFailed(v.reason, 0);
  if (unsolicited) return c.exitFailed(122, 0);
  c.exitWithEvent(code(AuthEventCode::AUTH_MODE_OBTAINED));
}

}  // namespace negotiate_machines

using namespace negotiate_machines;

Status authHelloRefusalRead(uint32_t bindingId, uint8_t* message, uint32_t length, AuthHelloRefusal& out) {
  AuthMsgAttrTable t;
  if (authMsgParse(bindingId, message, length, t, false) != kStatusSuccess) return kStatusAuthBadMessage;
  const uint8_t* refusal = authMsgFindHelloRefused(t);
  if (!refusal || authAttrLength(refusal) < 16) return kStatusNotFound;
  out.authType = u32At(refusal + 4);
  out.credentialType = u32At(refusal + 8);
  out.mode = u32At(refusal + 12);
  out.fastReconnect = authMsgFindAttribute(t, 68, 4) != nullptr;
  return kStatusSuccess;
}

BaseBindTreeCtx* authMakeNegotiateAuthTreeCtx(BndCtx* context) {
  return new (std::nothrow) NegotiateAuthTreeCtx(context);
}

BaseBindTreeCtx* authMakeNegotiateModeTreeCtx(BndCtx* context, uint32_t unsolicited) {
  return new (std::nothrow) NegotiateModeTreeCtx(context, unsolicited);
}
