// The interface configuration the server assigned to the session
// (VnicConfigInfo, the device record's vnicConfig block) and the record the
// virtual adapter hands the packet-tunnel provider to apply
// (VnicConfigInfoWithRoutes): that configuration with the routes to include
// in and exclude from the tunnel, the DNS servers and the MTU.
//
// Owned by the virtual adapter's configuration; read by the provider's
// network settings and the session's address queries. The route lists are
// changed only on the virtual adapter's thread "vnic"; each carries its own
// lock, so a reader on another thread sees a whole list.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"

constexpr uint32_t kVnicMaxAddresses = 8;
constexpr uint32_t kVnicMaxDhcpOptionBytes = 1024;

// Plain record, copied whole and compared byte for byte; persisted as
// "VirtualAddress".
struct VnicConfigInfo {
  uint32_t ipCount = 0;
  tagSIL_NETADDRESS_GENERIC ip[kVnicMaxAddresses]{};  // virtual addresses with prefix length
  uint32_t dnsCount = 0;
  SilAddress dns[kVnicMaxAddresses]{};   // IPv4 DNS servers
  uint32_t dns6Count = 0;
  SilAddress dns6[kVnicMaxAddresses]{};  // IPv6 DNS servers
  uint32_t winsCount = 0;
  SilSockAddress wins[kVnicMaxAddresses]{};
  uint32_t dhcp4OptionsLength = 0;
  uint8_t dhcp4Options[kVnicMaxDhcpOptionBytes]{};  // code byte, length byte, value
  uint32_t dhcp6OptionsLength = 0;
  uint8_t dhcp6Options[kVnicMaxDhcpOptionBytes]{};
};
static_assert(sizeof(VnicConfigInfo) == 2936);

// A list of routes (address values with prefix length). A sorted list keeps
// its entries in ascending order (family, address bytes, IPv6 scope, then
// prefix length) and refuses an entry equal to one it holds with
// 0x80000003; an unsorted list appends.
class VnicRouteList {
 public:
  explicit VnicRouteList(bool sorted = true) : sorted_(sorted) {}
  VnicRouteList(const VnicRouteList& other);
  VnicRouteList& operator=(const VnicRouteList& other);
  virtual ~VnicRouteList() = default;

  // 0, or 0x80000003 for a duplicate in a sorted list (the route is dropped).
  Status add(const tagSIL_NETADDRESS_GENERIC& address, uint8_t prefixLength);
  Status add(const tagSIL_NETADDRESS_GENERIC& route) { return add(route, silNetPrefixLength(route)); }
  void clear();
  uint32_t size() const;
  bool empty() const { return size() == 0; }
  bool sorted() const { return sorted_; }
  // A copy of the entries, taken under the list's lock.
  std::vector<tagSIL_NETADDRESS_GENERIC> entries() const;

  // Iteration for the thread that owns the list (no lock taken).
  std::vector<tagSIL_NETADDRESS_GENERIC>::const_iterator begin() const { return routes_.begin(); }
  std::vector<tagSIL_NETADDRESS_GENERIC>::const_iterator end() const { return routes_.end(); }

 private:
  mutable std::mutex mutex_;
  std::vector<tagSIL_NETADDRESS_GENERIC> routes_;
  bool sorted_;
};

// Order of two routes: family, address bytes, IPv6 scope, port, then prefix length.
int vnicRouteCompare(const tagSIL_NETADDRESS_GENERIC& a, const tagSIL_NETADDRESS_GENERIC& b);

struct VnicConfigInfoWithRoutes {
  virtual ~VnicConfigInfoWithRoutes() = default;
  VnicConfigInfo vnicConfig;
  VnicRouteList includeRoutes;  // sorted
  VnicRouteList excludeRoutes;  // sorted
  std::vector<SilSockAddress> dnsServers;  // in order
  uint32_t mtu = 0;
};

// Clears the destination and adds a copy of each source route in order; on
// a failing add the destination is cleared again and the status returned.
Status vnicRouteListCopy(const VnicRouteList& source, VnicRouteList& destination);
// Same length and, position by position, equal addresses and prefix lengths.
bool vnicRouteListEqual(const VnicRouteList& a, const VnicRouteList& b);
void dnsServerListCopy(std::vector<SilSockAddress>& destination, const std::vector<SilSockAddress>& source);
// The first difference, tested in this order: "mtu", "vnicConfig", "include
// routes", "exclude routes", "dns servers"; null when equal.
const char* vnicConfigDiff(const VnicConfigInfoWithRoutes& a, const VnicConfigInfoWithRoutes& b);
// The socket address of an address value (IPv4, or IPv6 with its scope) with
// port 0; all zero for another family.
SilSockAddress toSilSockAddress(const tagSIL_NETADDRESS_GENERIC& address);

namespace krv::provider {

// The tunnel interface's addresses when the session has none of a family of
// its own (an IPv6 one is synthesized when the session needs it).
inline constexpr char kDefaultIpv4Vip[] = "169.254.0.1";
inline constexpr char kDefaultIpv6Vip[] = "fd36:769a:6da1:3f9f:a79:7cc8::";

}  // namespace krv::provider
