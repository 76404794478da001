// The orchestrator components of the runtime core: the timer service "Timer"
// (code tmr) and the worker pools "TOSS" (code toss).
//
// The program's entry point calls registerRuntimeComponents() before it
// starts the engine's conductor; an explicit call (rather than static
// initialisers in otherwise unreferenced objects) keeps the registration when
// the library is linked statically. Tests register the records into a
// private registry with nodes of their own.
#pragma once

#include <cstdint>

#include "core/instrument_registry.h"
#include "core/platform_core.h"

constexpr uint32_t kInstrumentCodeTimer = fourCc('\0', 't', 'm', 'r');
constexpr uint32_t kInstrumentCodeToss = fourCc('t', 'o', 's', 's');

// The components' records (conductor code orch).
const orchestra::Instrument& timerInstrument();
const orchestra::Instrument& tossInstrument();

// Registers both with the process registry, once.
void registerRuntimeComponents();
