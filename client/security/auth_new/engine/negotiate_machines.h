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

class BndCtx;
class BaseBindTreeCtx;

BaseBindTreeCtx* authMakeNegotiateAuthTreeCtx(BndCtx* context);
// `unsolicited`: the server announced the mode (AUTH_MODE handed up); no
// offer is sent.
BaseBindTreeCtx* authMakeNegotiateModeTreeCtx(BndCtx* context, uint32_t unsolicited);
