// The credential prompt window: every way a prompt is given up answers with
// exactly one cancel and shows nothing; the system PIN answers by itself
// after 10 s of virtual time; the domain input follows the typed user name
// only while the window filled it; the error line grows the window only for
// a taller message; a valid answer is sent once with "AuthActionSubmit";
// the keyboard starts in the first empty input, and OK and Enter wait until
// the rows the prompt needs are filled.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app/ui/prompts/auth_prompt_settings.h"
#include "app/ui/windows/auth_view_controller.h"
#include "localization/localizations.h"
#include "tests/app/ui/windows/qt/json_metatype.h"
#include "tests/app/ui/windows/qt/window_test_env.h"
#include "tests/fixtures/qt/qt_test_main.h"


namespace krv::app {
namespace {

using json = nlohmann::json;

const json kCancel = {{"AuthAction", "AuthActionCancel"}};

// A window whose answers are recorded.
struct Window {
  Window() : controller([this](const json& answer) { sent.push_back(answer); }) {}
  QLineEdit* input(const char* name) { return controller.findChild<QLineEdit*>(QString::fromLatin1(name)); }
  std::vector<json> sent;
  KRVMacAuthViewController controller;
};

}  // namespace

class AuthWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { env_ = std::make_unique<testing::WindowTestEnv>(); }
  void cleanup() { env_.reset(); }

  void everyAbortSendsOneCancel_data() {
    QTest::addColumn<bool>("missing");
    QTest::addColumn<json>("prompt");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<int>("alertsShown");
    QTest::newRow("no dictionary") << true << json() << QList<int>{} << 0;
    QTest::newRow("no prompt type") << false << json{{"AuthName", "alice"}} << QList<int>{} << 0;
    QTest::newRow("unsupported type 9") << false << json{{"AuthPromptType", 9}} << QList<int>{} << 0;
    QTest::newRow("new PIN without selectable") << false << json{{"AuthPromptType", 6}} << QList<int>{} << 0;
    QTest::newRow("user PIN without max")
        << false << json{{"AuthPromptType", 6}, {"AuthNewPinUserSelectable", "1"}, {"AuthNewPinMin", "4"}}
        << QList<int>{} << 0;
    QTest::newRow("system PIN missing")
        << false << json{{"AuthPromptType", 6}, {"AuthNewPinUserSelectable", "0"}} << QList<int>{} << 0;
    const json systemPin = {{"AuthPromptType", 6}, {"AuthNewPinUserSelectable", "0"}, {"AuthNewPin", "246810"}};
    QTest::newRow("system PIN refused") << false << systemPin << QList<int>{1001} << 1;
    QTest::newRow("system PIN not accepted") << false << systemPin << QList<int>{1000, 1001} << 2;
    QTest::newRow("no alert could be shown") << false << systemPin << QList<int>{kAlertNotShown} << 1;
    QTest::newRow("type change declined")
        << false << json{{"AuthPromptType", 23}, {"AuthDisplayTypeChangeWarning", "1"}} << QList<int>{1001} << 1;
  }

  void everyAbortSendsOneCancel() {
    QFETCH(bool, missing);
    QFETCH(json, prompt);
    QFETCH(QList<int>, answers);
    QFETCH(int, alertsShown);
    for (int a : answers) env_->alerts.runner->answers.push_back(a);
    Window w;
    QVERIFY(!w.controller.prepareForDisplayWithConfig(missing ? std::nullopt : std::optional<json>(prompt)));
    QCOMPARE(w.sent.size(), size_t{1});
    QCOMPARE(w.sent[0], kCancel);
    QCOMPARE(static_cast<int>(env_->alerts.runner->shown.size()), alertsShown);
    QVERIFY(!w.controller.isVisible());
    QVERIFY(!w.controller.hasSystemPinTimer());
    // Nothing further answers for it.
    w.controller.doOk();
    w.controller.doCancel();
    QCOMPARE(w.sent.size(), size_t{1});
  }

  void systemPinAnswersItselfAfterTenSeconds() {
    env_->alerts.runner->answers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(
        json{{"AuthPromptType", 6}, {"AuthNewPinUserSelectable", 0}, {"AuthNewPin", "246810"}}));
    QCOMPARE(env_->alerts.runner->shown.size(), size_t{2});
    QCOMPARE(env_->alerts.runner->shown[1].buttons, (std::vector<std::string>{Localizations::Yes(), Localizations::No()}));
    w.controller.show();
    // The single row shows the PIN.
    QVERIFY(w.controller.findChildren<QLabel*>().size() >= 2);
    env_->dispatch.advanceAndPump(env_->clock, kSystemPinDisplayMs - 1, 1000);
    QVERIFY(w.sent.empty());
    env_->dispatch.advanceAndPump(env_->clock, 1);
    QCOMPARE(w.sent.size(), size_t{1});
    QCOMPARE(w.sent[0], (json{{"AuthNewPin", "246810"}, {"AuthAction", "AuthActionSubmit"}}));
    QVERIFY(!w.controller.isVisible());
    w.controller.doOk();
    QCOMPARE(w.sent.size(), size_t{1});
  }

  void closingBeforeTheTimerStopsIt() {
    env_->alerts.runner->answers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(
        json{{"AuthPromptType", 6}, {"AuthNewPinUserSelectable", 0}, {"AuthNewPin", "246810"}}));
    QVERIFY(w.controller.hasSystemPinTimer());
    w.controller.doCancel();
    QVERIFY(!w.controller.hasSystemPinTimer());
    env_->dispatch.advanceAndPump(env_->clock, kSystemPinDisplayMs * 2, 1000);
    QCOMPARE(w.sent.size(), size_t{1});
    QCOMPARE(w.sent[0], kCancel);
  }

  void domainFollowsTheTypedUserName() {
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(json{{"AuthPromptType", 12}, {"AuthAllowIdentityChange", "1"}}));
    QLineEdit* name = w.input("AuthName");
    QLineEdit* domain = w.input("AuthDomain");
    QVERIFY(name && domain && w.controller.domainTextField() == domain);
    QTest::keyClicks(name, QStringLiteral("CORP\\user1"));
    QCOMPARE(domain->text(), QStringLiteral("CORP"));
    QVERIFY(!domain->isEnabled());
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("user1"));
    QCOMPARE(domain->text(), QString());
    QVERIFY(domain->isEnabled());
    // A domain the user typed survives further edits of the name.
    QTest::keyClicks(domain, QStringLiteral("MYDOM"));
    QTest::keyClicks(name, QStringLiteral("x"));
    QCOMPARE(domain->text(), QStringLiteral("MYDOM"));
    // The name with a domain of the form user@domain.
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("bob@corp.example"));
    QCOMPARE(domain->text(), QStringLiteral("corp.example"));
    QVERIFY(!domain->isEnabled());
  }

  void domainFromThePromptIsKept() {
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(
        json{{"AuthPromptType", 12}, {"AuthAllowIdentityChange", "1"}, {"AuthName", "CORP\\user1"}}));
    QLineEdit* name = w.input("AuthName");
    QLineEdit* domain = w.input("AuthDomain");
    QCOMPARE(domain->text(), QStringLiteral("CORP"));
    QVERIFY(!domain->isEnabled());
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("user1"));
    QVERIFY(domain->isEnabled());
    QCOMPARE(domain->text(), QStringLiteral("CORP"));
  }

  void errorLineGrowsOnlyForTallerMessages() {
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(json{{"AuthPromptType", 1}, {"AuthName", "alice"}}));
    const int before = w.controller.height();
    w.controller.doOk();  // empty old password
    QVERIFY(w.sent.empty());
    QVERIFY(w.controller.errorTextField());
    QCOMPARE(w.controller.errorTextField()->text(), QString::fromStdString(Localizations::OldPasswordCannotBeEmpty()));
    const int withError = w.controller.height();
    QVERIFY(withError > before);
    w.controller.setError("Short.");
    QCOMPARE(w.controller.height(), withError);
    const int lineHeight = w.controller.errorTextField()->height();
    std::string tall;
    for (int i = 0; i < 12; ++i) tall += "The server refused the new password for a reason it explains at length. ";
    w.controller.setError(tall);
    QVERIFY(w.controller.errorTextField()->height() > lineHeight);
    // The line takes its wrapped height plus 8; the window grows by the
    // wrapped height minus the line's previous height.
    QCOMPARE(w.controller.height() - withError, (w.controller.errorTextField()->height() - 8) - lineHeight);
    // Every control stays inside the window, above the buttons.
    const int buttonsTop = w.controller.findChild<QPushButton*>(QStringLiteral("buttonOk"))->geometry().top();
    QVERIFY(w.controller.errorTextField()->geometry().bottom() < buttonsTop);
    QVERIFY(w.controller.findChild<QLabel*>(QStringLiteral("tessaruIconImageView"))->geometry().top() >= 0);
  }

  void promptErrorOpensWithTheLine() {
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(
        json{{"AuthPromptType", 12}, {"AuthError", "Login failed."}, {"AuthAllowIdentityChange", "1"}}));
    QVERIFY(w.controller.errorTextField());
    QCOMPARE(w.controller.errorTextField()->text(), QStringLiteral("Login failed."));
  }

  void validAnswerIsSentOnce() {
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(
        json{{"AuthPromptType", 12}, {"AuthName", "alice"}, {"AuthAllowIdentityChange", "1"}}));
    w.controller.show();
    QCOMPARE(w.controller.windowTitle(), QString::fromStdString(Localizations::TessaruLogonTitle()));
    QTest::keyClicks(w.input("AuthPassword"), QStringLiteral("s3cret"));
    QCOMPARE(w.input("AuthPassword")->echoMode(), QLineEdit::Password);
    QTest::mouseClick(w.controller.findChild<QPushButton*>(QStringLiteral("buttonOk")), Qt::LeftButton);
    QCOMPARE(w.sent.size(), size_t{1});
    QCOMPARE(w.sent[0].value("AuthName", ""), std::string("alice"));
    QCOMPARE(w.sent[0].value("AuthPassword", ""), std::string("s3cret"));
    QCOMPARE(w.sent[0].value("AuthAction", ""), std::string("AuthActionSubmit"));
    QVERIFY(!w.controller.isVisible());
    w.controller.doOk();
    w.controller.doCancel();
    QCOMPARE(w.sent.size(), size_t{1});
  }

  void keyboardStartsInTheFirstEmptyInputAndOkWaitsForTheRequiredRows_data() {
    QTest::addColumn<json>("prompt");
    QTest::addColumn<QString>("focused");
    QTest::addColumn<QStringList>("typed");  // name=text, in order; OK enabled only after the last
    const json identity = {{"AuthAllowIdentityChange", "1"}};
    json named = {{"AuthPromptType", 12}, {"AuthName", "alice"}, {"AuthAllowIdentityChange", "1"}};
    json retry = named;
    retry["AuthError"] = "Login failed.";
    QTest::newRow("user and password") << json{{"AuthPromptType", 12}, {"AuthAllowIdentityChange", "1"}} << "AuthName"
                                        << QStringList{"AuthName=alice", "AuthPassword=s3cret"};
    QTest::newRow("user name filled in") << named << "AuthPassword" << QStringList{"AuthPassword=s3cret"};
    QTest::newRow("after a wrong password") << retry << "AuthPassword" << QStringList{"AuthPassword=s3cret"};
    QTest::newRow("fixed user name") << json{{"AuthPromptType", 12}, {"AuthName", "alice"}} << "AuthPassword"
                                     << QStringList{"AuthPassword=s3cret"};
    QTest::newRow("change password") << json{{"AuthPromptType", 1}, {"AuthName", "alice"}} << "AuthPassword"
                                     << QStringList{"AuthPassword=old", "AuthNewPassword=new1", "ConfirmNew=new1"};
    QTest::newRow("passcode") << json{{"AuthPromptType", 4}} << "AuthPasscode" << QStringList{"AuthPasscode=123456"};
    QTest::newRow("user and passcode") << json{{"AuthPromptType", 23}, {"AuthAllowIdentityChange", "1"}} << "AuthName"
                                       << QStringList{"AuthName=bob", "AuthPasscode=123456"};
    QTest::newRow("user name of spaces") << json{{"AuthPromptType", 30}, {"AuthAllowIdentityChange", "1"}}
                                         << "AuthName" << QStringList{"AuthName=  ", "AuthName=bob"};
    QTest::newRow("logon notice") << json{{"AuthPromptType", 3}, {"AuthLogonNotice", "Be nice."}} << ""
                                  << QStringList{};
  }

  void keyboardStartsInTheFirstEmptyInputAndOkWaitsForTheRequiredRows() {
    QFETCH(json, prompt);
    QFETCH(QString, focused);
    QFETCH(QStringList, typed);
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(prompt));
    w.controller.show();
    w.controller.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w.controller, 30000));
    if (!focused.isEmpty()) {
      QVERIFY(QApplication::focusWidget());
      QCOMPARE(QApplication::focusWidget()->objectName(), focused);
    }
    for (const QString& step : typed) {
      // Enter with something required still empty sends nothing.
      QVERIFY(!w.controller.isOkEnabled());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
      QVERIFY(w.sent.empty());
      QLineEdit* input = w.input(step.section('=', 0, 0).toLatin1().constData());
      QVERIFY(input);
      input->setFocus();
      QTest::keyClicks(input, step.section('=', 1));
    }
    QVERIFY(w.controller.isOkEnabled());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w.controller, Qt::Key_Return);
    QCOMPARE(w.sent.size(), size_t{1});
    QCOMPARE(w.sent[0].value("AuthAction", ""), std::string("AuthActionSubmit"));
  }

  void withdrawalSendsNothing() {
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(json{{"AuthPromptType", 30}, {"AuthAllowIdentityChange", "1"}}));
    w.controller.show();
    QSignalSpy finished(&w.controller, &KRVMacAuthViewController::finished);
    w.controller.withdraw();
    QCOMPARE(finished.count(), 1);
    QVERIFY(w.sent.empty());
    QVERIFY(!w.controller.isVisible());
  }

  void digitPinRejectsLetters() {
    Window w;
    QVERIFY(w.controller.prepareForDisplayWithConfig(json{
        {"AuthPromptType", 6}, {"AuthNewPinUserSelectable", 1}, {"AuthNewPinMin", 4}, {"AuthNewPinMax", 8}}));
    QLineEdit* pin = w.input("AuthNewPin");
    QVERIFY(pin);
    QTest::keyClicks(pin, QStringLiteral("12ab34"));
    QCOMPARE(pin->text(), QStringLiteral("1234"));
    // Letters are allowed for an alphanumeric PIN.
    Window alpha;
    QVERIFY(alpha.controller.prepareForDisplayWithConfig(json{{"AuthPromptType", 6},
                                                              {"AuthNewPinUserSelectable", 1},
                                                              {"AuthNewPinMin", 4},
                                                              {"AuthNewPinMax", 8},
                                                              {"AuthNewPinAlphanumeric", "1"}}));
    QTest::keyClicks(alpha.input("AuthNewPin"), QStringLiteral("12ab34"));
    QCOMPARE(alpha.input("AuthNewPin")->text(), QStringLiteral("12ab34"));
  }

 private:
  std::unique_ptr<testing::WindowTestEnv> env_;
};

KRV_QT_TEST(AuthWindowTest)

}  // namespace krv::app

#include "auth_window_test.moc"
