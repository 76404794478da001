// KRVMacSAMLAuthViewController: the SAML sign-in (prompt type 33) in an
// embedded browser (QtWebEngine). It loads the identity provider's sign-in
// page ("AuthTargetURL", posting "AuthPostData" when given; only http and
// https addresses load), lets the user sign in, catches the navigation to
// "AuthResponseURL" (compared in lower case) before it leaves the device and
// answers with "AuthSAMLAssertion": the URL-encoded fields of the form that
// posts to the response address (never another form, never a password
// field). A request interceptor blocks every request to the response
// address as well. No such form gives the error page; the user can restart
// or cancel.
//
// The browser's profile is a persistent named one, so the identity
// provider's persistent cookies are presented again at the next sign-in;
// session cookies are deleted each time the window appears, all cookies for
// "FlushBrowser" "true" and on Restart. Log lines show addresses without
// their query. Qt thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ui/windows/prompt_window.h"

class QLabel;
class QPushButton;
class QWebEngineProfile;
class QWebEngineView;

namespace krv::app {

inline constexpr char kSamlProfileName[] = "krv-saml";
inline constexpr char kSamlErrorHtml[] =
    "<html><strong>Note:</strong> SAML Challenge unable to load. Please cancel and contact your system "
    "administrator.</html>";

class SamlPage;
class SamlResponseBlocker;

class KRVMacSAMLAuthViewController final : public KRVPromptWindow {
  Q_OBJECT
  // For those that reach the window through Qt only (it lives in a module).
  Q_PROPERTY(bool showsErrorPage READ showsErrorPage)

 public:
  using Sender = std::function<void(const nlohmann::json&)>;

  KRVMacSAMLAuthViewController(const nlohmann::json& prompt, Sender send, QWidget* parent = nullptr);
  ~KRVMacSAMLAuthViewController() override;

  static bool isValidDictionary(const nlohmann::json& prompt);
  // The application's factory of these windows.
  static SamlWindowFactory factory();
  // The persistent profile every SAML window shares (made on first use).
  static QWebEngineProfile* sharedProfile();

  void withdraw() override;
  void doCancel();
  void doRestart();
  // The error page is showing.
  bool showsErrorPage() const { return errorPage_; }
  QWebEngineView* webView() const { return webView_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class SamlPage;
  void loadTargetUrl();
  void loadErrorHTML();
  void clearCookies();
  // The navigation to the response address was caught: takes the assertion from the page.
  void interceptResponse();
  void submit(nlohmann::json answer);
  void finish();

  nlohmann::json configDictionary_;
  Sender send_;
  std::optional<std::string> targetUrl_;
  std::optional<std::string> responseUrl_;
  std::optional<std::string> postData_;
  QWebEngineView* webView_ = nullptr;
  SamlPage* page_ = nullptr;
  QLabel* loadingLabel_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* restartButton_ = nullptr;
  std::unique_ptr<SamlResponseBlocker> blocker_;
  bool answered_ = false;
  bool finished_ = false;
  bool errorPage_ = false;
  bool appeared_ = false;
};

}  // namespace krv::app
