// Joins the content filter to the packet path: while installed, the first
// packet of each new outbound TCP or UDP flow from the tunnel interface is
// offered to the tunnel filter flow source, whose verdict lets it pass or
// drops it.
#pragma once

#include <memory>

#include "system_vpn/tunnel_filter_flow_source.h"

namespace krv::filter {

void installTunnelFilterGate(std::shared_ptr<netext::TunnelFilterFlowSource> source);
void removeTunnelFilterGate();

}  // namespace krv::filter
