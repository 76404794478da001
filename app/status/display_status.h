// KRVDisplayStatus: what a status view shows for the connection model's
// display state: the state's text, whether the connect switch is on and may
// be used, and a detail line that explains a failure, a disconnect or a
// connection in progress. The popover, the status-item menu, the status tab
// and the scripting command for the state read it; each refresh builds a
// fresh record on the main queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv::app {

class KRVDisplayStatus {
 public:
  bool connectSwitchEnabled = false;
  bool connectSwitchOn = false;
  bool statusDetailIsError = false;
  int32_t connectionState = 8;  // KRVConnectionDisplayStateInvalidConfiguration
  // For people: a disconnect reason's text without its number.
  std::optional<std::string> statusDetail;
  // The disconnect reason the detail explains, when it explains one.
  std::optional<uint32_t> disconnectReason;
  // Connecting waits for the user to answer a sign-in window.
  bool awaitingCredentials = false;

  // A new record for the model's current state (the display-state query has
  // its side effects).
  static KRVDisplayStatus currentDisplayStatus();
  // The localized text of a display state; none for any other value.
  static std::optional<std::string> displayStringForConnectionState(int64_t state);
  // The stored reason of the last disconnect when it was not graceful.
  static std::optional<uint32_t> lastDisconnectError();
  // The user the connection is for, as the status tab shows it: the name
  // the server pushed (setting 1190), else the user name of the active
  // profile (none for the default-user placeholder or an empty name).
  static std::optional<std::string> connectedUserName();
};

}  // namespace krv::app
