#include "system_vpn/resolv_conf_tunnel_dns.h"

#include <cstring>
#include <optional>
#include <utility>

namespace krv::netext {
namespace {

std::string causeOf(Status status) {
  const auto code = static_cast<uint32_t>(status);
  if ((code & 0xFFFF0000u) == 0x80070000u) return std::strerror(static_cast<int>(code & 0xFFFF));
  return statusName(status);
}

}  // namespace

ResolvConfFileTunnelDns::ResolvConfFileTunnelDns(std::string path, std::string savedPath)
    : path_(path), keeper_(std::move(path), std::move(savedPath)) {}

std::string ResolvConfFileTunnelDns::name() const { return "resolv.conf " + path_; }

TunnelDnsResult ResolvConfFileTunnelDns::apply(const DnsSettings& settings) {
  std::string bad;
  const std::optional<std::string> text = tunnelResolvConfText(settings, &bad);
  if (!text) return TunnelDnsResult::failure(kStatusInvalidArg, "resolv.conf: " + bad);
  if (settings.servers.empty()) {
    // A tunnel without DNS servers leaves the file as it is; a loss found
    // here is reported by the stop's revert.
    const TunnelDnsResult reverted = revert();
    return reverted.status == kStatusNotFound ? TunnelDnsResult::success() : reverted;
  }
  if (const Status written = keeper_.write(*text); failed(written)) {
    (void)keeper_.restore();
    return TunnelDnsResult::failure(written, "resolv.conf " + path_ + ": " + causeOf(written));
  }
  return TunnelDnsResult::success();
}

TunnelDnsResult ResolvConfFileTunnelDns::revert() {
  const Status restored = keeper_.restore();
  if (restored == kStatusNotFound) {
    return TunnelDnsResult::failure(restored, "resolv.conf " + path_ +
                                                  " still holds the tunnel's DNS settings and the machine's own file "
                                                  "is not saved: put it back by hand");
  }
  if (failed(restored)) {
    return TunnelDnsResult::failure(restored, "resolv.conf " + path_ + " (giving back): " + causeOf(restored));
  }
  return TunnelDnsResult::success();
}

}  // namespace krv::netext
