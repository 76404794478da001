// The provider host's control socket: the requests with which the system's
// side (krv-vpnctl) and the installed application keep the VPN profiles
// (list, save, remove), start, stop, put to sleep, wake and ask the status
// of the tunnel of a VPN profile, and read and write the content filter's
// configuration. A pathname Unix-domain stream socket in a folder the server
// creates when it is missing (0755, as /run/krv on a fresh machine). The
// server accepts root and its own user for every command; with an
// application admitted, the socket is 0660 with the application user's
// primary group and that user's peers running the installed executable
// (checked as the local service checks its peers) may use the application's
// commands; anyone else is refused before a handler runs. Without one the
// socket is 0600. One request and one answer per connection, each a frame
// of a 4-byte big-endian length and a JSON object (a request at most
// kMaxControlFrame, an answer at most kMaxControlAnswerFrame). Each client
// is served on a thread of its own (at most kMaxControlClients at once), so
// a slow one holds nobody else up, and its whole request must arrive within
// kControlRequestDeadlineMs.
#pragma once

#include <sys/types.h>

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

#include "system_vpn/filter_configuration_record.h"
#include "system_vpn/provider_error.h"
#include "system_vpn/vpn_configuration_store.h"
#include "platform/plist/property_list.h"
#include "core/status.h"

namespace krv::netext {

inline constexpr uint32_t kMaxControlFrame = 64 * 1024;
// An answer carries every profile record of a list.
inline constexpr uint32_t kMaxControlAnswerFrame = 4 * 1024 * 1024;
inline constexpr uint32_t kMaxControlClients = 16;
inline constexpr uint32_t kControlRequestDeadlineMs = 5000;
inline constexpr size_t kMaxControlNote = 512;

// The control socket's path: $KRV_PROVIDER_SOCKET, else /run/krv/provider.sock.
std::string defaultProviderControlPath();

// kFilterStart starts the content filter with the filter configuration of
// the named profile's record; kFilterStop stops it. kList answers every
// profile record with its system VPN status; kSave writes one record, kRemove
// removes one; kFilterLoad and kFilterSave read and write the filter's
// configuration record (saving it enabled starts the filter, disabled stops it).
enum class ControlCommand {
  kStart, kStop, kSleep, kWake, kStatus, kFilterStart, kFilterStop,
  kList, kSave, kRemove, kFilterLoad, kFilterSave
};

// The commands the application's peers may use: list, save, remove, start,
// stop, status, filter-load and filter-save. Sleep, wake and the filter's
// start and stop stay with the system.
bool applicationMayUse(ControlCommand command);

// Posted by the provider host into the notification folder on every change
// of a profile's system VPN status; its observers then list the profiles.
inline constexpr char kSystemVpnStatusNotification[] = "com.korvalis.Tessaru.system.vpnstatus";

// The system's VPN status of a profile (NEVPNStatus).
enum VpnStatus : int32_t {
  kVpnStatusInvalid = 0,
  kVpnStatusDisconnected = 1,
  kVpnStatusConnecting = 2,
  kVpnStatusConnected = 3,
  kVpnStatusReasserting = 4,
  kVpnStatusDisconnecting = 5,
};

struct ProviderControlRequest {
  ControlCommand command = ControlCommand::kStatus;
  std::string profile;  // start, filter start, remove: the VPN configuration's name
  // start: the options dictionary (texts, integers and booleans), present
  // when the app starts the tunnel.
  std::optional<platform::PlistValue::Dictionary> options;
  int64_t stopReason = 1;  // stop: the system's stop reason (user initiated)
  std::optional<VpnConfiguration> configuration;  // save: the record (valid)
  std::optional<FilterConfigurationRecord> filter;  // filter save: the record (valid)
  bool operator==(const ProviderControlRequest&) const = default;
};

// One profile of a list: its record's name, its system VPN status and the
// record (none when it does not read back valid; its status is then 0).
struct ControlProfileEntry {
  std::string name;
  int32_t vpnStatus = kVpnStatusInvalid;
  std::optional<VpnConfiguration> configuration;
  // The profile's tunnel was last stopped by a stop request (a user's or an
  // administrator's, from any program) and no start came since: its end is
  // wanted, not a failure to answer with a restart.
  bool stopRequested = false;
  // How many stop requests have covered the profile in the provider host's
  // life (a stop while no tunnel runs covers every profile): a count that
  // grew tells of a new stop even when no tunnel moved.
  uint64_t stopRequests = 0;
  bool operator==(const ControlProfileEntry&) const = default;
};

struct ProviderControlResponse {
  Status status = kStatusSuccess;
  OptionalError error;           // start: the error the start completed with
  std::string providerState;     // the provider's state name
  uint32_t connectionState = 0;  // the session's connection state
  std::vector<ControlProfileEntry> profiles;  // list
  std::optional<FilterConfigurationRecord> filter;  // filter load: the record; none when none is stored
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

// The installed application as the control socket admits it (from the
// install manifest): its user, its executable and the user's primary group,
// which the socket gets with mode 0660.
struct ControlApplication {
  uid_t uid = 0;
  std::string executable;
  std::optional<gid_t> group;
};

class ProviderControlServer {
 public:
  // Listens on `path` (a socket file left there by a server that ended is
  // replaced; its folder is made when missing). Null with *status when the
  // socket cannot be made, EADDRINUSE when a server listens on `path`.
  // `requestDeadlineMs`: how long a client may take to send its request.
  // `application`: the installed application's admission; none: root and
  // the server's own user only.
  static std::unique_ptr<ProviderControlServer> create(const std::string& path, ControlHandler handler,
                                                       Status* status,
                                                       uint32_t requestDeadlineMs = kControlRequestDeadlineMs,
                                                       std::optional<ControlApplication> application = std::nullopt);
  ~ProviderControlServer();  // stops accepting and removes the socket file it bound
  ProviderControlServer(const ProviderControlServer&) = delete;
  ProviderControlServer& operator=(const ProviderControlServer&) = delete;

  // Peers refused for their credentials, requests refused as malformed or
  // not whole by the deadline, and clients turned away while the most were
  // being served.
  uint32_t refusedPeers() const { return refusedPeers_.load(); }
  uint32_t badRequests() const { return badRequests_.load(); }
  uint32_t busyRefusals() const { return busyRefusals_.load(); }
  // Requests of the application's peers for a command that is not theirs
  // (answered kStatusAccessDenied without reaching the handler).
  uint32_t refusedCommands() const { return refusedCommands_.load(); }
  // Lets a peer of this user in as well (tests that run as another user).
  void allowUser(uint32_t uid) { extraUid_.store(uid); }

 private:
  ProviderControlServer(int listenFd, int wakeFd, std::string path, ControlHandler handler, uint32_t deadlineMs,
                        std::optional<ControlApplication> application);
  void acceptLoop();
  void serve(int fd);
  // The peer is the installed application: its uid and its executable.
  bool admitsApplication(int fd) const;
  // Joins the client threads that have finished (all of them with `all`).
  void reapClients(bool all);
  // Reads one frame before the deadline (steady clock, ms); false when the
  // peer is slower, closes, sends too much or the server stops.
  bool readFrameBefore(int fd, uint64_t deadlineMs, std::vector<uint8_t>* out);

  const int listenFd_;
  const int wakeFd_;
  const std::string path_;
  // The socket file this server bound (the only one it removes).
  dev_t boundDevice_ = 0;
  ino_t boundInode_ = 0;
  ControlHandler handler_;
  const uint32_t deadlineMs_;
  const std::optional<ControlApplication> application_;
  std::atomic<uint32_t> refusedPeers_{0};
  std::atomic<uint32_t> badRequests_{0};
  std::atomic<uint32_t> extraUid_{UINT32_MAX};
  std::atomic<uint32_t> busyRefusals_{0};
  std::atomic<uint32_t> refusedCommands_{0};
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex clientsMu_;
  std::vector<Client> clients_;  // under clientsMu_
  std::thread thread_;
};

// Sends one request and reads the answer (bounded by `timeoutMs` per socket
// operation). kStatusNotFound when no server listens at `path`; a system
// status (0x8007xxxx) when the socket cannot be reached otherwise.
Status sendProviderControlRequest(const std::string& path, const ProviderControlRequest& request,
                                  ProviderControlResponse* response, uint32_t timeoutMs = 30000);

}  // namespace krv::netext
