// The OIDC sign-in through the menu-bar controller with a recording browser:
// the whole callback address (query included) is the answer, the vehicle
// window's Cancel sends exactly one cancel, a dictionary without
// "AuthResponseURL" starts nothing, a result while disconnected is dropped,
// a browser that cannot open answers nothing, and a newer prompt or a
// withdrawal ends the earlier sign-in without an answer.
#include <QDialogButtonBox>
#include <QPushButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app/ui/windows/menu_bar_controller.h"
#include "tests/app/ui/windows/qt/window_test_env.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

using json = nlohmann::json;

namespace {
const char kCallback[] = "com.korvalis.strandway://krv/oidc/code-callback?code=Zm9v&state=s1";
}

class OidcWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    env_ = std::make_unique<testing::WindowTestEnv>();
    sent_.clear();
    opened_.clear();
    disconnected_ = false;
    browserWorks_ = true;
    KRVUIController::Collaborators c = testing::quietControllerCollaborators();
    c.sendAuthResponse = [this](const json& answer) { sent_.push_back(answer); };
    c.oidc.isDisconnected = [this] { return disconnected_; };
    c.oidc.openUrl = [this](const std::string& url) {
      opened_.push_back(url);
      return browserWorks_;
    };
    controller_ = std::make_unique<KRVUIController>(std::move(c));
    controller_->setupUI();
  }

  void cleanup() {
    controller_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    env_.reset();
  }

  void callbackAddressIsSentWhole() {
    controller_->receivedAuthRequest(prompt());
    QCOMPARE(opened_, (std::vector<std::string>{"https://idp.example/authorize?client_id=krv&state=s1"}));
    QVERIFY(controller_->oidcAuthWindow() && controller_->oidcAuthWindow()->isVisible());
    // Other addresses do not complete it.
    QVERIFY(!KRVOidcSession::deliverCallbackUrl("com.korvalis.strandway://krv/oidc/other?code=1"));
    QVERIFY(!KRVOidcSession::deliverCallbackUrl("https://krv/oidc/code-callback?code=1"));
    QVERIFY(KRVOidcSession::deliverCallbackUrl(kCallback));
    QCOMPARE(sent_.size(), size_t{1});
    QCOMPARE(sent_[0], (json{{"AuthOIDCResponseCode", kCallback}, {"AuthAction", "AuthActionSubmit"}}));
    // Once only.
    QVERIFY(!KRVOidcSession::deliverCallbackUrl(kCallback));
    QCOMPARE(sent_.size(), size_t{1});
  }

  void cancelSendsOneCancel() {
    controller_->receivedAuthRequest(prompt());
    auto* box = controller_->oidcAuthWindow()->findChild<QDialogButtonBox*>(QStringLiteral("buttonCancel"));
    QVERIFY(box);
    box->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(sent_, (std::vector<json>{json{{"AuthAction", "AuthActionCancel"}}}));
    QVERIFY(!KRVOidcSession::deliverCallbackUrl(kCallback));
    QCOMPARE(sent_.size(), size_t{1});
  }

  void nothingStartsWithoutTheResponseAddress() {
    json p = prompt();
    p.erase("AuthResponseURL");
    controller_->receivedAuthRequest(p);
    QVERIFY(opened_.empty());
    QVERIFY(!controller_->oidcAuthWindow());
    QVERIFY(sent_.empty());
  }

  void droppedWhileDisconnectedOrWithoutABrowser() {
    controller_->receivedAuthRequest(prompt());
    disconnected_ = true;
    QVERIFY(KRVOidcSession::deliverCallbackUrl(kCallback));
    QVERIFY(sent_.empty());
    disconnected_ = false;
    browserWorks_ = false;
    controller_->receivedAuthRequest(prompt());
    QVERIFY(!KRVOidcSession::hasPendingSession());
    QVERIFY(sent_.empty());
  }

  void newerPromptAndWithdrawalAnswerNothing() {
    controller_->receivedAuthRequest(prompt());
    controller_->receivedAuthRequest(prompt());
    QVERIFY(sent_.empty());  // the first ended without a cancel
    QVERIFY(KRVOidcSession::hasPendingSession());
    controller_->receivedCancelAuthRequest();
    QVERIFY(!controller_->oidcAuthWindow());
    QVERIFY(!KRVOidcSession::hasPendingSession());
    QVERIFY(sent_.empty());
  }

 private:
  static json prompt() {
    return json{{"AuthPromptType", 34},
                {"AuthTargetURL", "https://idp.example/authorize?client_id=krv&state=s1"},
                {"AuthResponseURL", "https://vpn.example/oidc"}};
  }

  std::unique_ptr<testing::WindowTestEnv> env_;
  std::unique_ptr<KRVUIController> controller_;
  std::vector<json> sent_;
  std::vector<std::string> opened_;
  bool disconnected_ = false;
  bool browserWorks_ = true;
};

KRV_QT_TEST(OidcWindowTest)

}  // namespace krv::app

#include "oidc_window_test.moc"
