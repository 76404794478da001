// The EAP user- and device-authentication machines of a binding
// (EapUaTreeCtx / EapUaFSM, EapDaTreeCtx / EapDaFSM). Started by the user
// flow ("EapUA_Passthru") and by device authentication ("EapDA_Passthru"),
// they relay EAP between the server's authentication messages and the
// binding's local EAP peer (the EAP layer), carry method prompts to the user
// and back, bind the EAP key material into the binding's signers once the
// peer succeeds, and hand over to the key or continuity exchange.
//
// Everything runs on the "auth" thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

class BndCtx;
class BaseBindTreeCtx;
struct EapBinding;

// The machines' contexts, made under the binding's current context.
BaseBindTreeCtx* authMakeEapUaTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeEapDaTreeCtx(BndCtx* context);

// Fills the engine's EAP slots for the two machines (the layer's own slots
// are filled by registerEapComponents; both calls make the EAP
// registration). Safe to call more than once.
void registerEapMachines();

// The EAP layer calls the machines make, replaceable by tests (a member left
// null means the real layer call).
struct EapMachineLayer {
  Status (*deliver)(EapBinding& binding, const uint8_t* attribute, size_t available, uint32_t kind) = nullptr;
  Status (*userInput)(EapBinding& binding, const uint8_t* record, size_t available) = nullptr;
  Status (*close)(EapBinding& binding) = nullptr;
};
void eapMachineSetLayer(const EapMachineLayer& layer);

// Origins (detail numbers) the machines record with their failures.
constexpr uint32_t kEapOriginNoPayload = 1101;
constexpr uint32_t kEapOriginUnparsable = 1102;
constexpr uint32_t kEapOriginNoPacketAttr = 1103;
constexpr uint32_t kEapOriginDeliveryRefused = 1104;
constexpr uint32_t kEapOriginDeliveryFailed = 1105;
constexpr uint32_t kEapOriginNoSendPayload = 1106;
constexpr uint32_t kEapOriginBuildFailed = 1107;
constexpr uint32_t kEapOriginPromptForbidden = 1108;
constexpr uint32_t kEapOriginPromptFailed = 1109;
constexpr uint32_t kEapOriginBadKeyBlock = 1110;
constexpr uint32_t kEapOriginNoExchange = 1111;
constexpr uint32_t kEapOriginBadAnswer = 1112;
constexpr uint32_t kEapOriginUnattendedCancel = 1113;
constexpr uint32_t kEapOriginNoUserEntity = 1114;
constexpr uint32_t kEapOriginShortPrompt = 1115;
