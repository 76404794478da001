// The application's shortcuts: Ctrl-Shift-A selects all in a text field
// (Ctrl stands for Command, Shift is ignored), Ctrl-C copies, Ctrl-W closes
// the active child window and is consumed, a Ctrl-W or an Escape that the
// controller did not take closes the focused window wherever the focus is
// in it (a combo box, a list, a text field, none), an Escape that a widget
// takes keeps the window, and a shortcut that the focused widget cannot take
// goes on to it as a plain key.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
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

  void closeKeysCloseTheWindowWhereverTheFocusIs_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    for (const char* focus : {"field", "combo", "list", "none"}) {
      QTest::newRow(qPrintable(QStringLiteral("%1 ctrl-w").arg(focus)))
          << QString::fromLatin1(focus) << int(Qt::Key_W) << int(Qt::ControlModifier);
      QTest::newRow(qPrintable(QStringLiteral("%1 escape").arg(focus)))
          << QString::fromLatin1(focus) << int(Qt::Key_Escape) << int(Qt::NoModifier);
    }
  }

  void closeKeysCloseTheWindowWhereverTheFocusIs() {
    // A window of the application that the controller does not keep (the
    // configuration window, a diagnostics window).
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    closesSomething_ = false;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("Work"), QStringLiteral("Wireless")});
    auto* list = new QListWidget;
    list->addItems({QStringLiteral("Work"), QStringLiteral("Wireless")});
    layout->addWidget(field);
    layout->addWidget(combo);
    layout->addWidget(list);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window, 30000));
    QWidget* target = &window;
    if (focus == QLatin1String("field")) target = field;
    if (focus == QLatin1String("combo")) target = combo;
    if (focus == QLatin1String("list")) target = list;
    if (target != &window) {
      target->setFocus();
      QCOMPARE(QApplication::focusWidget(), target);
    } else {
      field->setFocusPolicy(Qt::NoFocus);
      combo->setFocusPolicy(Qt::NoFocus);
      list->setFocusPolicy(Qt::NoFocus);
      window.setFocus();
    }
    QTest::keyClick(target, static_cast<Qt::Key>(key), static_cast<Qt::KeyboardModifiers>(modifiers));
    QVERIFY(!window.isVisible());
    // The controller was asked first, and nothing was typed on the way out.
    QCOMPARE(closes_, 1);
    QCOMPARE(field->text(), QString());
    QCOMPARE(combo->currentIndex(), 0);
  }

  void anEscapeAWidgetTakesKeepsTheWindow() {
    // The open list of a combo box closes on Escape, its window stays.
    closesSomething_ = false;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("Work"), QStringLiteral("Wireless")});
    layout->addWidget(combo);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window, 30000));
    combo->setFocus();
    combo->showPopup();
    QWidget* popup = QApplication::activePopupWidget();
    QVERIFY(popup);
    QTest::keyClick(popup, Qt::Key_Escape);
    QVERIFY(!QApplication::activePopupWidget());
    QVERIFY(window.isVisible());
    QCOMPARE(closes_, 0);
  }

 private:
  std::unique_ptr<KRVShortcutFilter> filter_;
  int closes_ = 0;
  bool closesSomething_ = true;  // what the controller answers
};

KRV_QT_TEST(ShortcutFilterTest)

}  // namespace krv::app

#include "shortcut_filter_test.moc"
