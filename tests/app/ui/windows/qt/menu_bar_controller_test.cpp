// The menu-bar controller over scripted collaborators: the tray image per
// display state and the connecting animation in virtual time, notices only
// on changes among Connected, Not connected and Server unreachable, and the
// routing of prompts: a credential window per prompt (an earlier one closes
// unanswered), a withdrawal closing it without an answer, the certificate
// alert answering with the prompt's keys kept.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app/center/notification_center.h"
#include "app/ui/hub/menu_bar_icon.h"
#include "app/ui/windows/about_view_controller.h"
#include "app/ui/windows/auth_view_controller.h"
#include "app/ui/windows/menu_bar_controller.h"
#include "localization/localizations.h"
#include "tests/app/ui/windows/qt/json_metatype.h"
#include "tests/app/ui/windows/qt/window_test_env.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

using json = nlohmann::json;

class MenuBarControllerTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    env_ = std::make_unique<testing::WindowTestEnv>();
    state_ = 2;
    error_ = false;
    awaiting_.clear();
    disconnects_ = 0;
    sent_.clear();
    KRVUIController::Collaborators c = testing::quietControllerCollaborators();
    c.displayState = [this] { return state_; };
    c.notificationsOn = [] { return true; };
    c.disconnect = [this] { ++disconnects_; };
    c.sendAuthResponse = [this](const json& answer) { sent_.push_back(answer); };
    c.popover.displayStatus = [this] {
      KRVDisplayStatus status;
      status.connectionState = state_;
      status.statusDetailIsError = error_;
      return status;
    };
    c.awaitingCredentials = [this](bool awaiting) { awaiting_.push_back(awaiting); };
    c.menus.isConnectionActive = [this] { return state_ == 0; };
    c.menus.displayState = [this] { return state_; };
    c.menus.configurationName = [] { return std::optional<std::string>("Corp"); };
    c.menus.canStartNetworkTests = [](std::function<void(bool, bool)> h) { h(true, true); };
    controller_ = std::make_unique<KRVUIController>(std::move(c));
    controller_->setupUI();
  }

  void cleanup() {
    controller_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    env_.reset();
  }

  void startUpDisconnectedAnnouncesNothing() {
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Disconnected"));
    QVERIFY(controller_->menuBarItem() && !controller_->menuBarItem()->icon().isNull());
    QVERIFY(notices().empty());
    changeTo(0);
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Connected"));
    changeTo(0);
    QCOMPARE(notices(), (std::vector<std::string>{Localizations::ConnectionStateConnected()}));
  }

  void onlyConnectedDisconnectedAndUnreachableAreAnnounced() {
    for (int32_t s : {3, 4, 7, 8, 2, 3, 2}) {
      changeTo(s);
      QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Disconnected"));
    }
    QVERIFY(notices().empty());
    changeTo(6);
    changeTo(5);
    changeTo(6);
    changeTo(2);
    QCOMPARE(notices(), (std::vector<std::string>{Localizations::ConnectionServerUnreachable(),
                                                  Localizations::ConnectionStateDisconnected()}));
  }

  void connectingAnimatesUntilItEnds() {
    changeTo(1);
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Connecting1"));
    env_->dispatch.advanceAndPump(env_->clock, 300);
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Connecting2"));
    // A repeated status change neither restarts nor stops the animation.
    changeTo(1);
    env_->dispatch.advanceAndPump(env_->clock, 300);
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Connecting3"));
    env_->dispatch.advanceAndPump(env_->clock, 300);
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Connecting1"));
    changeTo(0);
    env_->dispatch.advanceAndPump(env_->clock, 900, 300);
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Connected"));
  }

  void popoverOpensClosesAndAnimatesInStep() {
    QVERIFY(!controller_->isMainWindowShown());
    controller_->iconClicked();
    QVERIFY(controller_->isMainWindowShown());
    QCOMPARE(controller_->popover()->statusImageName(), std::string("Logo_Disconnected"));
    changeTo(1);
    QCOMPARE(controller_->popover()->statusImageName(), std::string("Logo_Connecting1"));
    env_->dispatch.advanceAndPump(env_->clock, 300);
    QCOMPARE(controller_->popover()->statusImageName(), std::string("Logo_Connecting2"));
    QCOMPARE(controller_->menuBarImage(), std::string("MenuBar_Connecting2"));
    changeTo(0);
    QCOMPARE(controller_->popover()->statusImageName(), std::string("Logo_Connected"));
    controller_->iconClicked();
    QVERIFY(!controller_->isMainWindowShown());
    // Closed, it is not refreshed.
    changeTo(6);
    QCOMPARE(controller_->popover()->statusImageName(), std::string("Logo_Connected"));
    controller_->openMainWindow();
    QCOMPARE(controller_->popover()->statusImageName(), std::string("Logo_Unreachable"));
  }

  void aStateChangeKeepsThePopoverOnTheScreen() {
    controller_->openMainWindow();
    KRVAgentViewController* popover = controller_->popover();
    QVERIFY(QTest::qWaitForWindowExposed(popover, 30000));
    const QRect area = popover->screen()->availableGeometry();
    // At the screen's right edge, as under an icon in the tray's corner.
    popover->move(area.right() + 1 - popover->frameGeometry().width(), area.top() + 20);
    QTRY_COMPARE_WITH_TIMEOUT(popover->frameGeometry().right(), area.right(), 30000);
    const int narrow = popover->width();
    // "Server unreachable" is longer than "Not connected": the popover widens.
    changeTo(6);
    QTRY_VERIFY_WITH_TIMEOUT(popover->width() > narrow, 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(area.contains(popover->frameGeometry()),
                              qPrintable(QStringLiteral("popover at %1,%2 %3x%4")
                                             .arg(popover->x())
                                             .arg(popover->y())
                                             .arg(popover->width())
                                             .arg(popover->height())),
                              30000);
    QCOMPARE(popover->y(), area.top() + 20);
  }

  void theTrayIconShowsTheErrorThePopoverShows() {
    changeTo(6);  // "Server unreachable"
    QCOMPARE(controller_->menuBarImage(), std::string(kMenuBarError));
    changeTo(2);
    QCOMPARE(controller_->menuBarImage(), std::string(kMenuBarDisconnected));
    error_ = true;  // a failed connect's reason under "Not connected"
    changeTo(2);
    QCOMPARE(controller_->menuBarImage(), std::string(kMenuBarError));
  }

  void thePopoverShrinksBackAfterALongText() {
    controller_->openMainWindow();
    KRVAgentViewController* popover = controller_->popover();
    QVERIFY(QTest::qWaitForWindowExposed(popover, 30000));
    const int narrow = popover->width();
    changeTo(6);
    QTRY_VERIFY_WITH_TIMEOUT(popover->width() > narrow, 30000);
    changeTo(2);
    QTRY_COMPARE_WITH_TIMEOUT(popover->width(), narrow, 30000);
  }

  void theCredentialsPromptOpensCentredAndIsAwaitedWhileOpen() {
    controller_->receivedAuthRequest(json{{"AuthPromptType", 30}, {"AuthAllowIdentityChange", "1"}});
    QPointer<KRVMacAuthViewController> window = controller_->credentialsAuthWindow();
    QVERIFY(window && window->isVisible());
    const QRect area = window->screen()->availableGeometry();
    QVERIFY(area.contains(window->frameGeometry()));
    QVERIFY2(std::abs(window->frameGeometry().center().x() - area.center().x()) <= 1 &&
                 std::abs(window->frameGeometry().center().y() - area.center().y()) <= 1,
             qPrintable(QStringLiteral("prompt at %1,%2").arg(window->x()).arg(window->y())));
    QCOMPARE(awaiting_, std::vector<bool>{true});
    // Answered: the window goes, and with it the wait.
    window->doCancel();
    QTRY_VERIFY_WITH_TIMEOUT(!window, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!awaiting_.empty() && !awaiting_.back(), 30000);
  }

  void theConfigurationLinkOpensTheAddSheetWhileThereIsNone_data() {
    QTest::addColumn<bool>("named");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("no configuration") << false << QStringList{"add sheet"};
    QTest::newRow("a configuration") << true << QStringList{"tab 0"};
  }

  void theConfigurationLinkOpensTheAddSheetWhileThereIsNone() {
    QFETCH(bool, named);
    QFETCH(QStringList, calls);
    QStringList seen;
    controller_.reset();
    KRVUIController::Collaborators c = testing::quietControllerCollaborators();
    c.popover.configurationName = [named] { return named ? std::optional<std::string>("Corp") : std::nullopt; };
    c.menus.showConfigWindowWithTab = [&](int64_t tab) { seen << QStringLiteral("tab %1").arg(tab); };
    c.showAddConfigurationSheet = [&] { seen << QStringLiteral("add sheet"); };
    controller_ = std::make_unique<KRVUIController>(std::move(c));
    controller_->setupUI();
    controller_->openMainWindow();
    auto* link = controller_->popover()->findChild<QLabel*>(QStringLiteral("textConfigName"));
    QVERIFY(link);
    emit link->linkActivated(QStringLiteral("config"));
    QVERIFY(!controller_->isMainWindowShown());
    QCOMPARE(seen, calls);
  }

  void aClickThatClosedThePopupDoesNotReopenIt() {
    KRVAgentViewController* popover = controller_->popover();
    popover->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);  // as with a tray
    controller_->iconClicked();
    QVERIFY(controller_->isMainWindowShown());
    // The press on the icon is outside the popup: Qt closes it, then the click arrives.
    popover->hide();
    controller_->iconClicked();
    QVERIFY(!controller_->isMainWindowShown());
    // A later click opens it again.
    env_->clock.advanceMs(1000);
    controller_->iconClicked();
    QVERIFY(controller_->isMainWindowShown());
  }

  void menusAreTheTraysAndTheGears() {
    QVERIFY(controller_->mainMenu() && controller_->altMenu());
    QCOMPARE(controller_->menuBarItem()->contextMenu(), controller_->altMenu()->menu());
    QVERIFY(controller_->altMenu()->isOptionMenu() && !controller_->mainMenu()->isOptionMenu());
    changeTo(0);
    controller_->altMenu()->menuNeedsUpdate();
    QVERIFY(controller_->altMenu()->itemWithTag(KRVPopupMenu::kTagDiagnose)->isEnabled());
    QCOMPARE(controller_->altMenu()->itemWithTag(KRVPopupMenu::kTagConnect)->text().toStdString(),
             Localizations::MenuDisconnect("Corp"));
    // A menu item closes the popover first.
    controller_->openMainWindow();
    controller_->mainMenu()->menuNeedsUpdate();
    controller_->mainMenu()->itemWithTag(KRVPopupMenu::kTagDiagnose)->trigger();
    QVERIFY(!controller_->isMainWindowShown());
  }

  void aboutOpensOnceAndCtrlWClosesIt() {
    controller_->mainMenu()->menu()->actions().at(controller_->mainMenu()->menu()->actions().size() - 2)->trigger();
    QPointer<KRVMacAboutViewController> about = controller_->aboutWindow();
    QVERIFY(about && about->isVisible());
    controller_->showAbout();
    QCOMPARE(controller_->aboutWindow(), about.data());
    about->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(about, 30000));
    QVERIFY(controller_->closeActiveChildWindow());
    QTRY_VERIFY_WITH_TIMEOUT(!about, 30000);  // closing drops it
    // Nothing of the controller's has the focus: the key is left to the focused window.
    QVERIFY(!controller_->closeActiveChildWindow());
  }

  void aSecondPromptClosesTheFirstUnanswered() {
    const json prompt = {{"AuthPromptType", 12}, {"AuthName", "alice"}, {"AuthAllowIdentityChange", "1"}};
    controller_->receivedAuthRequest(prompt);
    QPointer<KRVMacAuthViewController> first = controller_->credentialsAuthWindow();
    QVERIFY(first && first->isVisible());
    controller_->receivedAuthRequest(prompt);
    QPointer<KRVMacAuthViewController> second = controller_->credentialsAuthWindow();
    QVERIFY(second && second != first && second->isVisible());
    QVERIFY(!first || !first->isVisible());
    QVERIFY(sent_.empty());
    // The orphan cannot answer any more.
    if (first) first->doCancel();
    QVERIFY(sent_.empty());
    second->doCancel();
    QCOMPARE(sent_.size(), size_t{1});
    QCOMPARE(sent_[0], (json{{"AuthAction", "AuthActionCancel"}}));
  }

  void aPromptWindowTakesTheKeyboardFromThePopup() {
    KRVAgentViewController* popover = controller_->popover();
    popover->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);  // as with a tray
    controller_->iconClicked();
    QVERIFY(controller_->isMainWindowShown());
    QCOMPARE(QApplication::activePopupWidget(), popover);
    controller_->receivedAuthRequest(json{{"AuthPromptType", 30}, {"AuthAllowIdentityChange", "1"}});
    QVERIFY(controller_->credentialsAuthWindow() && controller_->credentialsAuthWindow()->isVisible());
    QVERIFY(!controller_->isMainWindowShown());
    QVERIFY(!QApplication::activePopupWidget());
  }

  void withdrawalClosesTheSamlWindow() {
    // A stand-in SAML window from the installed factory.
    class FakeSamlWindow final : public KRVPromptWindow {
     public:
      void withdraw() override {
        ++*withdrawals;
        hide();
      }
      int* withdrawals = nullptr;
    };
    int withdrawals = 0;
    controller_.reset();
    KRVUIController::Collaborators c = testing::quietControllerCollaborators();
    c.sendAuthResponse = [this](const json& answer) { sent_.push_back(answer); };
    c.saml.isValidDictionary = [](const json& p) { return p.contains("AuthTargetURL") && p.contains("AuthResponseURL"); };
    c.saml.create = [&withdrawals](const json&, std::function<void(const json&)>) -> KRVPromptWindow* {
      auto* w = new FakeSamlWindow;
      w->withdrawals = &withdrawals;
      return w;
    };
    controller_ = std::make_unique<KRVUIController>(std::move(c));
    controller_->setupUI();
    controller_->receivedAuthRequest(json{{"AuthPromptType", 33}, {"AuthTargetURL", "https://idp.example/"}});
    QVERIFY(!controller_->samlAuthWindow());  // no response address: nothing shown
    const json prompt = {{"AuthPromptType", 33}, {"AuthTargetURL", "https://idp.example/"},
                         {"AuthResponseURL", "https://vpn.example/acs"}};
    controller_->receivedAuthRequest(prompt);
    QPointer<KRVPromptWindow> first = controller_->samlAuthWindow();
    QVERIFY(first && first->isVisible());
    // A newer prompt replaces it unanswered, a withdrawal closes the newer one.
    controller_->receivedAuthRequest(prompt);
    QCOMPARE(withdrawals, 1);
    QVERIFY(controller_->samlAuthWindow() && controller_->samlAuthWindow() != first.data());
    controller_->receivedCancelAuthRequest();
    QCOMPARE(withdrawals, 2);
    QVERIFY(!controller_->samlAuthWindow());
    QVERIFY(sent_.empty());
  }

  void withdrawalClosesThePromptWindow() {
    controller_->receivedAuthRequest(json{{"AuthPromptType", 30}, {"AuthAllowIdentityChange", "1"}});
    QPointer<KRVMacAuthViewController> window = controller_->credentialsAuthWindow();
    QVERIFY(window && window->isVisible());
    controller_->receivedCancelAuthRequest();
    QVERIFY(!controller_->credentialsAuthWindow());
    QVERIFY(!window || !window->isVisible());
    QVERIFY(sent_.empty());
  }

  void unusablePrompts() {
    controller_->receivedAuthRequest(json());
    QCOMPARE(disconnects_, 1);
    controller_->receivedAuthRequest(json{{"AuthName", "alice"}});
    QCOMPARE(disconnects_, 1);
    QVERIFY(!controller_->credentialsAuthWindow());
    QVERIFY(sent_.empty());
    // An unknown type goes to the credential window, which cancels it.
    controller_->receivedAuthRequest(json{{"AuthPromptType", 9}});
    QCOMPARE(sent_.size(), size_t{1});
    QCOMPARE(sent_[0], (json{{"AuthAction", "AuthActionCancel"}}));
  }

  void certificateAlert_data() {
    QTest::addColumn<json>("prompt");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("firstButton");
    QTest::addColumn<QString>("action");
    const json found = {{"AuthPromptType", 25}, {"AuthCertFound", "true"}, {"AuthCertSummary", "alice@corp"}};
    json failed = found;
    failed["AuthError"] = "expired";
    const QString ok = QString::fromStdString(Localizations::Ok());
    const QString retry = QString::fromStdString(Localizations::Retry());
    QTest::newRow("OK submits") << found << 1000 << ok << "AuthActionSubmit";
    QTest::newRow("Disconnect cancels") << found << 1001 << ok << "AuthActionCancel";
    QTest::newRow("no alert cancels") << found << kAlertNotShown << ok << "AuthActionCancel";
    QTest::newRow("Retry after an error") << failed << 1000 << retry << "AuthActionSubmit";
  }

  void certificateAlert() {
    QFETCH(json, prompt);
    QFETCH(int, answer);
    QFETCH(QString, firstButton);
    QFETCH(QString, action);
    env_->alerts.runner->answers = {answer};
    controller_->receivedAuthRequest(prompt);
    QCOMPARE(env_->alerts.runner->shown.size(), size_t{1});
    const KRVAlert& alert = env_->alerts.runner->shown[0];
    QCOMPARE(alert.buttons, (std::vector<std::string>{firstButton.toStdString(), Localizations::Disconnect()}));
    QVERIFY(alert.informativeText.find("alice@corp") != std::string::npos);
    QCOMPARE(sent_.size(), size_t{1});
    json expected = prompt;
    expected["AuthAction"] = action.toStdString();
    QCOMPARE(sent_[0], expected);
    QVERIFY(!controller_->credentialsAuthWindow());
  }

 private:
  void changeTo(int32_t state) {
    state_ = state;
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
  }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& n : env_->alerts.center->notices) out.push_back(n.message);
    return out;
  }

  std::unique_ptr<testing::WindowTestEnv> env_;
  std::unique_ptr<KRVUIController> controller_;
  int32_t state_ = 2;
  bool error_ = false;
  std::vector<bool> awaiting_;
  int disconnects_ = 0;
  std::vector<json> sent_;
};

KRV_QT_TEST(MenuBarControllerTest)

}  // namespace krv::app


#include "menu_bar_controller_test.moc"
