#include "app/ui/qt/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace krv::app {

namespace {

// What the window manager adds around the client area; a window not yet
// shown has no frame, and then none is counted.
QSize frameExtra(const QWidget* window) {
  const QSize frame = window->frameGeometry().size();
  const QSize client = window->geometry().size();
  return QSize(std::max(0, frame.width() - client.width()), std::max(0, frame.height() - client.height()));
}

}  // namespace

QRect availableAreaFor(const QWidget* window) {
  QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

void limitToScreen(QWidget* window) {
  if (!window) return;
  const QRect area = availableAreaFor(window);
  if (area.isEmpty()) return;
  const QSize most = area.size() - frameExtra(window);
  // The window's own maximum is the bound while it is on this screen; it is
  // lifted again by a larger screen.
  window->setMaximumSize(most.expandedTo(QSize(1, 1)));
  const QSize size = window->size().boundedTo(window->maximumSize());
  if (size != window->size()) window->resize(size);
}

void keepOnScreen(QWidget* window) {
  if (!window) return;
  const QRect area = availableAreaFor(window);
  if (area.isEmpty()) return;
  const QSize frame = window->size() + frameExtra(window);
  QPoint at = window->pos();  // the frame's top left corner
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
  if (at != window->pos()) window->move(at);
}

void centreOnScreen(QWidget* window, const QWidget* over) {
  if (!window) return;
  limitToScreen(window);
  const QRect area = availableAreaFor(window);
  if (area.isEmpty()) return;
  const QSize frame = window->size() + frameExtra(window);
  const QPoint centre = over && over->isVisible() ? over->frameGeometry().center() : area.center();
  window->move(centre.x() - frame.width() / 2, centre.y() - frame.height() / 2);
  keepOnScreen(window);
}

void showInFront(QWidget* window, const QWidget* over) {
  if (!window) return;
  const bool opening = !window->isVisible();
  if (opening) {
    // The size it will show with: its own, or else its layout's.
    if (!window->testAttribute(Qt::WA_Resized)) window->adjustSize();
    centreOnScreen(window, over);
  }
  window->show();
  // Again with the frame, where the window manager has told it by now.
  if (opening) centreOnScreen(window, over);
  window->raise();
  window->activateWindow();
}

}  // namespace krv::app
