// The ImplicitAuth machine: the device proves itself with the client
// certificate it keeps for the server, and the binding's key exchange runs
// at the same time. The server's challenge (0x3003) carries its
// certificate (57), its RSA-PSS signature over the SHA-384 transcript (59)
// and its key-exchange parameters; the signature is checked on the "eap r3
// service" thread before anything of the challenge is used, then the pin,
// then the parameters. The client answers with its ECDH value (0x3004),
// encrypts every later message, checks the server's finish (60, and an
// announced next certificate 61), proves itself with its certificate (56)
// and signature (58) or sends 60 alone without one, hands over a pending
// replacement certificate (61, then 63 on the server's request 62) and ends
// on the accept (0x3014) with IMPLICIT_AUTH_COMPLETE.
//
// Runs on the "auth" thread.
#pragma once

#include <cstdint>

class BndCtx;
class BaseBindTreeCtx;

BaseBindTreeCtx* authMakeImplicitAuthTreeCtx(BndCtx* context);

// The message ids the machine sends with.
constexpr uint32_t kImaClientMessageId = 0x3004;
constexpr uint32_t kImaNoCertificateMessageId = 60;
