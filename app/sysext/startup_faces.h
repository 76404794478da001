// What the extension launcher's start-up completion (finishStartup) asks of
// three owners that live above it: the connection model (KRVVPNConnection),
// the application settings (KRVAppSettings) and the interface hub, the
// menu-bar controller (KRVUIController). Each is a face of its owner with
// just those operations, under the owner's names; the owners implement them
// and the application's start installs them in the launcher
// (KRVSystemExtensionLauncher::setStartupFaces).
//
// Until an owner is installed the launcher runs with its "No" class, which
// answers as an application that has none: no profile and no active
// connection, both settings off, and no window to open.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace krv::app {

class UIHubStartupFace;

// KRVVPNConnection's part in the start-up.
class ConnectionModelStartupFace {
 public:
  using SelectionCompletion = std::function<void(const std::optional<std::string>& error)>;
  virtual ~ConnectionModelStartupFace() = default;
  // Makes the menu-bar controller the model's authentication delegate.
  virtual void setAuthDelegate(const std::shared_ptr<UIHubStartupFace>& controller) = 0;
  // Reloads the profiles and selects the stored one; the completion runs once.
  virtual void useSelectedConfigurationWithCompletionHander(SelectionCompletion completion) = 0;
  // activeConfiguration is not none.
  virtual bool hasActiveConfiguration() = 0;
  virtual bool isConnectionActive() = 0;
  virtual void connect() = 0;
  // The number of `configurations`; none when the model has no list at all.
  virtual std::optional<size_t> configurationCount() = 0;
};

// KRVAppSettings' part in the start-up.
class AppSettingsStartupFace {
 public:
  virtual ~AppSettingsStartupFace() = default;
  virtual bool loadAtLogin() = 0;
  virtual bool connectAtStartup() = 0;
};

// KRVUIController's part in the start-up (its `instance`).
class UIHubStartupFace {
 public:
  virtual ~UIHubStartupFace() = default;
  virtual void openMainWindow() = 0;
};

class NoConnectionModel final : public ConnectionModelStartupFace {
 public:
  void setAuthDelegate(const std::shared_ptr<UIHubStartupFace>&) override {}
  // Answers at once: there is nothing to select.
  void useSelectedConfigurationWithCompletionHander(SelectionCompletion completion) override {
    if (completion) completion(std::nullopt);
  }
  bool hasActiveConfiguration() override { return false; }
  bool isConnectionActive() override { return false; }
  void connect() override {}
  std::optional<size_t> configurationCount() override { return std::nullopt; }
};

class NoAppSettings final : public AppSettingsStartupFace {
 public:
  bool loadAtLogin() override { return false; }
  bool connectAtStartup() override { return false; }
};

class NoUIHub final : public UIHubStartupFace {
 public:
  void openMainWindow() override {}
};

}  // namespace krv::app
