// The readiness messages reach a service manager's socket of the test's own,
// named in $NOTIFY_SOCKET as systemd names its own: a path or an abstract
// name. The manager reads the sender's credentials to accept only the main
// process (NotifyAccess=main), so they must be this process's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/service_manager/service_manager_notify.h"
#include "tests/support/temp_dir.h"

namespace krv::platform {
namespace service_manager_notify_test {

// $NOTIFY_SOCKET for one test, put back as it was afterwards.
class NotifySocketVariable {
 public:
  explicit NotifySocketVariable(const char* value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) saved_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocketVariable() {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The manager's end: a datagram socket that asks for its senders' credentials.
class ManagerSocket {
 public:
  // `name`: a path, or "@name" for the abstract namespace.
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    const int on = 1;
    bound_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The next datagram waiting, with its sender's process id; nothing when none waits.
  std::optional<std::string> take(pid_t* sender) {
    char text[512];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{text, sizeof text};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    *sender = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        *sender = credentials.pid;
      }
    }
    return std::string(text, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManagerNotify, EachStateArrivesAsOneDatagramFromThisProcess) {
  krv::testing::TempDir dir;
  const std::string names[] = {dir.file("notify"), "@krv-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    NotifySocketVariable variable(name.c_str());
    for (const std::string state : {std::string(kServiceManagerReady) + "\nSTATUS=running, 9 components",
                                    std::string(kServiceManagerStopping)}) {
      ASSERT_EQ(notifyServiceManager(state), kStatusSuccess);
      pid_t sender = 0;
      EXPECT_EQ(manager.take(&sender), state);
      EXPECT_EQ(sender, ::getpid());
    }
    pid_t sender = 0;
    EXPECT_EQ(manager.take(&sender), std::nullopt) << "one datagram per message";
  }
}

TEST(ServiceManagerNotify, WithoutAManagerNothingIsSent) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    NotifySocketVariable variable(value);
    EXPECT_EQ(notifyServiceManager(kServiceManagerReady), kStatusNotConfigured);
  }
}

TEST(ServiceManagerNotify, AnAddressItCannotUseIsAnErrorNotACrash) {
  krv::testing::TempDir dir;
  ManagerSocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound());
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::string abstractTooLong = "@" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  struct Case {
    std::string variable;
    std::string state;
    Status expected;
  } cases[] = {
      {"relative/notify", kServiceManagerReady, kStatusInvalidArg},
      {"/", kServiceManagerReady, kStatusInvalidArg},
      {"@", kServiceManagerReady, kStatusInvalidArg},
      {"vsock:2:1234", kServiceManagerReady, kStatusInvalidArg},
      {tooLong, kServiceManagerReady, kStatusInvalidArg},
      {abstractTooLong, kServiceManagerReady, kStatusInvalidArg},
      {dir.file("notify"), "", kStatusInvalidArg},
      // Nobody listens there: the send's own failure.
      {dir.file("gone"), kServiceManagerReady, statusFromSystemCode(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.substr(0, 40));
    NotifySocketVariable variable(c.variable.c_str());
    EXPECT_EQ(notifyServiceManager(c.state), c.expected);
  }
  pid_t sender = 0;
  EXPECT_EQ(manager.take(&sender), std::nullopt);
}

}  // namespace service_manager_notify_test
}  // namespace krv::platform
