// The Status tab offscreen over a manual main queue on the virtual clock, the
// IPC sink's double answering the byte-count and session-details requests
// (so their notifications arrive as in the application), and the connection
// model's face scripted: not connected hides the boxes and shows "-" for the
// virtual addresses; connected requests details then counts at once and
// counts then details every 5 s; 1234567 shows "1,234,567" in en_US; hiding
// stops the polling; a status change re-reads the state and the publisher.
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include "app/center/notification_center.h"
#include "app/ipc/app_ipc.h"
#include "app/ui/config_windows/status_tab.h"
#include "localization/localizations.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

namespace {

struct StatusBed : window_test::WindowBed {
  int32_t state = 2;  // not connected
  int statusRequests = 0;

  StatusBed() {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ipc->script(kIpcByteCounts, platform::xpc::Value{{"BytesSent", 1234567}, {"BytesReceived", 42}});
    ipc->script(kIpcSessionDetails, platform::xpc::Value::object());
  }
  KRVMacStatusViewController::ConnectionFace face() {
    return {[this] { return state; }, [this] { ++statusRequests; }};
  }
  // The request types sent so far, from `from` on.
  std::vector<int> sent(size_t from = 0) {
    const auto all = ipc->types();
    return std::vector<int>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
};

bool boxesHidden(const KRVMacStatusViewController& tab, bool hidden) {
  for (int i = 0; i < KRVMacStatusViewController::kBoxCount; ++i) {
    if (tab.box(i)->isHidden() != hidden) return false;
  }
  return true;
}

}  // namespace

class StatusTabTest : public QObject {
  Q_OBJECT

 private slots:
  void notConnectedHidesTheBoxes() {
    StatusBed bed;
    KRVMacStatusViewController tab(nullptr, bed.face());
    QSignalSpy heights(&tab, &KRVMacStatusViewController::statusTabHeightExpanded);
    tab.show();
    QVERIFY(boxesHidden(tab, true));
    QCOMPARE(tab.valueField("textVirtualAddress")->text(), QString("-"));
    QCOMPARE(tab.valueField("textVirtualAddressIPv6")->text(), QString("-"));
    QCOMPARE(tab.valueField("textUser")->text(), QString());
    QCOMPARE(tab.valueField("textServerAddress")->text(), QString());
    QCOMPARE(tab.valueField("textBytesSent")->text(), QString());
    QCOMPARE(heights.count(), 1);
    QCOMPARE(heights.first().first().toBool(), false);
    QCOMPARE(bed.statusRequests, 1);
    bed.dispatch.advanceAndPump(bed.clock, 15000, 1000);
    QVERIFY(bed.sent().empty());  // nothing is polled while not connected
  }

  void connectedRequestsAtOnceAndEveryFiveSeconds() {
    StatusBed bed;
    bed.state = 0;
    KRVMacStatusViewController tab(nullptr, bed.face());
    QSignalSpy heights(&tab, &KRVMacStatusViewController::statusTabHeightExpanded);
    tab.show();
    QVERIFY(boxesHidden(tab, false));
    QCOMPARE(heights.first().first().toBool(), true);
    QCOMPARE(bed.sent(), (std::vector<int>{kIpcSessionDetails, kIpcByteCounts}));
    bed.dispatch.pump();
    QCOMPARE(tab.valueField("textBytesSent")->text(), QString("1,234,567"));
    QCOMPARE(tab.valueField("textBytesReceived")->text(), QString("42"));
    QCOMPARE(tab.valueField("textVirtualAddressIPv6")->text(), QString("-"));

    bed.dispatch.advanceAndPump(bed.clock, 4900, 100);
    QCOMPARE(bed.sent(2).size(), size_t{0});
    bed.dispatch.advanceAndPump(bed.clock, 100);
    QCOMPARE(bed.sent(2), (std::vector<int>{kIpcByteCounts, kIpcSessionDetails}));
    bed.dispatch.advanceAndPump(bed.clock, 5000);
    QCOMPARE(bed.sent(2).size(), size_t{4});

    // Hidden: no polling; shown again: the session status is asked at once.
    tab.hide();
    QVERIFY(!tab.isPolling());
    const size_t before = bed.sent().size();
    bed.dispatch.advanceAndPump(bed.clock, 20000, 1000);
    QCOMPARE(bed.sent().size(), before);
    tab.show();
    QCOMPARE(bed.statusRequests, 2);
  }

  void aStatusChangeRereadsTheStateAndThePublisher() {
    StatusBed bed;
    KRVMacStatusViewController tab(nullptr, bed.face());
    tab.show();
    QVERIFY(boxesHidden(tab, true));
    bed.state = 0;
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
    QVERIFY(boxesHidden(tab, false));
    QCOMPARE(tab.valueField("textPublisher")->text(), QString::fromStdString(Localizations::Unknown()));
    QCOMPARE(tab.valueField("textLastUpdate")->text(), QString("-"));
    QCOMPARE(tab.valueField("textLocationLastUpdate")->text(), QString("-"));
    // A byte-count notification without a key empties that field.
    NotificationCenter::defaultCenter().post(KRVVPNNotificationByteCounts, platform::xpc::Value{{"BytesSent", 7}});
    QCOMPARE(tab.valueField("textBytesSent")->text(), QString("7"));
    QCOMPARE(tab.valueField("textBytesReceived")->text(), QString());
    tab.hide();
    NotificationCenter::defaultCenter().post(KRVVPNNotificationByteCounts, platform::xpc::Value{{"BytesSent", 9}});
    QCOMPARE(tab.valueField("textBytesSent")->text(), QString("7"));  // not observed while hidden
  }

  void theUserIsFilledInWhenTheServerNamesItAfterTheConnect() {
    StatusBed bed;
    bed.state = 0;
    KRVMacStatusViewController tab(nullptr, bed.face());
    tab.show();
    QCOMPARE(tab.valueField("textUser")->text(), QString());
    // The server's settings come with the session (a number's text stands
    // for any name here).
    window_test::setServerSetting(bed.config, 1190, 7);
    NotificationCenter::defaultCenter().post(KRVVPNNotificationSessionDetails, platform::xpc::Value::object());
    QCOMPARE(tab.valueField("textUser")->text(), QString("7"));
  }
};

KRV_QT_TEST(StatusTabTest)

}  // namespace krv::app

#include "status_tab_test.moc"
