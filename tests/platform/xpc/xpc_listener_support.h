// Shared by the listener tests: a temporary service folder and a forked peer that connects to it.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/xpc_listener.h"

namespace krv::platform::xpc::listener_support {

inline std::string selfExecutable() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

struct TempRoot {
  std::string path;
  TempRoot() {
    char pattern[] = "/tmp/krv-xpc-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempRoot() { std::filesystem::remove_all(path); }
};

// Forks a peer that connects to `socketPath` (after dropping to `uid` when set) and waits until the
// service hangs up or sends one record. Returns the child's pid.
inline pid_t forkPeer(const std::string& socketPath, int uid = -1) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(3);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  ::_exit(got == 0 ? 0 : 1);
}

inline int reap(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Records what the listener did with each peer.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Connection>> accepted;
  std::vector<PeerCheck> refused;
  std::vector<PeerIdentity> refusedPeers;

  Listener::AcceptHandler onAccept() {
    return [this](std::shared_ptr<Connection> connection) {
      std::lock_guard lock(mutex);
      accepted.push_back(std::move(connection));
      changed.notify_all();
    };
  }
  Listener::RefusedHandler onRefused() {
    return [this](const PeerIdentity& peer, PeerCheck verdict) {
      std::lock_guard lock(mutex);
      refused.push_back(verdict);
      refusedPeers.push_back(peer);
      changed.notify_all();
    };
  }
  void waitForOutcomes(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return accepted.size() + refused.size() >= count; });
  }
};

}  // namespace krv::platform::xpc::listener_support
