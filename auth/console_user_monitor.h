// The console-user watcher: the authentication engine's knowledge of who is
// logged in at the machine's graphical desktop.
//
// The engine starts the watcher when its thread starts and stops it when it
// shuts down. The watcher keeps the set of graphical users and, on every
// change of the console users (on the main dispatch queue), reports each
// login (event 4405, authEntityOnUserAtDesktop, authEntityOnUserAtTray) and
// each logout of a user that has an entity (event 4406,
// authEntityMarkLoggedOff, entity event DESKTOP_USER_LOGOFF) to the engine
// (auth_services.h), then calls the engine's change callback.
//
// A graphical user is a human user (identifier at least the user database's
// UID_MIN) who is a console user of the session layer (platform/session), or
// who runs the configured desktop-session program: the configuration value
// "DesktopSessionProgram" (global scope) names that program's absolute path;
// without it only the console users count. A machine without logind has no
// console users: the watcher runs and reports nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/sysinfo/process_table.h"

// Stores a copy of the callback (replacing the one stored), begins watching
// the console users unless a watch is open, and reports every graphical user
// as logged in, in ascending order of user id. The callback is not called.
// Notifications are delivered on the main queue of the process dispatcher;
// while none is installed, no change is noticed.
void consoleUserMonitorStart(const std::function<void()>& callback);

// Ends the watch, drops the callback and forgets the known users. When it
// returns, no report or callback of the watcher is under way, unless it was
// called from the callback itself.
void consoleUserMonitorStop();

namespace krv::auth {

inline constexpr char kDesktopSessionProgramSetting[] = "DesktopSessionProgram";

// The graphical users among the processes and console users given:
// the console users, and the effective users of the processes whose command
// name is that of `desktopProgram` (its file name, cut to the kernel's 15
// bytes) and whose executable path is `desktopProgram` (also when it was
// replaced on disk since the process started), all at least `minimumUid`.
// An empty `desktopProgram` counts no process.
std::set<uint32_t> graphicalUsers(std::span<const platform::ProcessRecord> processes,
                                  const std::function<std::optional<std::string>(int32_t pid)>& executablePath,
                                  std::span<const uint32_t> consoleUsers, std::string_view desktopProgram,
                                  uint32_t minimumUid);

}  // namespace krv::auth
