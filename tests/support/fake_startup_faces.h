// The one test double of each start-up face the extension launcher calls
// (the connection model, the application settings and the interface hub).
// All three write into one call log, so a test sees their order; the
// connection model keeps the selection's completion until the test runs it.
// Header only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/qz/osx/TessaruClient/sysext/startup_faces.h"

namespace krv::testing {

using StartupCallLog = std::shared_ptr<std::vector<std::string>>;

class FakeUIHub final : public app::UIHubStartupFace {
 public:
  explicit FakeUIHub(StartupCallLog log) : log_(std::move(log)) {}
  void openMainWindow() override { log_->push_back("openMainWindow"); }

 private:
  StartupCallLog log_;
};

class FakeAppSettings final : public app::AppSettingsStartupFace {
 public:
  explicit FakeAppSettings(StartupCallLog log) : log_(std::move(log)) {}
  bool loadAtLogin() override {
    log_->push_back("loadAtLogin");
    return loadAtLoginValue;
  }
  bool connectAtStartup() override {
    log_->push_back("connectAtStartup");
    return connectAtStartupValue;
  }
  bool loadAtLoginValue = false;
  bool connectAtStartupValue = false;

 private:
  StartupCallLog log_;
};

class FakeConnectionModel final : public app::ConnectionModelStartupFace {
 public:
  explicit FakeConnectionModel(StartupCallLog log) : log_(std::move(log)) {}
  void setAuthDelegate(const std::shared_ptr<app::UIHubStartupFace>& controller) override {
    log_->push_back("setAuthDelegate");
    authDelegate = controller;
  }
  void useSelectedConfigurationWithCompletionHander(SelectionCompletion completion) override {
    log_->push_back("useSelectedConfiguration");
    ++selections;
    pending = std::move(completion);
  }
  bool hasActiveConfiguration() override { return activeConfiguration; }
  bool isConnectionActive() override { return connectionActive; }
  void connect() override {
    log_->push_back("connect");
    ++connects;
  }
  std::optional<size_t> configurationCount() override { return profiles; }

  // Runs the selection's completion as the model would when it is done.
  void completeSelection() {
    SelectionCompletion c = std::move(pending);
    pending = nullptr;
    if (c) c(std::nullopt);
  }

  bool activeConfiguration = false;
  bool connectionActive = false;
  std::optional<size_t> profiles = 0;
  int selections = 0;
  int connects = 0;
  std::shared_ptr<app::UIHubStartupFace> authDelegate;
  SelectionCompletion pending;

 private:
  StartupCallLog log_;
};

}  // namespace krv::testing
