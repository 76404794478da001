#include "app/status/display_status.h"

#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "localization/localizations.h"
#include "shared/settings/datapipe_settings.h"
#include "shared/string_utils.h"

namespace krv::app {

KRVDisplayStatus KRVDisplayStatus::currentDisplayStatus() {
  KRVDisplayStatus status;
  const auto model = KRVVPNConnection::instance();
  status.connectionState = model->connectionDisplayState();
  switch (status.connectionState) {
    case KRVConnectionDisplayStateNotConnected:
    case KRVConnectionDisplayStateDisconnectedBlocked:
    case KRVConnectionDisplayStateDisconnecting: {
      status.connectSwitchEnabled =
          status.connectionState == KRVConnectionDisplayStateDisconnecting ? model->isDisconnecting() : true;
      if (model->lastAbortConnectError) {
        status.statusDetail = model->lastAbortConnectError;
      } else if (const auto reason = lastDisconnectError()) {
        status.statusDetail = KRVStringUtils::formattedDisconnectError(static_cast<int32_t>(*reason),
                                                                       KRVAppSettings::lastDisconnectErrorDetail());
      }
      status.statusDetailIsError = status.statusDetail.has_value();
      break;
    }
    case KRVConnectionDisplayStateConnected:
    case KRVConnectionDisplayStateRoaming:
    case KRVConnectionDisplayStateServerUnreachable:
      status.connectSwitchEnabled = KRVAppSettings::allowDisconnect();
      status.connectSwitchOn = true;
      break;
    case KRVConnectionDisplayStateConnecting: {
      status.connectSwitchEnabled = model->isLoaded() ? KRVAppSettings::allowDisconnect() : false;
      status.connectSwitchOn = true;
      std::optional<std::string> detail;
      if (model->isWaitingForInterface()) {
        detail = Localizations::ErrorNoInterfaces();
      } else if (const auto reason = lastDisconnectError()) {
        detail = KRVStringUtils::formattedDisconnectError(static_cast<int32_t>(*reason));
        status.statusDetailIsError = true;
      } else if (model->lastConnectDiagnostic) {
        detail = KRVStringUtils::stringValueForConnectionStatus(*model->lastConnectDiagnostic);
      }
      if (detail && !detail->empty()) {
        const auto active = model->activeConfiguration();
        const std::string server = active ? active->serverDisplayString().value_or(std::string()) : std::string();
        status.statusDetail = Localizations::ConnectingTo(server) + "\n" + *detail;
      }
      break;
    }
    default:
      break;
  }
  return status;
}

std::optional<std::string> KRVDisplayStatus::displayStringForConnectionState(int64_t state) {
  switch (state) {
    case KRVConnectionDisplayStateConnected: return Localizations::ConnectionStateConnected();
    case KRVConnectionDisplayStateConnecting: return Localizations::ConnectionStateConnecting();
    case KRVConnectionDisplayStateNotConnected: return Localizations::ConnectionStateNotConnected();
    case KRVConnectionDisplayStateDisconnectedBlocked: return Localizations::ConnectionStateDisconnectedBlocked();
    case KRVConnectionDisplayStateDisconnecting: return Localizations::ConnectionStateDisconnecting();
    case KRVConnectionDisplayStateRoaming: return Localizations::ConnectionStatusRoaming();
    case KRVConnectionDisplayStateServerUnreachable: return Localizations::ConnectionServerUnreachable();
    case KRVConnectionDisplayStateNotConfigured: return Localizations::NotConfigured();
    case KRVConnectionDisplayStateInvalidConfiguration: return Localizations::InvalidConfiguration();
    default: return std::nullopt;
  }
}

std::optional<std::string> KRVDisplayStatus::connectedUserName() {
  if (std::optional<std::string> pushed = KRVDatapipeSettings::user(); pushed && !pushed->empty()) return pushed;
  // A server that pushes no name: the profile's user is who signed in.
  const auto active = KRVVPNConnection::instance()->activeConfiguration();
  if (!active || !active->manager) return std::nullopt;
  const std::optional<std::string>& user = active->manager->record.username;
  if (!user || user->empty() || *user == kDefaultTessaruUser) return std::nullopt;
  return user;
}

std::optional<uint32_t> KRVDisplayStatus::lastDisconnectError() {
  const uint32_t reason = KRVDatapipeSettings::lastDisconnectReason();
  if (KRVDatapipeSettings::wasGracefulDisconnect(reason)) return std::nullopt;
  return reason;
}

}  // namespace krv::app
