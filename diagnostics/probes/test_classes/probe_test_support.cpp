#include "diagnostics/probes/test_classes/probe_test_support.h"

#include <cerrno>
#include <utility>

#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "system_vpn/tunnel_udp_session.h"
#include "base/ip/sockaddr.h"

namespace krv::diagnostics {

netext::ProviderError missingHostAddressError() {
  return netext::ProviderError{"com.korvalis.Tessaru.ErrorDomain", 0, Localizations::MissingHostAddress()};
}

netext::ProviderError hostNotResolvedError() { return netext::ProviderError{"kCFErrorDomainCFNetwork", -1006, ""}; }

netext::OptionalError errorForEngineStatus(Status status) {
  if (status >= 0) return std::nullopt;
  switch (status) {
    case kStatusNoMemory:
      return netext::posixProviderError(ENOMEM);
    case kStatusCancelled:
      return netext::posixProviderError(ECANCELED);
    case kStatusAlreadyExists:
      return netext::posixProviderError(EPERM);
    case kStatusTimeout:
      return netext::posixProviderError(ETIMEDOUT);
    default:
      return netext::posixProviderError(EPERM);
  }
}

netext::ProviderError cancelledError(bool timedOut) { return netext::posixProviderError(timedOut ? ETIMEDOUT : ECANCELED); }

std::optional<SilAddress> numericHostAddress(const std::string& host) {
  sockaddr_storage storage{};
  resolveHostAddress(host.c_str(), &storage);
  if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6) return std::nullopt;
  SilAddress address{};
  ipAddressFromSockaddr(&address, reinterpret_cast<const sockaddr*>(&storage),
                        storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return address;
}

std::optional<SilAddress> extractFirstAddress(const std::vector<DnsAddressData>& addresses) {
  if (addresses.empty()) return std::nullopt;
  SilAddress address{};
  ipAddressFromSockaddr(&address, reinterpret_cast<const sockaddr*>(&addresses.front().address), addresses.front().length);
  if (!silIsIpFamily(silFamily(address))) return std::nullopt;
  return address;
}

void lookUpProbeTarget(const std::shared_ptr<KRVTunnelDns>& dns, const std::string& host,
                       std::function<void(std::optional<SilAddress>)> onAnswer) {
  dns->queryWithHostname(host, [onAnswer = std::move(onAnswer)](const std::vector<DnsAddressData>& addresses) {
    const std::optional<SilAddress> first = extractFirstAddress(addresses);
    postToMainQueue([onAnswer, first] { onAnswer(first); });
  });
}

void postToMainQueue(std::function<void()> work) {
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher) return;
  if (const dispatch::QueuePtr main = dispatcher->mainQueue()) main->async(std::move(work));
}

}  // namespace krv::diagnostics
