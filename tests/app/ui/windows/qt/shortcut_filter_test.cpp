// The application's shortcuts: Ctrl-Shift-A selects all in a text field
// (Ctrl stands for Command, Shift is ignored), Ctrl-C copies, Ctrl-W closes
// the active child window and is consumed, a Ctrl-W that closed nothing
// reaches the focused window (which may close itself), and a shortcut that
// the focused widget cannot take goes on to it as a plain key.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QtTest>

#include "app/ui/windows/shortcut_filter.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

namespace {

// Records the keys that reach it (not the modifier keys' own presses).
class KeyRecorder final : public QWidget {
 public:
  using QWidget::QWidget;
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() != Qt::Key_Control && event->key() != Qt::Key_Shift) keys.push_back(event->key());
  }
};

}  // namespace

class ShortcutFilterTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    closes_ = 0;
    closesSomething_ = true;
    filter_ = std::make_unique<KRVShortcutFilter>([this] {
      ++closes_;
      return closesSomething_;
    });
    qApp->installEventFilter(filter_.get());
  }
  void cleanup() {
    qApp->removeEventFilter(filter_.get());
    filter_.reset();
  }

  void textFieldShortcuts() {
    QLineEdit field;
    field.setText(QStringLiteral("alice@corp"));
    field.show();
    field.activateWindow();
    field.setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&field, 30000));
    field.deselect();
    QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(field.selectedText(), QStringLiteral("alice@corp"));
    QTest::keyClick(&field, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("alice@corp"));
    QTest::keyClick(&field, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(closes_, 1);
    QCOMPARE(field.text(), QStringLiteral("alice@corp"));
  }

  void closeIsConsumedAndOtherKeysPass() {
    KeyRecorder widget;
    widget.setFocusPolicy(Qt::StrongFocus);
    widget.show();
    widget.activateWindow();
    widget.setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&widget, 30000));
    QTest::keyClick(&widget, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(closes_, 1);
    QVERIFY(widget.keys.empty());
    // A widget without select-all gets the key itself; so do plain keys.
    QTest::keyClick(&widget, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&widget, Qt::Key_W);
    QCOMPARE(widget.keys, (std::vector<int>{Qt::Key_A, Qt::Key_W}));
    QCOMPARE(closes_, 1);
  }

  void aCloseThatClosedNothingReachesTheFocusedWindow() {
    // The configuration window: a text field in a window that closes itself on Ctrl-W.
    closesSomething_ = false;
    KeyRecorder window;
    auto* field = new QLineEdit(&window);
    window.show();
    window.activateWindow();
    field->setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&window, 30000));
    QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(closes_, 1);
    QCOMPARE(window.keys, (std::vector<int>{Qt::Key_W}));
    QCOMPARE(field->text(), QString());
  }

 private:
  std::unique_ptr<KRVShortcutFilter> filter_;
  int closes_ = 0;
  bool closesSomething_ = true;  // what the controller answers
};

KRV_QT_TEST(ShortcutFilterTest)

}  // namespace krv::app

#include "shortcut_filter_test.moc"
