#include "app/ui/qt/window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace krv::app {

namespace {

// Only an X window manager frames and moves windows behind the
// application's back; elsewhere the widget's account is the truth.
bool onX11() {
  static const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
  return x11;
}

// The window's frame as its native window has it: the geometry last asked
// of the window system, or the window manager's last answer, with the
// margins the window manager announces. The widget's own account (pos(),
// frameGeometry()) is refreshed only by the move events that reach it: on a
// busy desktop it lags behind the window manager, and a move to where the
// widget believes it is already is not sent at all. Empty until the window
// is framed, and always where no window manager frames windows.
QRect liveFrame(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  if (!onX11() || !handle || !window->isVisible() || handle->frameMargins().isNull()) return {};
  return handle->frameGeometry();
}

// What the window manager adds around the client area; a window not yet
// shown has no frame, and then none is counted.
QSize frameExtra(const QWidget* window) {
  if (const QRect live = liveFrame(window); !live.isEmpty()) return live.size() - window->windowHandle()->size();
  const QSize frame = window->frameGeometry().size();
  const QSize client = window->geometry().size();
  return QSize(std::max(0, frame.width() - client.width()), std::max(0, frame.height() - client.height()));
}

// Whether the window's frame, as its native window has it, lies inside the
// free area, or could not (larger than the area); not while the window
// system has not told the frame yet.
bool settledInArea(const QWidget* window) {
  const QRect frame = liveFrame(window);
  const QRect area = availableAreaFor(window);
  if (area.isEmpty()) return true;
  if (frame.isEmpty()) return !onX11();
  return area.contains(frame) || frame.width() > area.width() || frame.height() > area.height();
}

// Watches a window that has just opened until the window manager has framed
// it, and limits and moves it again with the frame counted. Placed before
// it was shown, the window was measured without its title bar and borders:
// one as tall as the free area would reach past its bottom by the title
// bar's height, or its title bar above the free area. Every move or resize
// the window manager makes of it is corrected (the window manager may carry
// out a request made before the frame was known after framing it) until it
// is active and the window system has its frame inside the free area; then
// the user may place it anywhere. Ends itself then, or when the window hides.
class FrameWatch : public QObject {
 public:
  static constexpr const char* kName = "krvFrameWatch";

  explicit FrameWatch(QWidget* window) : QObject(window), window_(window) {
    setObjectName(QLatin1String(kName));
    window->installEventFilter(this);
  }

  bool watching() const { return !done_; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    switch (event->type()) {
      case QEvent::Hide:
        finish();
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::WindowActivate:
        if (!done_ && !placing_ && !frameExtra(window_).isEmpty()) {
          QWidget* window = window_;
          placing_ = true;  // the moves below come back here
          limitToScreen(window);
          keepOnScreen(window);
          placing_ = false;
          // Active and where it belongs: the user may move it from here.
          // A move asked for may still be on its way to the window manager;
          // the watch stays until the frame is seen in the area.
          if (window->isActiveWindow() && settledInArea(window)) finish();
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void finish() {
    if (done_) return;
    done_ = true;
    if (window_) window_->removeEventFilter(this);
    deleteLater();
  }

  QPointer<QWidget> window_;
  bool done_ = false;
  bool placing_ = false;
};

// Starts a FrameWatch unless one is watching the window already.
void placeAgainOnceFramed(QWidget* window) {
  // Found by name: the class has no meta-object of its own to cast by.
  for (const QObject* child :
       window->findChildren<QObject*>(QLatin1String(FrameWatch::kName), Qt::FindDirectChildrenOnly)) {
    if (static_cast<const FrameWatch*>(child)->watching()) return;
  }
  new FrameWatch(window);
}

}  // namespace

int roundingSpare(const QWidget* window) {
  const qreal ratio = window ? window->devicePixelRatioF() : 1.0;
  return ratio == std::floor(ratio) ? 0 : 1;
}

QRect availableAreaFor(const QWidget* window) {
  QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

void limitToScreen(QWidget* window) {
  if (!window) return;
  const QRect area = availableAreaFor(window);
  if (area.isEmpty()) return;
  const QSize extra = frameExtra(window);
  // Without its frame yet (not shown, or not yet framed by the window
  // manager), the window is measured again once the frame is known.
  if (extra.isEmpty()) placeAgainOnceFramed(window);
  const int spare = roundingSpare(window);
  const QSize most = area.size() - extra - QSize(spare, spare);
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
  const int spare = roundingSpare(window);
  // Where the native window has the frame once it is framed (see liveFrame).
  const QRect live = liveFrame(window);
  const QPoint now = live.isEmpty() ? window->pos() : live.topLeft();
  const QSize frame = window->size() + frameExtra(window) + QSize(spare, spare);  // as asked, maybe not yet done
  QPoint at = now;  // the frame's top left corner
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
  if (at == now) return;
  if (live.isEmpty()) {
    window->move(at);
    return;
  }
  // Asked of the native window, as the client area's place (which the
  // window manager takes as given): the frame then lands where asked,
  // whatever the widget believes.
  QWindow* handle = window->windowHandle();
  const QMargins margins = handle->frameMargins();
  handle->setPosition(at + QPoint(margins.left(), margins.top()));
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
