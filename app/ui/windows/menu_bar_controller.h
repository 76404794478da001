// KRVUIController: the application's interface hub on the desktop's tray.
// It owns the tray icon (its image per display state and the "connecting"
// animation of KRVMenuBarIcon) and the popover (KRVAgentViewController): a
// left click opens it below the icon (at the cursor when the tray does not
// tell where the icon is) as a frameless popup that an outside click
// closes; without a tray (plain GNOME) it is an ordinary window, opened at
// start and on reopen. The popover's gear pops up the standard menu, a
// right click on the icon the option menu (KRVPopupMenu). It posts the connection-state notices, and
// turns the extension's authentication prompts into the right window or
// alert: the credential window for typed answers, the certificate alert, the
// biometric check, the SAML sign-in and the OIDC sign-in. A withdrawn prompt
// closes the prompt windows without an answer, and a new prompt window first
// closes the earlier ones unanswered, so an orphan can never answer it.
//
// The connection model holds it as its authentication delegate. What it
// reads of the model (the display state, the notice preference, the
// disconnect) is a set of collaborators, the model's by default, so a test
// drives it without the model. One per process; Qt thread (the main queue).
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/model/vpn_connection.h"
#include "app/sysext/startup_faces.h"
#include "app/ui/windows/agent_view_controller.h"
#include "app/ui/windows/oidc_view_controller.h"
#include "app/ui/windows/popup_menu.h"
#include "app/ui/windows/prompt_window.h"

class QSystemTrayIcon;

namespace krv::app {

class KRVMacAboutViewController;
class KRVMacAuthViewController;
class KRVMenuBarIcon;

class KRVUIController final : public QObject, public KRVVPNConnectionAuthDelegate, public UIHubStartupFace {
  Q_OBJECT

 public:
  struct Collaborators {
    // The model's display state (0 Connected ... 8 Invalid configuration).
    std::function<int32_t()> displayState;
    // The "display connection notifications" preference.
    std::function<bool()> notificationsOn;
    // Ends the tunnel (a prompt that cannot be answered at all).
    std::function<void()> disconnect;
    // Sends an authentication answer (IPC message 2).
    std::function<void(const nlohmann::json& answer)> sendAuthResponse;
    // The popover's own.
    KRVAgentViewController::Collaborators popover = KRVAgentViewController::defaultCollaborators();
    // The menus' own (the controller fills in its hooks).
    KRVPopupMenu::Collaborators menus = KRVPopupMenu::defaultCollaborators();
    // The OIDC sign-in's (its answers go through sendAuthResponse above).
    KRVMacOIDCAuthViewController::Collaborators oidc = KRVMacOIDCAuthViewController::defaultCollaborators();
    // The SAML window's maker (ui/web; the application installs it).
    SamlWindowFactory saml;
    // The configuration window's add sheet (the popover's link while there
    // is no configuration).
    std::function<void()> showAddConfigurationSheet;
    // Told when a sign-in window opens (true) and when the last one closes
    // (false): the status then says that credentials are awaited.
    std::function<void(bool awaiting)> awaitingCredentials;
  };
  // The model's and the IPC's.
  static Collaborators defaultCollaborators();

  explicit KRVUIController(Collaborators collaborators = defaultCollaborators(), QObject* parent = nullptr);
  ~KRVUIController() override;

  // Builds the tray icon, draws the current state and observes status changes.
  void setupUI();
  // Stops observing status changes.
  void shutDown();

  // Opens the popover (UIHubStartupFace: start-up and reopen open it too).
  void openMainWindow() override;
  void closeMainWindow();
  void updateMainWindow();
  // The popover's configuration link: closes the popover and opens the
  // Configurations tab, or its add sheet while there is no configuration.
  void configurationLinkActivated();
  bool isMainWindowShown() const;
  // Ctrl-W: closes the focused one of the child windows the controller
  // keeps (the About window, the popover in window form). Nothing when none
  // has the focus; false then, and the shortcut filter closes the focused
  // window itself (a prompt window's close is its cancel).
  bool closeActiveChildWindow();
  // A click on the tray icon: opens or closes the popover.
  void iconClicked();

  // The About window: made on first use, shown or brought forward; its
  // close drops it.
  void showAbout();
  KRVMacAboutViewController* aboutWindow() const;

  // A modal alert with the text and one "OK" button.
  static void showAlertMsg(const std::string& text);

  void receivedAuthRequest(const nlohmann::json& prompt) override;
  void receivedCancelAuthRequest() override;
  void closeAuthWindow();

  void showAuthDialogWithData(const nlohmann::json& prompt);
  void showCertAlertWithData(const nlohmann::json& prompt);
  void showOidcAuthDialogWithData(const nlohmann::json& prompt);
  void showSamlAuthDialogWithData(const nlohmann::json& prompt);

  void receivedConnectionStateChange();
  void updateMenuBarImageForConnectionState(int32_t state);
  void postUserNotificationForConnectionState(int32_t state);

  QSystemTrayIcon* menuBarItem() const { return menuBarItem_; }

 protected:
  // Notes when the popup popover closes (an outside click).
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:
  // The image the tray icon shows (empty before the first).
  const std::string& menuBarImage() const { return menuBarImage_; }
  KRVMacAuthViewController* credentialsAuthWindow() const;
  KRVMacOIDCAuthViewController* oidcAuthWindow() const { return oidcAuthWindow_.data(); }
  KRVPromptWindow* samlAuthWindow() const { return samlAuthWindow_.data(); }
  KRVAgentViewController* popover() const { return popover_; }
  KRVPopupMenu* mainMenu() const { return mainMenu_; }
  KRVPopupMenu* altMenu() const { return altMenu_; }

 private:
  // A sign-in window opened or closed: tells the collaborator whether one
  // waits and redraws the popover.
  void promptWindowsChanged();
  void showMenuBarImage(const std::string& image);
  // Closes the popover when it is the tray's popup, before a prompt window shows.
  void yieldKeyboardToPrompt();
  // Moves the popover to `at`, kept whole inside the screen's free area.
  void placePopover(QPoint at);

  Collaborators collaborators_;
  bool awaitingCredentials_ = false;
  std::unique_ptr<KRVMenuBarIcon> icon_;
  QSystemTrayIcon* menuBarItem_ = nullptr;
  KRVAgentViewController* popover_ = nullptr;  // owned by this controller
  KRVPopupMenu* mainMenu_ = nullptr;           // children of this controller
  KRVPopupMenu* altMenu_ = nullptr;
  // When the popup popover last closed (process clock): a click on the icon
  // closes the popup first, and that click must not open it again.
  uint64_t popoverClosedAtMs_ = 0;
  std::string menuBarImage_;
  QPointer<KRVMacAuthViewController> credentialsAuthWindow_;
  QPointer<KRVMacAboutViewController> aboutWindow_;
  QPointer<KRVMacOIDCAuthViewController> oidcAuthWindow_;
  QPointer<KRVPromptWindow> samlAuthWindow_;
  uint64_t statusObserver_ = 0;
};

}  // namespace krv::app
