// What the ping and traceroute test classes share: the errors they hand
// their delegates, the numeric parse of a target and the choice of the first
// resolved address, and the hop to the main queue on which they start,
// resolve and cancel. Internal to the test classes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/probes/dns/krv_tunnel_dns.h"
#include "system_vpn/provider_error.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace krv::diagnostics {

// "com.korvalis.Tessaru.ErrorDomain" 0 with the catalogue's "The host
// address is not specified.".
netext::ProviderError missingHostAddressError();
// "kCFErrorDomainCFNetwork" -1006: the name did not resolve through the tunnel.
netext::ProviderError hostNotResolvedError();
// The POSIX error of an engine's final status: none when not negative;
// 0x80000001 ENOMEM, 0x80000002 ECANCELED, 0x80000003 EPERM, 0x80000004
// ETIMEDOUT, any other EPERM.
netext::OptionalError errorForEngineStatus(Status status);
// ETIMEDOUT for a caller's time-out, else ECANCELED.
netext::ProviderError cancelledError(bool timedOut);
// The target as a numeric IPv4 or IPv6 address (port 0, an IPv6 scope
// kept); nothing for a host name. No name lookup.
std::optional<SilAddress> numericHostAddress(const std::string& host);
// The first resolved address (an A answer comes first when there are both).
std::optional<SilAddress> extractFirstAddress(const std::vector<DnsAddressData>& addresses);
// Looks `host` up through `dns` and hands the first address (A answers come
// first), or none, to `onAnswer` on the main queue.
void lookUpProbeTarget(const std::shared_ptr<KRVTunnelDns>& dns, const std::string& host,
                       std::function<void(std::optional<SilAddress>)> onAnswer);
// Queues work on the process dispatcher's main queue (dropped without one).
void postToMainQueue(std::function<void()> work);

}  // namespace krv::diagnostics
