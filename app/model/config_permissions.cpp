#include "app/model/config_permissions.h"

#include "app/model/app_settings.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "localization/localizations.h"

namespace krv::app {

namespace {

bool refuse(std::string* message, const std::string& text) {
  if (message) *message = text;
  return false;
}

}  // namespace

bool KRVVPNConfigPermissions::allowConfigAction(int32_t action, const KRVVPNConfig* configuration,
                                                std::string* message) {
  if (!KRVAppSettings::allowClientConfiguration()) return refuse(message, Localizations::ClientConfigNotAllowed());
  const auto model = KRVVPNConnection::instance();
  const bool created = configuration ? configuration->createdByTessaru : true;
  const bool busy = model && (model->isConnectionActive() || model->isDisconnecting());
  const bool current = model && configuration && configuration->isEqualToConfig(model->activeConfiguration().get());
  switch (action) {
    case KRVConfigActionSwitch:
      return busy ? refuse(message, Localizations::SwitchConfigNotAllowed()) : true;
    case KRVConfigActionDelete:
    case KRVConfigActionEdit:
      if (!created) return refuse(message, Localizations::ClientConfigNotAllowed());
      if (current && busy) return refuse(message, Localizations::DisconnectToDelete());
      return true;
    default:
      return true;
  }
}

}  // namespace krv::app
