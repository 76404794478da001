#include "system_vpn/resolved_tunnel_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

namespace krv::netext {

ResolvedLinkSettings resolvedLinkSettings(const DnsSettings& settings) {
  ResolvedLinkSettings link;
  for (const std::string& text : settings.servers) {
    ResolvedServer server;
    uint8_t bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
      server.family = AF_INET;
      server.address.assign(bytes, bytes + 4);
    } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
      server.family = AF_INET6;
      server.address.assign(bytes, bytes + 16);
    } else {
      continue;  // refused by checkTunnelDnsSettings before
    }
    link.servers.push_back(std::move(server));
  }
  // A search domain is also a routing domain for resolved: names under it go
  // to this link. The match domains that are not searched are routing only.
  const std::vector<std::string> search = tunnelSearchDomains(settings);
  for (const std::string& d : search) link.domains.push_back({d, false});
  for (const std::string& d : settings.matchDomains) {
    bool listed = d.empty();
    for (const ResolvedDomain& have : link.domains) listed = listed || have.name == d;
    if (!listed) link.domains.push_back({d, true});
  }
  const bool split = tunnelDnsIsSplit(settings);
  if (!split) {
    // Every name to the tunnel: "~." outranks the default route of the other
    // links, whose servers would otherwise be asked as well.
    link.domains.push_back({".", true});
  }
  link.defaultRoute = !split;
  return link;
}

ResolvedTunnelDns::ResolvedTunnelDns(std::shared_ptr<ResolvedBus> bus, uint32_t interfaceIndex,
                                     std::string interfaceName, bool leftApplied)
    : bus_(std::move(bus)), index_(interfaceIndex), interface_(std::move(interfaceName)), applied_(leftApplied) {}

std::string ResolvedTunnelDns::name() const { return "systemd-resolved on " + interface_; }

TunnelDnsResult ResolvedTunnelDns::failed(const char* step, const TunnelDnsResult& result) const {
  return TunnelDnsResult::failure(result.status,
                                  std::string("systemd-resolved ") + step + " on " + interface_ + ": " + result.error);
}

TunnelDnsResult ResolvedTunnelDns::apply(const DnsSettings& settings) {
  std::string bad;
  if (!checkTunnelDnsSettings(settings, &bad)) {
    return TunnelDnsResult::failure(kStatusInvalidArg, "systemd-resolved on " + interface_ + ": " + bad);
  }
  if (settings.servers.empty()) return revert();
  const ResolvedLinkSettings link = resolvedLinkSettings(settings);
  const auto index = static_cast<int32_t>(index_);
  applied_ = true;
  // The routing first and the servers last: no name reaches the link's
  // servers before the link routes only the names it should.
  TunnelDnsResult result = bus_->setLinkDefaultRoute(index, link.defaultRoute);
  const char* step = "SetLinkDefaultRoute";
  if (result.ok()) {
    result = bus_->setLinkDomains(index, link.domains);
    step = "SetLinkDomains";
  }
  if (result.ok()) {
    result = bus_->setLinkDns(index, link.servers);
    step = "SetLinkDNS";
  }
  if (result.ok()) return result;
  const TunnelDnsResult failure = failed(step, result);
  (void)revert();
  return failure;
}

TunnelDnsResult ResolvedTunnelDns::revert() {
  if (!applied_) return TunnelDnsResult::success();
  const TunnelDnsResult result = bus_->revertLink(static_cast<int32_t>(index_));
  // A link resolved does not know is gone, and resolved forgot what it had.
  if (!result.ok() && result.status != kStatusNotFound) return failed("RevertLink", result);
  applied_ = false;
  return TunnelDnsResult::success();
}

}  // namespace krv::netext
