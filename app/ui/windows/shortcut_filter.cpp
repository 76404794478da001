#include "app/ui/windows/shortcut_filter.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QWidget>

#include "app/ui/hub/shortcuts.h"

namespace krv::app {

KRVShortcutFilter::KRVShortcutFilter(std::function<bool()> closeActiveChildWindow, QObject* parent)
    : QObject(parent), closeActiveChildWindow_(std::move(closeActiveChildWindow)) {}

bool KRVShortcutFilter::closeWindow(QWidget* window) {
  // Menus, open lists and the tray's popup close themselves; dialogs answer
  // Escape with their own cancel button.
  if (window && (window->windowType() == Qt::Popup || qobject_cast<QDialog*>(window))) return false;
  if (closeActiveChildWindow_ && closeActiveChildWindow_()) return true;
  if (!window || !window->isWindow() || !window->isVisible()) return false;
  window->close();
  return true;
}

bool KRVShortcutFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
  // An Escape that no widget took (a list's editor or a combo box's open
  // list take it first) travels up to its window, which it closes.
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      return closeWindow(static_cast<QWidget*>(watched));
    }
  }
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
    // Taken before the focused widget sees it: a combo box would use the
    // letter for its keyboard search.
    closeWindow(focus ? focus->window() : static_cast<QWidget*>(watched));
    return true;
  }
  if (!focus) return false;
  const char* method = action == ShortcutAction::kCut    ? "cut"
                       : action == ShortcutAction::kCopy ? "copy"
                       : action == ShortcutAction::kPaste ? "paste"
                                                          : "selectAll";
  return QMetaObject::invokeMethod(focus, method, Qt::DirectConnection);
}

}  // namespace krv::app
