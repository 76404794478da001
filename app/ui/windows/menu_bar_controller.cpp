#include "app/ui/windows/menu_bar_controller.h"

#include <QCursor>
#include <QLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>

#include "app/alerts/alerts.h"
#include "app/center/notification_center.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "app/ui/hub/menu_bar_icon.h"
#include "app/ui/prompts/auth_prompt_settings.h"
#include "app/ui/prompts/biometrics.h"
#include "app/ui/prompts/cert_auth_message.h"
#include "app/ui/qt/icons.h"
#include "app/ui/qt/window_placement.h"
#include "app/ui/windows/about_view_controller.h"
#include "app/ui/windows/auth_view_controller.h"
#include "localization/localizations.h"
#include "core/clock.h"

namespace krv::app {

using json = nlohmann::json;

namespace {

// Shows a window in front, centred on its screen when it opens; a window
// already open stays where the user put it.
void showCentred(QWidget* window) { showInFront(window); }

}  // namespace

KRVUIController::Collaborators KRVUIController::defaultCollaborators() {
  Collaborators c;
  c.displayState = [] { return KRVVPNConnection::instance()->connectionDisplayState(); };
  c.notificationsOn = [] { return KRVAppSettings::displayConnectionNotification(); };
  c.disconnect = [] { KRVVPNConnection::instance()->disconnect(); };
  c.sendAuthResponse = [](const json& answer) { KRVAppIpc::sendAuthResponseWithData(answer, nullptr); };
  c.awaitingCredentials = [](bool awaiting) { KRVVPNConnection::instance()->awaitingCredentials = awaiting; };
  return c;
}

KRVUIController::KRVUIController(Collaborators collaborators, QObject* parent)
    : QObject(parent), collaborators_(std::move(collaborators)) {
  icon_ = std::make_unique<KRVMenuBarIcon>([this](const std::string& image) { showMenuBarImage(image); },
                                           [this](int32_t frame) {
                                             if (isMainWindowShown()) popover_->updateImageForConnectionState(1, false, frame);
                                           });
}

KRVUIController::~KRVUIController() {
  shutDown();
  closeAuthWindow();
  delete popover_;
  delete aboutWindow_.data();
}

void KRVUIController::setupUI() {
  if (!menuBarItem_) {
    menuBarItem_ = new QSystemTrayIcon(this);
    menuBarItem_->setToolTip(QString::fromStdString(Localizations::TessaruTitle()));
  }
  updateMenuBarImageForConnectionState(collaborators_.displayState ? collaborators_.displayState() : 7);
  connect(menuBarItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) iconClicked();
  });
  menuBarItem_->show();
  if (!mainMenu_) {
    KRVPopupMenu::Collaborators menus = collaborators_.menus;
    menus.closeMainWindow = [this] { closeMainWindow(); };
    menus.updateMainWindow = [this] { updateMainWindow(); };
    menus.showAbout = [this] { showAbout(); };
    mainMenu_ = new KRVPopupMenu(false, menus, this);
    altMenu_ = new KRVPopupMenu(true, menus, this);
    // The right click (the stand-in for Option-click) opens the option menu.
    menuBarItem_->setContextMenu(altMenu_->menu());
  }
  if (!popover_) {
    // With a tray, a frameless popup that an outside click closes; without
    // one, an ordinary window.
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    popover_ = new KRVAgentViewController(collaborators_.popover);
    popover_->setWindowFlags(tray ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window);
    popover_->setWindowTitle(QString::fromStdString(Localizations::TessaruTitle()));
    popover_->setIconTimerFrame([this] { return icon_->iconTimerFrame(); });
    popover_->setMainMenu(mainMenu_->menu());
    popover_->installEventFilter(this);
    connect(popover_, &KRVAgentViewController::disconnectRequested, this, &KRVUIController::closeAuthWindow);
    connect(popover_, &KRVAgentViewController::configurationLinkActivated, this,
            &KRVUIController::configurationLinkActivated);
  }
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

KRVMacAuthViewController* KRVUIController::credentialsAuthWindow() const { return credentialsAuthWindow_.data(); }

bool KRVUIController::isMainWindowShown() const { return popover_ && popover_->isVisible(); }

namespace {
// A click on the icon that closed the popup arrives this soon after it.
constexpr uint64_t kPopupCloseClickMs = 250;
}  // namespace

bool KRVUIController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == popover_ && event->type() == QEvent::Hide) popoverClosedAtMs_ = processClock().monotonicMs();
  // A longer state or detail text widens the open popover in place: it is
  // placed again, so that its switch and gear stay on the screen.
  if (watched == popover_ && event->type() == QEvent::Resize && popover_->isVisible()) placePopover(popover_->pos());
  return QObject::eventFilter(watched, event);
}

void KRVUIController::iconClicked() {
  if (isMainWindowShown()) {
    closeMainWindow();
    return;
  }
  // The press on the icon already closed the popup: that click closes it.
  if (popover_ && (popover_->windowFlags() & Qt::Popup) == Qt::Popup && popoverClosedAtMs_ != 0 &&
      processClock().monotonicMs() - popoverClosedAtMs_ < kPopupCloseClickMs) {
    return;
  }
  openMainWindow();
}

void KRVUIController::openMainWindow() {
  if (!popover_) return;
  popover_->adjustSize();
  limitToScreen(popover_);
  // Below the icon when the tray tells where it is, else at the cursor.
  const QRect icon = menuBarItem_ ? menuBarItem_->geometry() : QRect();
  placePopover(icon.isValid() ? QPoint(icon.center().x() - popover_->width() / 2, icon.bottom() + 1) : QCursor::pos());
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
}

void KRVUIController::placePopover(QPoint at) {
  QScreen* screen = QGuiApplication::screenAt(at);
  if (!screen) screen = popover_->screen();
  if (screen) {
    // The whole frame inside the screen's free area; a popover larger than
    // the area keeps its top left corner in it.
    const QRect area = screen->availableGeometry();
    const int spare = roundingSpare(popover_);
    const QSize frame = popover_->frameGeometry().size().expandedTo(popover_->size()) + QSize(spare, spare);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
  }
  if (popover_->pos() != at) popover_->move(at);
}

KRVMacAboutViewController* KRVUIController::aboutWindow() const { return aboutWindow_.data(); }

void KRVUIController::showAbout() {
  if (aboutWindow_ && aboutWindow_->isVisible()) {
    aboutWindow_->raise();
    aboutWindow_->activateWindow();
    return;
  }
  if (!aboutWindow_) {
    aboutWindow_ = new KRVMacAboutViewController();
    aboutWindow_->setAttribute(Qt::WA_DeleteOnClose);
  }
  showCentred(aboutWindow_);
}

bool KRVUIController::closeActiveChildWindow() {
  if (aboutWindow_ && aboutWindow_->isVisible() && aboutWindow_->isActiveWindow()) {
    aboutWindow_->close();
    return true;
  }
  // The popover in window form (no tray).
  if (popover_ && popover_->isVisible() && popover_->isActiveWindow() && !(popover_->windowFlags() & Qt::Popup)) {
    closeMainWindow();
    return true;
  }
  return false;
}

void KRVUIController::configurationLinkActivated() {
  closeMainWindow();
  // "Create a configuration profile": straight to the add sheet.
  const bool none = !collaborators_.popover.configurationName || !collaborators_.popover.configurationName();
  if (none && collaborators_.showAddConfigurationSheet) return collaborators_.showAddConfigurationSheet();
  if (collaborators_.menus.showConfigWindowWithTab) collaborators_.menus.showConfigWindowWithTab(0);
}

void KRVUIController::yieldKeyboardToPrompt() {
  // The popup popover holds the keyboard while it is open: what the user
  // types for the prompt would go to it.
  if (popover_ && (popover_->windowFlags() & Qt::Popup) == Qt::Popup) closeMainWindow();
}

void KRVUIController::closeMainWindow() {
  if (popover_) popover_->hide();
}

void KRVUIController::updateMainWindow() {
  if (!isMainWindowShown()) return;
  popover_->updateDisplay();
  // The popover takes the size of what it shows now: a shorter text after
  // a long one narrows it again (its layout first drops the longer text's
  // minimum).
  if (QLayout* layout = popover_->layout()) layout->activate();
  popover_->adjustSize();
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
  // The icon follows the popover: its error detail turns the icon red.
  const bool isError = collaborators_.popover.displayStatus && collaborators_.popover.displayStatus().statusDetailIsError;
  icon_->updateMenuBarImageForConnectionState(state, isError);
}

void KRVUIController::postUserNotificationForConnectionState(int32_t state) {
  const bool on = collaborators_.notificationsOn && collaborators_.notificationsOn();
  if (std::optional<std::string> text = icon_->noticeForConnectionState(state, on)) {
    KRVNotificationCenter::sharedNotificationCenter()->notifyUserWithMessage(*text, false);
  }
}

void KRVUIController::receivedConnectionStateChange() {
  const int32_t state = collaborators_.displayState ? collaborators_.displayState() : 7;
  updateMainWindow();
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
    case kPromptOidc: showOidcAuthDialogWithData(prompt); break;
    case kPromptSaml: showSamlAuthDialogWithData(prompt); break;
    default: showAuthDialogWithData(prompt); break;
  }
}

void KRVUIController::receivedCancelAuthRequest() { closeAuthWindow(); }

void KRVUIController::promptWindowsChanged() {
  const bool open = credentialsAuthWindow_ || oidcAuthWindow_ || samlAuthWindow_;
  if (open == awaitingCredentials_) return;
  awaitingCredentials_ = open;
  if (collaborators_.awaitingCredentials) collaborators_.awaitingCredentials(open);
  updateMainWindow();
}

void KRVUIController::closeAuthWindow() {
  if (credentialsAuthWindow_) {
    credentialsAuthWindow_->withdraw();
    credentialsAuthWindow_->deleteLater();
  }
  credentialsAuthWindow_.clear();
  if (oidcAuthWindow_) {
    oidcAuthWindow_->withdraw();
    oidcAuthWindow_->deleteLater();
  }
  oidcAuthWindow_.clear();
  if (samlAuthWindow_) {
    samlAuthWindow_->withdraw();
    samlAuthWindow_->deleteLater();
  }
  samlAuthWindow_.clear();
  promptWindowsChanged();
}

void KRVUIController::showSamlAuthDialogWithData(const json& prompt) {
  closeAuthWindow();
  if (!collaborators_.saml.create || !collaborators_.saml.isValidDictionary ||
      !collaborators_.saml.isValidDictionary(prompt)) {
    KRVEventLog::instance().error("Cannot complete SAML authentication request. Configuration parameters are missing.");
    return;
  }
  KRVPromptWindow* window = collaborators_.saml.create(prompt, collaborators_.sendAuthResponse);
  if (!window) return;
  samlAuthWindow_ = window;
  connect(window, &KRVPromptWindow::finished, window, &QObject::deleteLater);
  connect(window, &QObject::destroyed, this, &KRVUIController::promptWindowsChanged, Qt::QueuedConnection);
  promptWindowsChanged();
  yieldKeyboardToPrompt();
  showCentred(window);
}

void KRVUIController::showOidcAuthDialogWithData(const json& prompt) {
  closeAuthWindow();
  if (!KRVMacOIDCAuthViewController::isValidDictionary(prompt)) {
    KRVEventLog::instance().error("Cannot complete OIDC authentication request. Configuration parameters are missing.");
    return;
  }
  KRVMacOIDCAuthViewController::Collaborators c = collaborators_.oidc;
  c.sendAuthResponse = collaborators_.sendAuthResponse;
  auto* window = new KRVMacOIDCAuthViewController(std::move(c));
  oidcAuthWindow_ = window;
  connect(window, &KRVMacOIDCAuthViewController::finished, window, &QObject::deleteLater);
  connect(window, &QObject::destroyed, this, &KRVUIController::promptWindowsChanged, Qt::QueuedConnection);
  promptWindowsChanged();
  yieldKeyboardToPrompt();
  showCentred(window);
  window->startSignIn(prompt);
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
  connect(window, &QObject::destroyed, this, &KRVUIController::promptWindowsChanged, Qt::QueuedConnection);
  promptWindowsChanged();
  yieldKeyboardToPrompt();
  showCentred(window);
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
