// The EAP device-authentication machine (EapDaTreeCtx / EapDaFSM): the EAP
// relay of the user machine for the device. Method prompts go to the
// binding's user (a binding without one cannot answer them: the
// authentication mode becomes multi-factor and the machine fails with 121);
// the device entity is the one blamed and marked; there is no EAP-GTC rule.
#include <openssl/crypto.h>

#include <new>

#include "client/security/auth_new/auth_entity_services.h"
#include "client/security/auth_new/eap/eap_machine_common.h"
#include "client/security/auth_new/eap/eap_machines.h"
#include "client/security/auth_new/engine/binding_common.h"
#include "client/security/auth_new/engine/binding_events.h"
#include "client/security/auth_new/engine/bnd_ctx.h"
#include "client/security/auth_new/engine/eap_r3_service.h"
#include "client/security/auth_new/engine/method_builders.h"
#include "client/security/auth_new/engine/prompt_bridge.h"
#include "crypto/session_labels.h"
#include "util/config/config_store.h"

namespace eap_da_fsm {

using namespace eap_machine_common;
using binding_common::bindingEnter;
using E = AuthEventCode;

// The device entity of the attempt.
uint32_t deviceOf(const BndCtx& c) { return c.credentialEntity; }

class EapDaFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  virtual void onEapPacket(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onSendEapPacket(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onPromptRequest(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onPromptResponse(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onClntSideRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  void onKeysExchanged(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
};

template <class S>
EapDaFSM* daState() {
  static S s;
  return &s;
}

class WaitOnSendEapPacketState;
class WaitOnEapPacketState;
class ClntSideAcceptedState;
class KeyOrContinuityExchangeState;
class WaitingForEapPromptResponseState;

void accepted(EapDaFSM* from, BndCtx& c, AuthEventRecord& r);
void rejected(BndCtx& c, AuthEventRecord& r);
void entityRejected(BndCtx& c, AuthEventRecord& r, bool afterSuccess);

class InitState final : public EapDaFSM {
 public:
  const char* name() const override { return "InitEapDA"; }
  void onInitAction(BndCtx& c, AuthEventRecord&) override { c.configuredUserAuthType = 64; }
  void onEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayServerPacket(c, r, kEapKindDevice, true)) bindingEnter(this, c, daState<WaitOnSendEapPacketState>());
  }
};

class WaitOnSendEapPacketState final : public EapDaFSM {
 public:
  const char* name() const override { return "WaitOnSendEapPacket"; }
  void onSendEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayPeerResponse(c, r)) bindingEnter(this, c, daState<WaitOnEapPacketState>());
  }
  void onPromptRequest(BndCtx& c, AuthEventRecord& r) override;
  void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) override { accepted(this, c, r); }
  void onClntSideRejected(BndCtx& c, AuthEventRecord& r) override { rejected(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { entityRejected(c, r, false); }
};

class WaitOnEapPacketState final : public EapDaFSM {
 public:
  const char* name() const override { return "WaitOnEapPacket"; }
  void onEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayServerPacket(c, r, kEapKindDevice, false)) bindingEnter(this, c, daState<WaitOnSendEapPacketState>());
  }
  void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) override { accepted(this, c, r); }
  void onClntSideRejected(BndCtx& c, AuthEventRecord& r) override { rejected(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { entityRejected(c, r, false); }
};

class ClntSideAcceptedState final : public EapDaFSM {
 public:
  const char* name() const override { return "ClntSideAccepted"; }
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override {
    startExchange(this, c, r, daState<KeyOrContinuityExchangeState>());
  }
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override {
    startExchange(this, c, r, daState<KeyOrContinuityExchangeState>());
  }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { entityRejected(c, r, true); }
};

class KeyOrContinuityExchangeState final : public EapDaFSM {
 public:
  const char* name() const override { return "KeyOrContinuityExchange"; }
  void onKeysExchanged(BndCtx& c, AuthEventRecord&) override {
    c.exitWithEvent(evCodeOf(E::DEVICE_AUTHENTICATED));
  }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord&) override {
    c.exitWithEvent(evCodeOf(E::DEVICE_AUTHENTICATED));
  }
};

class WaitingForEapPromptResponseState final : public EapDaFSM {
 public:
  const char* name() const override { return "WaitingForEapPromptResponse"; }
  void onPromptResponse(BndCtx& c, AuthEventRecord& r) override {
    releaseHold(c, c.userEntity);
    if (r.payloadLength < kPromptHead) return c.exitFailed(15, kEapOriginBadAnswer);
    const uint32_t dataLength = reinterpret_cast<const AuthPromptRecord*>(r.payload())->dataLength;
    if (dataLength > r.payloadLength - kPromptHead) return c.exitFailed(15, kEapOriginBadAnswer);
    passAnswer(c, r.payload(), kPromptHead + dataLength);
    bindingEnter(this, c, daState<WaitOnSendEapPacketState>());
  }
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override { cancelled(c, r); }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { cancelled(c, r); }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override {
    releaseOrClose(c, r, c.userEntity);
    c.exitForwarding(&r);
  }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    closePrompt(c, c.userEntity);
    BindFSM::onError(c, r);
  }

 private:
  static void cancelled(BndCtx& c, AuthEventRecord& r) {
    releaseOrClose(c, r, c.userEntity);
    authEntityTable().authEntityResetCredentials(deviceOf(c));
    c.exitForwarding(&r);
  }
};

void WaitOnSendEapPacketState::onPromptRequest(BndCtx& c, AuthEventRecord& r) {
  if (c.userEntity == 0xFFFFFFFFu) {
    // Nobody can answer a device prompt: the next attempt runs multi-factor.
    krv::configSetDword(4, "AuthenticationMode", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    return c.exitFailed(121, kEapOriginNoUserEntity);
  }
  authEntityTable().authEntityRaiseState(c.userEntity, 4);
  if (!promptingAllowed()) return c.exitFailed(146, kEapOriginPromptForbidden);
  if (r.payloadLength < kPromptHead ||
      authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(r.payload()), c.userEntity, &c) != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError,
                     "client/security/auth_new/EapDaFSM:150");
    return c.exitFailed(138, kEapOriginPromptFailed);
  }
  bindingEnter(this, c, daState<WaitingForEapPromptResponseState>());
}

void accepted(EapDaFSM* from, BndCtx& c, AuthEventRecord& r) {
  if (!bindKeyMaterial(c, r, krv::session_labels::kEapDeviceAuthCompletionLabel)) return;
  bindingEnter(from, c, daState<ClntSideAcceptedState>());
  authEapSendLogoff(c);
}

void reportDeviceLogonFailed(BndCtx& c, uint32_t status) {
  krv::evt::report(krv::auth::EV_SSI_LOGON_FAILED, kEvtLevelInfo, u"Device", u"", status, c.bindingIdValue);
}

void rejected(BndCtx& c, AuthEventRecord& r) {
  authEapSendRelease(c);
  AuthStatusRecord record = statusRecordOf(r);
  if (record.entity == 0xFFFFFFFFu && record.value1 == 0x8013000Bu) {
    // The method needs a certificate.
    c.setErrorFromRecord(record);
    c.serverAuthType = 64;
    c.serverCredentialType = 8;
    c.userCredentialType = 8;
    return c.exitWithEvent(evCodeOf(E::NAK_CRED_TYPE));
  }
  if (record.entity == 0xFFFFFFFFu) record.entity = deviceOf(c);
  c.setErrorFromRecord(record);
  if (record.reason != 0) return c.exitFailure();
  if ((record.value1 & 0x1FFF0000u) == 0x00120000u) return c.exitWithEvent(evCodeOf(E::ENTITY_REJECTED));
  if (BndCtx::isFatalEapStatus(record.value1))
    authEntityTable().authEntityMarkAuthenticated(deviceOf(c), c.userCredentialType);
  reportDeviceLogonFailed(c, record.value1);
  c.exitWithEvent(evCodeOf(E::ENTITY_REJECTED));
}

void entityRejected(BndCtx& c, AuthEventRecord& r, bool afterSuccess) {
  authEntityTable().authEntityMarkAuthenticated(deviceOf(c), c.userCredentialType);
  AuthStatusRecord record = statusRecordOf(r);
  if (record.entity == 0xFFFFFFFFu) record.entity = deviceOf(c);
  if (afterSuccess && (record.status == 0x80070012u || record.value1 == 1317)) {
    record.status = 0x8007002Bu;
    record.value1 = 0x8007002Bu;
  }
  c.setErrorFromRecord(record);
  reportDeviceLogonFailed(c, record.value1);
  c.exitWithEvent(evCodeOf(E::ENTITY_REJECTED));
}

class EapDaTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit EapDaTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = daState<InitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~EapDaTreeCtx() override {
    if (bindingContext) closeSession(*bindingContext);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<EapDaFSM*>(currentState);
    switch (static_cast<E>(r->code)) {
      case E::CHILD_DISCONNECTED: return st->onChildDisconnected(*c, *r);
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::SSI_RELEASE:
        c->markSsiReleased(c->bindingIdValue);
        return st->onError(*c, *r);
      case E::PEERS_SMR_VER:
        if (r->payloadLength >= 8)
          c->setServerSmrVersion(static_cast<uint16_t>(readU32(r->payload())),
                                 static_cast<uint16_t>(readU32(r->payload() + 4)));
        c->authNegotiated = 1;
        return;
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::SEND_EAP_PACKET: return st->onSendEapPacket(*c, *r);
      case E::EAP_PACKET: return st->onEapPacket(*c, *r);
      case E::ERROR: return st->onError(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
      case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
      case E::CLNT_SIDE_REJECTED: return st->onClntSideRejected(*c, *r);
      case E::CLNT_SIDE_ACCEPTED: return st->onClntSideAccepted(*c, *r);
      case E::DLG_USER_CANCEL:
      case E::USER_CANCEL: return st->onUserCancel(*c, *r);
      case E::DLG_USER_BYPASS:
      case E::USER_BYPASS: return st->onUserBypass(*c, *r);
      case E::DLG_USER_DISCONNECT:
      case E::USER_DISCONNECT: return st->onUserDisconnect(*c, *r);
      case E::PASSTHRU_PROMPT_REQUEST: return st->onPromptRequest(*c, *r);
      case E::PASSTHRU_PROMPT_RESPONSE: return st->onPromptResponse(*c, *r);
      // The server's mode announcement belongs to the device machine's mode
      // negotiation, which is not part of this machine.
      case E::AUTH_MODE:
      case E::IN_RANGE_TEST:
      case E::BLOCK_IO: c->traceUnhandledEvent(r->code); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace eap_da_fsm

BaseBindTreeCtx* authMakeEapDaTreeCtx(BndCtx* context) { return new (std::nothrow) eap_da_fsm::EapDaTreeCtx(context); }

void registerEapMachines() {
  AuthEapSlots slots = authEapSlots();
  slots.makeUserContext = authMakeEapUaTreeCtx;
  slots.makeDeviceContext = authMakeEapDaTreeCtx;
  authSetEapSlots(slots);
}
