#include "app/status/display_status.h"

#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "localization/localizations.h"
#include "shared/settings/datapipe_settings.h"
#include "shared/string_utils.h"

namespace krv::app {

namespace {

// Why the last connection ended, as the user reads it: the reason's text
// (with its detail), without its number; the number alone only when the
// reason has no text. The number stays in the event log and the details.
std::string disconnectDetail(uint32_t reason, const std::optional<std::string>& extra = std::nullopt) {
  std::string text = KRVStringUtils::stringValueForDisconnectReason(reason).value_or("");
  if (text.empty()) return KRVStringUtils::formattedDisconnectError(static_cast<int32_t>(reason), extra);
  if (extra && !extra->empty()) text += " " + *extra;
  return text;
}

}  // namespace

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
        status.statusDetail = disconnectDetail(*reason, KRVAppSettings::lastDisconnectErrorDetail());
        status.disconnectReason = *reason;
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
      if (model->awaitingCredentials) {
        // The connection waits for the user, not for the server.
        status.awaitingCredentials = true;
        detail = Localizations::WaitingForCredentials();
      } else if (model->isWaitingForInterface()) {
        detail = Localizations::ErrorNoInterfaces();
      } else if (const auto reason = lastDisconnectError()) {
        detail = disconnectDetail(*reason);
        status.disconnectReason = *reason;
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
