#include "platform/xpc/xpc_listener.h"

#include "platform/access/shared_access.h"
#include "platform/sysinfo/process_table.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace krv::platform::xpc {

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
  const auto startTime = [&options](pid_t pid) -> std::optional<unsigned long long> {
    if (options.readStartTime) return options.readStartTime(pid);
    return platform::processStartTime(pid);
  };
  const auto startedBefore = startTime(credentials.pid);
  const auto executable =
      options.readExecutable ? options.readExecutable(credentials.pid) : platform::processExecutablePath(credentials.pid);
  const auto startedAfter = startTime(credentials.pid);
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
  if (slash == std::string::npos || slash == 0 ||
      !access::prepareFolder(options.socketPath.substr(0, slash), options.accessGroup, 0750))
    return nullptr;
  std::memcpy(address.sun_path, options.socketPath.c_str(), options.socketPath.size() + 1);
  // The folder is root's and nobody else writes in it: the old name is ours to remove.
  ::unlink(options.socketPath.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Bound inside a folder only root and the application's group can enter, then given its group and
  // 0660 before anyone is accepted: the process umask stays as it is for every other thread.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (!bound || !access::shareSocket(options.socketPath, options.accessGroup, 0660) || ::listen(fd, 16) != 0) {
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
