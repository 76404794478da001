// The negotiation machines: NegotiateAuth, the binding's first exchange
// (hello 0x4002; the server's IMA challenge or hello refusal decides whether
// implicit, device or user authentication follows), and NegotiateMode,
// which settles the authentication mode with the server (message 33).
//
// A hello refusal arrives before the server is authenticated; the mode,
// versions and credential type it makes the client write are kept because
// peers rely on them, and each write is logged as an Info event naming the
// value.
//
// Everything runs on the "auth" thread.
#pragma once

#include <cstdint>

#include "core/status.h"

class BndCtx;
class BaseBindTreeCtx;

BaseBindTreeCtx* authMakeNegotiateAuthTreeCtx(BndCtx* context);

// The hello refusal of a whole received message (attribute 25 or 34 with the
// server's authentication type, credential type and mode; attribute 68 for
// a fast reconnect): 0, 0x8007000E for a message that does not parse,
// 0x80000009 without a refusal.
struct AuthHelloRefusal {
  uint32_t authType = 0;
  uint32_t credentialType = 0;
  uint32_t mode = 0;
  bool fastReconnect = false;
};
Status authHelloRefusalRead(uint32_t bindingId, uint8_t* message, uint32_t length, AuthHelloRefusal& out);
// `unsolicited`: the server announced the mode (AUTH_MODE handed up); no
// offer is sent.
BaseBindTreeCtx* authMakeNegotiateModeTreeCtx(BndCtx* context, uint32_t unsolicited);
