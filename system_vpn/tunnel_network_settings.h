// The tunnel interface's network settings as the packet-tunnel provider
// hands them to the system: addresses, included and excluded routes of both
// families, DNS settings, MTU, the tunnel's overhead, its remote address and
// the local address its frames leave from.
// Addresses are bare texts (dotted IPv4, IPv6 without brackets, no port,
// scope or prefix suffix).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krv::netext {

struct Ipv4Route {
  std::string destination;  // "0.0.0.0" with mask "0.0.0.0" is the default route
  std::string subnetMask;
  std::string gateway;      // empty: none
  bool operator==(const Ipv4Route&) const = default;
};

struct Ipv6Route {
  std::string destination;  // "::" with prefix 0 is the default route
  uint32_t prefixLength = 0;
  std::string gateway;
  bool operator==(const Ipv6Route&) const = default;
};

struct Ipv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  std::vector<Ipv4Route> includedRoutes;
  std::vector<Ipv4Route> excludedRoutes;
  bool operator==(const Ipv4Settings&) const = default;
};

struct Ipv6Settings {
  std::vector<std::string> addresses;
  std::vector<uint32_t> prefixLengths;
  std::vector<Ipv6Route> includedRoutes;
  std::vector<Ipv6Route> excludedRoutes;
  bool operator==(const Ipv6Settings&) const = default;
};

struct DnsSettings {
  std::vector<std::string> servers;
  std::optional<std::string> domainName;
  std::vector<std::string> searchDomains;
  std::vector<std::string> matchDomains;
  bool matchDomainsNoSearch = false;
  bool operator==(const DnsSettings&) const = default;
};

struct TunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  // The local address the tunnel's frames leave from (the uplink the
  // transport chose); empty when unknown. The host route to the remote
  // address goes through the interface that holds it.
  std::string tunnelLocalAddress;
  uint32_t tunnelOverheadBytes = 0;
  uint32_t mtu = 0;
  Ipv4Settings ipv4;
  Ipv6Settings ipv6;
  DnsSettings dns;
  bool operator==(const TunnelNetworkSettings&) const = default;
};

// The default routes of the two families.
Ipv4Route ipv4DefaultRoute();
Ipv6Route ipv6DefaultRoute();

}  // namespace krv::netext
