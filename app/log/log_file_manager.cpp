#include "app/log/log_file_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/log/log_file_logger.h"
#include "shared/shared_user_defaults.h"

namespace krv::app {

KRVLogFileManager::KRVLogFileManager(std::string logsDirectory) : directory_(std::move(logsDirectory)) {}

KRVLogFileManager::~KRVLogFileManager() = default;

std::string KRVLogFileManager::newLogFileName() {
  return std::string(kKRVLogFileName) + "." + kKRVLogFileExtension;
}

bool KRVLogFileManager::isLogFile(std::string_view fileName) {
  return fileName.starts_with(kKRVLogFileName) && fileName.ends_with(kKRVLogFileExtension);
}

std::string KRVLogFileManager::archivedLogFileName(int64_t wallNs) {
  const time_t seconds = static_cast<time_t>(wallNs / 1'000'000'000);
  struct tm local{};
  char stamp[32] = "0000-00-00 00-00-00";
  if (::localtime_r(&seconds, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
  return std::string(kKRVLogFileName) + " " + stamp + "." + kKRVLogFileExtension;
}

std::vector<KRVLogFileInfo> KRVLogFileManager::unsortedLogFileInfos() const {
  std::vector<KRVLogFileInfo> out;
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isLogFile(name)) continue;
    const std::string path = directory_ + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({path, name, name != newLogFileName()});
  }
  ::closedir(dir);
  return out;
}

std::vector<std::string> KRVLogFileManager::unsortedLogFilePaths() const {
  std::vector<std::string> out;
  for (auto& info : unsortedLogFileInfos()) out.push_back(std::move(info.filePath));
  return out;
}

void KRVLogFileManager::deleteOldLogFiles() const {
  struct Archived {
    std::string path;
    int64_t modifiedNs;
  };
  std::vector<Archived> archived;
  for (const auto& info : unsortedLogFileInfos()) {
    if (!info.isArchived) continue;
    struct stat st{};
    if (::lstat(info.filePath.c_str(), &st) != 0) continue;
    archived.push_back({info.filePath, st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec});
  }
  // The active file takes one of the places.
  const size_t keep = maximumFiles_ > 0 ? maximumFiles_ - 1 : 0;
  if (archived.size() <= keep) return;
  std::sort(archived.begin(), archived.end(),
            [](const Archived& a, const Archived& b) { return a.modifiedNs > b.modifiedNs; });
  for (size_t i = keep; i < archived.size(); ++i) (void)::unlink(archived[i].path.c_str());
}

void KRVLogFileManager::clearLogFile() {
  if (!fileLogger_) return;
  fileLogger_->flush();
  std::weak_ptr<KRVLogFileManager> weak = weak_from_this();
  fileLogger_->rollLogFile([weak] {
    const auto self = weak.lock();
    if (!self) return;
    for (const auto& info : self->unsortedLogFileInfos()) {
      if (info.isArchived && !info.filePath.empty()) (void)::unlink(info.filePath.c_str());
    }
  });
}

std::shared_ptr<KRVLogFileManager> KRVLogFileManager::makeWithLogger(const std::string& logsDirectory) {
  auto manager = std::make_shared<KRVLogFileManager>(logsDirectory);
  manager->setMaximumNumberOfLogFiles(1);
  auto logger = std::make_shared<KRVLogFileLogger>(manager, logsDirectory);
  logger->setMaximumFileSize(kKRVLogMaximumFileSize);
  logger->setRollingFrequency(0);
  logger->setFormatter(std::make_shared<KRVLogFormatter>(kKRVLogCategory));
  manager->setFileLogger(std::move(logger));
  return manager;
}

std::shared_ptr<KRVLogFileManager> KRVLogFileManager::krLogFileManager() {
  std::string folder;
  if (const auto support = getApplicationSupportDirectory()) {
    folder = *support + "/AppLog";
    (void)ensureDirectoryExists(folder);
    // "Excluded from backups" has no meaning for this folder here: it is
    // the user's own data folder, which backup tools include as they choose.
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home != nullptr ? home : "") + "/Documents/AppLog";
  }
  return makeWithLogger(folder);
}

}  // namespace krv::app
