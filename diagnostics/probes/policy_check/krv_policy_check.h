// KRVPolicyCheck: would traffic from this device to a numeric address, with
// a given IP protocol, be carried through the tunnel or blocked by the policy
// engine rather than passed outside it? The HTTP, ping, TCP and traceroute
// diagnostic tests ask it while the connection is connecting or unreachable
// and skip a test whose traffic would need the tunnel or be blocked.
//
// The answer is the policy engine's verdict for a synthetic flow from the
// unspecified address of the family to the target (no packet is sent);
// blocked, allowed, killed and allow-and-passthrough count as true. Runs on
// the caller's thread and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv::diagnostics {

class KRVPolicyCheck {
 public:
  KRVPolicyCheck() = delete;
  // False without a text, for a host name or an invalid text (no name
  // lookup), and for every verdict but 2 to 5. The callers pass 6 for TCP,
  // 1 for ICMP and 58 for ICMPv6 targets.
  static bool isTunneledOrBlocked(const std::optional<std::string>& address, uint8_t protocol);
};

}  // namespace krv::diagnostics
