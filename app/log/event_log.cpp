#include "app/log/event_log.h"

#include "app/log/log_file_logger.h"
#include "core/clock.h"

#include <unistd.h>

#include <cstdlib>

namespace krv::app {

KRVEventLog& KRVEventLog::instance() {
  // Kept to the process's end: any thread may log while the process exits.
  // Its writer thread is never joined, so exit() first writes out what is
  // queued: a program's last lines are on disk when it has ended.
  // A forked child that calls exit() has no writer thread to wait for.
  static const pid_t owner = ::getpid();
  static KRVEventLog* const log = [] {
    auto* created = new KRVEventLog(KRVLogFileManager::krLogFileManager());
    std::atexit([] {
      if (::getpid() == owner) instance().flush();
    });
    return created;
  }();
  return *log;
}

KRVEventLog::KRVEventLog(std::shared_ptr<KRVLogFileManager> manager, bool debugLoggingEnabled)
    : debugLoggingEnabled_(debugLoggingEnabled), manager_(std::move(manager)) {}

std::shared_ptr<KRVLogFileManager> KRVEventLog::logFileManager() {
  std::lock_guard<std::mutex> g(mu_);
  return manager_;
}

void KRVEventLog::setLogFileManager(std::shared_ptr<KRVLogFileManager> manager) {
  std::lock_guard<std::mutex> g(mu_);
  manager_ = std::move(manager);
}

void KRVEventLog::submit(uint32_t flag, const std::string& text, bool wait) {
  const auto manager = logFileManager();
  const auto logger = manager ? manager->fileLogger() : nullptr;
  if (!logger) return;
  KRVLogMessage message{flag, processClock().wallNs(), text};
  if (wait) {
    logger->logMessageAndWait(std::move(message));
  } else {
    logger->logMessage(std::move(message));
  }
}

std::vector<std::string> KRVEventLog::appLogFiles() {
  const auto manager = logFileManager();
  return manager ? manager->unsortedLogFilePaths() : std::vector<std::string>{};
}

void KRVEventLog::clearAppLog() {
  const auto manager = logFileManager();
  if (!manager) return;
  manager->clearLogFile();
  info("Event log cleared");
  flush();
}

void KRVEventLog::flush() {
  const auto manager = logFileManager();
  if (const auto logger = manager ? manager->fileLogger() : nullptr) logger->flush();
}

}  // namespace krv::app
