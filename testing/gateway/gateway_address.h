// Socket addresses of a test gateway as text: "10.201.0.1:5008" or
// "[fd71::1]:5008".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krv::gateway {

// False for anything else (a missing port, a port above 65535, a host name).
bool parseGatewayAddress(const std::string& text, sockaddr_storage* address, socklen_t* length);
std::string formatGatewayAddress(const sockaddr_storage& address);

// The 28-byte socket address record a client reads as the value of control
// item 0x8008 (the gateway's point of presence): the family as a
// little-endian u16 (2 IPv4, 23 IPv6), the port in network order, the
// address, for IPv6 the scope id (little-endian); the rest zero. Empty for
// another family.
std::vector<uint8_t> gatewayPopRecord(const sockaddr_storage& address);

}  // namespace krv::gateway
