// The server-pushed settings applied to the engine: the setting table with
// its defaults (time-outs, RPC tuning, bypass and block lists, reputation,
// secure-web-gateway and zero-trust options), the announcement of dynamic
// changes, and the zero-trust spoof ranges the DNS proxy hands addresses
// out of (sessionIsSpoofedAddress).
//
// Applied on the engine thread; the values are read by other threads
// through the session core's services.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "services/session/session_pushed_settings.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "services/session/session_services.h"

struct PolicyBlob;

// What the applier calls of units it does not own. Unset hooks do nothing;
// the daemon installs every one (installSessionSettingsHooks).
struct PushedSettingsHooks {
  std::function<void(uint32_t id)> diagnosticsSettingsChanged;   // the diagnostics event manager
  std::function<void(uint32_t id)> reportingSettingsChanged;     // the reporting controller
  std::function<void()> reloadConditions;                        // the policy engine's conditions
  std::function<void(const char16_t* browsers, const char16_t* ports)> secureWebGateway;
};
void setPushedSettingsHooks(PushedSettingsHooks hooks);
// The hooks installed (the daemon's wiring test reads them).
const PushedSettingsHooks& pushedSettingsHooks();

// Resets the copies, the hooks and the data-gateway policy handles (tests).
void sessionPushedSettingsResetForTesting();

// Forgets the handles of the "Passthru pushed" and "Block pushed" policies
// without clearing them (the restart reset has removed every loaded policy).
void sessionForgetPushedPolicies();

// Reads the table in its order and applies it.
void sessionApplyPushedSettings();
// Tells the diagnostics and reporting that a setting changed (0: all) and
// refreshes what depends on it.
void sessionAnnounceSettingsChange(uint32_t id);
// sessionIsSpoofedAddress (services/session/session_services.h) answers from
// the spoof ranges this applier keeps.
