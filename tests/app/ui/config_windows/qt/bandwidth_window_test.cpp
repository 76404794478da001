// The bandwidth test window offscreen, polled on the virtual clock through a
// manual main queue, the result written to the in-memory configuration store
// as the extension writes it: the rows LATENCY, DOWNLOAD, UPLOAD and the
// width n·w + 20, the figures (20.00 Mbps, 400.00 kbps, 12.50 ms, unmeasured
// figures leave the text), the running row, the cancel request (IPC 3) only
// before the end time, and an error that hides the rows and stops polling.
#include <QLabel>
#include <QTest>

#include "app/ipc/app_ipc.h"
#include "app/ui/config_windows/bandwidth_window.h"
#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
#include "shared/settings/network_test_settings.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

using diagnostics::BandwidthTestResult;

namespace {

// The world of one case: clock, main queue, store, IPC sink.
struct BandwidthBed : window_test::WindowBed {

  void store(const BandwidthTestResult& result) { KRVNetworkTestSettings::setBandwidthTestResultsJson(result.toJson()); }
  void tick() { dispatch.advanceAndPump(clock, 1000); }
  int cancels() {
    int n = 0;
    for (const int type : ipc->types()) n += type == kIpcCancelTest;
    return n;
  }
};

BandwidthTestResult started(bool latency, bool download, bool upload) {
  BandwidthTestResult r;
  r.isLatencyTestEnabled = latency;
  r.isDownloadTestEnabled = download;
  r.isUploadTestEnabled = upload;
  return r;
}

}  // namespace

class BandwidthWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsInTheExtensionsOrderAndTheWidth() {
    BandwidthBed bed;
    KRVMacBandwidthResultViewController window;
    window.setBandwidthSettings(started(true, true, true));
    const auto& rows = window.testDetailsViews();
    QCOMPARE(rows.size(), size_t{3});
    QCOMPARE(rows[0]->titleTextField()->text(), QString("LATENCY"));
    QCOMPARE(rows[1]->titleTextField()->text(), QString("DOWNLOAD"));
    QCOMPARE(rows[2]->titleTextField()->text(), QString("UPLOAD"));
    const int w = KRVBandwithDetailsView::kRowWidth;
    QCOMPARE(window.width(), 3 * w + 20);
    QCOMPARE(rows[2]->x(), 2 * w + 10);
    // The rows, then the bar of the Close button below them, inside the window.
    const QRect close = window.closeButton()->geometry();
    QVERIFY(close.top() >= rows[0]->geometry().bottom() + 10);
    QVERIFY(QRect(QPoint(0, 0), window.size()).contains(close));
    QCOMPARE(window.windowTitle().toStdString(), Localizations::BandwidthTest());

    KRVMacBandwidthResultViewController one;
    one.setBandwidthSettings(started(false, true, false));
    QCOMPARE(one.testDetailsViews().size(), size_t{1});
    QCOMPARE(one.width(), w + 20);
  }

  void figuresFollowThePolledResult() {
    BandwidthBed bed;
    KRVMacBandwidthResultViewController window;
    BandwidthTestResult r = started(true, true, true);
    window.setBandwidthSettings(r);
    const auto& rows = window.testDetailsViews();

    bed.tick();  // nothing stored yet: nothing changes, polling goes on
    QVERIFY(window.isPolling());
    QCOMPARE(rows[0]->speedTextField()->text(), QString());

    r.latencyMilliseconds = 12.5;
    r.currentTestIndex = 1;
    bed.store(r);
    bed.tick();
    QCOMPARE(rows[0]->speedTextField()->text(), QString("12.50 ms"));
    QVERIFY(!rows[0]->isRunning());
    QVERIFY(rows[1]->isRunning());
    QVERIFY(!rows[2]->isRunning());
    QCOMPARE(rows[1]->speedTextField()->text(), QString());  // not measured yet

    r.receiveBytesPerSecond = 2500000;
    r.sendBytesPerSecond = 50000;
    r.currentTestIndex = 2;
    bed.store(r);
    bed.tick();
    QCOMPARE(rows[1]->speedTextField()->text(), QString("20.00 Mbps"));
    QCOMPARE(rows[2]->speedTextField()->text(), QString("400.00 kbps"));
    QVERIFY(rows[2]->isRunning());

    // Unmeasured figures later leave the texts as they are.
    BandwidthTestResult blank = started(true, true, true);
    blank.currentTestIndex = 2;
    bed.store(blank);
    bed.tick();
    QCOMPARE(rows[1]->speedTextField()->text(), QString("20.00 Mbps"));

    // The end time: nothing runs, polling stops, closing sends nothing.
    r.endTime = support::Date{};
    bed.store(r);
    window.show();
    bed.tick();
    QVERIFY(window.isTestComplete());
    QVERIFY(!window.isPolling());
    for (const auto* row : rows) QVERIFY(!row->isRunning());
    window.close();
    QCOMPARE(bed.cancels(), 0);
  }

  void closingDuringTheTestCancelsIt() {
    BandwidthBed bed;
    KRVMacBandwidthResultViewController window;
    window.setBandwidthSettings(started(true, true, false));
    window.show();
    window.close();
    QCOMPARE(bed.cancels(), 1);
    QVERIFY(window.isPolling());  // closing does not stop the polling
    // Escape and the Close button close it as well.
    window.show();
    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY(!window.isVisible());
    QCOMPARE(bed.cancels(), 2);
    window.show();
    QTest::mouseClick(window.closeButton(), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    QCOMPARE(bed.cancels(), 3);
  }

  void anErrorHidesTheRowsAndStopsPolling() {
    BandwidthBed bed;
    KRVMacBandwidthResultViewController window;
    BandwidthTestResult r = started(true, true, true);
    window.setBandwidthSettings(r);
    window.show();
    r.errorDescription = "The server could not be reached.";
    bed.store(r);
    bed.tick();
    QVERIFY(!window.isPolling());
    QVERIFY(window.errorLabel());
    QCOMPARE(window.errorLabel()->text(), QString("The server could not be reached."));
    for (const auto* row : window.testDetailsViews()) {
      QCOMPARE(row->titleTextField()->text(), QString());
      QVERIFY(!row->iconImageView()->isVisible());
    }
    window.close();
    QCOMPARE(bed.cancels(), 1);  // an error does not complete the test

    // Text that does not decode: the parse message, polling stopped.
    KRVMacBandwidthResultViewController other;
    other.setBandwidthSettings(started(true, false, false));
    KRVNetworkTestSettings::setBandwidthTestResultsJson(std::string("{not json"));
    bed.tick();
    QVERIFY(!other.isPolling());
    QCOMPARE(other.errorLabel()->text(), QString::fromStdString(Localizations::ErrorParsingTestResults()));
  }
};

KRV_QT_TEST(BandwidthWindowTest)

}  // namespace krv::app

#include "bandwidth_window_test.moc"
