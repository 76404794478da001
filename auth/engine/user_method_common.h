// What the NTLMv2, LEAP, SecurID PAP, SAML and OIDC machines share: the server's
// rejection of the user, the success trace, the hand-over to the key or
// continuity exchange, and the release or withdrawal of the user's prompt
// (which the credential dialogs, the biometric check and the logon notice
// use as well).
#pragma once

#include <cstdint>

#include "auth/engine/auth_events.h"

class BndCtx;
class BindFSM;

namespace user_method_common {

// ENTITY_REJECTED: the finished attempt marked on `entity` with the user's
// credential type, the logon failure traced with that entity's names, the
// server's record (blaming `entity` when it names none) kept as the
// binding's error, ENTITY_REJECTED to the parent. The two-argument form
// blames the credential entity.
void rejectUser(BndCtx& c, const AuthEventRecord& r, uint32_t entity);
void rejectUser(BndCtx& c, const AuthEventRecord& r);
// USER_AUTHENTICATED to the parent; the success trace names the method when
// the credential entity has a user name.
void userAuthenticated(BndCtx& c, const char* method);
// A copy of the server's signature event goes to the head, the state
// becomes `next`, and the key exchange (or the continuity exchange when the
// binding has keys or `continuityOnly`) starts as the child with the legacy
// signature scheme. A child that cannot be made ends the machine with
// reason 15 and 0x80000001.
void startExchange(BindFSM* from, BndCtx& c, const AuthEventRecord& r, BindFSM* next, bool continuityOnly);
// The answered prompt's pending bit 16 released (a dialog event), or the
// open prompt withdrawn (a user event).
void releaseUserPrompt(BndCtx& c);
void withdrawUserPrompt(BndCtx& c);
bool isDialogEvent(uint32_t code);
// The u32 at `at` (little-endian).
uint32_t le32(const uint8_t* p);
uint16_t le16(const uint8_t* p);

constexpr uint32_t kUserPromptKind = 16;

}  // namespace user_method_common
