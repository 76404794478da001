// The routing system of this Linux machine over rtnetlink: the route dump is
// an RTM_GETROUTE dump of both families (repeated, at most 10 times, while the
// kernel marks it inconsistent), the routing socket a NETLINK_ROUTE socket
// joined to the IPv4 and IPv6 route and address groups and the link group,
// and the output interface the system-information layer's route lookup
// (platform/sysinfo/route_lookup.h). Answers are translated into BSD routing
// messages (netlink_translation.h). Every socket belongs to the network
// namespace of the thread that creates it. Owned by the route platform layer.
#pragma once

#include "platform/route/routing_system.h"

namespace krv::platform {

class NetlinkRoutingSystem final : public RoutingSystem {
 public:
  Status dumpRouteTable(std::vector<uint8_t>& out) override;
  Status openRoutingSocket(std::unique_ptr<RoutingSocket>* out) override;
  Status outputInterface(uint16_t family, const uint8_t* address, uint32_t scopeId, uint32_t* ifIndex) override;
};

}  // namespace krv::platform
