// KRVConfigUIDelegate: how the settings editor and the add-configuration
// sheet report back to the configuration list that owns them.
#pragma once

#include <memory>

namespace krv::app {

class KRVVPNConfig;

class KRVConfigUIDelegate {
 public:
  virtual ~KRVConfigUIDelegate() = default;
  // A configuration was just created and saved.
  virtual void didAddConfig(const std::shared_ptr<KRVVPNConfig>& config) = 0;
  // The editor applied its changes (whether or not the save succeeded).
  virtual void didChangeConfig(const std::shared_ptr<KRVVPNConfig>& config) = 0;
};

}  // namespace krv::app
