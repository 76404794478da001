// The desktop application's start-up: what `krv-app` runs in its Qt thread
// before the event loop, and what a second launch does instead.
//
// claimSingleInstance(): the single-instance rule over /proc (same
// executable, same uid; the smallest process identifier stays), and the
// control socket: a copy that finds it served by a running copy of its user
// (which /proc may not show: after an in-place upgrade its executable reads
// "(deleted)") is a later copy too. A later copy forwards its request to the
// running one over the control socket (open-url URL when it was given an
// address, else reopen) and quits. The first copy serves the control socket
// (a copy that lost the race for it hands over and quits), hosts the
// dispatch main queue on the Qt thread, installs the Qt alert runner, the
// notification center, the application store, the location source, the
// biometric check on fprintd, the services the extension calls back, the
// menu-bar controller with its popover, the connection model, the start-up
// faces of the extension launcher and the launch requests (reopen, OIDC
// callback), asks the notification server for its authorization and submits
// the extension's activation request; the launcher's callbacks finish the
// start-up.
//
// A class rather than main's code, so that a test driver can build the same
// objects. Qt thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;

namespace krv::app {

class KRVConfigWindows;
class KRVUIController;

class KRVAppStartup {
 public:
  // `arguments`: the program's arguments after its name (an optional URL).
  explicit KRVAppStartup(std::vector<std::string> arguments);
  ~KRVAppStartup();
  KRVAppStartup(const KRVAppStartup&) = delete;
  KRVAppStartup& operator=(const KRVAppStartup&) = delete;

  // Whether this process is the one that stays; false after it forwarded
  // its request to the running copy (the caller then exits with 0).
  bool claimSingleInstance();
  // The application's names (its settings and log folders, the windows'
  // titles, its desktop entry); set right after the QApplication is made.
  static void nameApplication();
  // Serves the control socket, then builds and installs everything and
  // submits the activation; false when the process cannot run (no
  // dispatcher), with the reason logged, or when another copy took the
  // control socket first (handedOver(): its request was forwarded to it).
  bool launch(QApplication& application);
  // The launch found another copy serving the control socket and forwarded
  // its request there: the process quits with 0.
  bool handedOver() const;
  // Ends the start-up's services (the application is quitting).
  void shutDown();

  std::shared_ptr<KRVUIController> controller() const;
  // The configuration and diagnostics windows the menus open (null before launch).
  KRVConfigWindows* configWindows() const;

  // The address given on the command line, if any.
  const std::optional<std::string>& url() const { return url_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<std::string> url_;
};

}  // namespace krv::app
