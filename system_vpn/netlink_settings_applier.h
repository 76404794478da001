// NetlinkSettingsApplier: puts a tunnel's network settings on its TUN
// interface with rtnetlink, in the network namespace the applier was created
// in: the MTU and the up flag, the addresses, the included routes on the
// tunnel interface and a host route to the tunnel's server through the
// physical interface and its router: the interface of the tunnel's local
// address (the uplink the transport chose) when the settings name one and it
// has a route to the server, else the way the kernel took to the server
// before the tunnel's routes went in. When the local address moves to
// another uplink, the next apply moves the host route with it. The excluded routes are recorded, not
// installed: traffic the tunnel does not claim keeps the system's own routes.
// DNS settings are recorded and handed to the applier's TunnelDns
// (tunnel_dns.h), when it has one, which puts them into the machine's
// resolver.
//
// What it adds is the daemon's and nothing else: its routes carry a routing
// protocol of their own (kTunnelRouteProtocol), so removing them never takes
// an administrator's route of the same destination, and a host route to the
// server that the machine already has is used as it is, never replaced. An
// apply succeeds whole or not at all: it adds what the new settings have and
// the applied ones lack, then removes what they no longer have, and a failed
// step undoes the steps before it, so the interface keeps the settings it had.
// A DNS apply that fails leaves nothing of itself and fails the apply. Null
// settings remove everything applied, the DNS included, and set the
// interface down again; so does the destructor.
//
// With a record path, what is applied is also kept on disk (0600, replaced
// atomically), written ahead: it names each address and route before the
// kernel has it, so a daemon killed in the middle of an apply leaves nothing
// unnamed. The next applier made with that path, after a daemon that died,
// first removes what the record names: the host route on the uplink outlives
// the TUN interface of a killed daemon. A record goes only once everything
// it names is removed; what could not be is tried again by the next start.
// Moving the host route to another uplink is a step of the apply like any
// other: a later step that fails puts the old host route back.
//
// Each apply runs on the applier's own thread, which also calls the completion.
#pragma once

#include <sys/socket.h>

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

#include "system_vpn/network_settings_applier.h"
#include "system_vpn/tunnel_dns.h"
#include "core/status.h"

namespace krv::netext {

// An address of a route or an interface: family (AF_INET or AF_INET6), the
// address bytes and a prefix length.
struct NetlinkPrefix {
  int family = 0;
  uint8_t bytes[16] = {};
  uint32_t prefixLength = 0;
  bool operator==(const NetlinkPrefix&) const = default;
};

// The routing protocol of the routes the applier adds ("proto 77" in `ip route`).
inline constexpr uint8_t kTunnelRouteProtocol = 77;

// Parses "a.b.c.d" or an IPv6 text; nothing for anything else.
std::optional<NetlinkPrefix> parseNetlinkAddress(const std::string& text, uint32_t prefixLength);
// The prefix length of a dotted IPv4 mask; nothing for a mask with holes.
std::optional<uint32_t> prefixLengthOfMask(const std::string& mask);

class NetlinkSettingsApplier final : public NetworkSettingsApplier {
 public:
  // `interfaceIndex`: the TUN interface. `dns`: where the DNS settings go
  // (null: they are only recorded). `appliedRecordPath`: the record of what
  // is applied (empty: none kept). Null with *status when no rtnetlink socket
  // can be had.
  static std::unique_ptr<NetlinkSettingsApplier> create(uint32_t interfaceIndex, std::unique_ptr<TunnelDns> dns,
                                                        Status* status, std::string appliedRecordPath = {});
  // The same with the DNS written over the resolv.conf at `resolvConfPath`
  // (empty: recorded only), the machine's file saved at `resolvConfSavedPath`
  // (empty: "<resolvConfPath>.krv-saved").
  static std::unique_ptr<NetlinkSettingsApplier> create(uint32_t interfaceIndex, std::string resolvConfPath,
                                                        Status* status, std::string resolvConfSavedPath = {},
                                                        std::string appliedRecordPath = {});
  ~NetlinkSettingsApplier() override;  // removes what is applied
  NetlinkSettingsApplier(const NetlinkSettingsApplier&) = delete;
  NetlinkSettingsApplier& operator=(const NetlinkSettingsApplier&) = delete;

  void apply(const TunnelNetworkSettings* settings, SettingsCompletion completion) override;
  // The tunnel DNS's last failed revert (cleared by one that succeeds): a
  // machine's resolv.conf lost, a resolver that did not take its settings off.
  std::optional<std::string> standingProblem() const override;
  // Called (on the applier's thread) with each failed revert of the tunnel's DNS.
  void onDnsProblem(std::function<void(const std::string&)> report);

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
    bool operator==(const RouteRecord&) const = default;
  };
  // What one apply puts on the machine.
  struct Applied {
    bool linkUp = false;  // the applier set the interface up
    std::vector<NetlinkPrefix> addresses;
    std::vector<RouteRecord> routes;
  };
  // A route the kernel found for a destination: the entry that matched.
  struct FoundRoute {
    RouteRecord way;  // destination: the matched prefix
    uint8_t protocol = 0;
    uint32_t metric = 0;
    bool matched = false;  // the kernel named the entry that matched
  };
  struct Work {
    std::optional<TunnelNetworkSettings> settings;
    SettingsCompletion completion;
  };

  NetlinkSettingsApplier(int socketFd, uint32_t interfaceIndex, std::unique_ptr<TunnelDns> dns,
                         std::string appliedRecordPath);
  void workerMain();
  OptionalError applyNow(const std::optional<TunnelNetworkSettings>& settings);
  // What `settings` put on the machine; an error names a setting that cannot be had.
  OptionalError wantedFor(const TunnelNetworkSettings& settings, Applied* wanted);
  // Removes what is applied; the error of what could not be removed (it
  // stays in the record).
  OptionalError removeApplied();
  // Removes what a record left by an earlier applier of the same path names.
  void removeRecorded();
  // Writes `applied` as the record (none when it names nothing).
  void writeRecord(const Applied& applied) const;
  void noteDnsRevert(const TunnelDnsResult& result);
  // A host route through an uplink replaces the one it finds only for IPv6
  // (which would otherwise join the two as one multipath route); an IPv4 one
  // is added beside any other route of the destination, so that a route of
  // the machine's own is never replaced.
  bool replacesOnAdd(const RouteRecord& route) const {
    return route.outputInterface != ifindex_ && route.destination.family == AF_INET6;
  }
  Status request(std::vector<uint8_t> message);
  Status setLink(uint32_t mtu, bool up);
  Status changeAddress(bool add, const NetlinkPrefix& address, uint32_t interfaceIndex);
  Status changeRoute(bool add, const RouteRecord& route, bool replace = false);
  // The kernel's route to `destination` (through `outputInterface` only, when not 0).
  Status lookupRoute(const NetlinkPrefix& destination, uint32_t outputInterface, FoundRoute* out);
  // Whether a host route of ours is still in the kernel as applied.
  bool stillRouted(const RouteRecord& host);
  // The way to `destination` that does not lead into the tunnel: through
  // `uplink` when it is not 0 and has a route there (the machine's own host
  // route excepted); nothing when there is none.
  std::optional<FoundRoute> wayOutside(const NetlinkPrefix& destination, uint32_t uplink);
  OptionalError failure(const char* what, Status status) const;

  const int fd_;
  const uint32_t ifindex_;
  const std::string recordPath_;
  uint32_t sequence_ = 0;
  // What the current settings added: the next apply starts from it.
  Applied applied_;
  std::unique_ptr<TunnelDns> tunnelDns_;  // null: DNS settings recorded only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::optional<DnsSettings> dns_;
  std::optional<std::string> dnsProblem_;
  std::function<void(const std::string&)> dnsProblemReported_;
  std::vector<Ipv4Route> excludedIpv4_;
  std::vector<Ipv6Route> excludedIpv6_;
  std::thread worker_;
};

}  // namespace krv::netext
