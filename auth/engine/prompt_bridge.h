// The prompt bridge: sends prompt records to the host application through
// the session core (notification 28, raw prompts with their own kind),
// keeps one prompt pending per authenticated entity in the entity's
// pending-prompt mask, and turns the answers that come back into
// authentication events for the waiting binding.
//
// A prompt that finds no route (no user session to show it) has its mask
// change undone, as a refused send does, so later prompts are not refused
// for a prompt nobody saw. Answers are checked against the table of what
// each prompt type may answer (its events and the data it must carry) and
// are taken only when their binding and entity match a prompt the bridge
// sent; anything else is dropped with a Warning.
//
// Lock order: the bridge's lock, then the entity table's, then the event
// queue's. Called from the "auth" thread (sending) and the extension's
// answer path (dispatch).
#pragma once

#include <cstdint>

#include "core/status.h"

class AuthEntityTable;
class BndCtx;

// The 28-byte head of a prompt record; `dataLength` bytes follow.
struct AuthPromptRecord {
  uint32_t type;
  uint32_t pendingKind;
  uint32_t bindingId;
  uint32_t entityId;
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t dataLength;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(AuthPromptRecord) == 28);

constexpr uint32_t kAuthPromptNotifyKind = 28;
constexpr Status kAuthPromptBusy = makeStatus(0x80070028);
constexpr Status kAuthPromptNoSession = makeStatus(0x80000002);

// The entity table the bridge works on (default: the process-wide table).
void authPromptBridgeSetTable(AuthEntityTable* table);

Status authSendPromptRequest(const AuthPromptRecord* record, uint16_t notifyKind, uint64_t length,
                             const uint8_t* data, uint32_t entityId);
Status authRequestPrompt(const AuthPromptRecord* record, uint32_t entityId, BndCtx* context);
Status authSendPromptRecord(const AuthPromptRecord* record, uint32_t entityId, BndCtx* context);
Status authSendRawPrompt(uint16_t notifyKind, uint64_t length, const uint8_t* data, uint32_t entityId);
Status authSendPromptClose(uint32_t entityId);

// An answer from the host application (record head and data, `length` bytes
// in all); 0 when an event was posted, 0x80000000 when it was dropped.
Status authPromptResponseDispatch(const uint8_t* answer, uint32_t length);
// The entity's pending prompt kinds cleared in the bridge's table (a prompt
// answered through the binding rather than through the bridge).
void authPromptReleaseKinds(uint32_t entityId, uint32_t kinds);
// Forgets the prompts the bridge sent (engine stop, tests).
void authPromptBridgeReset();
