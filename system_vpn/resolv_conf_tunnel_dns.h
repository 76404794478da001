// ResolvConfFileTunnelDns: the tunnel's DNS written over a resolv.conf that
// the machine's resolvers read, through a ResolvConfKeeper, which saves the
// machine's file beside the daemon's state first and gives it back at
// revert(). Made where neither systemd-resolved runs nor resolvconf is
// installed, or for the file the "TunnelResolvConfPath" setting names. The
// keeper gives back a file that a daemon which died left written as soon as
// this object is made.
#pragma once

#include <string>

#include "system_vpn/resolv_conf_keeper.h"
#include "system_vpn/tunnel_dns.h"

namespace krv::netext {

class ResolvConfFileTunnelDns final : public TunnelDns {
 public:
  // `path`: the resolv.conf; `savedPath`: the keeper's private file.
  ResolvConfFileTunnelDns(std::string path, std::string savedPath);

  std::string name() const override;
  TunnelDnsResult apply(const DnsSettings& settings) override;
  TunnelDnsResult revert() override;
  // True while the machine's file is saved (not yet given back).
  bool holdsMachineFile() const { return keeper_.saved(); }

 private:
  const std::string path_;
  ResolvConfKeeper keeper_;
};

}  // namespace krv::netext
