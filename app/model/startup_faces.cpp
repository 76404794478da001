#include "app/model/startup_faces.h"

#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"

namespace krv::app {

void KRVVPNConnectionStartupFace::setAuthDelegate(const std::shared_ptr<UIHubStartupFace>& controller) {
  KRVVPNConnection::instance()->setAuthDelegate(std::dynamic_pointer_cast<KRVVPNConnectionAuthDelegate>(controller));
}

void KRVVPNConnectionStartupFace::useSelectedConfigurationWithCompletionHander(SelectionCompletion completion) {
  KRVVPNConnection::instance()->useSelectedConfigurationWithCompletionHander(
      [completion](const netext::OptionalError& error) {
        if (!completion) return;
        completion(error ? std::optional<std::string>(error->description) : std::nullopt);
      });
}

bool KRVVPNConnectionStartupFace::hasActiveConfiguration() { return KRVVPNConnection::instance()->isConfigured(); }

bool KRVVPNConnectionStartupFace::isConnectionActive() { return KRVVPNConnection::instance()->isConnectionActive(); }

void KRVVPNConnectionStartupFace::connect() { (void)KRVVPNConnection::instance()->connect(); }

std::optional<size_t> KRVVPNConnectionStartupFace::configurationCount() {
  return KRVVPNConnection::instance()->configurations().size();
}

bool KRVAppSettingsStartupFace::loadAtLogin() {
  if (!logSettingApplied_) {
    logSettingApplied_ = true;
    KRVAppSettings::applyDebugLogEnabledToAppLog();
  }
  return KRVAppSettings::loadAtLogin();
}

bool KRVAppSettingsStartupFace::connectAtStartup() { return KRVAppSettings::connectAtStartup(); }

}  // namespace krv::app
