// The Qt pieces every window uses: the main queue drained on the Qt thread
// (work from other threads and dispatch timers run there), the alert runner
// (button answers from 1000, the drain held while an alert is open) and the
// named images the tray and popover draw.
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include "app/ui/hub/menu_bar_icon.h"
#include "app/ui/qt/icons.h"
#include "app/ui/qt/main_queue_drain.h"
#include "app/ui/qt/qt_alert_runner.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch_impl.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {
namespace {

// Far beyond what two loaded cores need: a watchdog, not a timing check.
constexpr int kWatchdogMs = 30000;

}  // namespace

class QtPiecesTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    dispatcher_ = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded, 1);
    QVERIFY(dispatcher_);
    dispatch::setProcessDispatcher(dispatcher_.get());
    drain_ = std::make_unique<QtMainQueueDrain>(*dispatcher_);
    QVERIFY(drain_->isActive());
  }

  void cleanup() {
    QtAlertRunner::setOpenedHook(nullptr);
    drain_.reset();
    dispatch::setProcessDispatcher(nullptr);
    if (dispatcher_) dispatcher_->stop();
    dispatcher_.reset();
  }

  void workFromAnotherThreadRunsOnTheQtThread() {
    std::atomic<int> ran{0};
    std::atomic<bool> onQtThread{true};
    QThread* qtThread = QThread::currentThread();
    std::thread producer([&] {
      for (int i = 0; i < 50; ++i) {
        dispatcher_->mainQueue()->async([&] {
          if (QThread::currentThread() != qtThread) onQtThread = false;
          ++ran;
        });
      }
    });
    producer.join();
    QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 50, kWatchdogMs);
    QVERIFY(onQtThread);
    // A second drain cannot host the same queue.
    QtMainQueueDrain second(*dispatcher_);
    QVERIFY(!second.isActive());
  }

  void dispatchTimersDriveTheIconAnimation() {
    std::vector<std::string> drawn;
    KRVMenuBarIcon icon([&](const std::string& image) { drawn.push_back(image); }, nullptr);
    icon.updateMenuBarImageForConnectionState(1);  // connecting
    QVERIFY(icon.isAnimating());
    QTRY_VERIFY_WITH_TIMEOUT(drawn.size() >= 3, kWatchdogMs);
    for (const auto& image : drawn) QVERIFY2(hasNamedImage(image), image.c_str());
    icon.updateMenuBarImageForConnectionState(0);
    QVERIFY(!icon.isAnimating());
  }

  void alertAnswers_data() {
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("press");  // -1: the escape key
    QTest::addColumn<int>("answer");
    QTest::newRow("first") << 2 << 0 << 1000;
    QTest::newRow("second") << 2 << 1 << 1001;
    QTest::newRow("third") << 3 << 2 << 1002;
    QTest::newRow("escape is the second") << 2 << -1 << 1001;
    QTest::newRow("escape of one button") << 1 << -1 << 1000;
    QTest::newRow("no buttons: OK") << 0 << 0 << 1000;
  }

  void alertAnswers() {
    QFETCH(int, buttons);
    QFETCH(int, press);
    QFETCH(int, answer);
    KRVAlert alert;
    alert.messageText = "Quit Strandway?";
    for (int i = 0; i < buttons; ++i) alert.buttons.push_back("B" + std::to_string(i));
    QString title;
    QString windowTitle;
    QtAlertRunner::setOpenedHook([&](QMessageBox* box) {
      windowTitle = box->windowTitle();
      QPointer<QMessageBox> guard(box);
      QTimer::singleShot(0, [guard, press, &title] {
        if (!guard) return;
        if (press < 0) {
          QTest::keyClick(guard, Qt::Key_Escape);
          return;
        }
        auto* button = guard->findChild<QAbstractButton*>(QStringLiteral("alertButton%1").arg(press));
        QVERIFY(button);
        title = button->text();
        button->click();
      });
    });
    QtAlertRunner runner;
    QCOMPARE(runner.runModal(alert), answer);
    if (press >= 0) QCOMPARE(title, buttons == 0 ? QStringLiteral("OK") : QStringLiteral("B%1").arg(press));
    // The question is not repeated (and cut) in the title bar.
    QCOMPARE(windowTitle.toStdString(), Localizations::TessaruTitle());
  }

  void openAlertHoldsTheMainQueue() {
    std::atomic<bool> ran{false};
    bool ranWhileOpen = true;
    QtAlertRunner::setOpenedHook([&](QMessageBox* box) {
      std::thread([&] { dispatcher_->mainQueue()->async([&] { ran = true; }); }).join();
      QPointer<QMessageBox> guard(box);
      // The wake has long arrived when this fires; the work must still wait.
      QTimer::singleShot(200, [&, guard] {
        ranWhileOpen = ran.load();
        if (guard) guard->findChild<QAbstractButton*>(QStringLiteral("alertButton0"))->click();
      });
    });
    KRVAlert alert;
    alert.buttons = {"OK"};
    QtAlertRunner runner;
    QCOMPARE(runner.runModal(alert), kAlertFirstButtonReturn);
    QVERIFY(!ranWhileOpen);
    QTRY_VERIFY_WITH_TIMEOUT(ran.load(), kWatchdogMs);
  }

  void namedImagesDraw() {
    for (const char* name : {"MenuBar_Connected", "MenuBar_Disconnected", "Logo_DisconnectedError", "Gear"}) {
      QVERIFY2(!namedIcon(name).isNull(), name);
      const QImage image = namedPixmap(name, 32).toImage();
      // Something was drawn: the centre of the shield or gear is opaque.
      QVERIFY2(qAlpha(image.pixel(16, 16)) > 0, name);
    }
    QVERIFY(namedIcon("NoSuchImage").isNull());
  }

 private:
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher_;
  std::unique_ptr<QtMainQueueDrain> drain_;
};

KRV_QT_TEST(QtPiecesTest)

}  // namespace krv::app

#include "qt_pieces_test.moc"
