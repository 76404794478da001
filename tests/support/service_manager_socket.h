// A service manager's end of the readiness protocol, for tests: a datagram
// socket of the test's own (a path, or "@name" in the abstract namespace)
// that takes the messages a daemon sends to $NOTIFY_SOCKET, each with its
// sender's process id, as systemd reads them to accept only the unit's main
// process. NotifySocketVariable sets $NOTIFY_SOCKET for a scope (children
// started in it inherit it) and puts the old value back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace krv::testing {

class NotifySocketVariable {
 public:
  // nullptr: unset for the scope.
  explicit NotifySocketVariable(const char* value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) saved_ = old;
    set(value);
  }
  ~NotifySocketVariable() { set(saved_ ? saved_->c_str() : nullptr); }
  NotifySocketVariable(const NotifySocketVariable&) = delete;
  NotifySocketVariable& operator=(const NotifySocketVariable&) = delete;

 private:
  static void set(const char* value) {
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  std::optional<std::string> saved_;
};

class ServiceManagerSocket {
 public:
  struct Message {
    std::string text;
    pid_t sender = -1;  // from the kernel's credentials
  };

  explicit ServiceManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    const int on = 1;
    bound_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~ServiceManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceManagerSocket(const ServiceManagerSocket&) = delete;
  ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;

  bool bound() const { return bound_; }

  // The next message, waiting for it up to `bound`; nothing when none came.
  std::optional<Message> next(std::chrono::milliseconds bound = std::chrono::milliseconds(0)) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{text, sizeof text};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &header, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Message message{std::string(text, static_cast<size_t>(n)), -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        message.sender = credentials.pid;
      }
    }
    return message;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace krv::testing
