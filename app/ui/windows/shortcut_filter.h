// The application's keyboard shortcuts on Qt: an event filter on the
// application in which Ctrl stands for the Command key. Ctrl-X, -C, -V and
// -A (with or without Shift) send cut, copy, paste and select-all to the
// widget with the keyboard focus; the key is consumed when that widget took
// the action and goes on as usual when it has none. Ctrl-W closes the
// active child window through the menu-bar controller and is consumed when
// that closed one; otherwise it goes on to the focused window, which may
// close itself (the configuration window does). The rules are KRV's
// shortcut table (ui/hub/shortcuts.h).
#pragma once

#include <QObject>

#include <functional>

namespace krv::app {

class KRVShortcutFilter final : public QObject {
  Q_OBJECT

 public:
  // `closeActiveChildWindow`: true when it closed a window.
  explicit KRVShortcutFilter(std::function<bool()> closeActiveChildWindow, QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool()> closeActiveChildWindow_;
};

}  // namespace krv::app
