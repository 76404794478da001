// Socket addresses of a test gateway as text: "10.201.0.1:5008" or
// "[fd71::1]:5008".
#pragma once

#include <sys/socket.h>

#include <string>

namespace krv::gateway {

// False for anything else (a missing port, a port above 65535, a host name).
bool parseGatewayAddress(const std::string& text, sockaddr_storage* address, socklen_t* length);
std::string formatGatewayAddress(const sockaddr_storage& address);

}  // namespace krv::gateway
