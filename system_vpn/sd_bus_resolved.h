// SdBusResolved: systemd-resolved's D-Bus API on the system bus, through
// sd-bus (libsystemd). Each call opens its own connection and closes it:
// the calls are few (an apply, a revert), and a bus or resolved that was
// restarted meanwhile costs nothing. A call waits at most 10 s for its reply.
#pragma once

#include <string>

#include "system_vpn/resolved_tunnel_dns.h"

namespace krv::netext {

class SdBusResolved final : public ResolvedBus {
 public:
  // `busAddress`: empty for the system bus (or $DBUS_SYSTEM_BUS_ADDRESS, as
  // sd-bus reads it); otherwise a D-Bus address ("unix:path=...").
  explicit SdBusResolved(std::string busAddress = {});

  bool running() override;
  TunnelDnsResult setLinkDns(int32_t interfaceIndex, const std::vector<ResolvedServer>& servers) override;
  TunnelDnsResult setLinkDomains(int32_t interfaceIndex, const std::vector<ResolvedDomain>& domains) override;
  TunnelDnsResult setLinkDefaultRoute(int32_t interfaceIndex, bool defaultRoute) override;
  TunnelDnsResult revertLink(int32_t interfaceIndex) override;

 private:
  const std::string address_;
};

}  // namespace krv::netext
