// TunnelDns: puts the tunnel's DNS settings (servers, domains) into the
// machine's resolver and takes them out again. The network-settings applier
// holds one and calls it from its worker thread; the daemon chooses which at
// start (tunnel_dns_choice.h).
//
// Implementations:
//   ResolvedTunnelDns        systemd-resolved, per link over D-Bus (resolved_tunnel_dns.h)
//   ResolvconfTunnelDns      the resolvconf program (resolvconf_tunnel_dns.h)
//   ResolvConfFileTunnelDns  a resolv.conf written over and given back (resolv_conf_tunnel_dns.h)
//
// The contract of each: apply() replaces what an earlier apply set; when it
// fails, nothing of it stays. Settings without servers change nothing (a
// tunnel that does not carry DNS leaves the machine's resolver alone).
// revert() takes off what was applied and answers success when nothing is;
// when it fails, what stays is tried again by the next revert().
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system_vpn/tunnel_network_settings.h"
#include "core/status.h"

namespace krv::netext {

// The outcome of an apply or revert: a status and, on failure, a text that
// names the resolver, the step and the cause ("systemd-resolved SetLinkDNS
// on utun0: Link 7 not known").
struct TunnelDnsResult {
  Status status = kStatusSuccess;
  std::string error;

  bool ok() const { return succeeded(status); }
  static TunnelDnsResult success() { return {}; }
  static TunnelDnsResult failure(Status status, std::string error) { return {status, std::move(error)}; }
};

class TunnelDns {
 public:
  virtual ~TunnelDns() = default;
  // What the daemon's log calls it: "systemd-resolved on utun0", ...
  virtual std::string name() const = 0;
  virtual TunnelDnsResult apply(const DnsSettings& settings) = 0;
  virtual TunnelDnsResult revert() = 0;
};

// An interface name as the kernel takes it and as a resolver record may be
// named after it: 1 to 15 of [A-Za-z0-9_.-], not starting with '-' or '.'.
bool isValidInterfaceName(const std::string& name);

// A DNS name the tunnel may hand to a resolver: labels of letters, digits,
// '-' and '_' separated by single dots, at most 63 bytes each and 253 in all;
// one trailing dot is allowed. Anything else (spaces, control characters, '#',
// empty labels) is refused rather than written into a resolver's files.
bool isValidDnsDomain(const std::string& name);

// A value from outside for an error or log text: in quotes, at most 64
// bytes, with anything that is not printable ASCII written as \xNN.
std::string quotedDnsValue(const std::string& value);

// The domains the tunnel asks the resolver to search, in order and without
// repeats: the domain name, the search domains, and the match domains unless
// `matchDomainsNoSearch`. Empty match domains ("": every name) are not
// search domains.
std::vector<std::string> tunnelSearchDomains(const DnsSettings& settings);

// True when the settings send only the names under their match domains to
// the tunnel; false when the tunnel takes every name (no match domains, or
// the empty match domain among them).
bool tunnelDnsIsSplit(const DnsSettings& settings);

// Checks the servers (IPv4 or IPv6 address texts) and every domain; on a bad
// one, *error names it.
bool checkTunnelDnsSettings(const DnsSettings& settings, std::string* error);

// The first line of every resolv.conf text the tunnel writes: how a keeper
// knows its own text from the machine's.
inline constexpr char kTunnelResolvConfHeader[] = "# The tunnel's DNS settings\n";

// The resolv.conf text of the settings: "nameserver" lines for the servers
// and a "search" line. Nothing, with *error naming the bad value, when a
// server or domain does not pass checkTunnelDnsSettings.
std::optional<std::string> tunnelResolvConfText(const DnsSettings& settings, std::string* error);

}  // namespace krv::netext
