// The test gateway's answers to the client's device hello (0x2002): the
// hello's check (one method attribute, the device entity in attribute 32),
// a rejection of the device (attribute 8 with a status the client treats as
// final), the announcement of the authentication mode (33), and the first
// EAP packet (an EAP-Request/Identity in 0x1003) that starts the client's
// EAP device machine. The EAP conversation itself is the EAP layer's.
// Test programs only.
#pragma once

#include <cstdint>
#include <string>

#include "testing/gateway/auth/gateway_auth.h"

namespace krv::gateway {

// Empty when the hello is a device hello as the gateway expects it, else why not.
std::string gwCheckDeviceHello(const GwAuthMessage& hello);
// The device entity id of the hello's attribute 32 (0xFFFFFFFF without one).
uint32_t gwHelloEntity(const GwAuthMessage& hello);

GwAuthMessage gwDeviceRejected(uint32_t code);
GwAuthMessage gwEapIdentityRequest(uint8_t identifier);

}  // namespace krv::gateway
