// The service side of the local service: a pathname SOCK_SEQPACKET socket that only the installed
// application may use. The folder is 0750 and the socket 0660, both root's with the application user's
// primary group (platform/access), so that the application, which is not root, can reach them; every
// accepted peer must have the expected uid and run the expected executable (its /proc/<pid>/exe, with
// the process start time read before and after so that a reused pid is not trusted). Refused peers
// are closed before any handler can see them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/xpc/xpc_connection.h"

namespace krv::platform::xpc {

struct ListenerOptions {
  std::string socketPath;      // its folder is created 0750 when missing
  uid_t peerUid = 0;           // the uid every peer must have
  std::string applicationPath; // the executable every peer must run
  // The group of the folder and the socket (the application user's primary group); none: as created.
  std::optional<gid_t> accessGroup{};
  // What is read of a peer process; null: its /proc/<pid>/stat start time and /proc/<pid>/exe.
  std::function<std::optional<unsigned long long>(pid_t)> readStartTime{};
  std::function<std::optional<std::string>(pid_t)> readExecutable{};
};

// Reads the application path from an install manifest: the value of the line "ApplicationPath=<path>".
std::optional<std::string> readInstallManifest(const std::string& manifestPath);

enum class PeerCheck { Accepted, NoCredentials, WrongUid, WrongExecutable, ProcessChanged };

// Checks the peer of a connected socket; fills `peer` with what the kernel says about it.
PeerCheck checkPeer(int fd, const ListenerOptions& options, PeerIdentity& peer);

class Listener {
 public:
  using AcceptHandler = std::function<void(std::shared_ptr<Connection>)>;
  using RefusedHandler = std::function<void(const PeerIdentity&, PeerCheck)>;

  // Binds the socket and starts accepting on its own thread. Null when the socket cannot be made.
  static std::unique_ptr<Listener> start(ListenerOptions options, AcceptHandler onAccept,
                                         RefusedHandler onRefused = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const ListenerOptions& options() const { return options_; }

 private:
  Listener() = default;
  void acceptLoop();

  ListenerOptions options_;
  AcceptHandler onAccept_;
  RefusedHandler onRefused_;
  int socket_ = -1;
  int wake_ = -1;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace krv::platform::xpc
