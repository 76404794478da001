// The states the EAP user and device machines both run: Init, the two relay
// waits, ClntSideAccepted, the key or continuity exchange and the wait for a
// prompt's answer, with the machines' shared event dispatch. A machine is a
// struct M of static members naming what differs between the two:
//
//   kInitName                  the Init state's name in the FSM path
//   kKind                      the EAP session kind (kEapKindUser / Device)
//   kAuthenticated             the event the machine ends with on success
//   kCompletionLabel           the label the key material is bound with
//   init(c)                    Init's INIT_ACTION
//   promptWhileSending(from, c, r)  a prompt request while a peer response is awaited
//   promptWhileWaiting(from, c, r)  a prompt request while a server packet is awaited
//   rejected(c, r)             CLNT_SIDE_REJECTED
//   entityRejected(c, r, in)   ENTITY_REJECTED, with the state it arrived in
//   promptEntity(c)            the entity whose prompt hold the answer ends
//   takeAnswer(c, record, n)   the machine's use of an answer before it is
//                              passed on (false: the machine has failed)
//   cancelled(c, r, cancel)    a cancel (true) or disconnect while prompting
//   intercept(c, r)            events the machine handles before the shared
//                              dispatch (true: handled)
//   closed(c)                  the machine's context going away
//
// Internal to the two machines.
#pragma once

#include <cstdint>

#include "auth/eap/eap_machine_common.h"
#include "auth/eap/eap_machines.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/prompt_bridge.h"
#include "auth/engine/tree_ctx.h"

namespace eap_machine_common {

class EapRelayFSM : public BindFSM {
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

// The state an ENTITY_REJECTED arrived in.
enum class RejectedIn { SendWait, PacketWait, Accepted };

// Hands the event to the state's handler (the events both machines share).
void dispatchRelayEvent(EapRelayFSM* st, BndCtx* c, AuthEventRecord* r);

template <class S>
EapRelayFSM* relayState() {
  static S s;
  return &s;
}

template <class M>
class RelayWaitOnSendEapPacketState;
template <class M>
class RelayWaitOnEapPacketState;
template <class M>
class RelayClntSideAcceptedState;
template <class M>
class RelayExchangeState;

// CLNT_SIDE_ACCEPTED in either wait: the key material bound, then
// ClntSideAccepted and the EAP logoff.
template <class M>
void relayAccepted(EapRelayFSM* from, BndCtx& c, AuthEventRecord& r) {
  if (!bindKeyMaterial(c, r, M::kCompletionLabel)) return;
  binding_common::bindingEnter(from, c, relayState<RelayClntSideAcceptedState<M>>());
  authEapSendLogoff(c);
}

template <class M>
class RelayInitState final : public EapRelayFSM {
 public:
  const char* name() const override { return M::kInitName; }
  void onInitAction(BndCtx& c, AuthEventRecord&) override { M::init(c); }
  void onEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayServerPacket(c, r, M::kKind, true))
      binding_common::bindingEnter(this, c, relayState<RelayWaitOnSendEapPacketState<M>>());
  }
};

template <class M>
class RelayWaitOnSendEapPacketState final : public EapRelayFSM {
 public:
  const char* name() const override { return "WaitOnSendEapPacket"; }
  void onSendEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayPeerResponse(c, r)) binding_common::bindingEnter(this, c, relayState<RelayWaitOnEapPacketState<M>>());
  }
  void onPromptRequest(BndCtx& c, AuthEventRecord& r) override { M::promptWhileSending(this, c, r); }
  void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) override { relayAccepted<M>(this, c, r); }
  void onClntSideRejected(BndCtx& c, AuthEventRecord& r) override { M::rejected(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { M::entityRejected(c, r, RejectedIn::SendWait); }
};

template <class M>
class RelayWaitOnEapPacketState final : public EapRelayFSM {
 public:
  const char* name() const override { return "WaitOnEapPacket"; }
  void onEapPacket(BndCtx& c, AuthEventRecord& r) override {
    if (relayServerPacket(c, r, M::kKind, false))
      binding_common::bindingEnter(this, c, relayState<RelayWaitOnSendEapPacketState<M>>());
  }
  void onPromptRequest(BndCtx& c, AuthEventRecord& r) override { M::promptWhileWaiting(this, c, r); }
  void onClntSideAccepted(BndCtx& c, AuthEventRecord& r) override { relayAccepted<M>(this, c, r); }
  void onClntSideRejected(BndCtx& c, AuthEventRecord& r) override { M::rejected(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { M::entityRejected(c, r, RejectedIn::PacketWait); }
};

template <class M>
class RelayClntSideAcceptedState final : public EapRelayFSM {
 public:
  const char* name() const override { return "ClntSideAccepted"; }
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override {
    startExchange(this, c, r, relayState<RelayExchangeState<M>>());
  }
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override {
    startExchange(this, c, r, relayState<RelayExchangeState<M>>());
  }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { M::entityRejected(c, r, RejectedIn::Accepted); }
};

template <class M>
class RelayExchangeState final : public EapRelayFSM {
 public:
  const char* name() const override { return "KeyOrContinuityExchange"; }
  void onKeysExchanged(BndCtx& c, AuthEventRecord&) override { c.exitWithEvent(evCodeOf(M::kAuthenticated)); }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord&) override { c.exitWithEvent(evCodeOf(M::kAuthenticated)); }
};

template <class M>
class RelayPromptAnswerState final : public EapRelayFSM {
 public:
  const char* name() const override { return "WaitingForEapPromptResponse"; }
  void onPromptResponse(BndCtx& c, AuthEventRecord& r) override {
    releaseHold(c, M::promptEntity(c));
    if (r.payloadLength < kPromptHead) return c.exitFailed(15, kEapOriginBadAnswer);
    const auto* record = reinterpret_cast<const AuthPromptRecord*>(r.payload());
    const uint32_t dataLength = record->dataLength;
    if (dataLength > r.payloadLength - kPromptHead) return c.exitFailed(15, kEapOriginBadAnswer);
    if (!M::takeAnswer(c, *record, dataLength)) return;
    passAnswer(c, r.payload(), kPromptHead + dataLength);
    binding_common::bindingEnter(this, c, relayState<RelayWaitOnSendEapPacketState<M>>());
  }
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override { M::cancelled(c, r, true); }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { M::cancelled(c, r, false); }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override {
    releaseOrClose(c, r, M::promptEntity(c));
    c.exitForwarding(&r);
  }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    closePrompt(c, M::promptEntity(c));
    BindFSM::onError(c, r);
  }
};

template <class M>
class EapRelayTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit EapRelayTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = relayState<RelayInitState<M>>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~EapRelayTreeCtx() override {
    if (!bindingContext) return;
    closeSession(*bindingContext);
    M::closed(*bindingContext);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    if (M::intercept(*c, *r)) return;
    dispatchRelayEvent(static_cast<EapRelayFSM*>(currentState), c, r);
  }
};

}  // namespace eap_machine_common
