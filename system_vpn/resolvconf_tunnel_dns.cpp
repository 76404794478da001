#include "system_vpn/resolvconf_tunnel_dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

namespace krv::netext {
namespace {

// The first line of a program's output, for an error text.
std::string firstLine(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

}  // namespace

std::string resolvconfRecordName(const std::string& interfaceName) {
  return isValidInterfaceName(interfaceName) ? "tun." + interfaceName : std::string();
}

std::string findResolvconfProgram(const std::string& root) {
  for (const char* candidate : {"/usr/sbin/resolvconf", "/sbin/resolvconf"}) {
    const std::string path = root + candidate;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) continue;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) continue;
    const std::string target = resolved;
    if (target.substr(target.rfind('/') + 1) == "resolvectl") continue;
    return path;
  }
  return {};
}

ResolvconfTunnelDns::ResolvconfTunnelDns(std::string program, std::string interfaceName,
                                         std::shared_ptr<ProgramRunner> runner, bool leftApplied)
    : program_(std::move(program)),
      interface_(std::move(interfaceName)),
      record_(resolvconfRecordName(interface_)),
      runner_(std::move(runner)),
      applied_(leftApplied) {}

std::string ResolvconfTunnelDns::name() const { return "resolvconf (record " + record_ + ")"; }

TunnelDnsResult ResolvconfTunnelDns::run(const char* command, const std::string& input) {
  const std::string what = "resolvconf " + std::string(command) + " " + record_;
  if (record_.empty()) return TunnelDnsResult::failure(kStatusInvalidArg, "resolvconf: not an interface name");
  const ProgramOutcome outcome = runner_->run({program_, command, record_}, input);
  if (!outcome.started) return TunnelDnsResult::failure(kStatusNotFound, what + ": " + outcome.output);
  if (outcome.exitCode != 0) {
    return TunnelDnsResult::failure(kStatusFail, what + ": exit status " + std::to_string(outcome.exitCode) +
                                                     (outcome.output.empty() ? "" : ": " + firstLine(outcome.output)));
  }
  return TunnelDnsResult::success();
}

TunnelDnsResult ResolvconfTunnelDns::apply(const DnsSettings& settings) {
  std::string bad;
  const std::optional<std::string> text = tunnelResolvConfText(settings, &bad);
  if (!text) return TunnelDnsResult::failure(kStatusInvalidArg, "resolvconf: " + bad);
  if (settings.servers.empty()) return revert();
  applied_ = true;
  const TunnelDnsResult result = run("-a", *text);
  if (!result.ok()) (void)revert();  // a record written before the update failed
  return result;
}

TunnelDnsResult ResolvconfTunnelDns::revert() {
  if (!applied_) return TunnelDnsResult::success();
  const TunnelDnsResult result = run("-d", "");
  if (result.ok()) applied_ = false;
  return result;
}

}  // namespace krv::netext
