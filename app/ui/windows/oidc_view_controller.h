// KRVMacOIDCAuthViewController: the OIDC sign-in (prompt type 34). The
// sign-in runs in the user's own browser, opened at the prompt's
// "AuthTargetURL"; the identity provider's redirect to the application's
// callback address comes back through `krv-app URL` and completes the
// session (KRVOidcSession), whose whole address is sent as
// "AuthOIDCResponseCode". A browser cannot report a cancel, so this small
// vehicle window stays open with "Authenticating..." and a Cancel button,
// which ends the session as the user's cancel (one cancel answer). A result
// that arrives while the VPN is disconnected is dropped; withdraw() ends it
// without an answer. Qt thread (the main queue).
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ui/prompts/oidc_session.h"

namespace Ui {
class OIDCAuthWindow;
}

namespace krv::app {

class KRVMacOIDCAuthViewController final : public QWidget {
  Q_OBJECT

 public:
  struct Collaborators {
    std::function<void(const nlohmann::json& answer)> sendAuthResponse;
    // The model's isDisconnected.
    std::function<bool()> isDisconnected;
    // Opens the address in the user's browser.
    KRVOidcSession::Opener openUrl;
  };
  static Collaborators defaultCollaborators();

  explicit KRVMacOIDCAuthViewController(Collaborators collaborators = defaultCollaborators(), QWidget* parent = nullptr);
  ~KRVMacOIDCAuthViewController() override;

  // Both "AuthTargetURL" and "AuthResponseURL" are present.
  static bool isValidDictionary(const nlohmann::json& prompt);
  void startSignIn(const nlohmann::json& prompt);
  // Closes the window; a pending sign-in ends without an answer.
  void withdraw();
  bool isSignInPending() const;

 signals:
  void finished();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void completed(const std::optional<std::string>& callbackUrl, std::optional<int> errorCode);
  void submit(nlohmann::json answer);

  std::unique_ptr<Ui::OIDCAuthWindow> ui_;
  Collaborators c_;
  nlohmann::json configDictionary_;
  std::shared_ptr<KRVOidcSession> aus_;
  bool withdrawn_ = false;
};

}  // namespace krv::app
