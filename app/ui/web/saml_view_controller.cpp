#include "app/ui/web/saml_view_controller.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <mutex>
#include <set>

#include "app/log/event_log.h"
#include "app/ui/prompts/auth_prompt_settings.h"
#include "app/ui/prompts/oidc_session.h"
#include "app/ui/prompts/saml_response.h"
#include "localization/localizations.h"

namespace krv::app {

namespace {

using json = nlohmann::json;

// The page's forms as the rules read them: [{"action", "fields": [{"name", "value", "type"}]}],
// the fields a browser would post (named, enabled, checked where that applies, no files or buttons).
constexpr char kFormsScript[] = R"js((function() {
  var skip = {submit: 1, button: 1, reset: 1, image: 1, file: 1};
  return JSON.stringify(Array.prototype.map.call(document.forms, function(f) {
    var fields = [];
    Array.prototype.forEach.call(f.elements, function(e) {
      var type = (e.type || '').toLowerCase();
      if (!e.name || e.disabled || skip[type]) return;
      if ((type == 'checkbox' || type == 'radio') && !e.checked) return;
      fields.push({name: e.name, value: String(e.value), type: type});
    });
    return {action: f.action, fields: fields};
  }));
})();)js";

constexpr char kColorSchemeScript[] =
    "var style = document.createElement('style'); style.innerHTML = ':root { color-scheme: light dark; }'; "
    "document.head.appendChild(style);";

void debug(const std::string& text) { KRVEventLog::instance().debug(text); }

// Requests to a response address being waited for never leave the device.
// The interceptor runs on the browser's IO thread.
class ResponseInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const std::string url = info.requestUrl().toString(QUrl::FullyEncoded).toStdString();
    std::lock_guard<std::mutex> g(mu);
    for (const std::string& response : blocked) {
      if (samlResponseMatches(url, response)) {
        info.block(true);
        return;
      }
    }
  }
  std::mutex mu;
  std::multiset<std::string> blocked;
};

ResponseInterceptor& interceptor() {
  static ResponseInterceptor* i = new ResponseInterceptor;  // lives as long as the profile
  return *i;
}

bool loadableScheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("data") ||
         scheme == QLatin1String("about") || scheme == QLatin1String("blob");
}

}  // namespace

// Blocks one response address while its window lives.
class SamlResponseBlocker {
 public:
  explicit SamlResponseBlocker(std::string url) : url_(std::move(url)) {
    std::lock_guard<std::mutex> g(interceptor().mu);
    interceptor().blocked.insert(url_);
  }
  ~SamlResponseBlocker() {
    std::lock_guard<std::mutex> g(interceptor().mu);
    const auto it = interceptor().blocked.find(url_);
    if (it != interceptor().blocked.end()) interceptor().blocked.erase(it);
  }

 private:
  std::string url_;
};

// The window's page: every navigation is decided here.
class SamlPage final : public QWebEnginePage {
 public:
  SamlPage(QWebEngineProfile* profile, KRVMacSAMLAuthViewController* window)
      : QWebEnginePage(profile, window), window_(window) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    debug("SAML Dialog: Webview redirect to " + samlUrlForLog(text));
    if (window_->responseUrl_ && samlResponseMatches(text, *window_->responseUrl_)) {
      debug("SAML Dialog: Intercept SAML response");
      window_->interceptResponse();
      return false;
    }
    if (isMainFrame && !loadableScheme(url)) {
      debug("SAML Dialog: Refusing to load " + samlUrlForLog(text));
      return false;
    }
    return true;
  }

 private:
  KRVMacSAMLAuthViewController* window_;
};

QWebEngineProfile* KRVMacSAMLAuthViewController::sharedProfile() {
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile(QString::fromLatin1(kSamlProfileName));
    p->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    p->setUrlRequestInterceptor(&interceptor());
    return p;
  }();
  return profile;
}

bool KRVMacSAMLAuthViewController::isValidDictionary(const json& prompt) {
  return promptHas(prompt, "AuthTargetURL") && promptHas(prompt, "AuthResponseURL");
}

SamlWindowFactory KRVMacSAMLAuthViewController::factory() {
  SamlWindowFactory f;
  f.isValidDictionary = &KRVMacSAMLAuthViewController::isValidDictionary;
  f.create = [](const json& prompt, std::function<void(const json&)> send) -> KRVPromptWindow* {
    return new KRVMacSAMLAuthViewController(prompt, std::move(send));
  };
  return f;
}

KRVMacSAMLAuthViewController::KRVMacSAMLAuthViewController(const json& prompt, Sender send, QWidget* parent)
    : KRVPromptWindow(parent), configDictionary_(prompt), send_(std::move(send)) {
  setObjectName(QStringLiteral("SAMLAuthWindow"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  resize(520, 640);
  auto* rows = new QVBoxLayout(this);
  loadingLabel_ = new QLabel(QString::fromStdString(Localizations::Authenticating()), this);
  loadingLabel_->setObjectName(QStringLiteral("loadingLabel"));
  webView_ = new QWebEngineView(this);
  webView_->setObjectName(QStringLiteral("webView"));
  page_ = new SamlPage(sharedProfile(), this);
  webView_->setPage(page_);
  auto* buttons = new QHBoxLayout;
  restartButton_ = new QPushButton(this);
  restartButton_->setObjectName(QStringLiteral("restartButton"));
  cancelButton_ = new QPushButton(this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  buttons->addWidget(restartButton_);
  buttons->addStretch(1);
  buttons->addWidget(cancelButton_);
  rows->addWidget(loadingLabel_);
  rows->addWidget(webView_, 1);
  rows->addLayout(buttons);
  connect(cancelButton_, &QPushButton::clicked, this, &KRVMacSAMLAuthViewController::doCancel);
  connect(restartButton_, &QPushButton::clicked, this, &KRVMacSAMLAuthViewController::doRestart);
  connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) {
    loadingLabel_->hide();
    page_->runJavaScript(QString::fromLatin1(kColorSchemeScript));
  });
  connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
    loadingLabel_->hide();
    // A load cancelled by the interception is no error.
    if (info.errorCode() == -3 || answered_ || info.url().scheme() == QLatin1String("data")) return;
    debug("SAML Dialog: A navigation error occurred: " + info.errorString().toStdString());
    loadErrorHTML();
  });
}

KRVMacSAMLAuthViewController::~KRVMacSAMLAuthViewController() {
  // The page goes before the profile it uses is left behind.
  webView_->setPage(nullptr);
  delete page_;
}

void KRVMacSAMLAuthViewController::showEvent(QShowEvent* event) {
  KRVPromptWindow::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  setWindowTitle(QString::fromStdString(Localizations::TessaruLogonTitle()));
  cancelButton_->setText(QString::fromStdString(Localizations::Cancel()));
  restartButton_->setText(QString::fromStdString(Localizations::Restart()));
  targetUrl_ = promptText(configDictionary_, "AuthTargetURL");
  responseUrl_ = promptText(configDictionary_, "AuthResponseURL");
  if (responseUrl_ && !isWebUrl(*responseUrl_)) responseUrl_.reset();
  postData_ = promptText(configDictionary_, "AuthPostData");
  if (responseUrl_) blocker_ = std::make_unique<SamlResponseBlocker>(*responseUrl_);
  sharedProfile()->cookieStore()->deleteSessionCookies();
  if (promptText(configDictionary_, "FlushBrowser") == "true") clearCookies();
  loadTargetUrl();
}

void KRVMacSAMLAuthViewController::closeEvent(QCloseEvent* event) {
  // Closing the window is a cancel.
  if (!answered_) doCancel();
  KRVPromptWindow::closeEvent(event);
}

void KRVMacSAMLAuthViewController::loadTargetUrl() {
  errorPage_ = false;
  if (!targetUrl_ || !responseUrl_ || !isWebUrl(*targetUrl_)) {
    debug("SAML Dialog: Target URL or Response URL do not have values, load error message");
    loadErrorHTML();
    return;
  }
  QWebEngineHttpRequest request(QUrl(QString::fromStdString(*targetUrl_), QUrl::StrictMode));
  if (postData_) {
    debug("SAML Dialog: Load POST authentication request");
    request.setMethod(QWebEngineHttpRequest::Post);
    request.setPostData(QByteArray::fromStdString(*postData_));
    request.setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded"));
  }
  debug("SAML Dialog: Load redirect authentication request");
  page_->load(request);
}

void KRVMacSAMLAuthViewController::loadErrorHTML() {
  errorPage_ = true;
  page_->setHtml(QString::fromLatin1(kSamlErrorHtml));
}

void KRVMacSAMLAuthViewController::clearCookies() {
  sharedProfile()->cookieStore()->deleteAllCookies();
  debug("SAML Dialog: Cleared SAML cookies");
}

void KRVMacSAMLAuthViewController::interceptResponse() {
  if (answered_ || !responseUrl_) return;
  // Qt 6.4 shows no request body here: the page's form that posts to the
  // response address is serialised instead.
  QPointer<KRVMacSAMLAuthViewController> self(this);
  page_->runJavaScript(QString::fromLatin1(kFormsScript), [self](const QVariant& result) {
    if (!self || self->answered_) return;
    std::vector<SamlForm> forms;
    const std::string text = result.toString().toStdString();
    std::optional<std::string> assertion;
    if (succeeded(parseSamlForms(text, &forms))) assertion = samlAssertionFromForms(forms, *self->responseUrl_);
    if (!assertion) {
      debug("SAML Dialog: Error getting SAML Response from IdP");
      self->loadErrorHTML();
      return;
    }
    self->submit(json{{"AuthSAMLAssertion", *assertion}});
  });
}

void KRVMacSAMLAuthViewController::submit(json answer) {
  if (answered_) return;
  answered_ = true;
  debug("SAML Dialog: Submitting SAML auth response");
  answer["AuthAction"] = "AuthActionSubmit";
  if (send_) send_(answer);
  finish();
}

void KRVMacSAMLAuthViewController::doCancel() {
  if (answered_) return;
  answered_ = true;
  debug("SAML Dialog: Submitting SAML auth cancel");
  if (send_) send_(json{{"AuthAction", "AuthActionCancel"}});
  finish();
}

void KRVMacSAMLAuthViewController::doRestart() {
  debug("SAML Dialog: Restart SAML auth - clear cookies and load target URL");
  clearCookies();
  loadTargetUrl();
}

void KRVMacSAMLAuthViewController::withdraw() {
  answered_ = true;
  finish();
}

void KRVMacSAMLAuthViewController::finish() {
  if (finished_) return;
  finished_ = true;
  page_->triggerAction(QWebEnginePage::Stop);
  hide();
  emit finished();
}

}  // namespace krv::app
