// The peer of krv_bench_app_startup: a bare QApplication with one
// QSystemTrayIcon, built with Qt Widgets alone. It prints "tray" once the
// tray has embedded the icon and then runs until SIGTERM.
#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::black);
  QSystemTrayIcon icon{QIcon(pixmap)};
  icon.show();
  QTimer poll;
  bool said = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!said && !icon.geometry().isEmpty()) {
      said = true;
      std::printf("tray\n");
      std::fflush(stdout);
    }
  });
  poll.start(1);
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  return application.exec();
}
