// Interface facts of this Linux machine, in the network namespace of the
// calling thread:
//   interface list     getifaddrs (link entries are its AF_PACKET entries,
//                      address labels "eth0:1" name their interface "eth0"),
//                      MTU by SIOCGIFMTU, link speed by the ethtool ioctl
//   MTU, netmask       SIOCGIFMTU, SIOCGIFNETMASK on an AF_INET datagram socket
//   functional type    loopback from the interface flags; Wi-Fi (a "p2p"
//                      name: peer-to-peer) and cellular from
//                      /sys/class/net/<name>, read only when the entry there
//                      has the interface's index in this namespace
//   DNS servers        the name servers of the resolver configuration
//                      (resolver_config.h) whose route leaves through the
//                      interface (platform/route/routing_system.h)
// Owned by the network-interface platform layer.
#pragma once

#include "platform/netif/interface_facts.h"

namespace krv::platform {

class InterfaceFactsImpl final : public InterfaceFacts {
 public:
  // `sysRoot` prefixes the /sys paths (tests point it at a prepared tree).
  explicit InterfaceFactsImpl(std::string sysRoot = "") : sysRoot_(std::move(sysRoot)) {}

  Status interfaceList(std::vector<InterfaceEntry>& out) override;
  QueryFailure queryMtu(const std::string& name, uint32_t* mtu) override;
  QueryFailure queryNetmask(const std::string& name, std::array<uint8_t, 4>* mask) override;
  QueryFailure queryFunctionalType(const std::string& name, uint32_t* type) override;
  std::string indexToName(uint32_t index) override;
  uint32_t nameToIndex(const std::string& name) override;
  std::vector<std::string> dnsServers(uint32_t ifIndex, const std::string& name) override;

  // The kind a /sys/class/net entry describes (Wi-Fi, peer-to-peer, cellular
  // or unknown), for an interface of that name and index.
  uint32_t sysfsFunctionalType(const std::string& name, uint32_t index) const;

 private:
  std::string sysRoot_;
};

}  // namespace krv::platform
