// KRVLoginItemHelper: starts the application at login or stops doing so, by
// writing (atomically) or removing its XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/krv-app.desktop" (else "$HOME/.config/...").
// There is no approval prompt; a desktop without XDG autostart ignores the
// entry. Failures are only logged.
#pragma once

#include <optional>
#include <string>

namespace krv::app {

inline constexpr char kLoginItemFileName[] = "krv-app.desktop";

class KRVLoginItemHelper {
 public:
  KRVLoginItemHelper() = delete;

  static void enable(bool enabled);

  // The entry's path; nothing when neither $XDG_CONFIG_HOME nor $HOME is set.
  static std::optional<std::string> loginItemPath();
  // The entry's text for the program at `executable`.
  static std::string desktopEntry(const std::string& executable);
};

}  // namespace krv::app
