// The provider host's control socket: the requests with which the system's
// side (krv-vpnctl) starts, stops, puts to sleep, wakes and asks the status
// of the tunnel of a VPN profile. A pathname Unix-domain stream socket
// (0600); the server accepts a peer only when its kernel credentials
// (SO_PEERCRED) name root or the server's own user. One request and one
// answer per connection, each a frame of a 4-byte big-endian length (at most
// kMaxControlFrame) and a JSON object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Listens on `path` (an existing socket file there is replaced). Null with
  // *status when the socket cannot be made.
  static std::unique_ptr<ProviderControlServer> create(const std::string& path, ControlHandler handler,
                                                       Status* status);
  ~ProviderControlServer();  // stops accepting and removes the socket file
  ProviderControlServer(const ProviderControlServer&) = delete;
  ProviderControlServer& operator=(const ProviderControlServer&) = delete;

  // Peers refused for their credentials, and requests refused as malformed.
  uint32_t refusedPeers() const { return refusedPeers_.load(); }
  uint32_t badRequests() const { return badRequests_.load(); }
  // Lets a peer of this user in as well (tests that run as another user).
  void allowUser(uint32_t uid) { extraUid_.store(uid); }

 private:
  ProviderControlServer(int listenFd, int wakeFd, std::string path, ControlHandler handler);
  void acceptLoop();
  void serve(int fd);

  const int listenFd_;
  const int wakeFd_;
  const std::string path_;
  ControlHandler handler_;
  std::atomic<uint32_t> refusedPeers_{0};
  std::atomic<uint32_t> badRequests_{0};
  std::atomic<uint32_t> extraUid_{UINT32_MAX};
  std::thread thread_;
};

// Sends one request and reads the answer (bounded by `timeoutMs` per socket
// operation). kStatusNotFound when no server listens at `path`.
Status sendProviderControlRequest(const std::string& path, const ProviderControlRequest& request,
                                  ProviderControlResponse* response, uint32_t timeoutMs = 30000);

}  // namespace krv::netext
