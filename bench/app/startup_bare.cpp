// The peer of krv_bench_app_startup: a bare QApplication with one
// QSystemTrayIcon, built with Qt Widgets alone. It prints "tray" once the
// tray has embedded the icon and then runs until SIGTERM.
#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "bench/app/tray_embedded.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::black);
  QSystemTrayIcon icon{QIcon(pixmap)};
  icon.show();
  return krv::bench::reportTrayEmbedded(application, [&] { return &icon; });
}
