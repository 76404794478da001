#include "cmd/krv-extensiond/engine_components.h"

#include <mutex>

#include "auth/supplicant/eap_layer.h"
#include "auth/auth_entity_services.h"
#include "auth/eap/eap_machines.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/eap_r3_service.h"
#include "transport/engine/hvx_engine.h"
#include "orchestration/engine_host/engine_host.h"
#include "core/orchestrator.h"
#include "core/instrument_registry.h"
#include "core/runtime_components.h"
#include "orchestration/conductor/client_conductor.h"
#include "sil/service/sil_service.h"

namespace krv::daemon {
namespace {

// The EAP layer reads an entity's stored user name, domain and password from
// the authenticated-entity table; the binding plays no part in the lookup.
Status readEntityCredentials(uint32_t entityId, uint32_t, char16_t* user, uint32_t userUnits, char16_t* domain,
                             uint32_t domainUnits, char16_t* password, uint32_t passwordUnits) {
  return authEntityTable().authEntityGetCredentials(entityId, user, userUnits, domain, domainUnits, password,
                                                    passwordUnits);
}

// The tunnel protocol leaves its registration to whoever hosts the engine.
void registerHvxComponent() {
  static orchestra::Instrument record = krv::hvx::hvxInstrument();
  static orchestra::Registration node{};
  orchestra::registerInstrument(&node, orchestra::kConductorCodeEngine, &record);
}

}  // namespace

void registerEngineComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerRuntimeComponents();  // "Timer", "TOSS"
    registerSilComponents();      // "SIL", "SIL Sockets TOSS", "SIL Sockets"
    registerAuthComponent();      // "Ring 0 Auth"
    // EAP: "EAP R3" with the supplicant layer, "Service R3", and the
    // user and device machines.
    registerEapComponents(readEntityCredentials);
    registerEapR3Component();
    registerEapMachines();
    registerHvxComponent();     // "HVX"
    // The conductor's own: "VNIC", "Alert Stub", "RPC", "Packet Bridge" and
    // the session parts.
    registerClientComponents();
  });
}

void stopEngineComponents() {
  if (isClientStarted()) clientStop(kManualDisconnectReason, kClientStopFinal, true);
}

}  // namespace krv::daemon
