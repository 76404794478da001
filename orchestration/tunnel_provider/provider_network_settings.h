// The tunnel interface's network settings built from the virtual adapter's
// record: addresses, included and excluded routes, DNS servers and domains,
// MTU and overhead. The builders are pure functions of the record and of
// what the session answers (TunnelSettingsSources), so that every case can be
// checked without a session; PacketTunnelProviderImpl::setupVnic gathers the
// sources and applies the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system_vpn/tunnel_network_settings.h"
#include "services/session/vnic_config.h"

namespace krv::provider {

struct TunnelSettingsSources {
  std::optional<tagSIL_NETADDRESS_GENERIC> ipv4Vip;  // the session's first IPv4 address of scope 3 or more
  std::optional<tagSIL_NETADDRESS_GENERIC> ipv6Vip;
  std::string serverAddress;                          // bare text; empty when unknown
  std::string localAddress;                           // the tunnel's source, bare text; empty when unknown
  bool connected = false;                             // the shared state's connected flag
  bool needsSynthesizedIpv6 = false;
  std::vector<std::string> dnsServers;                // in order, de-duplicated
  std::vector<std::string> domainNames;               // as the session gives them
};

netext::Ipv4Settings makeIpv4Settings(const VnicConfigInfoWithRoutes& configuration, bool isPassthroughAll,
                                      const TunnelSettingsSources& sources);
netext::Ipv6Settings makeIpv6Settings(const VnicConfigInfoWithRoutes& configuration, bool isPassthroughAll,
                                      const TunnelSettingsSources& sources);
netext::DnsSettings makeDnsSettings(bool isPassthroughAll, const TunnelSettingsSources& sources);
netext::TunnelNetworkSettings makeTunnelNetworkSettings(const VnicConfigInfoWithRoutes& configuration,
                                                        const TunnelSettingsSources& sources);
// The dotted mask of a prefix length (above 32 counts as 32).
std::string ipv4MaskText(uint32_t prefixLength);

// Whether the tunnel interface is set up right after the engine starts,
// before the session is connected.
bool bringUpVnicImmediately();

}  // namespace krv::provider
