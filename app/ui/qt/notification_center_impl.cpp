#include "app/ui/qt/notification_center_impl.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "app/log/event_log.h"
#include "app/ui/hub/notification_rules.h"
#include "localization/localizations.h"

namespace krv::app {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// The bus's own default: a server that does not answer within it is taken
// as gone. Nothing waits for it; notices meanwhile wait their turn.
constexpr int kCallTimeoutMs = 25000;

QDBusMessage methodCall(const char* method) {
  return QDBusMessage::createMethodCall(kService, kPath, kService, QString::fromLatin1(method));
}

}  // namespace

struct KRVNotificationCenterImpl::Guards {
  QPointer<QSystemTrayIcon> tray;
  QPointer<QWidget> stateWindow;
};

KRVNotificationCenterImpl::KRVNotificationCenterImpl()
    : calls_(std::make_unique<QObject>()), guards_(std::make_unique<Guards>()) {}

// The pending calls' watchers are children of calls_: deleting it drops
// their handlers, so no answer reaches a center that is gone.
KRVNotificationCenterImpl::~KRVNotificationCenterImpl() = default;

void KRVNotificationCenterImpl::setTrayIcon(QSystemTrayIcon* tray) { guards_->tray = tray; }

void KRVNotificationCenterImpl::setStateWindow(QWidget* window) { guards_->stateWindow = window; }

void KRVNotificationCenterImpl::registerForNotificationsWithCompletionHandler(const AuthorizationHandler& handler) {
  queryServer(handler);
}

void KRVNotificationCenterImpl::queryServer(const AuthorizationHandler& handler) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    queried_ = true;
    granted_ = false;
    if (handler) handler(false, std::string("No session bus."));
    return;
  }
  asking_ = true;
  // The answers end a wait of the notices posted meanwhile.
  const auto answered = [this, handler](bool granted, const std::optional<std::string>& error) {
    asking_ = false;
    queried_ = true;
    granted_ = granted;
    if (handler) handler(granted, error);
    flush();
  };
  auto* info = new QDBusPendingCallWatcher(bus.asyncCall(methodCall("GetServerInformation"), kCallTimeoutMs),
                                           calls_.get());
  QObject::connect(info, &QDBusPendingCallWatcher::finished, calls_.get(), [this, answered](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) return answered(false, w->error().message().toStdString());
    auto* caps = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(methodCall("GetCapabilities"), kCallTimeoutMs), calls_.get());
    QObject::connect(caps, &QDBusPendingCallWatcher::finished, calls_.get(), [this, answered](QDBusPendingCallWatcher* c) {
      c->deleteLater();
      const QDBusPendingReply<QStringList> reply = *c;
      bodyMarkup_ = reply.isValid() && reply.value().contains(QStringLiteral("body-markup"));
      answered(true, std::nullopt);
    });
  });
}

void KRVNotificationCenterImpl::notifyUserWithMessage(const std::string& message, bool alwaysShow) {
  const bool inFront = inFront_ ? inFront_()
                                : guards_->stateWindow && guards_->stateWindow->isVisible() &&
                                      guards_->stateWindow->isActiveWindow();
  if (!shouldShowNotification(inFront, notificationUserInfo(alwaysShow))) return;
  waiting_ = message;
  if (!queried_ && !asking_) queryServer(nullptr);
  flush();
}

void KRVNotificationCenterImpl::flush() {
  if (asking_ || notifying_ || !waiting_) return;
  const std::string message = std::move(*waiting_);
  waiting_.reset();
  if (!granted_) return showWithoutServer(message);
  QDBusMessage call = methodCall("Notify");
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QApplication::desktopFileName());
  call << QStringLiteral("Strandway") << replacesId_ << QString()
       << QString::fromStdString(Localizations::TessaruTitle())
       << QString::fromStdString(notificationBody(message, bodyMarkup_)) << QStringList() << hints
       << static_cast<int32_t>(-1);
  notifying_ = true;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kCallTimeoutMs), calls_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, calls_.get(), [this, message](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    notifying_ = false;
    const QDBusPendingReply<uint32_t> id = *w;
    if (id.isValid()) {
      replacesId_ = id.value();
      return flush();
    }
    // The server went away (or stopped answering): this notice another
    // way, and the next one asks the server again.
    granted_ = false;
    queried_ = false;
    showWithoutServer(message);
    if (waiting_) queryServer(nullptr);
  });
}

void KRVNotificationCenterImpl::showWithoutServer(const std::string& message) {
  if (guards_->tray && QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages()) {
    guards_->tray->showMessage(QStringLiteral("Strandway"), QString::fromStdString(message), QSystemTrayIcon::NoIcon);
    return;
  }
  KRVEventLog::instance().info("Notification: " + message);
}

}  // namespace krv::app
