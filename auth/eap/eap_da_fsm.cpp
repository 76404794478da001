// The EAP device-authentication machine (EapDaTreeCtx over the relay states
// both EAP machines share): the EAP relay of the user machine for the device. Method prompts go to the
// binding's user (a binding without one cannot answer them: the
// authentication mode becomes multi-factor and the machine fails with 121);
// the device entity is the one blamed and marked; there is no EAP-GTC rule.
#include <openssl/crypto.h>

#include <new>

#include "auth/auth_entity_services.h"
#include "auth/eap/eap_machine_common.h"
#include "auth/eap/eap_machines.h"
#include "auth/eap/eap_relay_states.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/eap_r3_service.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/prompt_bridge.h"
#include "crypto/session_labels.h"
#include "config/config_store.h"

namespace eap_da_fsm {

using namespace eap_machine_common;
using binding_common::bindingEnter;
using E = AuthEventCode;

// The device entity of the attempt.
uint32_t deviceOf(const BndCtx& c) { return c.credentialEntity; }

struct DaMachine;
using PromptAnswerState = RelayPromptAnswerState<DaMachine>;

struct DaMachine {
  static constexpr const char* kInitName = "InitEapDA";
  static constexpr uint32_t kKind = kEapKindDevice;
  static constexpr AuthEventCode kAuthenticated = E::DEVICE_AUTHENTICATED;
  static constexpr const char* kCompletionLabel = krv::session_labels::kEapDeviceAuthCompletionLabel;

  static void init(BndCtx& c) { c.configuredUserAuthType = 64; }
  static void promptWhileSending(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r);
  static void promptWhileWaiting(EapRelayFSM*, BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  static void rejected(BndCtx& c, AuthEventRecord& r);
  static void entityRejected(BndCtx& c, AuthEventRecord& r, RejectedIn in);
  // Method prompts go to the binding's user.
  static uint32_t promptEntity(const BndCtx& c) { return c.userEntity; }
  static bool takeAnswer(BndCtx&, const AuthPromptRecord&, uint32_t) { return true; }
  static void cancelled(BndCtx& c, AuthEventRecord& r, bool) {
    releaseOrClose(c, r, c.userEntity);
    authEntityTable().authEntityResetCredentials(deviceOf(c));
    c.exitForwarding(&r);
  }
  static bool intercept(BndCtx& c, AuthEventRecord& r) {
    switch (static_cast<E>(r.code)) {
      case E::PEERS_SMR_VER: c.authNegotiated = 1; return false;
      // Like the server's mode announcement (unhandled by every EAP state),
      // the range test and the I/O block belong to the device machine's
      // mode negotiation, which is not part of this machine.
      case E::IN_RANGE_TEST:
      case E::BLOCK_IO: c.traceUnhandledEvent(r.code); return true;
      default: return false;
    }
  }
  static void closed(BndCtx&) {}
};

void DaMachine::promptWhileSending(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r) {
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
                     "auth/EapDaFSM:150");
    return c.exitFailed(138, kEapOriginPromptFailed);
  }
  bindingEnter(from, c, relayState<PromptAnswerState>());
}

void reportDeviceLogonFailed(BndCtx& c, uint32_t status) {
  krv::evt::report(krv::auth::EV_SSI_LOGON_FAILED, kEvtLevelInfo, u"Device", u"", status, c.bindingIdValue);
}

void DaMachine::rejected(BndCtx& c, AuthEventRecord& r) {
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

void DaMachine::entityRejected(BndCtx& c, AuthEventRecord& r, RejectedIn in) {
  const bool afterSuccess = in == RejectedIn::Accepted;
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

using EapDaTreeCtx = EapRelayTreeCtx<DaMachine>;

}  // namespace eap_da_fsm

BaseBindTreeCtx* authMakeEapDaTreeCtx(BndCtx* context) { return new (std::nothrow) eap_da_fsm::EapDaTreeCtx(context); }

void registerEapMachines() {
  AuthEapSlots slots = authEapSlots();
  slots.makeUserContext = authMakeEapUaTreeCtx;
  slots.makeDeviceContext = authMakeEapDaTreeCtx;
  authSetEapSlots(slots);
}
