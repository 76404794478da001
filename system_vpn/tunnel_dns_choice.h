// Where the tunnel's DNS goes on this machine, chosen once at daemon start,
// and the record that lets a daemon started after a crash take off what the
// dead one set.
//
// The choice, first that holds:
//   1. the "TunnelResolvConfPath" setting names a file: that file, through
//      the resolv.conf keeper;
//   2. systemd-resolved runs (its bus name has an owner on the system bus):
//      per-link DNS on the tunnel interface;
//   3. resolvconf is installed: a record of the tunnel in it;
//   4. the machine's /etc/resolv.conf, through the resolv.conf keeper.
//
// The record: before an apply, a private file in the daemon's state folder
// (0600, written atomically) names the resolver, the interface and, for the
// keeper, the file; it goes when a revert succeeds. At start, before any
// apply, a record left by a daemon that did not stop is undone:
// systemd-resolved's link is reverted when the recorded index still names
// the recorded interface (resolved forgets the settings of a link that is
// gone, and the dead daemon's TUN interface goes with its process);
// resolvconf's record is deleted; the keeper gives the machine's file back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "system_vpn/program_runner.h"
#include "system_vpn/resolved_tunnel_dns.h"
#include "system_vpn/tunnel_dns.h"

namespace krv::netext {

inline constexpr char kTunnelDnsRecordFile[] = "TunnelDns.applied";
inline constexpr char kTunnelResolvConfSavedFile[] = "TunnelResolvConf.saved";

// The names of the resolvers in the record.
inline constexpr char kTunnelDnsResolved[] = "systemd-resolved";
inline constexpr char kTunnelDnsResolvconf[] = "resolvconf";
inline constexpr char kTunnelDnsResolvConfFile[] = "resolv.conf";

struct TunnelDnsRecord {
  std::string resolver;  // one of the three names above
  std::string interfaceName;
  uint32_t interfaceIndex = 0;
  std::string path;  // the resolv.conf, for kTunnelDnsResolvConfFile
  bool operator==(const TunnelDnsRecord&) const = default;
};

// "krv-tunnel-dns 1\n" then "resolver=", "interface=", "index=" and "path="
// lines. Decoding refuses anything else: an unknown resolver, a bad
// interface name, a path that is not absolute.
std::string encodeTunnelDnsRecord(const TunnelDnsRecord& record);
std::optional<TunnelDnsRecord> decodeTunnelDnsRecord(const std::string& text);

// A TunnelDns that keeps the record of what it applied at `recordPath`.
class RecordedTunnelDns final : public TunnelDns {
 public:
  RecordedTunnelDns(std::unique_ptr<TunnelDns> inner, std::string recordPath, TunnelDnsRecord record);

  std::string name() const override { return inner_->name(); }
  TunnelDnsResult apply(const DnsSettings& settings) override;
  TunnelDnsResult revert() override;

 private:
  std::unique_ptr<TunnelDns> inner_;
  const std::string recordPath_;
  const TunnelDnsRecord record_;
};

// The machine's DNS services as the choice reaches them.
struct TunnelDnsPeers {
  std::shared_ptr<ResolvedBus> resolved;  // null: no system bus to ask
  std::string resolvconfProgram;          // empty: resolvconf is not installed
  std::shared_ptr<ProgramRunner> runner;  // runs resolvconf
  // The name of an interface index in the daemon's network namespace; empty
  // when there is no such interface.
  std::function<std::string(uint32_t)> interfaceNameOf;
};
// The real ones: systemd-resolved on the system bus (sd-bus), the
// resolvconf program found by findResolvconfProgram(), if_indextoname.
TunnelDnsPeers machineTunnelDnsPeers();

struct TunnelDnsPlace {
  std::string interfaceName;   // the tunnel interface ("utun0")
  uint32_t interfaceIndex = 0;
  std::string stateFolder;     // the record and the keeper's saved file
  std::string resolvConfPath;  // "TunnelResolvConfPath"; empty: not set
  std::string machineResolvConf = "/etc/resolv.conf";
};

struct TunnelDnsStart {
  std::unique_ptr<TunnelDns> dns;  // never null
  // The undo of a record a dead daemon left: nothing when there was none;
  // otherwise what it was and how it went.
  std::optional<TunnelDnsRecord> leftRecord;
  TunnelDnsResult leftUndone;
};

// Undoes a left record, then makes the chosen TunnelDns (with its record).
TunnelDnsStart startTunnelDns(const TunnelDnsPlace& place, const TunnelDnsPeers& peers);

}  // namespace krv::netext
