#include "client/security/auth_new/engine/prompt_wait_machine.h"

namespace prompt_wait_machine {

void dispatchPromptWait(PromptWaitFSM* st, BndCtx* c, AuthEventRecord* r, AuthEventCode answered) {
  using E = AuthEventCode;
  const auto code = static_cast<E>(r->code);
  if (code == answered) return st->onAnswered(*c, *r);
  switch (code) {
    case E::INIT_ACTION: return st->onInitAction(*c, *r);
    case E::SSI_RELEASE: return st->onRelease(*c, *r);
    case E::ERROR: return st->onError(*c, *r);
    case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
    case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
    case E::DLG_USER_CANCEL:
    case E::USER_CANCEL: return st->onUserCancel(*c, *r);
    case E::DLG_USER_BYPASS:
    case E::USER_BYPASS: return st->onUserBypass(*c, *r);
    case E::DLG_USER_DISCONNECT:
    case E::USER_DISCONNECT: return st->onUserDisconnect(*c, *r);
    default:
      if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
  }
}

}  // namespace prompt_wait_machine
