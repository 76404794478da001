// The application's keyboard shortcuts on Qt: an event filter on the
// application in which Ctrl stands for the Command key. Ctrl-X, -C, -V and
// -A (with or without Shift) send cut, copy, paste and select-all to the
// widget with the keyboard focus; the key is consumed when that widget took
// the action and goes on as usual when it has none. Ctrl-W closes the
// active child window through the menu-bar controller and is always
// consumed. The rules are KRV's shortcut table (ui/hub/shortcuts.h).
#pragma once

#include <QObject>

#include <functional>

namespace krv::app {

class KRVShortcutFilter final : public QObject {
  Q_OBJECT

 public:
  explicit KRVShortcutFilter(std::function<void()> closeActiveChildWindow, QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> closeActiveChildWindow_;
};

}  // namespace krv::app
