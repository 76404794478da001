// NetlinkSettingsApplier: puts a tunnel's network settings on its TUN
// interface with rtnetlink, in the network namespace the applier was created
// in: the MTU and the up flag, the addresses, the included routes on the
// tunnel interface and a host route to the tunnel's server through the
// physical interface and its gateway (the route the kernel took to the
// server before the tunnel's routes went in). The excluded routes are
// recorded, not installed: traffic the tunnel does not claim keeps the
// system's own routes. DNS settings are recorded and handed to the applier's
// TunnelDns (tunnel_dns.h), when it has one, which puts them into the
// machine's resolver; a DNS apply that fails is reverted and fails the
// apply. Null settings remove everything the previous apply added, the DNS
// included, and so does the applier's destructor. Each apply runs on the
// applier's own thread, which also calls the completion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/netext/network_settings_applier.h"
#include "runtime/core/status.h"

namespace krv::netext {

class TunnelDns;

// An address of a route or an interface: family (AF_INET or AF_INET6), the
// address bytes and a prefix length.
struct NetlinkPrefix {
  int family = 0;
  uint8_t bytes[16] = {};
  uint32_t prefixLength = 0;
  bool operator==(const NetlinkPrefix&) const = default;
};

// Parses "a.b.c.d" or an IPv6 text; nothing for anything else.
std::optional<NetlinkPrefix> parseNetlinkAddress(const std::string& text, uint32_t prefixLength);
// The prefix length of a dotted IPv4 mask; nothing for a mask with holes.
std::optional<uint32_t> prefixLengthOfMask(const std::string& mask);

class NetlinkSettingsApplier final : public NetworkSettingsApplier {
 public:
  // `interfaceIndex`: the TUN interface. `dns`: where the DNS settings go
  // (null: they are only recorded). Null with *status when no rtnetlink
  // socket can be had.
  static std::unique_ptr<NetlinkSettingsApplier> create(uint32_t interfaceIndex, std::unique_ptr<TunnelDns> dns,
                                                        Status* status);
  // The same with the DNS written over the resolv.conf at `resolvConfPath`
  // (empty: recorded only), the machine's file saved at `resolvConfSavedPath`
  // (empty: "<resolvConfPath>.krv-saved").
  static std::unique_ptr<NetlinkSettingsApplier> create(uint32_t interfaceIndex, std::string resolvConfPath,
                                                        Status* status, std::string resolvConfSavedPath = {});
  ~NetlinkSettingsApplier() override;  // removes what is applied
  NetlinkSettingsApplier(const NetlinkSettingsApplier&) = delete;
  NetlinkSettingsApplier& operator=(const NetlinkSettingsApplier&) = delete;

  void apply(const TunnelNetworkSettings* settings, SettingsCompletion completion) override;

  // The DNS settings of the last apply (nothing after a removal).
  std::optional<DnsSettings> recordedDns() const;
  // The excluded routes of the last apply (none after a removal).
  std::vector<Ipv4Route> recordedExcludedIpv4Routes() const;
  std::vector<Ipv6Route> recordedExcludedIpv6Routes() const;

 private:
  struct RouteRecord {
    NetlinkPrefix destination;
    uint32_t outputInterface = 0;
    std::optional<NetlinkPrefix> gateway;
  };
  struct Work {
    std::optional<TunnelNetworkSettings> settings;
    SettingsCompletion completion;
  };

  NetlinkSettingsApplier(int socketFd, uint32_t interfaceIndex, std::unique_ptr<TunnelDns> dns);
  void workerMain();
  OptionalError applyNow(const std::optional<TunnelNetworkSettings>& settings);
  void removeApplied();
  Status request(std::vector<uint8_t> message);
  Status setLink(uint32_t mtu, bool up);
  Status changeAddress(bool add, const NetlinkPrefix& address);
  Status changeRoute(bool add, const RouteRecord& route);
  Status lookupRoute(const NetlinkPrefix& destination, RouteRecord* out);
  OptionalError failure(const char* what, Status status) const;

  const int fd_;
  const uint32_t ifindex_;
  uint32_t sequence_ = 0;
  // What the current settings added, removed by the next apply.
  std::vector<NetlinkPrefix> addresses_;
  std::vector<RouteRecord> routes_;
  std::unique_ptr<TunnelDns> tunnelDns_;  // null: DNS settings recorded only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::optional<DnsSettings> dns_;
  std::vector<Ipv4Route> excludedIpv4_;
  std::vector<Ipv6Route> excludedIpv6_;
  std::thread worker_;
};

}  // namespace krv::netext
