// Translation of rtnetlink messages into BSD routing-message bytes
// (bsd_messages.h).
//
//   route (RTM_NEWROUTE, RTM_DELROUTE)  -> RTM_GET in a dump; RTM_ADD, RTM_CHANGE
//                                          (a replacing add) or RTM_DELETE
//   address (RTM_NEWADDR, RTM_DELADDR)  -> RTM_NEWADDR, RTM_DELADDR
//   link (RTM_NEWLINK, RTM_DELLINK)     -> RTM_IFINFO (a removed link as down)
//
// Routes: only IPv4 and IPv6 routes of the main table, of the unicast, local,
// broadcast, blackhole, unreachable and prohibit kinds, without a source
// prefix and not cloned, are translated; a multipath route gives one message
// per next hop. A route message carries DST, GATEWAY (the next hop, or a
// link-level address naming the interface for a route without one), NETMASK
// (absent for a host route, which carries RTF_HOST instead) and IFA (the
// preferred source); the route's priority (its metric) is the header's hop
// count. Link-local IPv6 destinations and next hops carry the
// route's interface as their scope. Address messages carry NETMASK, IFP (the
// interface by index and label), IFA (the local address) and BRD (broadcast
// or peer address).
//
// Every length is checked before it is read (with the netlink readers of
// platform/sysinfo). A message that is malformed or of a kind not translated
// appends nothing; a message header whose length is below the header or runs
// past the buffer ends the walk. Owned by the route platform layer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"

namespace krv::platform {

enum class NetlinkOrigin {
  kDump,          // answer to a dump request
  kNotification,  // change announced to a multicast group
};

// What the walk saw besides the translated messages.
struct NetlinkWalkResult {
  bool done = false;         // the end of a dump (NLMSG_DONE)
  bool interrupted = false;  // the kernel marked the dump inconsistent (NLM_F_DUMP_INTR)
  int error = 0;             // error number of an error message (NLMSG_ERROR), 0 for none or an acknowledgement
  uint32_t translated = 0;   // netlink messages that produced BSD bytes
  uint32_t skipped = 0;      // netlink messages that did not
};

// Translates one netlink message (header included). kStatusCheckFailed for a
// malformed message, kStatusUnsupportedInput for one not translated; nothing
// is appended in either case.
Status translateNetlinkMessage(std::span<const uint8_t> message, NetlinkOrigin origin, std::vector<uint8_t>& out);

// Translates every message of one received buffer, in order. Returns
// kStatusCheckFailed when a header ended the walk early (what came before it
// is kept), else 0.
Status translateNetlinkBuffer(std::span<const uint8_t> bytes, NetlinkOrigin origin, std::vector<uint8_t>& out,
                              NetlinkWalkResult* result);

}  // namespace krv::platform
