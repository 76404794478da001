// What the EAP user and device machines share: the binding's view for the
// EAP layer, the relay of server packets and peer responses, the binding of
// the key material into the signers, the hand-over to the key or continuity
// exchange, and the prompt holds. Internal to the two machines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/engine/auth_events.h"

class BndCtx;
class BindFSM;

namespace eap_machine_common {

constexpr uint32_t kEapKindUser = 1;
constexpr uint32_t kEapKindDevice = 2;
constexpr uint32_t kPromptHoldKinds = 16;
constexpr uint32_t kPromptHead = 28;

constexpr uint32_t evCodeOf(AuthEventCode c) { return static_cast<uint32_t>(c); }

// The event's status record (zeros past a short payload).
AuthStatusRecord statusRecordOf(const AuthEventRecord& r);
uint32_t readU32(const uint8_t* p);

// EAP_PACKET: the server message parsed, its EAP packet attribute handed to
// the binding's EAP session. True when delivered; otherwise the machine has
// failed (in Init a refused delivery is reason 105, any other 15; later
// every delivery failure is 45).
bool relayServerPacket(BndCtx& c, AuthEventRecord& r, uint32_t kind, bool inInit);
// SEND_EAP_PACKET: the peer's response sent as message 0x1003. True when
// sent; otherwise the machine has failed (15 without payload, 138 when the
// message could not be built).
bool relayPeerResponse(BndCtx& c, AuthEventRecord& r);
// An answer record (head and data) for the session's method.
Status passAnswer(BndCtx& c, const uint8_t* record, size_t length);
// Closes the binding's EAP session (when one is open).
void closeSession(BndCtx& c);

// CLNT_SIDE_ACCEPTED: the key material mixed into the compound signer with
// `label` (server above 5.15) or made the legacy signer's key; without key
// material only the label (above 5.15). The key bytes of the payload are
// zeroed. False when the key block does not fit its payload (the machine
// has then failed with reason 15).
bool bindKeyMaterial(BndCtx& c, AuthEventRecord& r, const char* label);
// ClntSideAccepted's VERIFY_SIGNATURE / CONTINUITY_SIG: `exchangeState`
// entered, the continuity exchange (keys already exchanged) or the key
// exchange started, the event handed to it after its INIT_ACTION. Without a
// child the machine fails with reason 15 and 0x80000001.
void startExchange(BindFSM* from, BndCtx& c, AuthEventRecord& r, BindFSM* exchangeState);

// Prompt holds: the dialog variants of cancel, bypass and disconnect end the
// entity's hold; the plain ones close the prompt.
bool isDialogVariant(uint32_t code);
void releaseHold(BndCtx& c, uint32_t entity);
void closePrompt(BndCtx& c, uint32_t entity);
void releaseOrClose(BndCtx& c, const AuthEventRecord& r, uint32_t entity);
bool promptingAllowed();

// A UTF-16 field of a record's data: from `offset`, at most `units` units,
// stopping at a terminator or at the data's end.
std::u16string readField(const uint8_t* data, uint32_t dataLength, uint32_t offset, uint32_t units);
// Writes `text` terminated into the field (at most units - 1 units); false
// when the field does not fit the data.
bool writeField(uint8_t* data, uint32_t dataLength, uint32_t offset, uint32_t units, const std::u16string& text);

}  // namespace eap_machine_common
