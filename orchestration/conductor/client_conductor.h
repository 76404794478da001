// The client conductor: the engine's master switch. It owns the engine's
// component orchestrator (conductor orch), the two data heaps and the entry
// points that the engine host and the extension's entry point call: create
// the heaps, start the event log, start the engine, stop the engine. The
// first start brings every registered component up in dependency order;
// later tunnel starts take the restart path, which only resets and restarts
// the session, because the components stay up until the process exits (the
// final stop, flag bit 0).
//
// clientStart and clientStop run on the engine host's thread; work on
// session state is moved to the engine thread "rpc" and waited for.
#pragma once

#include <cstdint>

#include "core/instrument_registry.h"
#include "core/status.h"
#include "services/conductor/conductor_services.h"  // isClientStarted

namespace orchestra {
class conductor;
}

constexpr uint32_t kClientStopFinal = 1;  // clientStop flag: stop the components
constexpr uint32_t kClientRestartReason = 40;
constexpr uint32_t kClientStoppingReason = 112;  // the session closes as the engine stops

struct ClientConductorSettings {
  uint32_t readyPollMs = 100;  // waiting for the session core at a start
  uint32_t readyPolls = 63;
};
ClientConductorSettings& clientConductorSettings();

Status clientCreateHeaps();
void clientDestroyHeaps();
// Starts the event log in `directory` with the debug-events flag and the
// client's text sink; on success sets the logcat echo.
Status clientStartEventLog(const char* directory, bool logcat, bool debugEvents);
// 0 on success. The identifier goes to the persistent-identifier unit after a
// first start; the debug-events flag switches Debug events on the restart path.
Status clientStart(const uint8_t* identifier, uint32_t length, bool debugEvents);
// Always 0. Flags bit 0: the final stop of the components.
Status clientStop(uint32_t reason, uint32_t flags, bool wait);
// Set by clientStop, cleared by clientStart: connect attempts end at once.
bool isClientStopping();
// Engine thread: stops local packet processing (and with the argument the
// virtual adapter). Also called by the engine thread's stop phase.
void clientStopPacketProcessing(bool waitForAdapter);

// The engine's conductor.
orchestra::conductor& clientConductor();
// The "Alert Stub" component (code alt): an ordering anchor without callbacks.
const orchestra::Instrument& alertStubInstrument();
// Registers the conductor's own components with the process registry, the
// virtual adapter (vnic), the alert stub (alt), the engine thread (rpc) and
// the packet bridge (pkbr), and installs the engine thread's session parts,
// once.
void registerClientComponents();
// Tests: replaces the conductor by a fresh one over `registry` and forgets
// the started state.
void clientResetConductorForTesting(orchestra::Registry* registry);
