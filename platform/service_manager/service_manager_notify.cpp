#include "platform/service_manager/service_manager_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace krv::platform {

namespace {

// The manager's socket from the variable's text; false when the text names none.
bool serviceManagerAddress(std::string_view name, sockaddr_un* address, socklen_t* length) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return false;
  // A path keeps room for its terminating zero; an abstract name has none.
  if (name.size() + (name[0] == '/' ? 1 : 0) > sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, name.data(), name.size());
  if (name[0] == '@') address->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));
  return true;
}

}  // namespace

Status notifyServiceManager(std::string_view state) {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr || variable[0] == '\0') return kStatusNotConfigured;
  if (state.empty()) return kStatusInvalidArg;
  sockaddr_un address{};
  socklen_t length = 0;
  if (!serviceManagerAddress(variable, &address, &length)) return kStatusInvalidArg;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return statusFromSystemCode(static_cast<uint32_t>(errno));
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  ::close(fd);
  if (sent < 0) return statusFromSystemCode(static_cast<uint32_t>(error));
  // A datagram goes whole or not at all.
  return static_cast<size_t>(sent) == state.size() ? kStatusSuccess : kStatusFail;
}

}  // namespace krv::platform
