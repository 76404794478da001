#include "diagnostics/probes/policy_check/krv_policy_check.h"

#include <sys/socket.h>

#include "net/routes/adapter_table.h"
#include "services/policy/policy_services.h"
#include "services/policy/policy_decision.h"
#include "base/ip/sockaddr.h"

namespace krv::diagnostics {

bool KRVPolicyCheck::isTunneledOrBlocked(const std::optional<std::string>& address, uint8_t protocol) {
  if (!address) return false;
  sockaddr_storage parsed{};
  resolveHostAddress(address->c_str(), &parsed);
  if (parsed.ss_family != AF_INET && parsed.ss_family != AF_INET6) return false;
  SilSockAddress remote{};
  sockAddressFromSockaddr(&remote, reinterpret_cast<const sockaddr*>(&parsed),
                          parsed.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  SilSockAddress local{};
  silSetFamily(&local, silFamily(remote));
  FlowVerdict verdict{};
  ReputationSnapshot hostInfo{};
  const uint32_t result = policyGetFlowVerdict(0, nullptr, 0, 0, 0, &local, &remote, protocol, adapterTableGeneration(),
                                               0, 0, 0, &verdict, &hostInfo, 0);
  return result == POLICY_RESULT_BLOCKED || result == POLICY_RESULT_ALLOW || result == POLICY_RESULT_KILL ||
         result == POLICY_RESULT_ALLOW_N_PASSTHRU;
}

}  // namespace krv::diagnostics
