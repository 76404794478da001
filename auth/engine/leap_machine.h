// The LEAP user method: the server's challenge answered, the client's own
// challenge sent after the server's success, the server's response checked,
// and the LEAP session key turned into the binding's signing keys before
// the key or continuity exchange.
#pragma once

#include <cstdint>

#include "auth/engine/user_methods.h"

class BaseBindTreeCtx;
class BndCtx;

// Reason 15/45 origins of the machine's refusals.
constexpr uint32_t kLeapOriginChallengeNoPayload = 205;
constexpr uint32_t kLeapOriginChallengeUnparsable = 217;
constexpr uint32_t kLeapOriginChallengeBad = 226;
constexpr uint32_t kLeapOriginSuccessNoPayload = 250;
constexpr uint32_t kLeapOriginSuccessUnparsable = 262;
constexpr uint32_t kLeapOriginSuccessBad = 270;
constexpr uint32_t kLeapOriginResponseNoPayload = 394;
constexpr uint32_t kLeapOriginResponseUnparsable = 406;
constexpr uint32_t kLeapOriginResponseAttr = 413;
constexpr uint32_t kLeapOriginResponseBlob = 419;
constexpr uint32_t kLeapOriginResponseLegacyForm = 426;
constexpr uint32_t kLeapOriginResponseWrong = 434;

// The fixed form of the server's final LEAP attribute that servers at SMR
// 5.15 and below send (`length` readable bytes of attribute 0x414).
bool leapLegacyFinalFormOk(const uint8_t* attribute, uint32_t length);
// A LEAP attribute whose blob lies inside it and checks as a common blob.
bool leapAttributeUsable(const uint8_t* attribute, uint32_t length);


