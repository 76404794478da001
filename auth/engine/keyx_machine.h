// The key exchange and the continuity exchange: the child machines a
// binding runs at the end of a user or device method (key exchange without
// session keys, continuity with them) and the key exchange of a bound
// binding's re-key.
//
// Key exchange: VerifySignature checks the server's signature on its
// key-exchange message, HandleSvrParams takes the server's parameters,
// derives the keys, creates the sessions and sends the client's message 12,
// MakeSignature signs that message; the machine ends with KEYS_EXCHANGED.
// A refused server value or a failed derivation ends the machine with
// reason 49 (0x80070004), as every other parameter failure does.
//
// Unprotected sessions: unless the global DWORD "AllowUnprotectedSessions"
// is 1 (absent or 0 is off, the default), the key exchange refuses what
// would leave the session open to anyone on the path, with reason 49 (hard,
// as a refused encryption id: no reconnect follows) and the Error event
// EV_SSI_UNPROTECTED_SESSION_REFUSED naming what it refused:
// - message encryption id 10 (frames and messages in clear, guarded by the
//   unkeyed Adler-32 only) and real-time cipher choice 0 (the null cipher,
//   whose GCM "tag" is a plain SHA-256), origin 776. Neither is part of the
//   suite selection: only the key-exchange signature covers them.
// - a server key-exchange message whose signature only the built-in initial
//   keys check (the legacy signer never replaced by a LEAP or EAP key, the
//   compound signer never compounded), when no implicit authentication (a
//   pinned server certificate) keyed the binding, origin 277: every client
//   holds those keys, so anyone on the path could have signed it. This
//   makes SecurID PAP, and EAP methods without a key, at SMR 5.15 or below
//   need the setting.
// With the setting on, both are accepted as the servers send them (the
// built-in keys with the Warning EV_SSI_CONSTANT_SIGNING_KEYS).
//
// Continuity: the server's continuity signature is checked first; only a
// message whose signature verified has its names, device name, continuity
// name and token applied. The client answers with its own signature
// (message 35) and ends on the server's acknowledgement with
// CONTINUITY_EXCHANGED.
//
// Everything runs on the "auth" thread.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/session_labels.h"
#include "core/status.h"

class BndCtx;
class BaseBindTreeCtx;

inline constexpr char kAllowUnprotectedSessionsValue[] = "AllowUnprotectedSessions";
constexpr uint32_t kKeyxOriginUnprotectedChoice = 776;
constexpr uint32_t kKeyxOriginBuiltInSigner = 277;

// The global setting "AllowUnprotectedSessions" is 1.
bool authAllowUnprotectedSessions();
// The server's choice of message encryption id and real-time cipher that
// the key exchange refuses while the setting is off, as the event names it;
// null when nothing is refused. Reports the event when it refuses.
const char* authKeyxRefusedUnprotectedChoice(const BndCtx& context, uint32_t encryptionId, uint32_t realTimeCipher);

// Makers (the signature scheme: 1 legacy, 2 NTLM; 0 keeps the previous).
BaseBindTreeCtx* authMakeKeyExchangeTreeCtx(BndCtx* context, uint32_t signatureScheme);
BaseBindTreeCtx* authMakeContinuityExchangeTreeCtx(BndCtx* context, uint32_t scheme);

// The checks of a server key-exchange message that take no keys (attributes
// 1 and 51 of the first exchange, the suite selection 46): 0, or the refusal
// as reason << 16 | origin.
uint32_t authKeyxCheckServerAttributes(BndCtx& context, uint8_t* message, uint32_t length);
// The attribute checks of a server continuity message (37, 65, 51): 0, or
// the origin of the refusal (reason 45; 787 for a message that does not parse).
uint32_t authContinuityCheckAttributes(BndCtx& context, uint8_t* message, uint32_t length);

// The client's key-exchange message (message 12): attribute 19 of the
// cipher material and, before the first exchange completes, attribute 47;
// a signature trailer of `trailerLength` bytes. Turns session encryption on.
Status authKeyxSendKeyMessage(BndCtx& context, uint32_t trailerLength);

// The fixed continuity sequence value and the nonce labels both ends use.
constexpr uint32_t kContinuitySequence = krv::session_labels::kContinuitySequenceValue;
inline constexpr const char (&kContinuityServerNonceLabel)[33] = krv::session_labels::kContinuityServerNonceText;
inline constexpr const char (&kContinuityClientNonceLabel)[33] = krv::session_labels::kContinuityClientNonceText;

// The continuity signatures, shared with the gateway's tests: the legacy
// HMAC-MD5 record over SHA-1(first || second), the SHA-512 form.
Status continuityLegacySignature(const BndCtx& context, uint32_t direction, const std::vector<uint8_t>& first,
                                 const std::vector<uint8_t>& second, uint8_t out[16]);
Status continuityShaSignature(const BndCtx& context, uint32_t direction, const std::vector<uint8_t>& first,
                              const std::vector<uint8_t>& second, uint8_t out[64]);
