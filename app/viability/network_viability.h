// KRVNetworkViability: before it starts the tunnel, the connection model asks
// whether the device has a network over which a VPN could be established at
// all. Two local facts answer: the loopback address is reachable, and the
// routing table holds at least one route through a router over a physical
// interface. Stateless class operations; any thread.
//
// Loopback reachability stands in for the system's reachability service:
// the address counts as reachable ("flags not all zero") when an interface
// that is up and running carries it (getifaddrs), first 127.0.0.1, then
// ::1. The routes come from the process's OsRouteSource when one is
// installed (tests install the memory one), else from readOsRouteTable of
// net/os_routes over rtnetlink, which needs no privilege.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/ip/route_buffer.h"

namespace krv::app {

// What the reachability service says of one loopback address.
class LoopbackReachability {
 public:
  enum class Address { kIpv4Loopback, kIpv6Loopback };
  virtual ~LoopbackReachability() = default;
  // The flags of the address: none when they cannot be read.
  virtual std::optional<uint32_t> flags(Address address) = 0;
};

// getifaddrs: 1 when an interface with IFF_UP and IFF_RUNNING carries the
// address, 0 when none does, none when the interfaces cannot be listed.
class InterfaceLoopbackReachability final : public LoopbackReachability {
 public:
  std::optional<uint32_t> flags(Address address) override;
};

// Null restores InterfaceLoopbackReachability.
void setLoopbackReachability(std::shared_ptr<LoopbackReachability> reachability);

class KRVNetworkViability {
 public:
  KRVNetworkViability() = delete;

  // isLoopbackAddressReachable and then, only when that holds, isRouteTableViable.
  static bool isNetworkViableToEstablishVpn();
  // False only when both loopback addresses report flags that are all zero.
  static bool isLoopbackAddressReachable();
  // True as soon as one route passes every test (interface, destination,
  // gateway, prefix); false when none does or the table cannot be read.
  static bool isRouteTableViable();
  // The tests of one route.
  static bool isViableRoute(const OsRoute& route);
};

}  // namespace krv::app
