#include "app/log/log_file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "app/log/log_file_manager.h"
#include "platform/files/private_files.h"
#include "core/clock.h"

namespace krv::app {

// Lock rules: `mu` guards the queue, the counters and the settings; the file
// descriptor and its size belong to the writer thread alone.
struct KRVLogFileLogger::State {
  struct RollRequest {
    std::function<void()> completion;
  };
  using LoggerWork = std::variant<KRVLogMessage, RollRequest>;

  std::weak_ptr<const KRVLogFileManager> manager;
  std::string directory;

  std::mutex mu;
  std::condition_variable wake;     // the writer: work or stop
  std::condition_variable written;  // waiters: `done` moved
  std::deque<LoggerWork> queue;
  uint64_t queued = 0;  // items ever queued
  uint64_t done = 0;    // items ever finished
  bool stopping = false;
  std::shared_ptr<const KRVLogFormatter> formatter;
  uint64_t maximumFileSize = kKRVLogMaximumFileSize;

  int fd = -1;
  uint64_t fileSize = 0;
  std::thread thread;
  std::thread::id writer;  // set before the writer runs any work

  uint64_t enqueue(LoggerWork work) {
    std::lock_guard<std::mutex> g(mu);
    queue.push_back(std::move(work));
    wake.notify_one();
    return ++queued;
  }
  void waitFor(uint64_t ticket) {
    // The writer cannot wait for its own work (a roll's completion that
    // logs and waits, or exit() on the writer thread): it returns at once.
    if (std::this_thread::get_id() == writer) return;
    std::unique_lock<std::mutex> lock(mu);
    written.wait(lock, [&] { return done >= ticket; });
  }

  std::string activePath() const { return directory + "/" + KRVLogFileManager::newLogFileName(); }

  bool openActive() {
    if (fd >= 0) return true;
    (void)platform::ensurePrivateDirectory(directory);
    fd = ::open(activePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st{};
    fileSize = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }

  void roll() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    fileSize = 0;
    const std::string active = activePath();
    struct stat st{};
    if (::lstat(active.c_str(), &st) == 0) {
      const std::string base = KRVLogFileManager::archivedLogFileName(processClock().wallNs());
      std::string target = directory + "/" + base;
      // A second roll within the same second gets a numbered name.
      for (int n = 2; ::lstat(target.c_str(), &st) == 0 && n < 1000; ++n) {
        target = directory + "/" + base.substr(0, base.size() - 4) + " " + std::to_string(n) + ".txt";
      }
      (void)::rename(active.c_str(), target.c_str());
    }
    if (const auto owner = manager.lock()) owner->deleteOldLogFiles();
  }

  void write(const KRVLogMessage& message, const KRVLogFormatter* format, uint64_t limit) {
    if (!openActive()) return;
    const std::string line = format ? format->formatLogMessage(message) : message.text + "\r\n";
    size_t offset = 0;
    while (offset < line.size()) {
      const ssize_t n = ::write(fd, line.data() + offset, line.size() - offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      offset += static_cast<size_t>(n);
    }
    fileSize += line.size();
    if (limit > 0 && fileSize >= limit) roll();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) break;  // stopping with nothing left
      LoggerWork work = std::move(queue.front());
      queue.pop_front();
      const auto format = formatter;
      const uint64_t limit = maximumFileSize;
      lock.unlock();
      if (auto* message = std::get_if<KRVLogMessage>(&work)) {
        write(*message, format.get(), limit);
      } else {
        auto& request = std::get<RollRequest>(work);
        roll();
        if (request.completion) request.completion();
      }
      lock.lock();
      ++done;
      written.notify_all();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

KRVLogFileLogger::KRVLogFileLogger(std::weak_ptr<const KRVLogFileManager> manager, std::string logsDirectory)
    : state_(std::make_shared<State>()) {
  state_->manager = std::move(manager);
  state_->directory = std::move(logsDirectory);
  State* state = state_.get();
  std::lock_guard<std::mutex> g(state_->mu);
  state_->thread = std::thread([state] { state->run(); });
  state_->writer = state_->thread.get_id();
}

KRVLogFileLogger::~KRVLogFileLogger() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopping = true;
    state_->wake.notify_one();
  }
  if (state_->thread.joinable()) state_->thread.join();
}

void KRVLogFileLogger::setFormatter(std::shared_ptr<const KRVLogFormatter> formatter) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->formatter = std::move(formatter);
}

void KRVLogFileLogger::setMaximumFileSize(uint64_t bytes) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->maximumFileSize = bytes;
}

void KRVLogFileLogger::setRollingFrequency(double) {
  // Files roll by size only: a frequency of 0 is the only one the log uses.
}

void KRVLogFileLogger::logMessage(KRVLogMessage message) { state_->enqueue(std::move(message)); }

void KRVLogFileLogger::logMessageAndWait(KRVLogMessage message) {
  state_->waitFor(state_->enqueue(std::move(message)));
}

void KRVLogFileLogger::flush() {
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    ticket = state_->queued;
  }
  state_->waitFor(ticket);
}

void KRVLogFileLogger::rollLogFile(std::function<void()> completion) {
  state_->enqueue(State::RollRequest{std::move(completion)});
}

}  // namespace krv::app
