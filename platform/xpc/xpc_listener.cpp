#include "platform/xpc/xpc_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace krv::platform::xpc {
namespace {

// Field 22 of /proc/<pid>/stat (the start time in clock ticks), read after the command's closing ")".
std::optional<unsigned long long> processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> processExecutable(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target)) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

bool makeFolder(const std::string& folder) {
  if (folder.empty()) return true;
  // Missing parents are made as ordinary folders; only the socket's own folder is closed to others.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return false;
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return ::chmod(folder.c_str(), 0750) == 0;
}

}  // namespace

std::optional<std::string> readInstallManifest(const std::string& manifestPath) {
  std::ifstream file(manifestPath);
  if (!file) return std::nullopt;
  std::string line;
  static constexpr char kKey[] = "ApplicationPath=";
  while (std::getline(file, line)) {
    if (line.rfind(kKey, 0) == 0 && line.size() > sizeof(kKey) - 1 && line[sizeof(kKey) - 1] == '/')
      return line.substr(sizeof(kKey) - 1);
  }
  return std::nullopt;
}

PeerCheck checkPeer(int fd, const ListenerOptions& options, PeerIdentity& peer) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
    return PeerCheck::NoCredentials;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  if (credentials.uid != options.peerUid) return PeerCheck::WrongUid;
  const auto startedBefore = processStartTime(credentials.pid);
  const auto executable = processExecutable(credentials.pid);
  const auto startedAfter = processStartTime(credentials.pid);
  if (!startedBefore || !executable || !startedAfter) return PeerCheck::NoCredentials;
  peer.executable = *executable;
  if (*executable != options.applicationPath) return PeerCheck::WrongExecutable;
  if (*startedBefore != *startedAfter) return PeerCheck::ProcessChanged;
  return PeerCheck::Accepted;
}

std::unique_ptr<Listener> Listener::start(ListenerOptions options, AcceptHandler onAccept,
                                          RefusedHandler onRefused) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (options.socketPath.empty() || options.socketPath.size() >= sizeof(address.sun_path))
    return nullptr;
  const auto slash = options.socketPath.rfind('/');
  if (slash != std::string::npos && !makeFolder(options.socketPath.substr(0, slash)))
    return nullptr;
  std::memcpy(address.sun_path, options.socketPath.c_str(), options.socketPath.size() + 1);
  ::unlink(options.socketPath.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The socket exists with 0660 from the start: no window where others may connect.
  const mode_t previous = ::umask(0117);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::umask(previous);
  if (!bound || ::chmod(options.socketPath.c_str(), 0660) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Listener> listener(new Listener());
  listener->options_ = std::move(options);
  listener->onAccept_ = std::move(onAccept);
  listener->onRefused_ = std::move(onRefused);
  listener->socket_ = fd;
  listener->wake_ = ::eventfd(0, EFD_CLOEXEC);
  listener->thread_ = std::make_unique<std::thread>([raw = listener.get()] { raw->acceptLoop(); });
  return listener;
}

Listener::~Listener() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
  if (thread_ && thread_->joinable()) thread_->join();
  if (socket_ >= 0) ::close(socket_);
  if (wake_ >= 0) ::close(wake_);
  ::unlink(options_.socketPath.c_str());
}

void Listener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int peerFd = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peerFd < 0) continue;
    PeerIdentity peer;
    const PeerCheck verdict = checkPeer(peerFd, options_, peer);
    if (verdict != PeerCheck::Accepted) {
      ::close(peerFd);
      if (onRefused_) onRefused_(peer, verdict);
      continue;
    }
    if (onAccept_) onAccept_(Connection::adopt(peerFd, std::move(peer)));
  }
}

}  // namespace krv::platform::xpc
