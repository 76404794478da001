#include "platform/session/logind_console_user_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/session/logind_records.h"

namespace krv::platform {
namespace {

constexpr size_t kMaxLogindRecordBytes = 64 * 1024;

// The folders of logind's records that a watch follows.
constexpr std::array<const char*, 3> kLogindRecordFolders = {"sessions", "seats", "users"};

constexpr uint32_t kLogindFolderMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR;
constexpr uint32_t kLogindRootMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

Status logindErrnoStatus(int error) { return statusFromSystemCode(static_cast<uint32_t>(error)); }

std::optional<std::string> readLogindFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(kMaxLogindRecordBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

bool isLogindRecordFolder(std::string_view name) {
  return std::find(kLogindRecordFolders.begin(), kLogindRecordFolders.end(), name) != kLogindRecordFolders.end();
}

// Waits for inotify events on the record folders and signals the watcher.
class LogindWatch final : public ConsoleUserWatch {
 public:
  LogindWatch(std::string root, int inotifyFd, int wakeFd, std::shared_ptr<ConsoleUserChangeSignal> signal)
      : root_(std::move(root)), inotifyFd_(inotifyFd), wakeFd_(wakeFd), signal_(std::move(signal)) {}

  ~LogindWatch() override {
    signal_->cancel();
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
      // The counter cannot overflow from one write; nothing else can fail.
    }
    if (thread_.joinable()) thread_.join();
    ::close(inotifyFd_);
    ::close(wakeFd_);
  }

  Status begin() {
    rootWatch_ = ::inotify_add_watch(inotifyFd_, root_.c_str(), kLogindRootMask);
    if (rootWatch_ < 0) return errno == ENOENT || errno == ENOTDIR ? kStatusNotFound : logindErrnoStatus(errno);
    for (const char* folder : kLogindRecordFolders) addFolder(folder);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return kStatusNoMemory;
    }
    return kStatusSuccess;
  }

 private:
  // A folder that does not exist yet is watched once the root reports it.
  void addFolder(std::string_view name) {
    const std::string path = root_ + "/" + std::string(name);
    ::inotify_add_watch(inotifyFd_, path.c_str(), kLogindFolderMask);
  }

  void run() {
    pthread_setname_np(pthread_self(), "session.watch");
    std::array<pollfd, 2> fds{pollfd{inotifyFd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        if (drain()) signal_->post();
      } else if (fds[0].revents != 0) {
        return;
      }
    }
  }

  // Reads every pending event; true when one concerns the records.
  bool drain() {
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR) continue;
        return relevant;  // EAGAIN: drained
      }
      if (length == 0) return relevant;
      size_t offset = 0;
      while (offset + sizeof(inotify_event) <= static_cast<size_t>(length)) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        const size_t size = sizeof(inotify_event) + event->len;
        if (offset + size > static_cast<size_t>(length)) break;
        relevant = concerns(*event) || relevant;
        offset += size;
      }
    }
  }

  bool concerns(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return true;  // events were lost: read everything again
    const std::string_view name = event.len ? std::string_view(event.name) : std::string_view();
    if (event.wd == rootWatch_) {
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF)) return true;
      if (!isLogindRecordFolder(name)) return false;
      addFolder(name);
      return true;
    }
    // Hidden names are logind's temporary files; their rename counts.
    return name.empty() || name.front() != '.';
  }

  const std::string root_;
  const int inotifyFd_;
  const int wakeFd_;
  const std::shared_ptr<ConsoleUserChangeSignal> signal_;
  int rootWatch_ = -1;
  std::thread thread_;
};

}  // namespace

LogindConsoleUserSource::LogindConsoleUserSource(std::string root, std::string loginDefs)
    : root_(std::move(root)), loginDefs_(std::move(loginDefs)) {}

std::vector<uint32_t> LogindConsoleUserSource::consoleUsers() {
  std::vector<uint32_t> users;
  std::error_code ec;
  std::filesystem::directory_iterator it(root_ + "/sessions", ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const auto text = readLogindFile(it->path().string());
    if (!text) continue;
    const LogindSessionRecord session = parseLogindSessionRecord(*text);
    if (isConsoleSession(session)) users.push_back(*session.uid);
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  return users;
}

Status LogindConsoleUserSource::watch(dispatch::QueuePtr queue, dispatch::Work onChange,
                                      std::unique_ptr<ConsoleUserWatch>* out) {
  if (!queue || !onChange || !out) return kStatusInvalidArg;
  struct stat st{};
  if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kStatusNotFound;
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) return logindErrnoStatus(errno);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const Status s = logindErrnoStatus(errno);
    ::close(inotifyFd);
    return s;
  }
  auto watch = std::make_unique<LogindWatch>(root_, inotifyFd, wakeFd,
                                             ConsoleUserChangeSignal::create(std::move(queue), std::move(onChange)));
  const Status s = watch->begin();
  if (failed(s)) return s;
  *out = std::move(watch);
  return kStatusSuccess;
}

uint32_t LogindConsoleUserSource::minimumUserId() {
  const auto text = readLogindFile(loginDefs_);
  if (!text) return kDefaultMinimumUserId;
  return parseLoginDefsUidMin(*text).value_or(kDefaultMinimumUserId);
}

std::optional<std::string> LogindConsoleUserSource::accountName(uint32_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_name) return std::nullopt;
    return std::string(found->pw_name);
  }
}

}  // namespace krv::platform
