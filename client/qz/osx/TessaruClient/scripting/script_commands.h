// The scripting commands: connect, disconnect, the connection state, a
// refresh of the session details, the session details themselves and client
// information. Other programs reach them through the application's control
// socket (control/app_control.h, krv-appctl); each command runs on the main
// queue, drives the connection model and either returns a result or sets
// its error number (-1) and text. Connect and disconnect also need the
// server's permission for scripted control.
//
// The last session details are one process-wide value, read and written
// under a lock from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "client/qz/osx/TessaruClient/control/app_control.h"
#include "client/qz/osx/TessaruClient/status/session_details.h"

namespace krv::app {

class KRVScriptCommand {
 public:
  virtual ~KRVScriptCommand() = default;
  // The result (null for none); on failure the error number and text are set.
  virtual std::shared_ptr<const nlohmann::json> performDefaultImplementation() = 0;

  int scriptErrorNumber() const { return errorNumber_; }
  const std::optional<std::string>& scriptErrorString() const { return errorString_; }
  void setScriptErrorNumber(int number) { errorNumber_ = number; }
  void setScriptErrorString(std::string text) { errorString_ = std::move(text); }

 protected:
  // Error -1 with the text.
  void fail(const std::string& text);

 private:
  int errorNumber_ = 0;
  std::optional<std::string> errorString_;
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
  std::shared_ptr<const nlohmann::json> performDefaultImplementation() override;
};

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
// a watchdog's 30 seconds of waiting, given up when the server stops) and
// answers with the command's result or error.
AppControlServer::Handler appControlHandler();

}  // namespace krv::app
