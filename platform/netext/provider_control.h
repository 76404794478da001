// The provider host's control socket: the requests with which the system's
// side (krv-vpnctl) starts, stops, puts to sleep, wakes and asks the status
// of the tunnel of a VPN profile. A pathname Unix-domain stream socket
// (0600) in a folder the server creates when it is missing (0755, as
// /run/krv on a fresh machine); the server accepts a peer only when its
// kernel credentials (SO_PEERCRED) name root or the server's own user. One
// request and one answer per connection, each a frame of a 4-byte big-endian
// length (at most kMaxControlFrame) and a JSON object. Each client is served
// on a thread of its own (at most kMaxControlClients at once), so a slow one
// holds nobody else up, and its whole request must arrive within
// kControlRequestDeadlineMs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/netext/provider_error.h"
#include "platform/plist/property_list.h"
#include "runtime/core/status.h"

namespace krv::netext {

inline constexpr uint32_t kMaxControlFrame = 64 * 1024;
inline constexpr uint32_t kMaxControlClients = 16;
inline constexpr uint32_t kControlRequestDeadlineMs = 5000;
inline constexpr size_t kMaxControlNote = 512;

// The control socket's path: $KRV_PROVIDER_SOCKET, else /run/krv/provider.sock.
std::string defaultProviderControlPath();

// kFilterStart starts the content filter with the filter configuration of
// the named profile's record; kFilterStop stops it.
enum class ControlCommand { kStart, kStop, kSleep, kWake, kStatus, kFilterStart, kFilterStop };

struct ProviderControlRequest {
  ControlCommand command = ControlCommand::kStatus;
  std::string profile;  // start, filter start: the VPN configuration's name
  // start: the options dictionary (texts, integers and booleans), present
  // when the app starts the tunnel.
  std::optional<platform::PlistValue::Dictionary> options;
  int64_t stopReason = 1;  // stop: the system's stop reason (user initiated)
  bool operator==(const ProviderControlRequest&) const = default;
};

struct ProviderControlResponse {
  Status status = kStatusSuccess;
  OptionalError error;           // start: the error the start completed with
  std::string providerState;     // the provider's state name
  uint32_t connectionState = 0;  // the session's connection state
  // What the request did when that is not plain from the status (a start of
  // the tunnel that runs already); empty for none, at most kMaxControlNote.
  std::string note;
  bool operator==(const ProviderControlResponse&) const = default;
};

// JSON text of a request and its reading (kStatusInvalidArg, `out`
// unchanged, for anything but a complete valid request).
std::string providerControlRequestToJson(const ProviderControlRequest& request);
Status parseProviderControlRequest(std::span<const uint8_t> bytes, ProviderControlRequest* out);
std::string providerControlResponseToJson(const ProviderControlResponse& response);
Status parseProviderControlResponse(std::span<const uint8_t> bytes, ProviderControlResponse* out);

using ControlHandler = std::function<ProviderControlResponse(const ProviderControlRequest&)>;

class ProviderControlServer {
 public:
  // Listens on `path` (an existing socket file there is replaced; its folder
  // is made when missing). Null with *status when the socket cannot be made.
  // `requestDeadlineMs`: how long a client may take to send its request.
  static std::unique_ptr<ProviderControlServer> create(const std::string& path, ControlHandler handler,
                                                       Status* status,
                                                       uint32_t requestDeadlineMs = kControlRequestDeadlineMs);
  ~ProviderControlServer();  // stops accepting and removes the socket file
  ProviderControlServer(const ProviderControlServer&) = delete;
  ProviderControlServer& operator=(const ProviderControlServer&) = delete;

  // Peers refused for their credentials, requests refused as malformed or
  // not whole by the deadline, and clients turned away while the most were
  // being served.
  uint32_t refusedPeers() const { return refusedPeers_.load(); }
  uint32_t badRequests() const { return badRequests_.load(); }
  uint32_t busyRefusals() const { return busyRefusals_.load(); }
  // Lets a peer of this user in as well (tests that run as another user).
  void allowUser(uint32_t uid) { extraUid_.store(uid); }

 private:
  ProviderControlServer(int listenFd, int wakeFd, std::string path, ControlHandler handler, uint32_t deadlineMs);
  void acceptLoop();
  void serve(int fd);
  // Joins the client threads that have finished (all of them with `all`).
  void reapClients(bool all);
  // Reads one frame before the deadline (steady clock, ms); false when the
  // peer is slower, closes, sends too much or the server stops.
  bool readFrameBefore(int fd, uint64_t deadlineMs, std::vector<uint8_t>* out);

  const int listenFd_;
  const int wakeFd_;
  const std::string path_;
  ControlHandler handler_;
  const uint32_t deadlineMs_;
  std::atomic<uint32_t> refusedPeers_{0};
  std::atomic<uint32_t> badRequests_{0};
  std::atomic<uint32_t> extraUid_{UINT32_MAX};
  std::atomic<uint32_t> busyRefusals_{0};
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex clientsMu_;
  std::vector<Client> clients_;  // under clientsMu_
  std::thread thread_;
};

// Sends one request and reads the answer (bounded by `timeoutMs` per socket
// operation). kStatusNotFound when no server listens at `path`.
Status sendProviderControlRequest(const std::string& path, const ProviderControlRequest& request,
                                  ProviderControlResponse* response, uint32_t timeoutMs = 30000);

}  // namespace krv::netext
