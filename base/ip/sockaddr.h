// Conversions between the engine's address records and the system's socket
// addresses, used only at the socket edge.
//
// The system's layouts are the native ones of this platform: sockaddr_in and
// sockaddr_in6 with a 16-bit family field (AF_INET, AF_INET6) and no length
// byte, so the readers take the address length from the socket call that
// produced it (socklen_t). An IPv6 address whose length stops short of the
// scope field gets scope 0, and only the address bytes the length covers are
// copied. Inside the engine the families stay 2 and 23. Owned by the runtime
// foundation; the socket layer, the route and interface code and the probes
// call these.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/ip/address.h"

// Net address of a system socket address: AF_INET gives family 2, address,
// port and prefix 32; AF_INET6 family 23, port, flow information, the address
// bytes the length covers, the scope id only from a full sockaddr_in6, prefix
// 128. Anything else (or null, or a length too short for the family field)
// gives family 0.
tagSIL_NETADDRESS_GENERIC silNetFromBsdSockaddr(const sockaddr* address, socklen_t length);
tagSIL_NETADDRESS_GENERIC silNetFromBsdSockaddr(const sockaddr_in* address);
tagSIL_NETADDRESS_GENERIC silNetFromBsdSockaddr(const sockaddr_in6* address);

// Writes the system layout (16-byte sockaddr_in or 28-byte sockaddr_in6) and
// sets `needed`; for other families only the family field is cleared (needed
// 2). kStatusInvalidArg for a null buffer with a non-zero size,
// kStatusBufferTooSmall when the buffer is smaller than needed.
Status silNetToBsdSockaddrBuf(const tagSIL_NETADDRESS_GENERIC* address, void* buffer, uint32_t size,
                              uint32_t* needed);

// The same layouts by value; other families give all zeros.
sockaddr_in silNetToSockaddrIn(const tagSIL_NETADDRESS_GENERIC& address);
sockaddr_in6 silNetToSockaddrIn6(const tagSIL_NETADDRESS_GENERIC& address);
sockaddr_storage silNetToSockaddrStorage(const tagSIL_NETADDRESS_GENERIC& address);

// A zeroed buffer holding either form, with the length to pass to the system.
struct SilBsdSockaddr {
  union {
    sockaddr_in6 in6;  // first, so that a value-initialised record is all zero
    sockaddr_in in;
    sockaddr sa;
  };
  socklen_t length;  // 16, 28, or 0 for other families
};
SilBsdSockaddr silNetToBsdSockaddr(const tagSIL_NETADDRESS_GENERIC& address);
SilBsdSockaddr silNetToBsdSockaddr(const SilSockAddress& address);

// Socket address record of a system socket address. The family is set to 0
// first; other families leave the rest of `out` untouched (callers zero it).
void sockAddressFromSockaddr(SilSockAddress* out, const sockaddr* address, socklen_t length);
// Address record (no port) of a system socket address; bytes 2-3 are never written.
void ipAddressFromSockaddr(SilAddress* out, const sockaddr* address, socklen_t length);

// Converts a numeric IPv4 or IPv6 host text into a system socket address
// without any name lookup. On success out's family is AF_INET or AF_INET6; on
// any failure it is 0.
void resolveHostAddress(const char* host, sockaddr_storage* out);
