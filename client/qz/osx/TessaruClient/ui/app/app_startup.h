// The desktop application's start-up: what `krv-app` runs in its Qt thread
// before the event loop, and what a second launch does instead.
//
// run(): the single-instance rule over /proc (same executable, same uid;
// the smallest process identifier stays). A later copy forwards its request
// to the running one over the control socket (open-url URL when it was given
// an address, else reopen) and quits. The first copy hosts the dispatch main
// queue on the Qt thread, installs the Qt alert runner, the notification
// center, the application store, the location source, the biometric check
// on fprintd, the services the
// extension calls back, the menu-bar controller with its popover, the
// connection model, the start-up faces of the extension launcher and the
// launch requests (reopen, OIDC callback), serves the control socket, asks
// the notification server for its authorization and submits the extension's
// activation request; the launcher's callbacks finish the start-up.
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
  // Builds and installs everything and submits the activation; false when
  // the process cannot run (no dispatcher), with the reason logged.
  bool launch(QApplication& application);
  // Ends the start-up's services (the application is quitting).
  void shutDown();

  std::shared_ptr<KRVUIController> controller() const;

  // The address given on the command line, if any.
  const std::optional<std::string>& url() const { return url_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<std::string> url_;
};

}  // namespace krv::app
