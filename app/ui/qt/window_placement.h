// Where the application's windows open and how large they may be: a window
// never grows past its screen's free area (the panels excluded) and its
// frame, title bar included, stays inside that area, at any scale factor.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace krv::app {

// The free area of the screen the window is on (else the primary screen's);
// empty without a screen.
QRect availableAreaFor(const QWidget* window);

// The pixels a window keeps to spare from the free area's edges: one at a
// scale factor that is not whole (each edge is rounded to the nearest
// device pixel, and the rounded frame could reach one past the area), else
// none.
int roundingSpare(const QWidget* window);

// Limits the window's size so that its frame fits in its screen's free area
// (the frame margins the window manager adds are taken off first). While
// the window has no frame yet (before it is shown, and on X until the
// window manager has framed it), it is limited and kept on the screen
// again, once, as soon as the frame is known.
void limitToScreen(QWidget* window);

// Limits the window's size as above and centres it over `over` when that is
// a visible window, else on the screen's free area; the frame is then moved
// into the free area so its title bar can be reached.
void centreOnScreen(QWidget* window, const QWidget* over = nullptr);

// Moves the window, at its current size, so its whole frame is inside its
// screen's free area (its top left corner when it is larger).
void keepOnScreen(QWidget* window);

// Shows the window in front. A window that opens is sized and centred first
// (over `over` when given and visible), and placed again once shown, with
// the window manager's frame when it is known; an open one stays where it is.
void showInFront(QWidget* window, const QWidget* over = nullptr);

}  // namespace krv::app
