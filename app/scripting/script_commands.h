// The scripting commands: connect, disconnect, the connection state, a
// refresh of the session details, the session details themselves and client
// information. Other programs reach them through the application's control
// socket (control/app_control.h, krv-appctl); each command runs on the main
// queue, drives the connection model and either returns a result or sets
// its error number (-1), text and kind. Connect and disconnect also need the
// server's permission for scripted control, and a running extension service.
//
// A command the socket answered as failed never runs afterwards: when the
// main queue is held (a modal alert) past the handler's watchdog, the
// request is withdrawn before the answer is sent.
//
// The last session details are one process-wide value, read and written
// under a lock from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/control/app_control.h"
#include "app/status/session_details.h"

namespace krv::app {

class KRVScriptCommand {
 public:
  virtual ~KRVScriptCommand() = default;
  // The result (null for none); on failure the error number and text are set.
  virtual std::shared_ptr<const nlohmann::json> performDefaultImplementation() = 0;

  int scriptErrorNumber() const { return errorNumber_; }
  const std::optional<std::string>& scriptErrorString() const { return errorString_; }
  AppControlFailure scriptErrorKind() const { return errorKind_; }
  void setScriptErrorNumber(int number) { errorNumber_ = number; }
  void setScriptErrorString(std::string text) { errorString_ = std::move(text); }

 protected:
  // Error -1 with the text and its kind.
  void fail(AppControlFailure kind, const std::string& text);

 private:
  int errorNumber_ = 0;
  std::optional<std::string> errorString_;
  AppControlFailure errorKind_ = AppControlFailure::kFailed;
};

class KRVConnectCommand final : public KRVScriptCommand {
 public:
  std::shared_ptr<const nlohmann::json> performDefaultImplementation() override;
};

class KRVDisconnectCommand final : public KRVScriptCommand {
 public:
  std::shared_ptr<const nlohmann::json> performDefaultImplementation() override;
};

class KRVStateCommand final : public KRVScriptCommand {
 public:
  // The display text of the model's display state.
  std::shared_ptr<const nlohmann::json> performDefaultImplementation() override;
  // The display state the last perform read.
  int32_t displayState() const { return displayState_; }

 private:
  int32_t displayState_ = 0;
};

// The stable, non-localised token of a display state, for scripts:
// "connected", "connecting", "disconnected", "blocked", "disconnecting",
// "roaming", "unreachable", "not-configured", "invalid-configuration";
// "unknown" for any other value.
const char* connectionStateToken(int32_t displayState);
// The state token of a connect that waits for the user to answer a sign-in
// window (its display state is Connecting).
inline constexpr char kAwaitingCredentialsToken[] = "awaiting-credentials";

class KRVStatusDetailsRefreshCommand final : public KRVScriptCommand {
 public:
  std::shared_ptr<const nlohmann::json> performDefaultImplementation() override;
};

class KRVStatusDetailsCommand final : public KRVScriptCommand {
 public:
  // The record of the keys that have values ("timestamp" as RFC 3339 UTC
  // text); none while not configured, not connected or without details.
  std::shared_ptr<const nlohmann::json> performDefaultImplementation() override;

  static std::optional<KRVLocalizedSessionDetails> lastSessionDetails();
  static void setLastSessionDetails(std::optional<KRVLocalizedSessionDetails> details);
};

class KRVClientInfoCommand final : public KRVScriptCommand {
 public:
  // "version" and, when the device has a reporting identifier, "pid".
  std::shared_ptr<const nlohmann::json> performDefaultImplementation() override;
};

// What a second launch asks of the running application (the single-instance
// rule and the OIDC callback), installed by the application's start. Until
// then NoLaunchRequests refuses both.
class AppLaunchRequests {
 public:
  virtual ~AppLaunchRequests() = default;
  virtual void reopen() = 0;
  virtual void openURL(const std::string& url) = 0;
};

// Null restores the refusing default.
void setAppLaunchRequests(std::shared_ptr<AppLaunchRequests> requests);

// The control socket's handler: runs each request on the main queue (at most
// `watchdog` of waiting, given up when the server stops) and answers with
// the command's result or error. A request given up is withdrawn: it does not
// run when the main queue comes to it later. The state command answers
// {"state": token, "text": display text, "detail": the popover's line under
// it, when there is one}.
AppControlServer::Handler appControlHandler(std::chrono::milliseconds watchdog = std::chrono::seconds(30));

}  // namespace krv::app
