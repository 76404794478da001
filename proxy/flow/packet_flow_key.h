// The flow key of a packet as the flow table sees it: a later fragment takes
// the key its first fragment recorded in the fragment-key map, an ICMP error
// the key of the packet it quotes, and a multicast reply the session's own
// address. The pure key helpers are in net/packet/flow_key.h.
#pragma once

#include "net/packet/flow_key.h"

struct PacketInfo;

namespace vpn::proxy {

// The flow key of a packet. A later fragment takes the key that its first
// fragment recorded in the fragment-key map (its own key, ports 0, when none
// was recorded); a first fragment records its key there. An ICMP or ICMPv6
// error is keyed as the packet it quotes, which travelled the other way; a
// quote that does not parse leaves the error's own key.
FlowKey flowKeyForPacket(const PacketInfo& packet, bool sourceIsLocal);

// For a key whose local endpoint is a multicast group with a nonzero port:
// the group becomes the remote endpoint and the session's virtual address of
// the group's scope (with the group's port) the local one. False, with the
// key unchanged, when `skip` is set, the key is not such a key, or the
// session has no virtual address of that family and scope.
bool multicastReplyKey(FlowKey& key, bool skip);

}  // namespace vpn::proxy
