// KRVNotificationCenterImpl: the application's user notifications on the
// desktop's notification service (org.freedesktop.Notifications on the
// session bus, through QtDBus).
//
// Every notice is the message as body, no title, sound or badge, under the
// one identifier "Tessaru": the id the server gave the last notice is sent
// as replaces_id of the next, so a new notice replaces the earlier one. A
// notice is not shown while one of the application's windows is active,
// unless it is always shown (the debug marker). When the server advertises
// "body-markup", "&", "<" and ">" of the text are escaped. Without the
// service the tray icon's balloon shows it (QSystemTrayIcon::showMessage),
// else it only reaches the application log. "Granted" means the server
// answered GetServerInformation. Qt thread only.
//
// Registering asks without waiting (the desktop may start the service for
// the call, which would hold up the application's start); a notice before
// the answer asks and waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/qz/osx/TessaruClient/alerts/alerts.h"

class QObject;
class QSystemTrayIcon;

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
  void setTrayIcon(QSystemTrayIcon* tray) { tray_ = tray; }
  // Whether one of the application's windows is active (replaceable for tests).
  void setInFrontTest(std::function<bool()> test) { inFront_ = std::move(test); }

  uint32_t lastNotificationId() const { return replacesId_; }

 private:
  bool queryServer(std::optional<std::string>* error);

  // Owns the pending calls of a registration: they end with the center.
  std::unique_ptr<QObject> calls_;

  bool granted_ = false;
  bool queried_ = false;
  bool bodyMarkup_ = false;
  uint32_t replacesId_ = 0;
  QSystemTrayIcon* tray_ = nullptr;
  std::function<bool()> inFront_;
};

}  // namespace krv::app
