// ResolvedTunnelDns: the tunnel's DNS on systemd-resolved, set per link on
// the tunnel interface through resolved's D-Bus API
// (org.freedesktop.resolve1.Manager): the servers (SetLinkDNS), the search
// domains and the match domains as routing-only ("~") domains
// (SetLinkDomains), and the link as the default route for every name only
// when the tunnel takes all DNS (SetLinkDefaultRoute, with the routing
// domain "~." so that no other link's servers see the names either). A
// revert is RevertLink, which gives the link resolved's defaults back.
//
// ResolvedBus is the peer: SdBusResolved (sd_bus_resolved.h) talks to the
// real service; tests drive an in-memory one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system_vpn/tunnel_dns.h"

namespace krv::netext {

struct ResolvedServer {
  int family = 0;  // AF_INET or AF_INET6
  std::vector<uint8_t> address;
  bool operator==(const ResolvedServer&) const = default;
};

struct ResolvedDomain {
  std::string name;
  bool routingOnly = false;  // "~name": names under it go to the link; it is not searched
  bool operator==(const ResolvedDomain&) const = default;
};

class ResolvedBus {
 public:
  virtual ~ResolvedBus() = default;
  // True when org.freedesktop.resolve1 has an owner on the bus.
  virtual bool running() = 0;
  // Each call answers success, or the failure with resolved's message. A
  // link resolved does not know (a gone interface) answers kStatusNotFound.
  virtual TunnelDnsResult setLinkDns(int32_t interfaceIndex, const std::vector<ResolvedServer>& servers) = 0;
  virtual TunnelDnsResult setLinkDomains(int32_t interfaceIndex, const std::vector<ResolvedDomain>& domains) = 0;
  virtual TunnelDnsResult setLinkDefaultRoute(int32_t interfaceIndex, bool defaultRoute) = 0;
  virtual TunnelDnsResult revertLink(int32_t interfaceIndex) = 0;
};

// The link settings resolved gets for the tunnel's DNS settings (checked
// with checkTunnelDnsSettings first).
struct ResolvedLinkSettings {
  std::vector<ResolvedServer> servers;
  std::vector<ResolvedDomain> domains;
  bool defaultRoute = false;
};
ResolvedLinkSettings resolvedLinkSettings(const DnsSettings& settings);

class ResolvedTunnelDns final : public TunnelDns {
 public:
  // `leftApplied`: a daemon before this one may have set the link; the
  // first revert() takes it off even when this one applied nothing.
  ResolvedTunnelDns(std::shared_ptr<ResolvedBus> bus, uint32_t interfaceIndex, std::string interfaceName,
                    bool leftApplied = false);

  std::string name() const override;
  TunnelDnsResult apply(const DnsSettings& settings) override;
  TunnelDnsResult revert() override;

 private:
  TunnelDnsResult failed(const char* step, const TunnelDnsResult& result) const;

  std::shared_ptr<ResolvedBus> bus_;
  const uint32_t index_;
  const std::string interface_;
  bool applied_;
};

}  // namespace krv::netext
