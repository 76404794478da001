// The configuration window offscreen: four tabs, three without log
// collection; each tab's height with the top edge kept and width 600, Status
// 680 connected and 170 otherwise, resized on connect and disconnect only
// while it is selected; and the Ctrl-W table (Caps Lock gives the same key).
#include <QLabel>
#include <QTest>

#include "app/ui/config_windows/tabs_window.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

namespace {

KRVMacConfigTabViewController::Pages pages() {
  return {new QLabel("configurations"), new QLabel("status"), new QLabel("preferences"), new QLabel("logging")};
}

}  // namespace

class TabsWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void fourTabsOrThreeWithoutLogCollection() {
    testing::ConfigTestEnv config;
    KRVMacTabsWindowController all(pages(), [] { return 2; });
    QCOMPARE(all.tabs()->count(), 4);
    QCOMPARE(all.tabs()->identifierAt(3), QString("kKRTagLogging"));

    window_test::setServerSetting(config, window_test::kSettingCanGatherLogs, 0);
    KRVMacTabsWindowController three(pages(), [] { return 2; });
    QCOMPARE(three.tabs()->count(), 3);
    QCOMPARE(three.tabs()->identifierAt(2), QString("kKRTabPrefs"));
  }

  void heightsPerTabWithTheTopEdgeKept() {
    testing::ConfigTestEnv config;
    int32_t state = 2;
    KRVMacTabsWindowController window(pages(), [&] { return state; });
    window.setGeometry(100, 80, 700, 400);
    window.showWithTab(0);
    const auto frame = [&] { return window.geometry(); };
    QCOMPARE(frame().height(), 490);
    QCOMPARE(frame().width(), 600);
    QCOMPARE(frame().y(), 80);
    window.showWithTab(1);
    QCOMPARE(frame().height(), 170);
    window.showWithTab(2);
    QCOMPARE(frame().height(), 210);
    window.showWithTab(3);
    QCOMPARE(frame().height(), 285);
    QCOMPARE(frame().y(), 80);

    state = 0;
    window.showWithTab(1);
    QCOMPARE(frame().height(), 680);
    window.tabs()->setStatusTabHeightExpanded(false);  // disconnected while on Status
    QCOMPARE(frame().height(), 170);
    window.tabs()->setStatusTabHeightExpanded(true);
    QCOMPARE(frame().height(), 680);
    window.showWithTab(2);
    window.tabs()->setStatusTabHeightExpanded(false);  // on another tab: nothing
    QCOMPARE(frame().height(), 210);
  }

  void ctrlWClosesWithCtrlAlone() {
    testing::ConfigTestEnv config;
    struct Case {
      Qt::KeyboardModifiers modifiers;
      Qt::Key key;
      bool closes;
    } cases[] = {
        {Qt::ControlModifier, Qt::Key_W, true},
        {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W, false},
        {Qt::ControlModifier | Qt::AltModifier, Qt::Key_W, false},
        {Qt::MetaModifier, Qt::Key_W, false},
        {Qt::NoModifier, Qt::Key_W, false},
        {Qt::ControlModifier, Qt::Key_Q, false},
    };
    for (const auto& c : cases) {
      KRVMacTabsWindowController window(pages(), [] { return 2; });
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      QTest::keyClick(&window, c.key, c.modifiers);
      QCOMPARE(window.isVisible(), !c.closes);
    }
  }
};

KRV_QT_TEST(TabsWindowTest)

}  // namespace krv::app

#include "tabs_window_test.moc"
