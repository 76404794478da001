// Runs the EAP service messages and the EAP peer's events until both are
// idle: how tests and fuzz targets that drive the EAP layer in process stand
// in for its thread.
#pragma once

#include <cstddef>

#include "client/security/auth_new/engine/eap_r3_service.h"

namespace krv::testing {

inline void runEapQueues() {
  for (;;) {
    size_t ran = eapR3DrainQueue();
    RequestBlock* m = nullptr;
    while (eapR3TakeMessage(&m) == kStatusSuccess && m != nullptr) {
      eapR3ServiceDispatch(m);
      eapR3FreeMessage(m);
      m = nullptr;
      ++ran;
    }
    if (ran == 0) return;
  }
}

}  // namespace krv::testing
