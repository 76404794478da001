#include "client/qz/osx/TessaruClient/ui/qt/notification_center_impl.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include "client/qz/osx/TessaruClient/log/event_log.h"
#include "client/qz/osx/TessaruClient/ui/hub/notification_rules.h"

namespace krv::app {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

std::unique_ptr<QDBusInterface> notifications() {
  auto i = std::make_unique<QDBusInterface>(kService, kPath, kService, QDBusConnection::sessionBus());
  i->setTimeout(kCallTimeoutMs);
  return i;
}

// A call that does not wait (a QDBusInterface would: it introspects the
// service when made).
QDBusPendingCall callWithoutWaiting(const char* method) {
  return QDBusConnection::sessionBus().asyncCall(
      QDBusMessage::createMethodCall(kService, kPath, kService, QString::fromLatin1(method)), kCallTimeoutMs);
}

}  // namespace

bool KRVNotificationCenterImpl::queryServer(std::optional<std::string>* error) {
  queried_ = true;
  if (!QDBusConnection::sessionBus().isConnected()) {
    if (error) *error = "No session bus.";
    granted_ = false;
    return false;
  }
  auto bus = notifications();
  const QDBusMessage info = bus->call(QStringLiteral("GetServerInformation"));
  granted_ = info.type() == QDBusMessage::ReplyMessage;
  if (!granted_) {
    if (error) *error = info.errorMessage().toStdString();
    return false;
  }
  const QDBusReply<QStringList> caps = bus->call(QStringLiteral("GetCapabilities"));
  bodyMarkup_ = caps.isValid() && caps.value().contains(QStringLiteral("body-markup"));
  return true;
}

KRVNotificationCenterImpl::KRVNotificationCenterImpl() : calls_(std::make_unique<QObject>()) {}

KRVNotificationCenterImpl::~KRVNotificationCenterImpl() = default;

void KRVNotificationCenterImpl::registerForNotificationsWithCompletionHandler(const AuthorizationHandler& handler) {
  if (!QDBusConnection::sessionBus().isConnected()) {
    std::optional<std::string> error;
    const bool granted = queryServer(&error);
    if (handler) handler(granted, error);
    return;
  }
  // The information, then the capabilities; a notice meanwhile asks itself
  // (queryServer), and these answers then say the same again.
  auto* info = new QDBusPendingCallWatcher(callWithoutWaiting("GetServerInformation"), calls_.get());
  QObject::connect(info, &QDBusPendingCallWatcher::finished, calls_.get(), [this, handler](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) {
      granted_ = false;
      queried_ = true;
      if (handler) handler(false, w->error().message().toStdString());
      return;
    }
    auto* caps = new QDBusPendingCallWatcher(callWithoutWaiting("GetCapabilities"), calls_.get());
    QObject::connect(caps, &QDBusPendingCallWatcher::finished, calls_.get(), [this, handler](QDBusPendingCallWatcher* c) {
      c->deleteLater();
      const QDBusPendingReply<QStringList> reply = *c;
      granted_ = true;
      queried_ = true;
      bodyMarkup_ = reply.isValid() && reply.value().contains(QStringLiteral("body-markup"));
      if (handler) handler(true, std::nullopt);
    });
  });
}

void KRVNotificationCenterImpl::notifyUserWithMessage(const std::string& message, bool alwaysShow) {
  const bool inFront = inFront_ ? inFront_() : QApplication::activeWindow() != nullptr;
  if (!shouldShowNotification(inFront, notificationUserInfo(alwaysShow))) return;
  if (!queried_) queryServer(nullptr);
  if (granted_) {
    auto bus = notifications();
    const QDBusReply<uint32_t> id =
        bus->call(QStringLiteral("Notify"), QStringLiteral("Strandway"), replacesId_, QString(), QString(),
                  QString::fromStdString(notificationBody(message, bodyMarkup_)), QStringList(), QVariantMap(),
                  static_cast<int32_t>(-1));
    if (id.isValid()) {
      replacesId_ = id.value();
      return;
    }
    granted_ = false;  // the server went away: ask again next time
    queried_ = false;
  }
  if (tray_ && QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages()) {
    tray_->showMessage(QStringLiteral("Strandway"), QString::fromStdString(message), QSystemTrayIcon::NoIcon);
    return;
  }
  KRVEventLog::instance().info("Notification: " + message);
}

}  // namespace krv::app
