// The application's control socket: how other programs of the desktop user
// drive the running application. The scripting commands (connect,
// disconnect, state, refresh, details, info; krv-appctl) and a second launch
// of the application (reopen, open-url URL: the single-instance rule and the
// OIDC callback) reach it here.
//
// A pathname Unix-domain stream socket $XDG_RUNTIME_DIR/krv-app/control.sock:
// the folder 0700 and the socket 0600, both the user's, and a peer is served
// only when its kernel credentials (SO_PEERCRED) carry the server's own uid.
// One JSON object a line each way: a request {"command": "...", "url": "..."}
// (url only with open-url) and its answer: {"result": value}, {} when the
// command has no result, or {"error": {"number": -1, "text": "...",
// "kind": "..."}} (kind, one of the AppControlFailure names, may be absent:
// a plain failure). Lines are at most kMaxAppControlLine bytes. Clients are
// served one at a time on the server's thread, each within
// kAppControlClientDeadlineMs per line.
//
// A client trusts the socket only when its folder is a real folder of its
// own user that nobody else may write, and the server's kernel credentials
// (SO_PEERCRED) carry its own uid: a server of another user at the path is
// never taken for the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "core/status.h"

namespace krv::app {

inline constexpr size_t kMaxAppControlLine = 16 * 1024;
inline constexpr size_t kMaxAppControlUrl = 4096;
inline constexpr uint32_t kAppControlClientDeadlineMs = 5000;

enum class AppControlCommand { kConnect, kDisconnect, kState, kRefresh, kDetails, kInfo, kReopen, kOpenUrl };

// The command's name on the wire and on krv-appctl's command line.
const char* appControlCommandName(AppControlCommand command);
std::optional<AppControlCommand> appControlCommandFromName(std::string_view name);

struct AppControlRequest {
  AppControlCommand command = AppControlCommand::kState;
  std::string url;  // open-url: the URL (printable ASCII, at most kMaxAppControlUrl)
  bool operator==(const AppControlRequest&) const = default;
};

// Why a command failed, for a script to tell the cases apart (the error text
// is localised, the kind is not).
enum class AppControlFailure { kFailed, kNotConfigured, kNotAllowed, kServiceNotRunning };
// "failed", "not-configured", "not-allowed", "service-not-running".
const char* appControlFailureName(AppControlFailure kind);
std::optional<AppControlFailure> appControlFailureFromName(std::string_view name);

struct AppControlAnswer {
  std::shared_ptr<const nlohmann::json> result;  // null: no result
  bool failed = false;
  int32_t errorNumber = 0;
  std::string errorText;
  // What kind of failure; kFailed for an answer that names none (or a kind
  // this program does not know).
  AppControlFailure errorKind = AppControlFailure::kFailed;
};

std::string appControlRequestToJson(const AppControlRequest& request);
// kStatusInvalidArg (and `out` unchanged) for anything but a whole valid
// request: an object with a known command and nothing else, a url exactly
// with open-url.
Status parseAppControlRequest(std::string_view line, AppControlRequest* out);
std::string appControlAnswerToJson(const AppControlAnswer& answer);
Status parseAppControlAnswer(std::string_view line, AppControlAnswer* out);

// $XDG_RUNTIME_DIR/krv-app/control.sock; none when $XDG_RUNTIME_DIR is not
// an absolute path.
std::optional<std::string> appControlSocketPath();

class AppControlServer {
 public:
  // Answers one request; runs on the server's thread. A handler that waits
  // for other work gives up once `stopping` turns true (the server is being
  // destroyed); its answer is then not sent.
  using Handler = std::function<AppControlAnswer(const AppControlRequest&, const std::atomic<bool>& stopping)>;

  // Makes the folder (0700, the user's; an existing one must be the user's
  // folder, not a link), takes the instance lock "<path>.lock" (flock,
  // exclusive, held for the server's life) and listens on the socket. While
  // another server holds the lock, or a running server still answers on the
  // socket, nothing is touched: null with kStatusAlreadyExists, and that
  // server is listening by then (the socket is made under a second lock,
  // "<path>.setup.lock"). Null with another status when the socket cannot be
  // made.
  static std::unique_ptr<AppControlServer> create(const std::string& path, Handler handler, Status* status);
  ~AppControlServer();  // stops serving and removes the socket file
  AppControlServer(const AppControlServer&) = delete;
  AppControlServer& operator=(const AppControlServer&) = delete;

  // Peers turned away for their uid, and lines that were not a request.
  uint32_t refusedPeers() const { return refusedPeers_.load(); }
  uint32_t badRequests() const { return badRequests_.load(); }

 private:
  AppControlServer(int listenFd, int wakeFd, int wakeWriteFd, int lockFd, std::string path, Handler handler);
  void acceptLoop();
  void serve(int fd);

  const int listenFd_;
  const int wakeFd_;
  const int wakeWriteFd_;
  const int lockFd_;  // holds the instance lock
  const std::string path_;
  Handler handler_;
  std::atomic<uint32_t> refusedPeers_{0};
  std::atomic<uint32_t> badRequests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends one request and reads its answer, each step within `timeoutMs`.
// kStatusNotFound when nobody listens at `path`; kStatusAccessDenied when the
// socket's folder or its server is not this user's (nothing is sent);
// kStatusInvalidArg for an answer that does not read; kStatusTimeout; a
// system status otherwise.
Status sendAppControlRequest(const std::string& path, const AppControlRequest& request, AppControlAnswer* answer,
                             uint32_t timeoutMs = 30000);

}  // namespace krv::app
