#include "reporting/model/engine/krv_tessaru_state.h"

#include "session/snapshot/engine_connection_info.h"
#include "services/session/session_services.h"
#include "shared/string_utils.h"
#include "config/named_settings.h"
#include "base/text/secure_string.h"

namespace krv::reporting {

int64_t KRVTessaruState::tessaruConnectionState() { return clientGetConnectionState(); }

std::optional<std::string> KRVTessaruState::configuredTessaruServer() {
  SecureString address;
  if (failed(configGetGwsAddress(address))) return std::nullopt;
  return std::string(address.c_str(), address.size());
}

KRVSessionDetails KRVTessaruState::tessaruSessionDetails() {
  const EngineConnectionInfo info;
  KRVSessionDetails details;
  details.pop = info.localAddress;
  details.vip = info.virtualAddress;
  details.serverAddress = info.connectedServerAddress;
  details.connectingStatus = KRVStringUtils::stringValueForConnectionStatus(info.connectDiagnostic);
  return details;
}

}  // namespace krv::reporting
