// The two menus over scripted collaborators: the test items stay disabled
// without a connection and follow the extension's late answer (IPC 15) with
// one, the option menu's status line and connect item, the connect toggle,
// quitting while connected (Cancel stays, "Disconnect and Quit" disconnects
// at once and quits) and the Logging item fixed at build time.
#include <QAction>
#include <QMenu>
#include <QtTest>

#include "app/ui/windows/popup_menu.h"
#include "localization/localizations.h"
#include "tests/fixtures/fake_app_alerts.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

class PopupMenuTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    active_ = false;
    disconnecting_ = false;
    state_ = 2;
    name_ = std::string("Corp");
    logs_ = true;
    connectAnswer_ = true;
    calls_.clear();
    pending_.clear();
    alerts_ = std::make_unique<testing::ScopedAppAlerts>();
  }
  void cleanup() { alerts_.reset(); }

  void testItemsFollowTheLateAnswer() {
    KRVPopupMenu standard(false, scripted());
    KRVPopupMenu option(true, scripted());
    for (KRVPopupMenu* m : {&standard, &option}) {
      m->menuNeedsUpdate();
      QVERIFY(!m->itemWithTag(KRVPopupMenu::kTagDiagnose)->isEnabled());
      QVERIFY(!m->itemWithTag(KRVPopupMenu::kTagBandwidth)->isEnabled());
    }
    QVERIFY(pending_.empty());  // nothing is asked without a connection
    active_ = true;
    standard.menuNeedsUpdate();
    QCOMPARE(pending_.size(), size_t{1});
    QVERIFY(!standard.itemWithTag(KRVPopupMenu::kTagDiagnose)->isEnabled());
    // A second refresh before the answer: the first answer is stale.
    standard.menuNeedsUpdate();
    pending_[0](true, true);
    QVERIFY(!standard.itemWithTag(KRVPopupMenu::kTagDiagnose)->isEnabled());
    pending_[1](true, false);
    QVERIFY(standard.itemWithTag(KRVPopupMenu::kTagDiagnose)->isEnabled());
    QVERIFY(!standard.itemWithTag(KRVPopupMenu::kTagBandwidth)->isEnabled());
    standard.itemWithTag(KRVPopupMenu::kTagDiagnose)->trigger();
    QCOMPARE(calls_, (QStringList{"closeMainWindow", "comment 0"}));
  }

  void optionMenuStatusAndConnectItem() {
    KRVPopupMenu option(true, scripted());
    state_ = 0;
    active_ = true;
    option.menuNeedsUpdate();
    QCOMPARE(option.itemWithTag(KRVPopupMenu::kTagStatus)->text().toStdString(),
             Localizations::MenuState("connected"));
    QVERIFY(!option.itemWithTag(KRVPopupMenu::kTagStatus)->isEnabled());
    QCOMPARE(option.itemWithTag(KRVPopupMenu::kTagConnect)->text().toStdString(), Localizations::MenuDisconnect("Corp"));
    disconnecting_ = true;
    option.menuNeedsUpdate();
    QVERIFY(!option.itemWithTag(KRVPopupMenu::kTagConnect)->isEnabled());
    // No configuration.
    disconnecting_ = false;
    active_ = false;
    state_ = 7;
    name_.reset();
    option.menuNeedsUpdate();
    QCOMPARE(option.itemWithTag(KRVPopupMenu::kTagStatus)->text().toStdString(),
             Localizations::MenuState(lowered(Localizations::NotConfigured())));
    QCOMPARE(option.itemWithTag(KRVPopupMenu::kTagConnect)->text().toStdString(), Localizations::NoConfigurations());
    QVERIFY(!option.itemWithTag(KRVPopupMenu::kTagConnect)->isEnabled());
    // The standard menu has neither item.
    KRVPopupMenu standard(false, scripted());
    QVERIFY(!standard.itemWithTag(KRVPopupMenu::kTagStatus) && !standard.itemWithTag(KRVPopupMenu::kTagConnect));
  }

  void toggleConnection() {
    KRVPopupMenu option(true, scripted());
    disconnecting_ = true;
    option.toggleConnectionState();
    QVERIFY(calls_.isEmpty());
    disconnecting_ = false;
    active_ = true;
    option.toggleConnectionState();
    active_ = false;
    option.toggleConnectionState();
    connectAnswer_ = false;
    option.toggleConnectionState();
    QCOMPARE(calls_, (QStringList{"disconnect", "connect", "connect", "updateMainWindow"}));
  }

  void quit_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("alerts");
    QTest::newRow("not connected") << false << QList<int>{} << QStringList{"closeMainWindow", "quit"} << 0;
    QTest::newRow("cancel") << true << QList<int>{1001} << QStringList{"closeMainWindow"} << 1;
    QTest::newRow("no alert shown") << true << QList<int>{kAlertNotShown} << QStringList{"closeMainWindow"} << 1;
    QTest::newRow("disconnect and quit")
        << true << QList<int>{1000} << QStringList{"closeMainWindow", "disconnectNow", "quit"} << 1;
  }

  void quit() {
    QFETCH(bool, connected);
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, calls);
    QFETCH(int, alerts);
    for (int a : answers) alerts_->runner->answers.push_back(a);
    active_ = connected;
    KRVPopupMenu standard(false, scripted());
    standard.doQuit();
    QCOMPARE(calls_, calls);
    QCOMPARE(static_cast<int>(alerts_->runner->shown.size()), alerts);
    if (alerts) {
      QCOMPARE(alerts_->runner->shown[0].buttons,
               (std::vector<std::string>{Localizations::DisconnectAndQuit(), Localizations::Cancel()}));
    }
  }

  void loggingItemFixedAtBuild() {
    logs_ = false;
    KRVPopupMenu without(true, scripted());
    logs_ = true;
    without.menuNeedsUpdate();
    KRVPopupMenu with(true, scripted());
    const auto titles = [](KRVPopupMenu& m) {
      QStringList t;
      for (QAction* a : m.menu()->actions()) t << a->text();
      return t;
    };
    const QString logging = QString::fromStdString(Localizations::MenuLogging());
    QVERIFY(!titles(without).contains(logging));
    QVERIFY(titles(with).contains(logging));
    QCOMPARE(titles(with).size(), titles(without).size() + 1);
    QCOMPARE(titles(with).last().toStdString(), Localizations::MenuQuit());
  }

 private:
  static std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  KRVPopupMenu::Collaborators scripted() {
    KRVPopupMenu::Collaborators c;
    c.isConnectionActive = [this] { return active_; };
    c.isDisconnecting = [this] { return disconnecting_; };
    c.displayState = [this] { return state_; };
    c.configurationName = [this] { return name_; };
    c.canCollectLogs = [this] { return logs_; };
    c.connect = [this] {
      calls_ << "connect";
      return connectAnswer_;
    };
    c.disconnect = [this] { calls_ << "disconnect"; };
    c.disconnectNow = [this] { calls_ << "disconnectNow"; };
    c.canStartNetworkTests = [this](std::function<void(bool, bool)> h) { pending_.push_back(std::move(h)); };
    c.quit = [this] { calls_ << "quit"; };
    c.closeMainWindow = [this] { calls_ << "closeMainWindow"; };
    c.updateMainWindow = [this] { calls_ << "updateMainWindow"; };
    c.showAbout = [this] { calls_ << "about"; };
    c.showConfigWindowWithTab = [this](int64_t t) { calls_ << QStringLiteral("tab %1").arg(t); };
    c.showCommentWindowForTest = [this](int32_t t) { calls_ << QStringLiteral("comment %1").arg(t); };
    return c;
  }

  bool active_ = false;
  bool disconnecting_ = false;
  int32_t state_ = 2;
  std::optional<std::string> name_;
  bool logs_ = true;
  bool connectAnswer_ = true;
  QStringList calls_;
  std::vector<std::function<void(bool, bool)>> pending_;
  std::unique_ptr<testing::ScopedAppAlerts> alerts_;
};

KRV_QT_TEST(PopupMenuTest)

}  // namespace krv::app

#include "popup_menu_test.moc"
