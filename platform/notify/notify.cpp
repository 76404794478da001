#include "platform/notify/notify.h"

#include "platform/access/shared_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace krv::platform::notify {
namespace {

constexpr char kObserverPrefix[] = "observer-";

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool makeNotifyFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return false;
  struct stat info{};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::function<void(const std::string&)>& beforeSendHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

bool prepareNotifyFolder(const std::string& folder, uid_t applicationUid) {
  return access::prepareFolder(folder, access::primaryGroupOf(applicationUid), 01770);
}

void setBeforeSendHookForTesting(std::function<void(const std::string& entry)> hook) {
  beforeSendHook() = std::move(hook);
}

int post(const std::string& folder, const std::string& name, uid_t applicationUid) {
  if (name.empty() || name.size() > kNotifyNameMax) return 0;
  // The folder itself, not a link put in its place; its entries are looked at relative to it.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return 0;
  DIR* directory = ::fdopendir(::dup(folderFd));
  if (directory == nullptr) {
    ::close(folderFd);
    return 0;
  }
  std::vector<std::string> targets;
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strncmp(entry->d_name, kObserverPrefix, sizeof(kObserverPrefix) - 1) == 0) targets.push_back(entry->d_name);
  }
  ::closedir(directory);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int reached = 0;
  for (const auto& target : targets) {
    // Checked and sent to through one descriptor: the entry the check saw is
    // the socket that gets the name, whatever takes its place in the folder
    // meanwhile (the application's user may write there; root follows links).
    struct stat checked{};
    const int socketFd = fd < 0 ? -1 : access::openTrustedSocketEntry(folderFd, target.c_str(), applicationUid, &checked);
    if (socketFd < 0) continue;
    if (beforeSendHook()) beforeSendHook()(target);
    sockaddr_un address;
    if (!fillAddress("/proc/self/fd/" + std::to_string(socketFd), address)) {
      ::close(socketFd);
      continue;
    }
    const ssize_t sent = ::sendto(fd, name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int sendError = errno;
    ::close(socketFd);
    if (sent == static_cast<ssize_t>(name.size())) {
      ++reached;
      continue;
    }
    // Its observer is gone: the entry goes, when it is still that socket.
    struct stat now{};
    if (sendError == ECONNREFUSED && ::fstatat(folderFd, target.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == checked.st_dev && now.st_ino == checked.st_ino) {
      ::unlinkat(folderFd, target.c_str(), 0);
    }
  }
  if (fd >= 0) ::close(fd);
  ::close(folderFd);
  return reached;
}

std::unique_ptr<Observer> Observer::start(const std::string& folder, uid_t posterUid) {
  if (!makeNotifyFolder(folder)) return nullptr;
  static std::atomic<unsigned> counter{0};
  std::unique_ptr<Observer> observer(new Observer());
  observer->posterUid_ = posterUid;
  observer->path_ = folder + "/" + kObserverPrefix + std::to_string(::getpid()) + "-" +
                    std::to_string(counter++);
  sockaddr_un address;
  if (!fillAddress(observer->path_, address)) return nullptr;
  ::unlink(observer->path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return nullptr;
  }
  struct stat bound{};
  if (::lstat(observer->path_.c_str(), &bound) == 0) {
    observer->device_ = bound.st_dev;
    observer->inode_ = bound.st_ino;
  }
  observer->socket_ = fd;
  observer->wake_ = ::eventfd(0, EFD_CLOEXEC);
  observer->thread_ = std::thread([raw = observer.get()] { raw->readLoop(); });
  return observer;
}

Observer::~Observer() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
  if (wake_ >= 0) ::close(wake_);
  if (stillBound()) ::unlink(path_.c_str());  // not an entry someone made there since
}

bool Observer::stillBound() const {
  struct stat now{};
  return ::lstat(path_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device_ &&
         now.st_ino == inode_;
}

void Observer::watch(const std::string& name, Callback callback) {
  std::lock_guard lock(mutex_);
  callbacks_[name] = std::move(callback);
}

void Observer::unwatch(const std::string& name) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(name);
}

unsigned Observer::refusedCount() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void Observer::readLoop() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char name[kNotifyNameMax + 1];
    iovec iov{name, sizeof(name)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(socket_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) continue;
    bool trusted = false;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_CREDENTIALS &&
          cmsg->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(cmsg), sizeof(credentials));
        trusted = credentials.uid == posterUid_;
      }
    }
    if (!trusted || got == 0 || static_cast<std::size_t>(got) > kNotifyNameMax ||
        (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      std::lock_guard lock(mutex_);
      ++refused_;
      continue;
    }
    const std::string posted(name, static_cast<std::size_t>(got));
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      const auto found = callbacks_.find(posted);
      if (found != callbacks_.end()) callback = found->second;
    }
    if (callback) callback(posted);
  }
}

}  // namespace krv::platform::notify
