// Test double of the EAP device machine (EapDaTreeCtx, the EAP layer's),
// until that layer registers its own through the EAP slots. It records what
// it is given and ends the way the EAP device machine ends, when the test
// says so: DEVICE_AUTHENTICATED, ENTITY_REJECTED (the server's record),
// NAK_CRED_TYPE, or a failure with a recorded reason.
#pragma once

#include <string>
#include <vector>

#include "auth/engine/auth_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/eap_r3_service.h"
#include "auth/engine/tree_ctx.h"

namespace eap_da_double {

inline std::vector<std::string>& log() {
  static std::vector<std::string> events;
  return events;
}

class EapDaFSMInitState final : public BindFSM {
 public:
  const char* name() const override { return "InitEapDA"; }
};

class EapDaTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit EapDaTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    static EapDaFSMInitState init;
    currentState = &init;
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    log().push_back(authEventName(r->code));
    switch (static_cast<AuthEventCode>(r->code)) {
      case AuthEventCode::INIT_ACTION:
      case AuthEventCode::EAP_PACKET: return;
      default:
        if (!bindFsmDispatchCommon(currentState, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

inline BaseBindTreeCtx* makeEapDa(BndCtx* c) { return new EapDaTreeCtx(c); }

// Installs the double in the EAP slots (and removes it).
inline void install() {
  AuthEapSlots slots = authEapSlots();
  slots.makeDeviceContext = makeEapDa;
  authSetEapSlots(slots);
}
inline void uninstall() {
  AuthEapSlots slots = authEapSlots();
  slots.makeDeviceContext = nullptr;
  authSetEapSlots(slots);
}

// The running double ends: with an event (and the server's record for a rejection).
inline void end(BndCtx& c, AuthEventCode code, const AuthStatusRecord* record = nullptr) {
  if (record)
    c.exitWithPayload(static_cast<uint32_t>(code), record);
  else
    c.exitWithEvent(static_cast<uint32_t>(code));
}
inline void fail(BndCtx& c, uint32_t reason, uint32_t origin) { c.exitFailed(reason, origin); }

}  // namespace eap_da_double
