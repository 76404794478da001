// The popover over scripted collaborators: the status image per display
// state (a state above 8 leaves it), the switch turning back off when the
// connect fails, the switch off disconnecting and closing the prompt
// windows, the configuration link with and without a configuration, and a
// switch turned on while the tunnel is still stopping.
#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include "app/center/notification_center.h"
#include "app/ui/windows/agent_view_controller.h"
#include "localization/localizations.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

class AgentViewTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test starts from a fresh script.
  void init() {
    status_ = notConnected();
    connectAnswer_ = true;
    stopping_ = false;
    stopRequests_ = 3;
    connects_ = 0;
    disconnects_ = 0;
  }

  void statusImages_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("image");
    QTest::newRow("connected") << 0 << false << 0 << "Logo_Connected";
    QTest::newRow("connecting frame 3") << 1 << false << 2 << "Logo_Connecting3";
    QTest::newRow("connecting bad index") << 1 << false << 3 << "Logo_Connecting1";
    QTest::newRow("connecting negative index") << 1 << false << -1 << "Logo_Connecting1";
    QTest::newRow("not connected") << 2 << false << 0 << "Logo_Disconnected";
    QTest::newRow("not connected error") << 2 << true << 0 << "Logo_DisconnectedError";
    QTest::newRow("disconnecting error") << 4 << true << 0 << "Logo_DisconnectedError";
    QTest::newRow("roaming") << 5 << false << 0 << "Logo_Roaming";
    QTest::newRow("unreachable") << 6 << true << 0 << "Logo_Unreachable";
    QTest::newRow("not configured error") << 7 << true << 0 << "Logo_Disconnected";
    QTest::newRow("above 8 unchanged") << 9 << true << 0 << "Logo_Roaming";
  }

  void statusImages() {
    QFETCH(int, state);
    QFETCH(bool, error);
    QFETCH(int, index);
    QFETCH(QString, image);
    KRVAgentViewController view(scripted());
    view.updateImageForConnectionState(5, false, 0);
    view.updateImageForConnectionState(state, error, index);
    QCOMPARE(QString::fromStdString(view.statusImageName()), image);
  }

  void switchResetsWhenConnectFails() {
    KRVAgentViewController view(scripted());
    auto* button = view.findChild<QCheckBox*>(QStringLiteral("connectButton"));
    QVERIFY(button);
    view.updateDisplay();
    QVERIFY(button->isEnabled() && !button->isChecked());
    connectAnswer_ = false;
    button->click();
    QCOMPARE(connects_, 1);
    QVERIFY(!button->isChecked());
    connectAnswer_ = true;
    button->click();
    QCOMPARE(connects_, 2);
    QVERIFY(button->isChecked());
    QSignalSpy closing(&view, &KRVAgentViewController::disconnectRequested);
    button->click();
    QCOMPARE(disconnects_, 1);
    QCOMPARE(closing.count(), 1);
  }

  // The switch shows off and enabled while the system's tunnel is still
  // stopping (a cancelled connection): a click then is remembered, the switch
  // stays on, and the connect happens at the first status change after the
  // stop; turning the switch off meanwhile forgets it, and so does a stop
  // asked for from outside meanwhile (krv-vpnctl stop: the newer wish); a
  // connect that fails then turns the switch back off.
  void switchOnWhileStoppingConnectsAfterTheStop_data() {
    QTest::addColumn<bool>("turnOffMeanwhile");
    QTest::addColumn<bool>("stopFromOutside");
    QTest::addColumn<bool>("connectSucceeds");
    QTest::newRow("connects after the stop") << false << false << true;
    QTest::newRow("turned off meanwhile") << true << false << true;
    QTest::newRow("stopped from outside meanwhile") << false << true << true;
    QTest::newRow("connect fails after the stop") << false << false << false;
  }

  void switchOnWhileStoppingConnectsAfterTheStop() {
    QFETCH(bool, turnOffMeanwhile);
    QFETCH(bool, stopFromOutside);
    QFETCH(bool, connectSucceeds);
    status_.connectionState = 4;
    KRVAgentViewController view(scripted());
    auto* button = view.findChild<QCheckBox*>(QStringLiteral("connectButton"));
    QVERIFY(button);
    view.updateDisplay();
    QVERIFY(button->isEnabled() && !button->isChecked());
    stopping_ = true;
    button->click();
    QCOMPARE(connects_, 0);
    QVERIFY(view.connectsAfterStop());
    // A refresh of the display (still stopping) leaves the switch on.
    view.updateDisplay();
    QVERIFY(button->isChecked() && button->isEnabled());
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
    QCOMPARE(connects_, 0);
    if (turnOffMeanwhile) {
      button->click();
      QCOMPARE(disconnects_, 1);
      QVERIFY(!view.connectsAfterStop());
      QVERIFY(!button->isChecked());
    }
    if (stopFromOutside) ++stopRequests_;
    stopping_ = false;
    status_.connectionState = 2;
    connectAnswer_ = connectSucceeds;
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
    const int expected = turnOffMeanwhile || stopFromOutside ? 0 : 1;
    QCOMPARE(connects_, expected);
    QVERIFY(!view.connectsAfterStop());
    QCOMPARE(button->isChecked(), expected == 1 && connectSucceeds);
    // Only once.
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
    QCOMPARE(connects_, expected);
  }

  void detailLineAndStateText() {
    status_.connectionState = 2;
    status_.statusDetail = "Login failed.";
    status_.statusDetailIsError = true;
    KRVAgentViewController view(scripted());
    view.updateDisplay();
    QCOMPARE(view.findChild<QLabel*>(QStringLiteral("statusDetailText"))->text(), QStringLiteral("Login failed."));
    QVERIFY(view.findChild<QLabel*>(QStringLiteral("statusDetailText"))->property("isError").toBool());
    QCOMPARE(view.findChild<QLabel*>(QStringLiteral("statusText"))->text().toStdString(),
             KRVDisplayStatus::displayStringForConnectionState(2).value_or("?"));
    QCOMPARE(view.statusImageName(), std::string("Logo_DisconnectedError"));
  }

  void configurationLink() {
    std::string link;
    const std::string named = KRVAgentViewController::formattedConfigurationString(std::string("Corp <HQ>"), &link);
    QCOMPARE(link, std::string("Corp <HQ>"));
    // The name is the link, escaped; the word before it is not.
    QVERIFY(named.find(Localizations::Configuration() + ": <a ") == 0);
    QVERIFY(named.find("Corp &lt;HQ&gt;</a>") != std::string::npos);
    const std::string none = KRVAgentViewController::formattedConfigurationString(std::nullopt, &link);
    QCOMPARE(link, Localizations::AddVPNConfiguration());
    QVERIFY(none.rfind("<a ", 0) == 0);
    QVERIFY(none.find("text-decoration: underline") != std::string::npos);
  }

  void theSwitchSaysWhatItDoes() {
    KRVAgentViewController::Collaborators c = scripted();
    c.configurationName = [] { return std::optional<std::string>("Corp VPN"); };
    KRVAgentViewController view(c);
    view.updateDisplay();
    auto* toggle = view.findChild<QCheckBox*>(QStringLiteral("connectButton"));
    QCOMPARE(toggle->text().toStdString(), Localizations::Off());
    QCOMPARE(toggle->toolTip().toStdString(), Localizations::MenuConnect("Corp VPN"));
    QCOMPARE(toggle->accessibleName(), toggle->toolTip());
    // Larger than a bare check box's mark, so that it is easy to hit.
    QVERIFY(toggle->sizeHint().height() >= 22);
    view.show();
    QTest::mouseClick(toggle, Qt::LeftButton, Qt::NoModifier, toggle->rect().center());
    QCOMPARE(connects_, 1);
    QCOMPARE(toggle->text().toStdString(), Localizations::On());
    QCOMPARE(toggle->toolTip().toStdString(), Localizations::MenuDisconnect("Corp VPN"));
  }

 private:
  KRVAgentViewController::Collaborators scripted() {
    KRVAgentViewController::Collaborators c;
    c.displayStatus = [this] { return status_; };
    c.configurationName = [] { return std::optional<std::string>(); };
    c.connect = [this] {
      ++connects_;
      if (connectAnswer_) status_.connectSwitchOn = true;
      return connectAnswer_;
    };
    c.disconnect = [this] {
      ++disconnects_;
      status_.connectSwitchOn = false;
    };
    c.stopInProgress = [this] { return stopping_; };
    c.stopRequests = [this] { return std::pair<std::string, uint64_t>("corp", stopRequests_); };
    c.appearing = [] {};
    return c;
  }

  static KRVDisplayStatus notConnected() {
    KRVDisplayStatus s;
    s.connectionState = 2;
    s.connectSwitchEnabled = true;
    return s;
  }

  KRVDisplayStatus status_ = notConnected();
  bool connectAnswer_ = true;
  bool stopping_ = false;
  uint64_t stopRequests_ = 3;
  int connects_ = 0;
  int disconnects_ = 0;
};

KRV_QT_TEST(AgentViewTest)

}  // namespace krv::app

#include "agent_view_test.moc"
