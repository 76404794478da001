#include "auth/engine/prompt_wait_machine.h"

namespace prompt_wait_machine {

void dispatchPromptWait(PromptWaitFSM* st, BndCtx* c, AuthEventRecord* r, AuthEventCode answered) {
  using E = AuthEventCode;
  const auto code = static_cast<E>(r->code);
  if (code == answered) return st->onAnswered(*c, *r);
  switch (code) {
    case E::INIT_ACTION: return st->onInitAction(*c, *r);
    case E::SSI_RELEASE: return st->onRelease(*c, *r);
    case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
    case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
    default:
      // The error and the user's cancel, bypass and disconnect among them.
      if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
  }
}

}  // namespace prompt_wait_machine
