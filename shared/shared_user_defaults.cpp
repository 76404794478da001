#include "shared/shared_user_defaults.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/defaults/app_group.h"
#include "platform/files/private_files.h"

namespace krv {

namespace {

std::mutex& defaultsMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<platform::SharedDefaults>& defaultsSlot() {
  static std::shared_ptr<platform::SharedDefaults> slot;
  return slot;
}

}  // namespace

std::shared_ptr<platform::SharedDefaults> KRVSharedUserDefaults::defaults() {
  std::lock_guard<std::mutex> g(defaultsMutex());
  auto& slot = defaultsSlot();
  if (!slot) slot = platform::openAppGroupDefaults(kAppGroupIdentifier);
  return slot;
}

void KRVSharedUserDefaults::setDefaults(std::shared_ptr<platform::SharedDefaults> defaults) {
  std::lock_guard<std::mutex> g(defaultsMutex());
  defaultsSlot() = std::move(defaults);
}

std::optional<std::string> getAppGroupContainerPath() {
  return platform::appGroupContainerPath(kAppGroupIdentifier);
}

bool ensureDirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return platform::ensurePrivateDirectory(path);
}

bool excludePathFromBackup(const std::string& path) { return platform::excludeFromBackup(path); }

std::optional<std::string> getContainerSubdirectory(const std::string& name) {
  const std::optional<std::string> container = getAppGroupContainerPath();
  if (!container) return std::nullopt;
  std::string path = *container + "/" + name;
  if (!ensureDirectoryExists(path) || !excludePathFromBackup(path)) return std::nullopt;
  return path;
}

std::optional<std::string> getLogCacheDirectory() { return getContainerSubdirectory("LogCache"); }
std::optional<std::string> getSamplesDirectory() { return getContainerSubdirectory("Samples"); }
std::optional<std::string> getSampleArchiveDirectory() { return getContainerSubdirectory("SampleArchive"); }
std::optional<std::string> getDiagnosticFilesDirectory() { return getContainerSubdirectory("DiagnosticFiles"); }

std::optional<std::string> getApplicationSupportDirectory() {
  const std::vector<std::string> dirs = platform::userApplicationSupportDirectories();
  if (dirs.empty()) return std::nullopt;
  std::string path = dirs.front() + "/" + kApplicationSupportFolderName;
  if (!ensureDirectoryExists(path)) return std::nullopt;
  return path;
}

}  // namespace krv
