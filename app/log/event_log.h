// KRVEventLog: the application's own text log, apart from the extension's
// event log. Every class of the application writes through its instance with
// one of four severities and one finished text (a percent sign is written as
// it stands). debug:, info: and warning: return at once; error: returns once
// its line is on disk. A debug: while debug logging is off costs one relaxed
// atomic load and queues nothing.
//
// Lines go to the file logger of the log-file manager (log_file_manager.h),
// the only logger the application registers; nothing goes to a console.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/log/log_file_manager.h"
#include "app/log/log_formatter.h"

namespace krv::app {

class KRVEventLog {
 public:
  // The process's log, created on the first call (safe against concurrent
  // first calls) over krLogFileManager, with debug logging off until the
  // application settings set it. A process that ends by exit() or a return
  // from main writes out every line it queued first.
  static KRVEventLog& instance();

  explicit KRVEventLog(std::shared_ptr<KRVLogFileManager> manager, bool debugLoggingEnabled = false);
  KRVEventLog(const KRVEventLog&) = delete;
  KRVEventLog& operator=(const KRVEventLog&) = delete;

  void debug(const std::string& text) {
    if (!debugLoggingEnabled_.load(std::memory_order_relaxed)) return;
    submit(kKRVLogFlagDebug, text, false);
  }
  void info(const std::string& text) { submit(kKRVLogFlagInfo, text, false); }
  void warning(const std::string& text) { submit(kKRVLogFlagWarning, text, false); }
  void error(const std::string& text) { submit(kKRVLogFlagError, text, true); }

  // The paths of every file of the log, in no particular order; empty without
  // a manager.
  std::vector<std::string> appLogFiles();
  // Rolls and deletes the log's files, then writes "Event log cleared" at Info
  // and returns once it is written. Nothing without a manager.
  void clearAppLog();
  // Returns once every line queued before has been written.
  void flush();

  bool isDebugLoggingEnabled() const { return debugLoggingEnabled_.load(std::memory_order_relaxed); }
  void setDebugLoggingEnabled(bool enabled) { debugLoggingEnabled_.store(enabled, std::memory_order_relaxed); }
  std::shared_ptr<KRVLogFileManager> logFileManager();
  void setLogFileManager(std::shared_ptr<KRVLogFileManager> manager);

 private:
  void submit(uint32_t flag, const std::string& text, bool wait);

  std::atomic<bool> debugLoggingEnabled_{false};
  std::mutex mu_;
  std::shared_ptr<KRVLogFileManager> manager_;
};

}  // namespace krv::app
