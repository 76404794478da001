// Recognition of the first packet of a TLS, DTLS or QUIC handshake, and the
// server name of a TLS or DTLS ClientHello.
//
// The flow classifier uses these to match flows by host name. Every length
// inside the hello is checked against the data (and the record) before it is
// followed, so truncated or hostile packets give a failure, never a read past
// the data. Owned by the core utilities; stateless, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

// A TLS handshake record holding a ClientHello, or an SSL 2.0-style
// ClientHello. The record may continue beyond `length`.
bool tlsIsClientHello(const void* data, size_t length);
// A DTLS handshake record holding an unfragmented ClientHello.
bool dtlsIsClientHello(const void* data, size_t length);

// The host name of the server-name extension, NUL-terminated, into out[size].
// kStatusInvalidArg for a null argument, a zero size or data that is not a
// ClientHello record; kStatusNotFound when a length inside the hello runs
// past the data or there is no host name; kStatusMoreData when size - 1 is
// smaller than the name.
Status tlsClientHelloServerName(const void* data, size_t length, char* out, size_t size);
Status dtlsClientHelloServerName(const void* data, size_t length, char* out, size_t size);

// A datagram that starts with a QUIC Initial packet (version 1, version 2 or
// another long-header version) of at least 1200 bytes.
bool quicIsInitial(const void* data, size_t length);
