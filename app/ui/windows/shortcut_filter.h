// The application's keyboard shortcuts on Qt: an event filter on the
// application in which Ctrl stands for the Command key. Ctrl-X, -C, -V and
// -A (with or without Shift) send cut, copy, paste and select-all to the
// widget with the keyboard focus; the key is consumed when that widget took
// the action and goes on as usual when it has none. Ctrl-W, wherever the
// focus is, and an Escape that no widget took close the active window: the
// menu-bar controller's own windows through it, any other window (not a
// popup, not a dialog) directly; Ctrl-W is always consumed. The rules are
// KRV's shortcut table (ui/hub/shortcuts.h).
#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace krv::app {

class KRVShortcutFilter final : public QObject {
  Q_OBJECT

 public:
  // `closeActiveChildWindow`: true when it closed a window.
  explicit KRVShortcutFilter(std::function<bool()> closeActiveChildWindow, QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // True when a window was closed.
  bool closeWindow(QWidget* window);

  std::function<bool()> closeActiveChildWindow_;
};

}  // namespace krv::app
