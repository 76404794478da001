// The four built-in policies: ordinary policy documents of the system's own,
// compiled as built-in images (type 2) with fixed policy ids. Three let DNS
// and logon traffic pass outside the tunnel; the fourth applies the
// web-gateway action to the gateway's own page hosts, completed with the host
// names of two server settings. Nothing is kept between calls: the settings
// are read anew each time. Owned by the policy engine; the session core calls
// it on every policy push through services/policy/policy_services.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The images of the four documents concatenated in the order Meta-DNS,
// PIN reset, logon traffic, web gateway; a document that fails to parse is
// left out. The web-gateway hosts come from the settings
// A_ZAN_SecureWebGatewayHosts (1237) and A_ZAN_SecureWebGatewayAdminHosts (1238).
std::vector<uint8_t> buildBuiltinPolicyImages();

// The same with the two settings' texts given (';'-separated host names;
// empty pieces are skipped, the others kept as written).
std::vector<uint8_t> buildBuiltinPolicyImagesWith(std::string_view webGatewayHosts,
                                                  std::string_view webGatewayAdminHosts);
