// Where the app group keeps its data on this platform: one root directory
// (configurable, so that tests use a temporary directory) holding, per group,
// the defaults suites and the shared container; plus the user's application
// support directory and the backup-exclusion mark.
//
// Layout: <root>/<group>/Preferences/<suite>.defaults and
// <root>/<group>/Container/. Directories are created 0700.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/shared_defaults.h"

namespace krv::platform {

// The root: set by setAppGroupRoot, else $KRV_APP_GROUP_ROOT, else
// /var/lib/krv/app-groups.
std::string appGroupRoot();
// Replaces the root for this process (tests); an empty text restores the
// default. Not for use while other threads touch the app group.
void setAppGroupRoot(const std::string& root);

// The shared container of the group, created when missing; nothing when the
// group name is not one path component or the folder cannot be made.
std::optional<std::string> appGroupContainerPath(const std::string& group);

// The defaults suite of the group (a file store under the root); null when the
// name is not one path component.
std::unique_ptr<SharedDefaults> openAppGroupDefaults(const std::string& group);

// The user's application support directories, first one first:
// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is set.
std::vector<std::string> userApplicationSupportDirectories();

// Marks an existing entry as excluded from backups: a directory gets the
// standard cache-directory tag file (kBackupExclusionTagFile), any other
// entry the extended attribute user.xdg.robots.backup = "false". False when
// nothing exists at the path or the mark cannot be set.
bool excludeFromBackup(const std::string& path);
// The name of the tag file that marks a directory as excluded from backups.
inline constexpr char kBackupExclusionTagFile[] = "CACHEDIR.TAG";

}  // namespace krv::platform
