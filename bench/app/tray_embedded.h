// What the children of the start-up benchmark share (krv_bench_app_startup's
// app child and krv_bench_app_startup_bare): "tray" on standard output once
// the tray has embedded the icon (it has a place on the tray), then the event
// loop until SIGTERM. Qt Widgets only; header only.
#pragma once

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace krv::bench {

// `icon` is asked each millisecond (it may not exist yet).
inline int reportTrayEmbedded(QApplication& application, const std::function<QSystemTrayIcon*()>& icon) {
  QTimer poll;
  bool said = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QSystemTrayIcon* i = icon();
    if (!said && i && !i->geometry().isEmpty()) {
      said = true;
      std::printf("tray\n");
      std::fflush(stdout);
    }
  });
  poll.start(1);
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  return application.exec();
}

}  // namespace krv::bench
