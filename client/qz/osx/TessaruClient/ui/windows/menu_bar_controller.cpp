#include "client/qz/osx/TessaruClient/ui/windows/menu_bar_controller.h"

#include <QSystemTrayIcon>

#include "client/qz/osx/TessaruClient/alerts/alerts.h"
#include "client/qz/osx/TessaruClient/center/notification_center.h"
#include "client/qz/osx/TessaruClient/ipc/app_ipc.h"
#include "client/qz/osx/TessaruClient/log/event_log.h"
#include "client/qz/osx/TessaruClient/model/app_settings.h"
#include "client/qz/osx/TessaruClient/ui/hub/menu_bar_icon.h"
#include "client/qz/osx/TessaruClient/ui/prompts/auth_prompt_settings.h"
#include "client/qz/osx/TessaruClient/ui/prompts/biometrics.h"
#include "client/qz/osx/TessaruClient/ui/prompts/cert_auth_message.h"
#include "client/qz/osx/TessaruClient/ui/qt/icons.h"
#include "client/qz/osx/TessaruClient/ui/windows/auth_view_controller.h"
#include "localization/localizations.h"

namespace krv::app {

using json = nlohmann::json;

KRVUIController::Collaborators KRVUIController::defaultCollaborators() {
  Collaborators c;
  c.displayState = [] { return KRVVPNConnection::instance()->connectionDisplayState(); };
  c.notificationsOn = [] { return KRVAppSettings::displayConnectionNotification(); };
  c.disconnect = [] { KRVVPNConnection::instance()->disconnect(); };
  c.sendAuthResponse = [](const json& answer) { KRVAppIpc::sendAuthResponseWithData(answer, nullptr); };
  return c;
}

KRVUIController::KRVUIController(Collaborators collaborators, QObject* parent)
    : QObject(parent), collaborators_(std::move(collaborators)) {
  icon_ = std::make_unique<KRVMenuBarIcon>([this](const std::string& image) { showMenuBarImage(image); }, nullptr);
}

KRVUIController::~KRVUIController() {
  shutDown();
  closeAuthWindow();
}

void KRVUIController::setupUI() {
  if (!menuBarItem_) {
    menuBarItem_ = new QSystemTrayIcon(this);
    menuBarItem_->setToolTip(QString::fromStdString(Localizations::TessaruTitle()));
  }
  updateMenuBarImageForConnectionState(collaborators_.displayState ? collaborators_.displayState() : 7);
  menuBarItem_->show();
  if (statusObserver_ == 0) {
    QPointer<KRVUIController> self(this);
    statusObserver_ = NotificationCenter::defaultCenter().addObserver(
        KRVVPNNotificationStatusChange, [self](const std::string&, const platform::xpc::Value&) {
          if (self) self->receivedConnectionStateChange();
        });
  }
}

void KRVUIController::shutDown() {
  if (statusObserver_ != 0) NotificationCenter::defaultCenter().removeObserver(statusObserver_);
  statusObserver_ = 0;
}

void KRVUIController::showAlertMsg(const std::string& text) {
  KRVAlert alert;
  alert.messageText = text;
  alert.buttons = {Localizations::Ok()};
  alertRunner()->runModal(alert);
}

void KRVUIController::showMenuBarImage(const std::string& image) {
  menuBarImage_ = image;
  if (menuBarItem_) menuBarItem_->setIcon(namedIcon(image));
}

void KRVUIController::updateMenuBarImageForConnectionState(int32_t state) {
  icon_->updateMenuBarImageForConnectionState(state);
}

void KRVUIController::postUserNotificationForConnectionState(int32_t state) {
  const bool on = collaborators_.notificationsOn && collaborators_.notificationsOn();
  if (std::optional<std::string> text = icon_->noticeForConnectionState(state, on)) {
    KRVNotificationCenter::sharedNotificationCenter()->notifyUserWithMessage(*text, false);
  }
}

void KRVUIController::receivedConnectionStateChange() {
  const int32_t state = collaborators_.displayState ? collaborators_.displayState() : 7;
  updateMenuBarImageForConnectionState(state);
  postUserNotificationForConnectionState(state);
}

void KRVUIController::receivedAuthRequest(const json& prompt) {
  if (prompt.is_null()) {
    KRVEventLog::instance().error("Cannot complete authentication request. No configuration dictionary.");
    if (collaborators_.disconnect) collaborators_.disconnect();
    return;
  }
  const std::optional<int64_t> type = promptInteger(prompt, "AuthPromptType");
  if (!type) {
    KRVEventLog::instance().error("Cannot complete authentication request. Missing prompt data.");
    return;
  }
  switch (*type) {
    case kPromptBiometric: KRVBiometrics::processBiometricCheckWithData(prompt); break;
    case kPromptCertificate:
    case kPromptCertificateDevice: showCertAlertWithData(prompt); break;
    default: showAuthDialogWithData(prompt); break;
  }
}

void KRVUIController::receivedCancelAuthRequest() { closeAuthWindow(); }

void KRVUIController::closeAuthWindow() {
  if (credentialsAuthWindow_) {
    credentialsAuthWindow_->withdraw();
    credentialsAuthWindow_->deleteLater();
  }
  credentialsAuthWindow_.clear();
}

void KRVUIController::showAuthDialogWithData(const json& prompt) {
  // An earlier prompt window closes unanswered: it belongs to a prompt the
  // extension no longer waits for, and must not answer this one.
  closeAuthWindow();
  auto* window = new KRVMacAuthViewController(collaborators_.sendAuthResponse);
  credentialsAuthWindow_ = window;
  connect(window, &KRVMacAuthViewController::finished, window, &QObject::deleteLater);
  if (!window->prepareForDisplayWithConfig(prompt)) {
    KRVEventLog::instance().debug("Authentication dialog display aborted due to user action or error.");
    return;
  }
  window->show();
  window->raise();
  window->activateWindow();
}

void KRVUIController::showCertAlertWithData(const json& prompt) {
  json response = prompt;
  std::optional<std::string> error;
  const std::string text = KRVCertAuthMessage::messageFromResponseDictionary(response, &error);
  KRVAlert alert;
  alert.style = KRVAlert::Style::kWarning;
  alert.messageText = Localizations::TessaruTitle();
  alert.informativeText = text;
  alert.buttons = {error ? Localizations::Retry() : Localizations::Ok(), Localizations::Disconnect()};
  const int answer = alertRunner()->runModal(alert);
  response["AuthAction"] = answer == kAlertFirstButtonReturn ? "AuthActionSubmit" : "AuthActionCancel";
  if (collaborators_.sendAuthResponse) collaborators_.sendAuthResponse(response);
}

}  // namespace krv::app
