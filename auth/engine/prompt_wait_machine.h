// The shape the biometric check and the logon notice share: a child machine
// whose Init shows the user one prompt record and whose wait ends with the
// host's answer (one event of the machine's own), a cancel, bypass or
// disconnect, an error or the SSI release. Internal to the two machines.
#pragma once

#include "auth/engine/auth_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/tree_ctx.h"

namespace prompt_wait_machine {

class PromptWaitFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  // The machine's answer event.
  virtual void onAnswered(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  // SSI_RELEASE: the binding marked released, then the error path.
  virtual void onRelease(BndCtx& c, AuthEventRecord& r) {
    c.markSsiReleased(c.bindingIdValue);
    BindFSM::onError(c, r);
  }
};

// Hands the event to the state's handler; `answered` is the machine's
// answer event.
void dispatchPromptWait(PromptWaitFSM* st, BndCtx* c, AuthEventRecord* r, AuthEventCode answered);

// The machine's context, starting in Init.
template <class Init, AuthEventCode kAnswered>
class PromptWaitTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit PromptWaitTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    static Init init;
    currentState = &init;
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    dispatchPromptWait(static_cast<PromptWaitFSM*>(currentState), c, r, kAnswered);
  }
};

}  // namespace prompt_wait_machine
