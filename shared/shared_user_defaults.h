// The app group that the host application and the extension share: its
// defaults suite, which backs the configuration store and the reporting and
// test settings, and the folders of its shared container (log cache,
// analytics samples, diagnostic files), plus the application's own
// Application Support folder. Built into both programs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/shared_defaults.h"

namespace krv {

inline constexpr char kAppGroupIdentifier[] = "Q8RT2ZK5MV.group.com.korvalis.Tessaru";
inline constexpr char kApplicationSupportFolderName[] = "com.korvalis.TessaruOSX";

class KRVSharedUserDefaults {
 public:
  KRVSharedUserDefaults() = delete;

  // The defaults suite of the app group, created on first use and kept for
  // the life of the process.
  static std::shared_ptr<platform::SharedDefaults> defaults();
  // Replaces the process-wide suite (tests); null makes the next defaults()
  // open the app group's suite again.
  static void setDefaults(std::shared_ptr<platform::SharedDefaults> defaults);
};

// The shared container's path, or nothing when the platform gives none.
std::optional<std::string> getAppGroupContainerPath();
// True when something exists at the path or a directory (with its missing
// parents) could be created there.
bool ensureDirectoryExists(const std::string& path);
// Marks an existing entry as excluded from backups; false when nothing exists
// there or the mark cannot be set.
bool excludePathFromBackup(const std::string& path);
// "<container>/<name>", created when missing and excluded from backups;
// nothing on any failure.
std::optional<std::string> getContainerSubdirectory(const std::string& name);
std::optional<std::string> getLogCacheDirectory();
std::optional<std::string> getSamplesDirectory();
std::optional<std::string> getSampleArchiveDirectory();
std::optional<std::string> getDiagnosticFilesDirectory();
// The application's folder in the first user Application Support directory,
// created when missing; nothing when there is no such directory or the folder
// cannot be made.
std::optional<std::string> getApplicationSupportDirectory();

}  // namespace krv
