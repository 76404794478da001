// The relay, key binding and hand-over steps the EAP user and device
// machines share.
#include "auth/eap/eap_machine_common.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "auth/supplicant/eap_layer.h"
#include "auth/eap/eap_machines.h"
#include "auth/eap/eap_relay_states.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/prompt_bridge.h"
#include "config/named_settings.h"

namespace eap_machine_common {

namespace {

EapMachineLayer& layerCalls() {
  static EapMachineLayer calls;
  return calls;
}

// The binding's view for the EAP layer; the layer keeps the session state
// and handle, which go back into the binding after each call.
EapBinding viewOf(const BndCtx& c) {
  EapBinding b;
  b.bindingId = c.bindingIdValue;
  b.entityId = c.credentialEntity;
  b.userCredentialType = c.userCredentialType;
  b.sessionState = c.eapSessionState;
  b.sessionHandle = c.eapSessionHandle;
  return b;
}

void keep(BndCtx& c, const EapBinding& b) {
  c.eapSessionState = b.sessionState;
  c.eapSessionHandle = b.sessionHandle;
}

}  // namespace

uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

AuthStatusRecord statusRecordOf(const AuthEventRecord& r) {
  AuthStatusRecord record{};
  record.entity = 0xFFFFFFFFu;
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  return record;
}

bool relayServerPacket(BndCtx& c, AuthEventRecord& r, uint32_t kind, bool inInit) {
  if (r.payloadLength == 0) {
    c.exitFailed(15, kEapOriginNoPayload);
    return false;
  }
  std::vector<uint8_t> copy(r.payload(), r.payload() + r.payloadLength);
  AuthMsgAttrTable table;
  if (authMsgParse(c.bindingIdValue, copy.data(), static_cast<uint32_t>(copy.size()), table, false) !=
      kStatusSuccess) {
    OPENSSL_cleanse(copy.data(), copy.size());
    c.exitFailed(15, kEapOriginUnparsable);
    return false;
  }
  const uint8_t* attribute = authMsgFindAttribute(table, 0x1003, 14);
  if (!attribute) {
    OPENSSL_cleanse(copy.data(), copy.size());
    c.exitFailed(45, kEapOriginNoPacketAttr);
    return false;
  }
  const size_t available = std::min<size_t>(authAttrLength(attribute), copy.data() + copy.size() - attribute);
  EapBinding view = viewOf(c);
  auto deliver = layerCalls().deliver ? layerCalls().deliver : eapDeliverServerPacket;
  const Status status = deliver(view, attribute, available, kind);
  keep(c, view);
  OPENSSL_cleanse(copy.data(), copy.size());
  if (status == kStatusSuccess) return true;
  if (!inInit) {
    c.exitFailedWithRecord(45, status, 0, 0, 0, kEapOriginDeliveryFailed);
  } else if (status == kStatusEapLayerRefused) {
    c.exitFailedWithRecord(105, status, 0, 0, 0, kEapOriginDeliveryRefused);
  } else {
    c.exitFailedWithRecord(15, status, 0, 0, 0, kEapOriginDeliveryFailed);
  }
  return false;
}

bool relayPeerResponse(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) {
    c.exitFailed(15, kEapOriginNoSendPayload);
    return false;
  }
  AuthMsgAttrTable table;
  uint8_t smr[8];
  authMsgAddSmrVersion(c, smr, table);
  authMsgAddAttribute(table, r.payload(), 0x1003);
  uint8_t* message = nullptr;
  if (authMsgBuild(c, table, &message, 0) != kStatusSuccess) {
    c.exitFailed(138, kEapOriginBuildFailed);
    return false;
  }
  authMsgSend(c, message, 0x1003);
  return true;
}

Status passAnswer(BndCtx& c, const uint8_t* record, size_t length) {
  EapBinding view = viewOf(c);
  auto input = layerCalls().userInput ? layerCalls().userInput : eapLayerUserInput;
  const Status status = input(view, record, length);
  keep(c, view);
  return status;
}

void closeSession(BndCtx& c) {
  EapBinding view = viewOf(c);
  auto close = layerCalls().close ? layerCalls().close : eapCloseBindingSession;
  close(view);
  keep(c, view);
}

bool bindKeyMaterial(BndCtx& c, AuthEventRecord& r, const char* label) {
  uint32_t size = 0;
  uint32_t keyLength = 0;
  if (r.payloadLength != 0) {
    if (r.payloadLength < 8) {
      c.exitFailed(15, kEapOriginBadKeyBlock);
      return false;
    }
    size = readU32(r.payload());
    keyLength = readU32(r.payload() + 4);
    if (keyLength > r.payloadLength - 8) {
      c.exitFailed(15, kEapOriginBadKeyBlock);
      return false;
    }
  }
  if (size != 0 && keyLength != 0) {
    uint8_t* key = r.payload() + 8;
    // A signer that refuses the material leaves later signatures failing,
    // which the key or continuity exchange then reports.
    if (c.serverSmrAtLeast5_16())
      c.compoundSigner.compound(label, key, keyLength, 0);
    else
      c.legacySigner.deriveFromEapKey(key, keyLength);
    OPENSSL_cleanse(key, keyLength);
  } else if (c.serverSmrAtLeast5_16()) {
    c.compoundSigner.update(label, nullptr, 0, 0);
  }
  return true;
}

void startExchange(BindFSM* from, BndCtx& c, AuthEventRecord& r, BindFSM* exchangeState) {
  binding_common::bindingEnter(from, c, exchangeState);
  TreeCtx* me = c.current;
  BaseBindTreeCtx* child = nullptr;
  if (c.isKeyExchangeComplete()) {
    if (auto make = authBindingChildMakers().continuity) child = make(&c, 1);
  } else {
    child = authMakeKeyExchangeMachine(&c, 1);
  }
  if (!child) return c.exitFailedWithRecord(15, kStatusNoMemory, 0, 0, 0, kEapOriginNoExchange);
  // The copy goes to the head first, so the child's INIT_ACTION runs before it.
  child->repostCopyFront(&r);
  binding_common::startChild(c, me, child);
}

bool isDialogVariant(uint32_t code) {
  return code == evCodeOf(AuthEventCode::DLG_USER_CANCEL) || code == evCodeOf(AuthEventCode::DLG_USER_BYPASS) ||
         code == evCodeOf(AuthEventCode::DLG_USER_DISCONNECT);
}

void releaseHold(BndCtx& c, uint32_t entity) {
  c.notifyConnection13();
  authPromptReleaseKinds(entity, kPromptHoldKinds);
}

void closePrompt(BndCtx& c, uint32_t entity) {
  c.notifyConnection13();
  authSendPromptClose(entity);
}

void releaseOrClose(BndCtx& c, const AuthEventRecord& r, uint32_t entity) {
  if (isDialogVariant(r.code))
    releaseHold(c, entity);
  else
    closePrompt(c, entity);
}

bool promptingAllowed() { return krv::isDialogQuellEnabled(); }

std::u16string readField(const uint8_t* data, uint32_t dataLength, uint32_t offset, uint32_t units) {
  std::u16string out;
  for (uint32_t i = 0; i < units; ++i) {
    const uint64_t at = uint64_t{offset} + uint64_t{i} * 2;
    if (at + 2 > dataLength) break;
    const char16_t u = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
    if (u == 0) break;
    out.push_back(u);
  }
  return out;
}

bool writeField(uint8_t* data, uint32_t dataLength, uint32_t offset, uint32_t units, const std::u16string& text) {
  if (uint64_t{offset} + uint64_t{units} * 2 > dataLength) return false;
  std::memset(data + offset, 0, size_t{units} * 2);
  const size_t n = std::min<size_t>(text.size(), units - 1);
  for (size_t i = 0; i < n; ++i) {
    data[offset + i * 2] = static_cast<uint8_t>(text[i]);
    data[offset + i * 2 + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return true;
}

void dispatchRelayEvent(EapRelayFSM* st, BndCtx* c, AuthEventRecord* r) {
  using E = AuthEventCode;
  switch (static_cast<E>(r->code)) {
    case E::INIT_ACTION: return st->onInitAction(*c, *r);
    case E::SSI_RELEASE:
      c->markSsiReleased(c->bindingIdValue);
      return st->onError(*c, *r);
    case E::PEERS_SMR_VER:
      if (r->payloadLength >= 8)
        c->setServerSmrVersion(static_cast<uint16_t>(readU32(r->payload())),
                               static_cast<uint16_t>(readU32(r->payload() + 4)));
      return;
    case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
    case E::SEND_EAP_PACKET: return st->onSendEapPacket(*c, *r);
    case E::EAP_PACKET: return st->onEapPacket(*c, *r);
    case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
    case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
    case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
    case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
    case E::CLNT_SIDE_REJECTED: return st->onClntSideRejected(*c, *r);
    case E::CLNT_SIDE_ACCEPTED: return st->onClntSideAccepted(*c, *r);
    case E::PASSTHRU_PROMPT_REQUEST: return st->onPromptRequest(*c, *r);
    case E::PASSTHRU_PROMPT_RESPONSE: return st->onPromptResponse(*c, *r);
    default:
      // The error and the user's cancel, bypass and disconnect among them.
      if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
  }
}

}  // namespace eap_machine_common

void eapMachineSetLayer(const EapMachineLayer& layer) { eap_machine_common::layerCalls() = layer; }
