// KRVLogFileLogger: the one writer of the application log. Messages are
// queued and written in order by one thread into the active file of the
// manager's folder (created 0700, the file 0600, appended to when it exists).
// When the file reaches the maximum size it is rolled: renamed to its
// archived name, after which the manager's surplus files are deleted and the
// next message starts a new file. Owned by its KRVLogFileManager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/log/log_formatter.h"

namespace krv::app {

class KRVLogFileManager;

class KRVLogFileLogger {
 public:
  explicit KRVLogFileLogger(std::weak_ptr<const KRVLogFileManager> manager, std::string logsDirectory);
  ~KRVLogFileLogger();  // writes what is queued, then ends the thread
  KRVLogFileLogger(const KRVLogFileLogger&) = delete;
  KRVLogFileLogger& operator=(const KRVLogFileLogger&) = delete;

  void setFormatter(std::shared_ptr<const KRVLogFormatter> formatter);
  void setMaximumFileSize(uint64_t bytes);
  // Seconds after which a file is rolled by age; 0: never (the only mode kept).
  void setRollingFrequency(double seconds);

  // Queues the message and returns at once.
  void logMessage(KRVLogMessage message);
  // Queues the message and returns once its line has been written.
  void logMessageAndWait(KRVLogMessage message);
  // Returns once everything queued before has been written.
  void flush();
  // Closes and archives the active file (when there is one) after what is
  // queued, then runs `completion` on the writer thread.
  void rollLogFile(std::function<void()> completion);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace krv::app
