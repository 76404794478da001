// Start and stop of the socket interface layer: two reference-counted pairs
// and the layer's three engine components.
//
//   silSockStart / silSockStop        the socket layer itself: the
//                                     ready-socket manager, the default
//                                     provider and its completion-context
//                                     factory, and the hold on the system's
//                                     receive stamping (sil/sock)
//   silServiceStart / silServiceStop  one start of the socket layer plus the
//                                     adapter and route tables (net/routes)
//
// Both may be called from any thread and any number of times; every
// successful start is undone by exactly one stop. A start that arrives while
// a start or stop of the same pair is in progress waits for it; a start of
// the service that arrives while its last stop shuts the tables down fails
// with kStatusInvalidState.
//
// The components "SIL" (sil), "SIL Sockets" (scks) and "SIL Sockets TOSS"
// (sckt), all of the group "sil", bring the layer up in the configure phase,
// before the worker pools start, and down in the cleanup phase. The
// program's entry point registers them (registerSilComponents). Owned by the
// socket interface layer.
#pragma once

#include <cstdint>

#include "core/instrument_registry.h"
#include "core/platform_core.h"
#include "core/status.h"

// Socket layer: layer results (0x8015xxxx). silSockStop on a stopped layer
// gives kStatusSilNotStarted.
Status silSockStart();
Status silSockStop();

// SIL service: runtime statuses.
Status silServiceStart();
void silServiceStop();
// What a start racing the last stop meets (for tests that stage the race):
// the starts counted (running, or waiting for the stop to end) and whether
// the last stop is under way.
struct SilServiceStarts {
  uint32_t count = 0;
  bool stopping = false;
};
SilServiceStarts silServiceStarts();

constexpr uint32_t kInstrumentCodeSil = fourCc('\0', 's', 'i', 'l');
constexpr uint32_t kInstrumentCodeSilSockets = fourCc('s', 'c', 'k', 's');
constexpr uint32_t kInstrumentCodeSilSocketsToss = fourCc('s', 'c', 'k', 't');

// The components' records (conductor code orch).
const orchestra::Instrument& silInstrument();
const orchestra::Instrument& silSocketsInstrument();
const orchestra::Instrument& silSocketsTossInstrument();

// Registers the three with the process registry, once.
void registerSilComponents();
