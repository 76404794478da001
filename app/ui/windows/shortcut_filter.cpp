#include "app/ui/windows/shortcut_filter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "app/ui/hub/shortcuts.h"

namespace krv::app {

KRVShortcutFilter::KRVShortcutFilter(std::function<bool()> closeActiveChildWindow, QObject* parent)
    : QObject(parent), closeActiveChildWindow_(std::move(closeActiveChildWindow)) {}

bool KRVShortcutFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
  // A key event travels up to the parents when a widget leaves it; act on
  // its first delivery only (the focus widget, or a window without one).
  QWidget* focus = QApplication::focusWidget();
  if (focus ? watched != focus : !(watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const int code = key->key();
  // Qt's key codes of letters are their capitals, whatever the modifiers.
  const char32_t character = code >= Qt::Key_A && code <= Qt::Key_Z ? static_cast<char32_t>(code) : 0;
  const ShortcutAction action = shortcutForKey(key->modifiers().testFlag(Qt::ControlModifier), character);
  if (action == ShortcutAction::kNone) return false;
  if (event->type() == QEvent::ShortcutOverride) {
    // Claims the key from the widget's own shortcuts, so the key press below decides.
    event->accept();
    return true;
  }
  if (action == ShortcutAction::kCloseActiveChildWindow) {
    // Nothing the controller keeps was closed: the focused window's own
    // handler sees the key.
    return closeActiveChildWindow_ && closeActiveChildWindow_();
  }
  if (!focus) return false;
  const char* method = action == ShortcutAction::kCut    ? "cut"
                       : action == ShortcutAction::kCopy ? "copy"
                       : action == ShortcutAction::kPaste ? "paste"
                                                          : "selectAll";
  return QMetaObject::invokeMethod(focus, method, Qt::DirectConnection);
}

}  // namespace krv::app
