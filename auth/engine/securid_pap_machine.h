// The SecurID PAP user method: the stored passcode sent, the server's
// follow-up prompts (next token code, new PIN accepted, new PIN required)
// put to the user and answered, and on the server's accept the hand-over to
// the key or continuity exchange.
#pragma once

#include <cstdint>
#include <vector>

#include "auth/engine/user_methods.h"

// Origins of the machine's refusals.
constexpr uint32_t kSecurIdOriginNoPayload = 341;     // 15
constexpr uint32_t kSecurIdOriginUnparsable = 353;    // 15
constexpr uint32_t kSecurIdOriginNoPromptAttr = 360;  // 45
constexpr uint32_t kSecurIdOriginBadPrompt = 382;     // 45
// The prompt record: 28-byte head and 540 data bytes (answer at 32, the
// new-PIN information at 544).
constexpr uint32_t kSecurIdPromptDataLength = 540;
constexpr uint32_t kSecurIdPromptSize = 28 + kSecurIdPromptDataLength;
constexpr uint32_t kSecurIdNewPinOffset = 544;
constexpr uint32_t kSecurIdNewPinLength = 22;

// The prompt record of a prompt kind (4, 5 or 6) for the binding and user
// entity; the new-PIN information (22 bytes) is copied for kind 6 only.
std::vector<uint8_t> securIdPromptRecord(uint32_t kind, uint32_t bindingId, uint32_t userEntity,
                                         const uint8_t* newPinInfo);
