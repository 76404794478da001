// Trigger evaluation and rule activation: keeps the active word of every rule
// of the loaded policies current. A change of device state asks for a pass
// with the trigger mask of the kind of state that changed
// (policyScheduleEvaluation); when a loaded rule depends on it, one timer runs
// the trigger pass on the engine thread "rpc" a second after the last request.
// The pass re-evaluates every rule (rule_conditions.h), decides the NAC state,
// the policy bypass and the rule-driven side actions (launch, diagnostic and
// bandwidth tests, type-of-service marker, flow-data scope, local printing),
// and when something that shapes traffic changed it moves the policy
// generation on and has the routes and interface ranking catch up.
//
// Process-wide; started and stopped with the policy engine (policyEngineInit).
// Everything but the scheduling and the readers of published values runs on
// "rpc". Owned by the policy engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/policy/policy_blob.h"

#include "core/status.h"

// Trigger-mask bits by condition category.
constexpr uint32_t kTriggerGeneral = 1u << 1;
constexpr uint32_t kTriggerReach = 1u << 2;
constexpr uint32_t kTriggerInterfaces = 1u << 3;
constexpr uint32_t kTriggerProcess = 1u << 8;
constexpr uint32_t kTriggerFileName = 1u << 9;
constexpr uint32_t kTriggerServerExternal = 1u << 16;

// NAC states with names.
constexpr uint32_t kNacStateHealthy = 1000;
constexpr uint32_t kNacStateWarn = 999;
// Notification code of a launch action (the UTF-16 command).
constexpr uint32_t kClientNotifyLaunch = 23;
// No type-of-service marker.
constexpr uint32_t kPolicyNoMarker = 0xFFFFFFFF;
// Delays of a scheduled pass.
constexpr uint32_t kTriggerDelayMs = 1000;
constexpr uint32_t kTriggerImmediateMs = 1;

// Where the pass takes its copy of the interface list (a utility-heap block
// the pass frees with heapFree): roamCopyInterfaces unless replaced; null
// restores it.
struct RoamTableBlock;
using TriggerInterfaceSource = Status (*)(RoamTableBlock** out);
void policySetTriggerInterfaceSource(TriggerInterfaceSource source);
// Takes a copy of the interface list from that source into *out (freed by
// the caller with heapFree) and records it, with the position of the
// interface that holds the context's tunnel local address, in the context.
struct TriggerContext;
Status policyTakeTriggerInterfaces(RoamTableBlock** out, TriggerContext* context);

// Starts and stops the trigger state (mask 0, NAC undefined, generation 0).
bool policyTriggersStart();
void policyTriggersStop();

// Schedules a pass (see services/policy/policy_services.h); 0x80000006 when no bit of
// the mask is in the trigger mask (mask 0 forces a pass).
Status policyScheduleEvaluationStatus(uint32_t triggerMask, bool immediate);
// The trigger pass; true when the NAC state changed and was published.
bool policyRunTriggerPass(bool force);
bool policyTriggerMaskHas(uint32_t triggerMask);
uint32_t policyTriggerMask();

// The NAC-ready flag (policySetConnectionState).
void policySetNacReady(uint32_t ready);
uint32_t policyGetNacReady();

// Sets the NAC state, balloon flag and text; true when any of them changed.
bool policySetNacState(uint32_t state, bool balloon, std::u16string_view text);
std::u16string policyNacStateText();
bool policyNacBalloon();

// Published results of the last pass.
uint32_t policyGeneration();
// The local printing value of the last pass (the process-wide local-subnet
// pass-through flag, base/ip/subnet_list.h).
uint32_t policyLocalPrinting();
uint32_t policyTypeOfServiceMarker();
uint32_t policyFlowDataScope();

// policyResetConnectionTimeConditions: services/policy/policy_services.h (the engine's services).
// Rebuilds the server condition values from the settings; re-arms the timer
// when they changed and a serverexternal condition is in use.
void policyRefreshServerConditions();
// Appends the file-name request records (see services/policy/policy_services.h).
void policyAppendFileNameRecords(uint8_t* buffer, uint32_t size, uint32_t* offset);
// Hands every active launch action's command to the session core.
void policyRunLaunchActions();

// --- the built-in policy library ---------------------------------------------------
// Stores each valid image of a buffer of concatenated images (stopping at
// the first that is cut off or invalid), replacing the entry of its policy id.
void policyLibraryInstall(const uint8_t* buffer, uint64_t length);
// A copy of the entry with that policy id (empty when absent).
std::vector<uint8_t> policyLibraryCopy(uint32_t policyId);
void policyLibraryClear();
// The loaded web-gateway internal policy (null while no swg rule is active).
const PolicyBlob* policyWebGatewayPolicy();
