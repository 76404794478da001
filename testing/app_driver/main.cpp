// krv-app-driver: the desktop application for end-to-end tests. It runs
// krv-app's start-up (the same KRVAppStartup, the same controller, popover,
// credentials window, model, services and control socket) under the
// offscreen platform, then works the windows with Qt Test as a user would:
//
//   1. with --cancel-startup-prompt, cancels the credentials window of the
//      connection the application starts by itself at start-up (its
//      connect-at-start-up default), which ends that connection; then waits
//      for the popover's switch to be enabled and off, and clicks it on;
//   2. for each password file given (--wrong-password-file first, then
//      --password-file): waits for the credentials window, checks that a
//      window after a wrong password shows its error line, types the user
//      name (--user) into an empty name row and the password into the
//      password row, and presses OK;
//      with --web-login the sign-in is the identity provider's page in the
//      SAML window instead: the driver waits for its form (id "login", with
//      inputs "username" and "password"), fills in the user name and the
//      password and submits it; the page's answer goes back by itself;
//   3. waits until the popover shows "Connected";
//   4. with --save-logs PATH, opens the Logging tab from the popover's menu
//      and presses "Save Logs"; the save panel (a scripted FileDialog)
//      answers PATH once the support archive is ready;
//   5. with --run-diagnostics, starts a diagnostics run from the menu's
//      item (enabled once the daemon allows it) through the comment window,
//      follows the progress window's test index and reads the report
//      window's rows;
//   6. with --follow, keeps watching as a user who leaves the application
//      running: prints the popover's status text whenever it changes and
//      answers every later credentials window with the password.
//
// With --watch the driver takes none of these steps: it only watches from
// the start, as step 6 does (with no --password-file it leaves every
// credentials window unanswered), while the application does what it
// does by itself and krv-appctl drives it.
//
// With --desktop-run the driver plays a new user's first session on a real
// desktop (an X display with a window manager, a tray and a notification
// server; QT_QPA_PLATFORM=xcb) instead of steps 1 to 5: it waits for the
// tray and for the popover, which the application opens by itself while it
// has no profile, follows the popover's configuration link to the add sheet, types
// the description (--description) and the server (--server) and presses
// Enter; turns the connection notices on in the Preferences tab with Space
// and closes the window with Ctrl-W; then, with the keyboard alone, moves the focus to the popover's
// switch and turns it on with Space, types the user name and password into
// the credentials window and presses Enter; once the popover reads
// "Connected", turns the switch off with the keyboard, waits for "Not
// connected" and quits from the menu's Quit item (the program then exits
// with the application's status). With --screenshots DIR it saves the whole
// screen (tray and window decorations included) at each stage as PNG files:
// first-start, add-configuration, credentials, connected, configurations.
// Its lines:
//   tray ready
//   first start <status text>
//   add sheet
//   added <configuration line>
//   configuration window not active   (the window manager did not make it
//                                      active within --wait; the keys go to
//                                      the box all the same)
//   notices on
//   closed by Ctrl-W
//   credentials focus <object name of the focused input>
//   answered 1
//   popover Connected
//   popover Not connected
//   quit
//
// It prints one line per step on standard output:
//   cancelled start-up          (with --cancel-startup-prompt)
//   switch on
//   answered <n>                (the n-th credentials window)
//   signed in                   (the identity provider's form submitted)
//   error <the error line>      (a window after a wrong password)
//   popover <status text>       (once it reads "Connected")
//   saved <proposed name>       (with --save-logs: the archive is at PATH)
//   started diagnostics         (with --run-diagnostics: Start pressed)
//   progress <index> <current test text>   (each index the window shows; its
//                               lines joined by " | "; " | complete" at the end)
//   category <heading>          (each heading row of the report window)
//   test <name>                 (each test row: its text, lines joined by " | ")
//   report shown
//   popover <status text> | <detail line>   (with --follow: each change)
//   answered <n>                (with --follow: each later credentials window)
//   switch clicked on|off, switch already on|off, switch disabled
//                               (with --follow: SIGUSR1 asks for the switch on,
//                               SIGUSR2 for it off, clicked as a user would)
// and then keeps running (krv-appctl reaches it over its control socket)
// until SIGINT or SIGTERM, when it quits as krv-app does and exits 0. A step
// that does not happen within --wait seconds (default 60) prints
// "failed <step>" on standard error and exits 1; 2 for a usage error.
//
// Unlike krv-app it skips the single-instance rule: cases running side by
// side each start a copy of it as the same user.
//
// Usage: krv-app-driver --password-file PATH [--user NAME] [--wrong-password-file PATH]
//                       [--web-login] [--cancel-startup-prompt] [--wait SECONDS]
//                       [--save-logs PATH] [--run-diagnostics] [--follow]
//        krv-app-driver --desktop-run --server ADDRESS --description NAME --user NAME
//                       --password-file PATH [--screenshots DIR] [--wait SECONDS]
//        krv-app-driver --watch [--user NAME] [--password-file PATH]
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/startup/app_startup.h"
#include "app/ui/qt/qt_exit.h"
#include "app/ui/config_windows/add_config_sheet.h"
#include "app/ui/config_windows/config_list_window.h"
#include "app/ui/config_windows/config_windows.h"
#include "app/ui/config_windows/diagnostic_report_window.h"
#include "app/ui/config_windows/logging_tab.h"
#include "app/ui/config_windows/progress_window.h"
#include "app/ui/config_windows/tabs_window.h"
#include "app/ui/config_windows/test_comment_window.h"
#include "app/ui/windows/agent_view_controller.h"
#include "app/ui/windows/auth_view_controller.h"
#include "app/ui/windows/menu_bar_controller.h"
#include "app/ui/windows/popup_menu.h"
#include "localization/localizations.h"
#include "tests/fixtures/scripted_file_dialog.h"

namespace {

std::atomic<bool> g_stop{false};
void onStopSignal(int) { g_stop = true; }

int usage() {
  std::fprintf(stderr,
               "usage: krv-app-driver --password-file PATH [--user NAME] [--wrong-password-file PATH]\n"
               "                      [--web-login] [--cancel-startup-prompt] [--wait SECONDS]\n"
               "                      [--save-logs PATH] [--run-diagnostics] [--follow]\n"
               "       krv-app-driver --desktop-run --server ADDRESS --description NAME --user NAME\n"
               "                      --password-file PATH [--screenshots DIR] [--wait SECONDS]\n"
               "       krv-app-driver --watch [--user NAME] [--password-file PATH]\n");
  return 2;
}

bool readPassword(const std::string& path, std::string* out) {
  std::ifstream file(path);
  return file && std::getline(file, *out);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What the popover shows, for a failed step's line.
std::string shown(const QWidget& popover) {
  std::string text;
  for (const char* name : {"statusText", "statusDetailText"}) {
    if (const auto* label = popover.findChild<QLabel*>(QLatin1String(name)))
      text += std::string(" ") + name + "=\"" + label->text().toStdString() + "\"";
  }
  return text;
}

// The Qt Test side: each step waits (spinning the event loop, so the main
// queue keeps running) and then acts on the windows.

// While following (step 6), SIGUSR1 asks the driver to turn the popover's
// switch on and SIGUSR2 to turn it off, as a user clicking it would; the
// follow loop takes the request on the event loop.
std::atomic<int> g_switchRequest{0};  // 0 none, 1 on, 2 off
void requestSwitch(int signal) { g_switchRequest.store(signal == SIGUSR1 ? 1 : 2); }

class Driver {
 public:
  // The steps after the connection (4 and 5).
  struct Windows {
    krv::app::KRVConfigWindows* configWindows = nullptr;
    std::shared_ptr<krv::testing::ScriptedFileDialog> fileDialog;  // answers --save-logs
    bool runDiagnostics = false;
    bool follow = false;
    bool watchOnly = false;  // no steps: step 6 from the start
  };

  Driver(krv::app::KRVUIController& controller, std::string user, std::vector<std::string> passwords,
         bool webLogin, bool cancelStartupPrompt, int waitMs, Windows windows)
      : controller_(controller), user_(std::move(user)), passwords_(std::move(passwords)), webLogin_(webLogin),
        cancelStartupPrompt_(cancelStartupPrompt), waitMs_(waitMs), windows_(std::move(windows)) {}

  // The failed step's name, or empty when every step passed.
  std::string run() {
    krv::app::KRVAgentViewController* popover = controller_.popover();
    if (!popover) return "popover";
    if (!popover->isVisible()) controller_.openMainWindow();
    if (windows_.watchOnly) {
      follow(nullptr, "");
      return "";
    }
    auto* connectSwitch = popover->findChild<QCheckBox*>(QStringLiteral("connectButton"));
    if (!connectSwitch) return "switch";
    if (cancelStartupPrompt_) {
      // The application connects at start-up (its default): the user
      // cancels that connection's window (credentials, or SAML with
      // --web-login), which ends it.
      QPointer<QWidget> window;
      if (!QTest::qWaitFor(
              [&] {
                window = webLogin_ ? static_cast<QWidget*>(controller_.samlAuthWindow())
                                   : controller_.credentialsAuthWindow();
                return window && window->isVisible();
              },
              waitMs_))
        return "start-up window" + shown(*popover);
      auto* cancel =
          window->findChild<QPushButton*>(webLogin_ ? QStringLiteral("cancelButton") : QStringLiteral("buttonCancel"));
      if (!cancel) return "cancel button";
      QTest::mouseClick(cancel, Qt::LeftButton);
      if (!QTest::qWaitFor([&] { return !window || !window->isVisible(); }, waitMs_)) return "start-up window closed";
      say("cancelled start-up");
      previous_ = qobject_cast<krv::app::KRVMacAuthViewController*>(window.data());
      previousSaml_ = qobject_cast<krv::app::KRVPromptWindow*>(window.data());
      if (!popover->isVisible()) controller_.openMainWindow();
    }
    // As a user would: the first moment the switch shows off and enabled
    // (the tunnel may still be stopping; the popover connects after the stop).
    if (!QTest::qWaitFor(
            [&] { return connectSwitch->isVisible() && connectSwitch->isEnabled() && !connectSwitch->isChecked(); },
            waitMs_))
      return "switch enabled and off" + shown(*popover);
    QTest::mouseClick(connectSwitch, Qt::LeftButton, Qt::NoModifier, connectSwitch->rect().center());
    if (!connectSwitch->isChecked()) return "switch on";
    say("switch on");

    if (webLogin_) {
      const std::string failed = signInOnTheWeb();
      if (!failed.empty()) return failed;
    }
    QPointer<krv::app::KRVMacAuthViewController> previous = previous_;
    for (size_t n = 0; !webLogin_ && n < passwords_.size(); ++n) {
      QPointer<krv::app::KRVMacAuthViewController> window;
      const bool shown = QTest::qWaitFor(
          [&] {
            window = controller_.credentialsAuthWindow();
            return window && window != previous && window->isVisible();
          },
          waitMs_);
      if (!shown) return "credentials window " + std::to_string(n + 1);
      if (n > 0) {
        // The window after a wrong password says why.
        auto* error = window->findChild<QLabel*>(QStringLiteral("errorTextField"));
        if (!error || !error->isVisible() || error->text().isEmpty()) return "error line";
        say("error " + error->text().toStdString());
      }
      // The user name when the window asks for it (an empty, editable row).
      auto* name = window->findChild<QLineEdit*>(QStringLiteral("AuthName"));
      if (name && name->text().isEmpty() && name->isEnabled()) {
        QTest::mouseClick(name, Qt::LeftButton);
        QTest::keyClicks(name, QString::fromStdString(user_));
      }
      auto* password = window->findChild<QLineEdit*>(QStringLiteral("AuthPassword"));
      auto* ok = window->findChild<QPushButton*>(QStringLiteral("buttonOk"));
      if (!password || !ok) return "password row";
      QTest::mouseClick(password, Qt::LeftButton);
      QTest::keyClicks(password, QString::fromStdString(passwords_[n]));
      QTest::mouseClick(ok, Qt::LeftButton);
      say("answered " + std::to_string(n + 1));
      previous = window;
      if (!QTest::qWaitFor([&] { return !window || !window->isVisible(); }, waitMs_)) {
        const auto* error = window->findChild<QLabel*>(QStringLiteral("errorTextField"));
        return "window closed" + (error ? " error=\"" + error->text().toStdString() + "\"" : std::string()) +
               " typed " + std::to_string(password->text().size());
      }
    }

    auto* status = popover->findChild<QLabel*>(QStringLiteral("statusText"));
    if (!status) return "status text";
    if (!QTest::qWaitFor(
            [&] {
              if (!popover->isVisible()) controller_.openMainWindow();
              return status->text() == QStringLiteral("Connected");
            },
            waitMs_)) {
      return "connected" + shown(*popover);
    }
    say("popover " + status->text().toStdString());
    if (windows_.fileDialog) {
      if (std::string failed = saveLogs(); !failed.empty()) return failed;
    }
    if (windows_.runDiagnostics) {
      if (std::string failed = runDiagnostics(); !failed.empty()) return failed;
    }
    if (windows_.follow) follow(previous, "Connected");  // printed by step 3
    return "";
  }

  // Step 6: from now on, on the event loop, every change of the popover's
  // status (and detail) is printed and every new credentials window answered.
  // `shown`: the status text printed last.
  void follow(QPointer<krv::app::KRVMacAuthViewController> answered, const std::string& shown) {
    auto* timer = new QTimer(QApplication::instance());
    auto last = std::make_shared<std::string>(shown);
    auto previous = std::make_shared<QPointer<krv::app::KRVMacAuthViewController>>(answered);
    auto count = std::make_shared<size_t>(passwords_.size());
    // The driver ends when its steps do: the timer keeps copies.
    krv::app::KRVUIController* controller = &controller_;
    const std::string user = user_;
    const std::string password = passwords_.empty() ? std::string() : passwords_.back();
    QObject::connect(timer, &QTimer::timeout, [controller, user, password, last, previous, count] {
      krv::app::KRVAgentViewController* popover = controller->popover();
      if (const int wanted = g_switchRequest.exchange(0); wanted != 0 && popover) pressSwitch(*controller, *popover, wanted == 1);
      if (popover) {
        const auto* status = popover->findChild<QLabel*>(QStringLiteral("statusText"));
        const auto* detail = popover->findChild<QLabel*>(QStringLiteral("statusDetailText"));
        std::string now = status ? status->text().toStdString() : std::string();
        if (detail && !detail->text().isEmpty()) now += " | " + detail->text().toStdString();
        now.erase(std::remove(now.begin(), now.end(), '\n'), now.end());
        if (now != *last) {
          *last = now;
          say("popover " + now);
        }
      }
      QPointer<krv::app::KRVMacAuthViewController> window = controller->credentialsAuthWindow();
      if (!window || window == *previous || !window->isVisible() || password.empty()) return;
      auto* name = window->findChild<QLineEdit*>(QStringLiteral("AuthName"));
      if (name && name->text().isEmpty() && name->isEnabled()) QTest::keyClicks(name, QString::fromStdString(user));
      auto* passwordRow = window->findChild<QLineEdit*>(QStringLiteral("AuthPassword"));
      auto* ok = window->findChild<QPushButton*>(QStringLiteral("buttonOk"));
      if (!passwordRow || !ok) return;
      passwordRow->clear();
      QTest::keyClicks(passwordRow, QString::fromStdString(password));
      QTest::mouseClick(ok, Qt::LeftButton);
      *previous = window;
      say("answered " + std::to_string(++*count));
    });
    timer->start(100);
  }

  // A click on the popover's switch to turn it `on` (or off): says "switch
  // clicked on|off", "switch already on|off", or "switch disabled" when the
  // popover does not let the user change it now. The switch then follows the
  // connection (it shows on while a connection still ends), so what the
  // click did is told by the connection's state, not by the switch at once.
  static void pressSwitch(krv::app::KRVUIController& controller, krv::app::KRVAgentViewController& popover, bool on) {
    const char* side = on ? "on" : "off";
    if (!popover.isVisible()) controller.openMainWindow();
    auto* connectSwitch = popover.findChild<QCheckBox*>(QStringLiteral("connectButton"));
    if (!connectSwitch || !connectSwitch->isVisible() || !connectSwitch->isEnabled()) {
      say("switch disabled");
      return;
    }
    if (connectSwitch->isChecked() == on) {
      say(std::string("switch already ") + side);
      return;
    }
    QTest::mouseClick(connectSwitch, Qt::LeftButton, Qt::NoModifier, connectSwitch->rect().center());
    say(std::string("switch clicked ") + side);
  }

  // Step 4: the Logging tab's "Save Logs" through the scripted save panel.
  std::string saveLogs() {
    krv::app::KRVPopupMenu* menu = controller_.mainMenu();
    if (!menu || !windows_.configWindows) return "menu";
    QAction* logging = nullptr;
    for (QAction* item : menu->menu()->actions()) {
      if (item->text() == QString::fromStdString(krv::Localizations::MenuLogging())) logging = item;
    }
    if (!logging) return "logging menu item";
    logging->trigger();
    krv::app::KRVMacLoggingViewController* tab = nullptr;
    if (!QTest::qWaitFor(
            [&] {
              krv::app::KRVMacTabsWindowController* window = windows_.configWindows->configWindow();
              tab = window ? window->findChild<krv::app::KRVMacLoggingViewController*>() : nullptr;
              return tab && tab->isVisible() && tab->saveLogButton()->isEnabled();
            },
            waitMs_))
      return "logging tab";
    const std::string destination = *windows_.fileDialog->destination;
    QTest::mouseClick(tab->saveLogButton(), Qt::LeftButton);
    // The panel is asked once the archive is ready; the tab copies the
    // archive before it returns to the event loop.
    const QPointer<krv::app::KRVMacLoggingViewController> saving(tab);
    if (!QTest::qWaitFor([&] { return !windows_.fileDialog->proposed.empty(); }, waitMs_))
      return "save panel" + std::string(saving && saving->saveLogButton()->isEnabled() ? " (save timed out)" : "");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(destination, ec)) return "saved archive";
    say("saved " + windows_.fileDialog->proposed.back());
    if (auto* window = windows_.configWindows->configWindow()) window->close();
    return "";
  }

  // Step 5: a diagnostics run from the menu through the comment window.
  std::string runDiagnostics() {
    krv::app::KRVPopupMenu* menu = controller_.mainMenu();
    if (!menu || !windows_.configWindows) return "menu";
    QAction* diagnose = menu->itemWithTag(krv::app::KRVPopupMenu::kTagDiagnose);
    if (!diagnose) return "diagnose menu item";
    // The item is enabled by the daemon's late answer to the menu's refresh
    // (as when the menu is about to show); one refresh at a time.
    if (!QTest::qWaitFor(
            [&] {
              if (diagnose->isEnabled()) return true;
              menu->menuNeedsUpdate();
              QTest::qWait(500);
              return diagnose->isEnabled();
            },
            waitMs_))
      return "diagnose menu item enabled";
    diagnose->trigger();
    QPointer<krv::app::KRVMacDiagnosticTestCommentViewController> comment;
    if (!QTest::qWaitFor(
            [&] {
              comment = windows_.configWindows->commentWindow();
              return comment && comment->isVisible();
            },
            waitMs_))
      return "comment window";
    QTest::mouseClick(comment->commentTextView(), Qt::LeftButton);
    QTest::keyClicks(comment->commentTextView(), QStringLiteral("krv-app-driver run"));
    QTest::mouseClick(comment->startButton(), Qt::LeftButton);
    say("started diagnostics");
    // The progress window follows the executor's index until the report
    // window replaces it.
    QPointer<krv::app::KRVMacDiagnosticProgressViewController> progress;
    if (!QTest::qWaitFor(
            [&] {
              progress = windows_.configWindows->progressWindow();
              return progress || windows_.configWindows->reportWindow();
            },
            waitMs_))
      return "progress window";
    int shownIndex = -1;
    const auto showIndex = [&](const krv::app::KRVMacDiagnosticProgressViewController& window, const char* suffix) {
      shownIndex = window.currentTestIndex();
      QString label = window.currentTestLabel()->text();
      label.replace('\n', QStringLiteral(" | "));
      say("progress " + std::to_string(shownIndex) + " " + label.toStdString() + suffix);
    };
    // The index at the end, which the window reaches and leaves within one
    // poll: read when it asks for the report window.
    if (progress) {
      QObject::connect(progress, &krv::app::KRVMacDiagnosticProgressViewController::showDiagnosticTestResultWindow,
                       progress, [&, window = progress.data()] { showIndex(*window, " | complete"); });
    }
    QPointer<krv::app::KRVMacDiagnosticReportResultViewController> report;
    const auto follow = [&] {
      if (progress && progress->currentTestIndex() != shownIndex) showIndex(*progress, "");
      report = windows_.configWindows->reportWindow();
      return report && report->isVisible();
    };
    if (!QTest::qWaitFor(follow, waitMs_)) return "report window";
    QTableWidget* table = report->tableView();
    for (int row = 0; row < table->rowCount(); ++row) {
      const QTableWidgetItem* item = table->item(row, 0);
      if (!item) continue;
      QString text = item->text();
      text.replace('\n', QStringLiteral(" | "));
      say(((item->flags() & Qt::ItemIsSelectable) ? "test " : "category ") + text.toStdString());
    }
    say("report shown");
    return "";
  }

 private:
  // The SAML window's step: the identity provider's form, filled in and
  // submitted by script in the page (as typing would, without depending on
  // where the page lays out its fields); then the window answers and closes.
  std::string signInOnTheWeb() {
    // The window comes from the application's web module: read through Qt
    // (its web view, its showsErrorPage property), not through its class.
    QPointer<krv::app::KRVPromptWindow> window;
    const auto errorPage = [&] { return window && window->property("showsErrorPage").toBool(); };
    if (!QTest::qWaitFor(
            [&] {
              window = controller_.samlAuthWindow();
              return window && window != previousSaml_ && window->isVisible();
            },
            waitMs_))
      return "SAML window";
    const QString fields = QString::fromUtf8(
        QJsonDocument(QJsonArray{QString::fromStdString(user_), QString::fromStdString(passwords_.back())})
            .toJson(QJsonDocument::Compact));
    const QString script = QStringLiteral(
                               "(function(v) { var f = document.getElementById('login');"
                               " if (!f || !f.elements['username'] || !f.elements['password']) return false;"
                               " f.elements['username'].value = v[0]; f.elements['password'].value = v[1];"
                               " f.submit(); return true; })(%1)")
                               .arg(fields);
    // Asked again until the page has its form; one answer at a time (the
    // flags are shared, as an answer may come after this step gave up).
    struct Asking {
      bool pending = false;
      bool submitted = false;
    };
    const auto asking = std::make_shared<Asking>();
    const bool filled = QTest::qWaitFor(
        [&] {
          if (!window) return false;
          auto* view = window->findChild<QWebEngineView*>();
          if (view && !asking->pending && !asking->submitted && !errorPage()) {
            asking->pending = true;
            view->page()->runJavaScript(script, [asking](const QVariant& result) {
              asking->pending = false;
              asking->submitted = asking->submitted || result.toBool();
            });
          }
          return asking->submitted;
        },
        waitMs_);
    if (!filled) return errorPage() ? "identity provider's form (error page)" : "identity provider's form";
    say("signed in");
    if (!QTest::qWaitFor([&] { return !window || !window->isVisible(); }, waitMs_))
      return errorPage() ? "SAML answer (error page)" : "SAML answer";
    say("answered 1");
    return "";
  }

  krv::app::KRVUIController& controller_;
  std::string user_;
  std::vector<std::string> passwords_;
  bool webLogin_;
  bool cancelStartupPrompt_;
  int waitMs_;
  Windows windows_;
  QPointer<krv::app::KRVMacAuthViewController> previous_;
  QPointer<krv::app::KRVPromptWindow> previousSaml_;
};

// --desktop-run: a new user's first session, by the keyboard where a user
// would type.
class DesktopDriver {
 public:
  struct Options {
    std::string server;
    std::string description;
    std::string user;
    std::string password;
    std::string screenshots;  // empty: none
    int waitMs = 60000;
  };

  // Made before the application's start-up opens anything.
  DesktopDriver(krv::app::KRVUIController& controller, krv::app::KRVConfigWindows* windows, Options options)
      : controller_(controller), windows_(windows), o_(std::move(options)) {
    if (controller_.popover()) controller_.popover()->installEventFilter(&shows_);
  }

  // The failed step's name, or empty once the Quit item was chosen.
  std::string run() {
    if (!windows_) return "configuration windows";
    // The icon in the tray (the tray placed it somewhere with a size).
    QSystemTrayIcon* icon = controller_.menuBarItem();
    if (!icon || !QTest::qWaitFor([&] { return !icon->geometry().isEmpty(); }, o_.waitMs)) return "tray icon";
    say("tray ready");
    krv::app::KRVAgentViewController* popover = controller_.popover();
    if (!popover) return "popover";
    auto* status = popover->findChild<QLabel*>(QStringLiteral("statusText"));
    auto* link = popover->findChild<QLabel*>(QStringLiteral("textConfigName"));
    auto* toggle = popover->findChild<QCheckBox*>(QStringLiteral("connectButton"));
    if (!status || !link || !toggle) return "popover's controls";

    // First start: without a profile the application opens the popover by
    // itself (a moment after start), offering to create one. A popup shown
    // while none of the application's windows is active may close again at
    // once; the icon opens it then.
    if (!QTest::qWaitFor([&] { return shows_.count > 0; }, o_.waitMs)) return "popover opened at the first start";
    if (!QTest::qWaitFor(
            [&] {
              if (!popover->isVisible()) {
                controller_.iconClicked();
                QTest::qWait(200);
              }
              return popover->isVisible();
            },
            o_.waitMs))
      return "popover shown";
    // Without a profile the link offers to add one.
    const QString none = QString::fromStdString(krv::Localizations::AddVPNConfiguration());
    if (!QTest::qWaitFor([&] { return link->text().contains(none); }, o_.waitMs))
      return "profile link" + shown(*popover);
    say("first start " + status->text().toStdString());
    shoot("first-start");

    // The link (the whole line is the link while there is no profile).
    QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, QPoint(4, link->height() / 2));
    QPointer<krv::app::KRVMacAddConfigSheet> sheet;
    if (!QTest::qWaitFor(
            [&] {
              auto* window = windows_->configWindow();
              auto* list = window ? window->findChild<krv::app::KRVMacConfigViewController*>() : nullptr;
              sheet = list ? list->addConfigSheet() : nullptr;
              return sheet && sheet->isVisible();
            },
            o_.waitMs))
      return std::string("add sheet") + (windows_->configWindow() ? " (configuration window open)" : "");
    // The window manager gives the new sheet the focus.
    if (!QTest::qWaitFor(
            [&] {
              if (!sheet) return false;
              if (!sheet->isActiveWindow()) sheet->activateWindow();
              return sheet->isActiveWindow() && QApplication::focusWidget() &&
                     sheet->isAncestorOf(QApplication::focusWidget());
            },
            o_.waitMs))
      return std::string("add sheet focused; active ") +
             (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none") +
             (QApplication::activePopupWidget()
                  ? std::string(" with the popup ") + QApplication::activePopupWidget()->metaObject()->className()
                  : std::string()) +
             " focus " +
             (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none") +
             focusState(*popover);
    say("add sheet");
    // Typed where the focus is: the description first, Tab to the server, Enter.
    if (!typeIntoFocus(QString::fromStdString(o_.description))) return "description typed";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    if (!typeIntoFocus(QString::fromStdString(o_.server))) return "server typed";
    shoot("add-configuration");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    if (!QTest::qWaitFor([&] { return !sheet; }, o_.waitMs)) return "sheet closed";
    if (!QTest::qWaitFor(
            [&] {
              return link->text().contains(QString::fromStdString(o_.description).toHtmlEscaped()) &&
                     toggle->isEnabled();
            },
            o_.waitMs))
      return "profile in the popover" + shown(*popover);
    say("added " + QTextDocumentFragment::fromHtml(link->text()).toPlainText().toStdString());
    shoot("configurations");

    // The connection notices on (off by default): the Preferences tab's box,
    // by the keyboard; then Ctrl-W closes the window.
    if (!controller_.mainMenu()) return "menu";
    QAction* preferences = nullptr;
    for (QAction* item : controller_.mainMenu()->menu()->actions()) {
      if (item->text() == QString::fromStdString(krv::Localizations::MenuPreferences())) preferences = item;
    }
    if (!preferences) return "preferences item";
    preferences->trigger();
    QCheckBox* notices = nullptr;
    QPointer<QWidget> configWindow = windows_->configWindow();
    if (!QTest::qWaitFor(
            [&] {
              if (!configWindow || !configWindow->isVisible()) return false;
              for (QCheckBox* box : configWindow->findChildren<QCheckBox*>()) {
                if (box->text() == QString::fromStdString(krv::Localizations::PrefsDisplayNotification()) &&
                    box->isVisible())
                  notices = box;
              }
              return notices != nullptr;
            },
            o_.waitMs))
      return "preferences tab";
    configWindow->activateWindow();
    // Keys below go to the box itself, so they arrive whether or not the
    // window manager made the window active by then.
    if (!QTest::qWaitForWindowActive(configWindow, o_.waitMs)) say("configuration window not active");
    notices->setFocus(Qt::TabFocusReason);
    if (!notices->isChecked()) QTest::keyClick(notices, Qt::Key_Space);
    if (!notices->isChecked()) return "notices box";
    say("notices on");
    QTest::keyClick(notices, Qt::Key_W, Qt::ControlModifier);
    if (!QTest::qWaitFor([&] { return !configWindow || !configWindow->isVisible(); }, o_.waitMs))
      return "configuration window closed by Ctrl-W";
    say("closed by Ctrl-W");

    // The keyboard alone from here: the focus to the switch, Space.
    if (!turnSwitchWithKeyboard(*popover, *toggle))
      return "switch on by keyboard" + shown(*popover) + focusState(*popover);
    if (!toggle->isChecked()) return "switch on" + shown(*popover);
    QPointer<krv::app::KRVMacAuthViewController> prompt;
    if (!QTest::qWaitFor(
            [&] {
              prompt = controller_.credentialsAuthWindow();
              return prompt && prompt->isVisible() && prompt->isActiveWindow() && QApplication::focusWidget() &&
                     prompt->isAncestorOf(QApplication::focusWidget());
            },
            o_.waitMs))
      return "credentials window with the focus" + focusState(*popover) +
             (prompt ? std::string(" prompt visible=") + (prompt->isVisible() ? "1" : "0") +
                           " active=" + (prompt->isActiveWindow() ? "1" : "0")
                     : std::string(" no prompt")) +
             " popup=" +
             (QApplication::activePopupWidget() ? QApplication::activePopupWidget()->metaObject()->className()
                                                : "none");
    say("credentials focus " + QApplication::focusWidget()->objectName().toStdString());
    if (QApplication::focusWidget()->objectName() == QLatin1String("AuthName")) {
      if (!typeIntoFocus(QString::fromStdString(o_.user))) return "user name typed";
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    if (!QApplication::focusWidget() || QApplication::focusWidget()->objectName() != QLatin1String("AuthPassword"))
      return "password input focused";
    if (!typeIntoFocus(QString::fromStdString(o_.password))) return "password typed";
    shoot("credentials");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    say("answered 1");
    if (!QTest::qWaitFor([&] { return !prompt || !prompt->isVisible(); }, o_.waitMs)) return "credentials answered";

    // The tray's icon says it first (the popover stays closed, as the user
    // left it: the connection's notice is shown meanwhile); then the popover.
    if (!QTest::qWaitFor([&] { return controller_.menuBarImage() == "MenuBar_Connected"; }, o_.waitMs))
      return "connected icon" + shown(*popover);
    if (!popover->isVisible()) controller_.iconClicked();
    if (!QTest::qWaitFor([&] { return popover->isVisible() && status->text() == QStringLiteral("Connected"); },
                         o_.waitMs))
      return "connected" + shown(*popover);
    say("popover " + status->text().toStdString());
    // The popover is already visible; this only lets its first paint reach the
    // screen before the picture, which is taken either way.
    static_cast<void>(QTest::qWaitForWindowExposed(popover, o_.waitMs));
    shoot("connected");

    if (!turnSwitchWithKeyboard(*popover, *toggle)) return "switch off by keyboard" + shown(*popover);
    const QString notConnected =
        QString::fromStdString(krv::app::KRVDisplayStatus::displayStringForConnectionState(2).value_or(""));
    if (!QTest::qWaitFor(
            [&] {
              if (!popover->isVisible()) controller_.iconClicked();
              return status->text() == notConnected && toggle->isEnabled() && !toggle->isChecked();
            },
            o_.waitMs))
      return "disconnected" + shown(*popover);
    say("popover " + status->text().toStdString());

    // Quit from the menu's last item.
    krv::app::KRVPopupMenu* menu = controller_.mainMenu();
    QAction* quit = nullptr;
    for (QAction* item : menu ? menu->menu()->actions() : QList<QAction*>{}) {
      if (item->text() == QString::fromStdString(krv::Localizations::MenuQuit())) quit = item;
    }
    if (!quit) return "quit item";
    say("quit");
    quit->trigger();
    return "";
  }

 private:
  // Types into the focused widget; false when nothing has the focus.
  static bool typeIntoFocus(const QString& text) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    QTest::keyClicks(focus, text);
    return true;
  }

  // Tab moves the focus through the popover until it reaches the switch;
  // Space turns it.
  bool turnSwitchWithKeyboard(QWidget& popover, QCheckBox& toggle) {
    // A popup has the keyboard while it is open (an ordinary window once it
    // is active). Opened as a click on the icon opens it, again while it is
    // not open (a popup shown while none of the application's windows is
    // active may be closed at once by the desktop's focus change).
    if (!QTest::qWaitFor(
            [&] {
              if (!popover.isVisible()) {
                controller_.iconClicked();
                QTest::qWait(200);
              }
              return popover.isVisible() &&
                     (QApplication::activePopupWidget() == &popover || popover.isActiveWindow());
            },
            o_.waitMs))
      return false;
    for (int i = 0; i < 10 && QApplication::focusWidget() != &toggle; ++i) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &popover, Qt::Key_Tab);
    }
    if (QApplication::focusWidget() != &toggle || !toggle.isEnabled()) return false;
    QTest::keyClick(&toggle, Qt::Key_Space);
    return true;
  }

  // The screen as the user sees it (the tray and the window manager's
  // frames included): the part from the application's windows to the
  // screen's top right corner, where the tray sits.
  void shoot(const char* name) {
    if (o_.screenshots.empty()) return;
    // A notice shown meanwhile (the connection's) would cover the popover in
    // the picture: the notice daemon closes what it shows first.
    QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
    QTest::qWait(300);  // the window manager's frame and the tray's repaint
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect whole = screen->geometry();
    QRect shown(whole.right() - 1, whole.top(), 1, 1);
    if (QSystemTrayIcon* icon = controller_.menuBarItem()) shown |= icon->geometry();
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible()) shown |= window->frameGeometry();
    }
    shown = shown.adjusted(-24, 0, 0, 24).united(QRect(shown.left(), whole.top(), 1, 1)) & whole;
    shown.setRight(whole.right());
    const QString path = QString::fromStdString(o_.screenshots) + QLatin1Char('/') + QLatin1String(name) + ".png";
    if (!screen->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height()).save(path))
      std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
  }

  static std::string focusState(const QWidget& popover) {
    const QWidget* focus = QApplication::focusWidget();
    return std::string(" visible=") + (popover.isVisible() ? "1" : "0") +
           " popup=" + (QApplication::activePopupWidget() == &popover ? "1" : "0") +
           " active=" + (popover.isActiveWindow() ? "1" : "0") +
           " focus=" + (focus ? focus->objectName().toStdString() + "/" + focus->metaObject()->className() : "none");
  }

  // Counts the popover's openings.
  struct ShowCounter : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Show) ++count;
      return false;
    }
  };

  krv::app::KRVUIController& controller_;
  krv::app::KRVConfigWindows* windows_;
  Options o_;
  ShowCounter shows_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGUSR1, requestSwitch);
  std::signal(SIGUSR2, requestSwitch);
  std::string user;
  std::string passwordFile;
  std::string wrongPasswordFile;
  int waitSeconds = 60;
  bool cancelStartupPrompt = false;
  bool webLogin = false;
  std::string saveLogsPath;
  bool runDiagnostics = false;
  bool follow = false;
  bool watch = false;
  bool desktopRun = false;
  DesktopDriver::Options desktop;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--desktop-run") {
      desktopRun = true;
      continue;
    }
    if (a == "--cancel-startup-prompt") {
      cancelStartupPrompt = true;
      continue;
    }
    if (a == "--web-login") {
      webLogin = true;
      continue;
    }
    if (a == "--run-diagnostics") {
      runDiagnostics = true;
      continue;
    }
    if (a == "--follow") {
      follow = true;
      continue;
    }
    if (a == "--watch") {
      watch = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--user") {
      user = argv[++i];
    } else if (a == "--password-file") {
      passwordFile = argv[++i];
    } else if (a == "--wrong-password-file") {
      wrongPasswordFile = argv[++i];
    } else if (a == "--server") {
      desktop.server = argv[++i];
    } else if (a == "--description") {
      desktop.description = argv[++i];
    } else if (a == "--screenshots") {
      desktop.screenshots = argv[++i];
    } else if (a == "--save-logs") {
      saveLogsPath = argv[++i];
    } else if (a == "--wait") {
      waitSeconds = std::atoi(argv[++i]);
      if (waitSeconds <= 0) return usage();
    } else {
      return usage();
    }
  }
  if ((passwordFile.empty() && !watch) || (webLogin && !wrongPasswordFile.empty()) || (watch && desktopRun))
    return usage();
  if (desktopRun && (desktop.server.empty() || desktop.description.empty() || user.empty())) return usage();
  std::vector<std::string> passwords;
  for (const std::string& path : {wrongPasswordFile, passwordFile}) {
    if (path.empty()) continue;
    std::string password;
    if (!readPassword(path, &password)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    passwords.push_back(std::move(password));
  }

  // The offscreen platform unless the caller chose one.
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  krv::app::waitForQtDBusThreadAtExit();
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  krv::app::KRVAppStartup::nameApplication();
  if (desktopRun) {
    // The popover is the tray's popup only when the tray is there at start.
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, waitSeconds * 1000)) {
      std::fprintf(stderr, "failed tray\n");
      return 1;
    }
  }
  krv::app::KRVAppStartup startup({});
  if (!startup.launch(application)) return 1;
  QObject::connect(&application, &QApplication::aboutToQuit, [&startup] { startup.shutDown(); });

  struct sigaction stop = {};
  stop.sa_handler = onStopSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  QTimer stopPoll;
  QObject::connect(&stopPoll, &QTimer::timeout, [] {
    if (g_stop) QApplication::quit();
  });
  stopPoll.start(100);

  int status = 0;
  Driver::Windows windows;
  windows.configWindows = startup.configWindows();
  windows.runDiagnostics = runDiagnostics;
  windows.follow = follow || watch;
  windows.watchOnly = watch;
  if (!saveLogsPath.empty() && windows.configWindows) {
    windows.fileDialog = std::make_shared<krv::testing::ScriptedFileDialog>();
    windows.fileDialog->destination = saveLogsPath;
    windows.configWindows->setFileDialog(windows.fileDialog);
  }
  std::unique_ptr<DesktopDriver> desktopDriver;
  if (desktopRun) {
    desktop.user = user;
    desktop.password = passwords.back();
    desktop.waitMs = waitSeconds * 1000;
    desktopDriver = std::make_unique<DesktopDriver>(*startup.controller(), startup.configWindows(), desktop);
  }
  QTimer::singleShot(0, [&] {
    std::string failedStep;
    if (desktopDriver) {
      failedStep = desktopDriver->run();
    } else {
      Driver driver(*startup.controller(), user, passwords, webLogin, cancelStartupPrompt, waitSeconds * 1000,
                    windows);
      failedStep = driver.run();
    }
    if (!failedStep.empty()) {
      std::fprintf(stderr, "failed %s\n", failedStep.c_str());
      status = 1;
      QApplication::quit();
    }
  });
  const int loop = application.exec();
  return status != 0 ? status : loop;
}
