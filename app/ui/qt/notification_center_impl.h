// KRVNotificationCenterImpl: the application's user notifications on the
// desktop's notification service (org.freedesktop.Notifications on the
// session bus, through QtDBus).
//
// Every notice carries the application's name as its summary and the
// message as its body, no sound or badge, under the one identifier
// "Tessaru": the id the server gave the last notice is sent as replaces_id
// of the next, so a new notice replaces the earlier one. A notice is not
// shown while the window that already shows the connection's state (the
// popover) is the active window, unless it is always shown (the debug
// marker). When the server advertises "body-markup", "&", "<" and ">" of
// the text are escaped. Without the service the tray icon's balloon shows
// it (QSystemTrayIcon::showMessage), else it only reaches the application
// log. "Granted" means the server answered GetServerInformation.
//
// Nothing here waits for the server: every call is asynchronous (a stopped
// or busy server never holds up the Qt thread), and no call introspects
// the service. One Notify is on its way at a time, so each carries the id
// of the one before; notices posted meanwhile wait, the newest replacing
// an older waiting one (it would replace it on the screen at once anyway).
// A notice before the server's first answer waits for it. Qt thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/alerts/alerts.h"

class QObject;
class QSystemTrayIcon;
class QWidget;

namespace krv::app {

class KRVNotificationCenterImpl final : public KRVNotificationCenter {
 public:
  using AuthorizationHandler = std::function<void(bool granted, const std::optional<std::string>& error)>;

  KRVNotificationCenterImpl();
  ~KRVNotificationCenterImpl() override;

  // Asks the server for its information and capabilities; `handler` (may
  // be empty) gets whether it answered, once the answers have come (from
  // the event loop; never if the center is gone by then).
  void registerForNotificationsWithCompletionHandler(const AuthorizationHandler& handler);
  void notifyUserWithMessage(const std::string& message, bool alwaysShow) override;

  // The tray icon whose balloon stands in without the service (may be null).
  void setTrayIcon(QSystemTrayIcon* tray);
  // The window that shows the connection's state (the popover; may be null):
  // while it is the active window, normal notices are not shown.
  void setStateWindow(QWidget* window);
  // Whether the state is in front (replaces the state window's test; for tests).
  void setInFrontTest(std::function<bool()> test) { inFront_ = std::move(test); }

  // The id the server gave the last notice (0 before the first answer).
  uint32_t lastNotificationId() const { return replacesId_; }
  // Whether a call to the server is on its way.
  bool isWaitingForServer() const { return asking_ || notifying_; }

 private:
  // Asks GetServerInformation, then GetCapabilities; `handler` gets the outcome.
  void queryServer(const AuthorizationHandler& handler);
  // Sends the waiting notice when nothing is on its way.
  void flush();
  // Shows `message` without the service.
  void showWithoutServer(const std::string& message);

  // Owns the pending calls and the watched windows' guards: they end with the center.
  std::unique_ptr<QObject> calls_;
  struct Guards;
  std::unique_ptr<Guards> guards_;

  bool granted_ = false;
  bool queried_ = false;
  bool asking_ = false;     // the server's information is on its way
  bool notifying_ = false;  // a Notify is on its way
  bool bodyMarkup_ = false;
  std::optional<std::string> waiting_;  // the newest notice not yet sent
  uint32_t replacesId_ = 0;
  std::function<bool()> inFront_;
};

}  // namespace krv::app
