// The interface configuration the server assigned to the session
// (VnicConfigInfo, the device record's vnicConfig block) and the record the
// virtual adapter hands the packet-tunnel provider to apply
// (VnicConfigInfoWithRoutes): that configuration with the routes to include
// in and exclude from the tunnel, the DNS servers and the MTU.
//
// Owned by the virtual adapter's configuration; read by the provider's
// network settings and the session's address queries.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/ip/address.h"

constexpr uint32_t kVnicMaxAddresses = 8;
constexpr uint32_t kVnicMaxDhcpOptionBytes = 1024;

struct VnicConfigInfo {
  uint32_t ipCount = 0;
  tagSIL_NETADDRESS_GENERIC ip[kVnicMaxAddresses]{};  // virtual addresses with prefix length
  uint32_t dnsCount = 0;
  SilAddress dns[kVnicMaxAddresses]{};   // IPv4 DNS servers
  uint32_t dns6Count = 0;
  SilAddress dns6[kVnicMaxAddresses]{};  // IPv6 DNS servers
  uint32_t winsCount = 0;
  SilAddress wins[9]{};
  uint32_t dhcp4OptionsLength = 0;
  uint8_t dhcp4Options[kVnicMaxDhcpOptionBytes]{};  // code byte, length byte, value
  uint32_t dhcp6OptionsLength = 0;
  uint8_t dhcp6Options[kVnicMaxDhcpOptionBytes]{};
  uint32_t firstIpv4Address = 0;  // the first IPv4 virtual address (network order) and its mask
  uint32_t firstIpv4Mask = 0;
};
static_assert(sizeof(VnicConfigInfo) == 2936);

struct VnicConfigInfoWithRoutes {
  virtual ~VnicConfigInfoWithRoutes() = default;
  VnicConfigInfo vnicConfig;
  std::vector<tagSIL_NETADDRESS_GENERIC> includeRoutes;  // address values with prefix length
  std::vector<tagSIL_NETADDRESS_GENERIC> excludeRoutes;
  std::vector<SilSockAddress> dnsServers;
  uint32_t mtu = 0;
};
