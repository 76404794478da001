// Tells the service manager that started the daemon (systemd, for a unit of
// Type=notify) where the daemon's start and stop stand: "READY=1" once it
// serves, "STOPPING=1" when it begins to stop, "STATUS=<text>" for
// `systemctl status`. The manager names a datagram socket in $NOTIFY_SOCKET
// (an absolute path, or "@name" in the abstract namespace); each message is
// one datagram of newline-separated assignments. Without the variable
// nothing is sent: the daemon was started by hand, or by a manager that does
// not listen. Written out rather than taken from libsystemd: the protocol is
// one sendto.
#pragma once

#include <string_view>

#include "core/status.h"

namespace krv::platform {

inline constexpr char kServiceManagerReady[] = "READY=1";
inline constexpr char kServiceManagerStopping[] = "STOPPING=1";

// Sends `state` (assignments separated by '\n') to $NOTIFY_SOCKET.
// kStatusSuccess: sent. kStatusNotConfigured: no $NOTIFY_SOCKET (or empty),
// nothing sent. kStatusInvalidArg: an empty state, or a variable that is
// neither an absolute path nor "@name", or too long for a socket address.
// Otherwise the system's code of the failed send (no such socket, refused).
Status notifyServiceManager(std::string_view state);

}  // namespace krv::platform
