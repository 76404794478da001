// The include routes of the virtual adapter's configuration: the address
// blocks the tunnel interface claims. The engine adds its own entries to a
// policy subnet list (DNS servers, the default routes, the halves of the
// local subnets, the multicast ranges); every tunnelled entry then becomes
// include routes, less the pass-through entries of higher precedence (lower
// order number) that lie inside it.
//
// The computation is a pure function over the lists and the two options;
// the forms without options read the process-wide flag and server setting.
// Runs on the virtual adapter's thread "vnic" when its configuration is built.
#pragma once

#include <vector>

#include "base/ip/subnet_list.h"
#include "services/session/vnic_config.h"

struct VnicIncludeRouteOptions {
  bool passLocalSubnets = false;  // the policy's local-subnet pass-through flag
  bool filterMulticast = false;   // "A_ZAN_FilterMulticast" is set
};

// Adds the engine's entries to `policySubnets` and the include routes to
// `includeRoutes`; 0, or the failing split's or network computation's status.
Status vnicComputeIncludeRoutes(PolicySubnetList& policySubnets, const VnicRouteList& localSubnets,
                                const std::vector<SilSockAddress>& dnsServers, VnicRouteList& includeRoutes,
                                const VnicIncludeRouteOptions& options);
// The same with the process-wide flag and the stored setting 1083 (a setting
// that cannot be read counts as 0).
Status vnicComputeIncludeRoutes(PolicySubnetList& policySubnets, const VnicRouteList& localSubnets,
                                const std::vector<SilSockAddress>& dnsServers, VnicRouteList& includeRoutes);

// True when the policy alone yields no include route: never while
// `useLocalProxyForPassthrough` is set; otherwise from a fresh snapshot of the
// process-wide policy subnet list, the local subnets and no DNS server.
bool vnicPolicyTunnelsNothing(const VnicRouteList& localSubnets, bool useLocalProxyForPassthrough,
                              const VnicIncludeRouteOptions& options);
bool vnicPolicyTunnelsNothing(const VnicRouteList& localSubnets);

// Adds each route (port 0) as an unnumbered entry with the tunnel flag, no
// coverage check, logging EV_VNIC_ADD_SUBNET with the label.
void vnicAddSubnets(PolicySubnetList& policySubnets, const VnicRouteList& routes, bool tunnel, const char* label);
// Adds the two halves (prefix length + 1) of the network of `address` at
// `prefixLength`; kStatusInvalidArg for a full-length prefix or a non-IP family.
Status vnicSplitRoute(const tagSIL_NETADDRESS_GENERIC& address, uint8_t prefixLength, VnicRouteList& routes);
// vnicSplitRoute of each route in order, stopping at the first failure.
Status vnicSplitRouteList(const VnicRouteList& source, VnicRouteList& routes);

