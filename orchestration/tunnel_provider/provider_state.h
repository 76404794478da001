// The packet-tunnel provider's process-wide state machine: which start and
// stop requests of the system and the engine are honoured, plus the mapping
// of the system's stop reasons to disconnect reasons. One lock guards the
// state; it changes only through providerStateTransition.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kProviderStateStopped = 0;
constexpr uint32_t kProviderStateStarted = 1;
constexpr uint32_t kProviderStateStopping = 2;
constexpr uint32_t kProviderStateInvalid = 3;

constexpr uint32_t kProviderEventStart = 0;
constexpr uint32_t kProviderEventStop = 1;
constexpr uint32_t kProviderEventStopDone = 2;

// The next state for the event in the state; kProviderStateInvalid when the
// event is refused (also for an unknown event or state).
uint32_t providerNextState(uint32_t event, uint32_t state);
// Moves the state when the table allows it, logging the change with the
// provider and its server address; false (nothing changes) when refused.
bool providerStateTransition(uint32_t event, const void* provider, const std::string& serverAddress);
uint32_t providerStateGet();
const char* providerStateName(uint32_t state);
// The state is Started.
bool tessaruTunnelIsStarted();
// Back to Stopped (tests; a process starts Stopped).
void providerStateResetForTesting();

// The disconnect reason for a stop reason of the system.
uint32_t disconnectReasonForStopReason(int64_t stopReason);

// Disconnect reasons the provider uses of its own.
constexpr uint32_t kDisconnectReasonNoCompletion = 19;
constexpr uint32_t kDisconnectReasonStartFailed = 37;
