#include "system_vpn/tunnel_network_settings.h"

namespace krv::netext {

Ipv4Route ipv4DefaultRoute() { return Ipv4Route{"0.0.0.0", "0.0.0.0", ""}; }
Ipv6Route ipv6DefaultRoute() { return Ipv6Route{"::", 0, ""}; }

}  // namespace krv::netext
