// ResolvconfTunnelDns: the tunnel's DNS through the resolvconf program,
// which merges the records of every interface into the machine's
// resolv.conf. apply() is `resolvconf -a <record>` with the tunnel's
// resolv.conf text on its standard input, revert() `resolvconf -d <record>`.
// The program runs with a fixed argument vector, never through a shell; the
// record's name comes from a checked interface name.
//
// The record is named "tun.<interface>": resolvconf orders the records by
// the patterns of its interface-order file, where "tun*" (tunnels) comes
// before the physical interfaces; under the bare name "utun0" only the last
// pattern "*" would match, and the uplink's servers would come first.
#pragma once

#include <memory>
#include <string>

#include "system_vpn/program_runner.h"
#include "system_vpn/tunnel_dns.h"

namespace krv::netext {

// "tun.<interfaceName>"; empty when the interface name is not valid.
std::string resolvconfRecordName(const std::string& interfaceName);

// The machine's resolvconf program under `root` ("" for the machine's own
// files): <root>/usr/sbin/resolvconf or <root>/sbin/resolvconf when it is an
// executable file, except systemd's resolvectl under that name (it answers
// only while systemd-resolved runs, which the daemon then uses directly).
// Empty when there is none.
std::string findResolvconfProgram(const std::string& root = {});

class ResolvconfTunnelDns final : public TunnelDns {
 public:
  // `program`: the resolvconf program's absolute path. `leftApplied`: a
  // daemon before this one may have added the record; the first revert()
  // deletes it even when this one added nothing.
  ResolvconfTunnelDns(std::string program, std::string interfaceName, std::shared_ptr<ProgramRunner> runner,
                      bool leftApplied = false);

  std::string name() const override;
  TunnelDnsResult apply(const DnsSettings& settings) override;
  TunnelDnsResult revert() override;

 private:
  TunnelDnsResult run(const char* command, const std::string& input);

  const std::string program_;
  const std::string interface_;
  const std::string record_;
  std::shared_ptr<ProgramRunner> runner_;
  bool applied_;
};

}  // namespace krv::netext
