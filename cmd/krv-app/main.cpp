// krv-app: the desktop application. Run by the desktop user (the menu entry
// krv-app.desktop, the autostart entry); `krv-app URL` is how the desktop
// hands it a com.korvalis.strandway: address (the OIDC callback). A second
// copy forwards its request (open-url URL, else reopen) to the running one
// over the control socket and exits.
#include <csignal>
#include <string>
#include <vector>

#include <QApplication>

#include "app/ui/startup/app_startup.h"
#include "app/ui/qt/qt_exit.h"
#include "platform/stream/tls_library.h"

int main(int argc, char** argv) {
  // OpenSSL stays until the process is gone: connection threads may still be
  // finishing when main returns.
  krv::platform::keepTlsLibraryForProcessLifetime();
  // Sockets report a closed peer as an error, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The process ends after QtDBus's thread (see qt_exit.h).
  krv::app::waitForQtDBusThreadAtExit();
  QApplication application(argc, argv);
  krv::app::KRVAppStartup::nameApplication();
  std::vector<std::string> arguments;
  const QStringList given = QApplication::arguments();
  for (qsizetype i = 1; i < given.size(); ++i) arguments.push_back(given[i].toStdString());
  krv::app::KRVAppStartup startup(std::move(arguments));
  if (!startup.claimSingleInstance()) return 0;
  if (!startup.launch(application)) return startup.handedOver() ? 0 : 1;
  QObject::connect(&application, &QApplication::aboutToQuit, [&startup] { startup.shutDown(); });
  return application.exec();
}
