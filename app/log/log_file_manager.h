// KRVLogFileManager: the folder of the application log and the rules of its
// files. The active file is always "appLog.txt"; a rolled file is renamed
// "appLog <yyyy-MM-dd HH-mm-ss>.txt" and counts as archived; every name that
// begins with "appLog" and ends with "txt" belongs to the log. The manager owns
// the log's file logger (log_file_logger.h), which writes through it.
//
// krLogFileManager sets the application log up: the folder "AppLog" of the
// application's data folder ($XDG_DATA_HOME/com.korvalis.TessaruOSX, 0700),
// else "AppLog" in the user's Documents folder; one file kept, 262144 bytes at
// most, no rolling by time, lines in the "Client UI" category.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krv::app {

class KRVLogFileLogger;

inline constexpr char kKRVLogFileName[] = "appLog";
inline constexpr char kKRVLogFileExtension[] = "txt";
inline constexpr uint64_t kKRVLogMaximumFileSize = 262144;
inline constexpr char kKRVLogCategory[] = "Client UI";

struct KRVLogFileInfo {
  std::string filePath;
  std::string fileName;
  bool isArchived = false;
};

class KRVLogFileManager : public std::enable_shared_from_this<KRVLogFileManager> {
 public:
  explicit KRVLogFileManager(std::string logsDirectory);
  ~KRVLogFileManager();
  KRVLogFileManager(const KRVLogFileManager&) = delete;
  KRVLogFileManager& operator=(const KRVLogFileManager&) = delete;

  // Sets the application log up (see above) and returns its manager, whose
  // file logger is running.
  static std::shared_ptr<KRVLogFileManager> krLogFileManager();
  // The same over a given folder (tests and tools).
  static std::shared_ptr<KRVLogFileManager> makeWithLogger(const std::string& logsDirectory);

  // "appLog.txt".
  static std::string newLogFileName();
  // Begins with "appLog" and ends with "txt" (both case-sensitive).
  static bool isLogFile(std::string_view fileName);
  // The name a rolled file takes: "appLog <local time>.txt".
  static std::string archivedLogFileName(int64_t wallNs);

  const std::string& logsDirectory() const { return directory_; }
  size_t maximumNumberOfLogFiles() const { return maximumFiles_; }
  void setMaximumNumberOfLogFiles(size_t count) { maximumFiles_ = count; }

  // Every file of the folder that belongs to the log.
  std::vector<KRVLogFileInfo> unsortedLogFileInfos() const;
  std::vector<std::string> unsortedLogFilePaths() const;
  // Deletes archived files, oldest first, until at most the maximum number of
  // files (the active one included) would remain.
  void deleteOldLogFiles() const;

  // Flushes the logger, rolls the active file and, once the roll is done,
  // deletes every archived file (failures ignored).
  void clearLogFile();

  std::shared_ptr<KRVLogFileLogger> fileLogger() const { return fileLogger_; }
  void setFileLogger(std::shared_ptr<KRVLogFileLogger> logger) { fileLogger_ = std::move(logger); }

 private:
  std::string directory_;
  size_t maximumFiles_ = 5;
  std::shared_ptr<KRVLogFileLogger> fileLogger_;
};

}  // namespace krv::app
