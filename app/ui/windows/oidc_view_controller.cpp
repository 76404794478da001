#include "app/ui/windows/oidc_view_controller.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QUrl>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/vpn_connection.h"
#include "app/ui/prompts/auth_prompt_settings.h"
#include "localization/localizations.h"
#include "ui_oidc_window.h"

namespace krv::app {

using json = nlohmann::json;

KRVMacOIDCAuthViewController::Collaborators KRVMacOIDCAuthViewController::defaultCollaborators() {
  Collaborators c;
  c.sendAuthResponse = [](const json& answer) { KRVAppIpc::sendAuthResponseWithData(answer, nullptr); };
  c.isDisconnected = [] { return KRVVPNConnection::instance()->isDisconnected(); };
  c.openUrl = [](const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  };
  return c;
}

KRVMacOIDCAuthViewController::KRVMacOIDCAuthViewController(Collaborators collaborators, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::OIDCAuthWindow>()), c_(std::move(collaborators)) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  ui_->loadingLabel->setText(QString::fromStdString(Localizations::Authenticating()));
  connect(ui_->buttonCancel, &QDialogButtonBox::rejected, this, [this] {
    if (aus_) aus_->cancel();
  });
}

KRVMacOIDCAuthViewController::~KRVMacOIDCAuthViewController() { withdraw(); }

bool KRVMacOIDCAuthViewController::isValidDictionary(const json& prompt) {
  return promptHas(prompt, "AuthTargetURL") && promptHas(prompt, "AuthResponseURL");
}

bool KRVMacOIDCAuthViewController::isSignInPending() const { return aus_ && aus_->isPending(); }

void KRVMacOIDCAuthViewController::showEvent(QShowEvent* event) {
  setWindowTitle(QString::fromStdString(Localizations::TessaruLogonTitle()));
  QWidget::showEvent(event);
}

void KRVMacOIDCAuthViewController::closeEvent(QCloseEvent* event) {
  // Closing the window is the user's cancel while the sign-in waits.
  if (isSignInPending()) aus_->cancel();
  QWidget::closeEvent(event);
}

void KRVMacOIDCAuthViewController::startSignIn(const json& prompt) {
  ui_->loadingLabel->setText(QString::fromStdString(Localizations::Authenticating()));
  configDictionary_ = prompt;
  const std::string target = promptText(prompt, "AuthTargetURL").value_or("");
  QPointer<KRVMacOIDCAuthViewController> self(this);
  aus_ = KRVOidcSession::begin(target, c_.openUrl,
                               [self](const std::optional<std::string>& url, std::optional<int> error) {
                                 if (self) self->completed(url, error);
                               });
}

void KRVMacOIDCAuthViewController::completed(const std::optional<std::string>& callbackUrl,
                                             std::optional<int> errorCode) {
  const bool dropped = withdrawn_ || (c_.isDisconnected && c_.isDisconnected());
  if (!dropped) {
    if (errorCode) {
      KRVEventLog::instance().debug("OIDC Dialog: OIDC callback error " + std::to_string(*errorCode));
      if (*errorCode == kOidcErrorCanceledLogin && c_.sendAuthResponse)
        c_.sendAuthResponse(json{{"AuthAction", "AuthActionCancel"}});
    } else if (callbackUrl) {
      submit(json{{"AuthOIDCResponseCode", *callbackUrl}});
    }
  }
  hide();
  emit finished();
}

void KRVMacOIDCAuthViewController::submit(json answer) {
  KRVEventLog::instance().debug("OIDC Dialog: Submitting OIDC auth response");
  answer["AuthAction"] = "AuthActionSubmit";
  if (c_.sendAuthResponse) c_.sendAuthResponse(answer);
}

void KRVMacOIDCAuthViewController::withdraw() {
  withdrawn_ = true;
  if (isSignInPending()) aus_->cancel();
  hide();
}

}  // namespace krv::app
