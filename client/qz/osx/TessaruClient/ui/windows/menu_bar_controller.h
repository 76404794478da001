// KRVUIController: the application's interface hub on the desktop's tray.
// It owns the tray icon (its image per display state and the "connecting"
// animation of KRVMenuBarIcon), posts the connection-state notices, and
// turns the extension's authentication prompts into the right window or
// alert: the credential window for typed answers, the certificate alert, the
// biometric check. A withdrawn prompt closes the prompt windows without an
// answer, and a new credential prompt first closes the earlier prompt
// windows unanswered, so an orphan window can never answer the new prompt.
//
// The connection model holds it as its authentication delegate. What it
// reads of the model (the display state, the notice preference, the
// disconnect) is a set of collaborators, the model's by default, so a test
// drives it without the model. One per process; Qt thread (the main queue).
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/qz/osx/TessaruClient/model/vpn_connection.h"

class QSystemTrayIcon;

namespace krv::app {

class KRVMacAuthViewController;
class KRVMenuBarIcon;

class KRVUIController final : public QObject, public KRVVPNConnectionAuthDelegate {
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
  };
  // The model's and the IPC's.
  static Collaborators defaultCollaborators();

  explicit KRVUIController(Collaborators collaborators = defaultCollaborators(), QObject* parent = nullptr);
  ~KRVUIController() override;

  // Builds the tray icon, draws the current state and observes status changes.
  void setupUI();
  // Stops observing status changes.
  void shutDown();

  // A modal alert with the text and one "OK" button.
  static void showAlertMsg(const std::string& text);

  void receivedAuthRequest(const nlohmann::json& prompt) override;
  void receivedCancelAuthRequest() override;
  void closeAuthWindow();

  void showAuthDialogWithData(const nlohmann::json& prompt);
  void showCertAlertWithData(const nlohmann::json& prompt);

  void receivedConnectionStateChange();
  void updateMenuBarImageForConnectionState(int32_t state);
  void postUserNotificationForConnectionState(int32_t state);

  QSystemTrayIcon* menuBarItem() const { return menuBarItem_; }
  // The image the tray icon shows (empty before the first).
  const std::string& menuBarImage() const { return menuBarImage_; }
  KRVMacAuthViewController* credentialsAuthWindow() const { return credentialsAuthWindow_.data(); }

 private:
  void showMenuBarImage(const std::string& image);

  Collaborators collaborators_;
  std::unique_ptr<KRVMenuBarIcon> icon_;
  QSystemTrayIcon* menuBarItem_ = nullptr;
  std::string menuBarImage_;
  QPointer<KRVMacAuthViewController> credentialsAuthWindow_;
  uint64_t statusObserver_ = 0;
};

}  // namespace krv::app
