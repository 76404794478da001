// The connection model's and the application settings' parts in the
// extension launcher's start-up (sysext/startup_faces.h), on the real
// classes. The application's start installs them with
// KRVSystemExtensionLauncher::setStartupFaces.
//
// The settings face is asked first, right after the start-up opened the
// extension's service: on that first question it hands the stored debug-log
// setting to the application log (as the log's creation would, could it read
// the store then). The connection face takes the menu-bar controller as the
// model's authentication delegate when it implements
// KRVVPNConnectionAuthDelegate.
#pragma once

#include "app/sysext/startup_faces.h"

namespace krv::app {

class KRVVPNConnectionStartupFace final : public ConnectionModelStartupFace {
 public:
  void setAuthDelegate(const std::shared_ptr<UIHubStartupFace>& controller) override;
  void useSelectedConfigurationWithCompletionHander(SelectionCompletion completion) override;
  bool hasActiveConfiguration() override;
  bool isConnectionActive() override;
  void connect() override;
  std::optional<size_t> configurationCount() override;
};

class KRVAppSettingsStartupFace final : public AppSettingsStartupFace {
 public:
  bool loadAtLogin() override;
  bool connectAtStartup() override;

 private:
  bool logSettingApplied_ = false;
};

}  // namespace krv::app
