// What the window suites share: the virtual clock and manual dispatcher the
// main queue's work and timers run on, the scripted alerts, and a set of
// menu-bar controller collaborators that touch no model (no connection, no
// configuration, answers dropped), which a suite overrides where it looks.
#pragma once

#include <nlohmann/json.hpp>

#include "app/ui/windows/menu_bar_controller.h"
#include "tests/fixtures/fake_app_alerts.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::testing {

// Made in a suite's init(), dropped in its cleanup().
struct WindowTestEnv {
  VirtualClock clock;
  VirtualClock::Scope clockScope{clock};
  ManualDispatch dispatch;
  ScopedAppAlerts alerts;
};

inline app::KRVUIController::Collaborators quietControllerCollaborators() {
  app::KRVUIController::Collaborators c;
  c.displayState = [] { return 2; };
  c.notificationsOn = [] { return false; };
  c.disconnect = [] {};
  c.sendAuthResponse = [](const nlohmann::json&) {};
  c.popover.displayStatus = [] { return app::KRVDisplayStatus(); };
  c.popover.configurationName = [] { return std::optional<std::string>(); };
  c.popover.connect = [] { return false; };
  c.popover.disconnect = [] {};
  c.popover.appearing = [] {};
  c.menus.isConnectionActive = [] { return false; };
  c.menus.isDisconnecting = [] { return false; };
  c.menus.displayState = [] { return 2; };
  c.menus.configurationName = [] { return std::optional<std::string>(); };
  c.menus.canCollectLogs = [] { return true; };
  c.menus.canStartNetworkTests = [](std::function<void(bool, bool)> h) { h(false, false); };
  c.oidc.isDisconnected = [] { return false; };
  c.oidc.openUrl = [](const std::string&) { return false; };
  return c;
}

}  // namespace krv::testing
