// The policy subnet list: the subnets the active rules send into the tunnel
// or keep out of it, published as the process-wide subnet list that the
// virtual adapter turns into routes (base/ip/subnet_list.h). Built at the
// end of every trigger pass from the traffic actions of the rules whose
// conditions hold: block, disconnect, allow and swg route into the tunnel,
// passthru around it (into it while passthrough goes through the local
// proxy), the pushed passthrough list around it. An action without
// addresses stands for the four IPv4 quarters.
//
// Passthrough entries that cannot be routed are edited out of the policy,
// once: an entry without a remote address but with ports or a local address
// is removed, one with a remote address loses its local address and its
// port ranges. A published image is never written: the pass builds an edited
// copy and the store swaps it in (same id, the run-time words carried over);
// readers that hold the old image keep it until they release it.
//
// Engine thread "rpc" only. Owned by the policy engine.
#pragma once

#include <cstdint>

#include "services/policy/policy_blob.h"
#include "base/ip/subnet_list.h"

// Computes and publishes the list; true when an image was edited and
// swapped (a significant change for the trigger pass).
bool policyBuildSubnetList();

// Adds the four IPv4 quarters 0/2, 64/2, 128/2 and 192/2 (tunnel flag = not bypass).
void policyAddSubnetQuarters(PolicySubnetList* list, bool bypass);
// Adds the subnet of one address item of kind 0: the quarters for a family
// other than IPv4 and IPv6 or prefix length 0; two quarters for a /1; else
// the prefix. A subnet inside one already listed is not added.
void policyAddSubnetItem(const PolicyAddressSpec& item, PolicySubnetList* list, bool bypass);
// IPv4 or IPv6 text as a socket address; all zero when it does not parse.
SilSockAddress policyParseSilSockAddress(const char* text, uint32_t length);
