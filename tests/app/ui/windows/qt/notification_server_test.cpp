// The notification center against a real notification server: dunst on the
// session bus of the test run (ctest's app_ui_notification_server entry runs
// this class under dbus-run-session and xvfb-run), with dbus-monitor
// recording the calls. Two notices share one replaces_id, so the server shows
// one; with the server's body markup "<", ">" and "&" reach it escaped.
// Registering does not wait for the server; a notice before its answer
// still reaches the server, and the answer comes once. A stopped server
// (SIGSTOP) holds nothing up: the Qt thread runs on while the notices wait,
// and once the server goes on the newest of them replaces the earlier
// notice. dunst is the test's own copy of the program.
// Without a session bus (the plain Qt Test run) the class is skipped.
#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/ui/qt/notification_center_impl.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

// Far beyond what two loaded cores need: a watchdog, not a timing check.
constexpr int kServerWatchdogMs = 30000;

class NotificationServerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Skipped in the test function, not here: a skipped initTestCase would
    // leave the program's later test classes running nothing.
    available_ = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && !qEnvironmentVariableIsEmpty("DISPLAY");
    if (!available_) return;
    monitorLog_ = QDir::temp().filePath(QStringLiteral("krv-notify-monitor-%1.txt").arg(QCoreApplication::applicationPid()));
    monitor_.setStandardOutputFile(monitorLog_);
    monitor_.start(QStringLiteral("dbus-monitor"),
                   {QStringLiteral("--session"), QStringLiteral("interface='org.freedesktop.Notifications'")});
    QVERIFY(monitor_.waitForStarted(kServerWatchdogMs));
    // The test's own copy: it is stopped and continued below.
    QVERIFY(programs_.isValid());
    const QString dunst = programs_.filePath(QStringLiteral("dunst"));
    QVERIFY(QFile::copy(QStringLiteral("/usr/bin/dunst"), dunst));
    QVERIFY(QFile::setPermissions(dunst, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    dunst_.start(dunst, {});
    QVERIFY(dunst_.waitForStarted(kServerWatchdogMs));
    QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                 QStringLiteral("org.freedesktop.Notifications")),
                             kServerWatchdogMs);
  }

  void cleanupTestCase() {
    if (dunst_.state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(dunst_.processId()), SIGCONT);
    for (QProcess* p : {&dunst_, &monitor_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(kServerWatchdogMs)) p->kill();
    }
    if (!monitorLog_.isEmpty()) QFile::remove(monitorLog_);
  }

  void noticesReplaceEachOtherAndMarkupIsEscaped() {
    if (!available_) QSKIP("needs a session bus and an X display (ctest entry app_ui_notification_server)");
    KRVNotificationCenterImpl center;
    center.setInFrontTest([] { return false; });
    bool granted = false;
    center.registerForNotificationsWithCompletionHandler(
        [&](bool g, const std::optional<std::string>&) { granted = g; });
    QTRY_VERIFY_WITH_TIMEOUT(granted, kServerWatchdogMs);
    center.notifyUserWithMessage("Connected", false);
    QTRY_VERIFY_WITH_TIMEOUT(center.lastNotificationId() != 0, kServerWatchdogMs);
    const uint32_t first = center.lastNotificationId();
    center.notifyUserWithMessage("Disconnected <b>R&D</b>", false);
    QTRY_VERIFY_WITH_TIMEOUT(!center.isWaitingForServer(), kServerWatchdogMs);
    QCOMPARE(center.lastNotificationId(), first);
    QTRY_COMPARE_WITH_TIMEOUT(displayed(), 1, kServerWatchdogMs);
    // In front, only an always-shown notice reaches the server.
    center.setInFrontTest([] { return true; });
    center.notifyUserWithMessage("Hidden while in front", false);
    center.notifyUserWithMessage("Debug notice", true);
    QTRY_VERIFY_WITH_TIMEOUT(monitorText().contains(QStringLiteral("Debug notice")), kServerWatchdogMs);
    const QString calls = monitorText();
    QVERIFY2(calls.contains(QStringLiteral("Disconnected &lt;b&gt;R&amp;D&lt;/b&gt;")), qPrintable(calls));
    QVERIFY(!calls.contains(QStringLiteral("<b>R&D")));
    QVERIFY(!calls.contains(QStringLiteral("Hidden while in front")));
    // The second notice carried the first one's id as replaces_id.
    QVERIFY2(calls.contains(QStringLiteral("uint32 %1").arg(first)), qPrintable(calls));
  }

  void aNoticeBeforeTheRegistrationsAnswerReachesTheServer() {
    if (!available_) QSKIP("needs a session bus and an X display (ctest entry app_ui_notification_server)");
    KRVNotificationCenterImpl center;
    center.setInFrontTest([] { return false; });
    int answers = 0;
    center.registerForNotificationsWithCompletionHandler([&](bool g, const std::optional<std::string>&) {
      QVERIFY(g);
      ++answers;
    });
    QCOMPARE(answers, 0);  // not waited for
    center.notifyUserWithMessage("Before the answer", false);
    QTRY_VERIFY_WITH_TIMEOUT(center.lastNotificationId() != 0, kServerWatchdogMs);
    QTRY_COMPARE_WITH_TIMEOUT(answers, 1, kServerWatchdogMs);
    QTRY_VERIFY_WITH_TIMEOUT(monitorText().contains(QStringLiteral("Before the answer")), kServerWatchdogMs);
  }

  void aStoppedServerHoldsNothingUp() {
    if (!available_) QSKIP("needs a session bus and an X display (ctest entry app_ui_notification_server)");
    KRVNotificationCenterImpl center;
    center.setInFrontTest([] { return false; });
    bool granted = false;
    center.registerForNotificationsWithCompletionHandler(
        [&](bool g, const std::optional<std::string>&) { granted = g; });
    QTRY_VERIFY_WITH_TIMEOUT(granted, kServerWatchdogMs);
    center.notifyUserWithMessage("Shown before the stop", false);
    QTRY_VERIFY_WITH_TIMEOUT(center.lastNotificationId() != 0 && !center.isWaitingForServer(), kServerWatchdogMs);
    const uint32_t shown = center.lastNotificationId();

    const auto pid = static_cast<pid_t>(dunst_.processId());
    QVERIFY(pid > 0);  // (0 once it has ended: the signal would go to this program's group)
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    // Queued before the notices: it runs while the server cannot answer.
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    center.notifyUserWithMessage("While stopped: connected", false);
    center.notifyUserWithMessage("While stopped: disconnected", false);
    center.notifyUserWithMessage("While stopped: unreachable", false);
    QTRY_VERIFY_WITH_TIMEOUT(ticked, kServerWatchdogMs);
    QVERIFY(center.isWaitingForServer());  // the stopped server has answered nothing
    // The event loop ran: a server that ended meanwhile is reaped, its pid free.
    QCOMPARE(dunst_.state(), QProcess::Running);
    QCOMPARE(::kill(pid, SIGCONT), 0);

    // The first went out at once; of those that waited, the newest follows.
    QTRY_VERIFY_WITH_TIMEOUT(monitorText().contains(QStringLiteral("While stopped: unreachable")) &&
                                 !center.isWaitingForServer(),
                             kServerWatchdogMs);
    const QString calls = monitorText();
    QVERIFY2(calls.contains(QStringLiteral("While stopped: connected")), qPrintable(calls));
    QVERIFY2(!calls.contains(QStringLiteral("While stopped: disconnected")), qPrintable(calls));
    // Each replaced the notice before it (the server kept its id).
    QCOMPARE(center.lastNotificationId(), shown);
  }

 private:
  static int displayed() {
    QProcess count;
    count.start(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")});
    if (!count.waitForFinished(kServerWatchdogMs)) return -1;
    return QString::fromUtf8(count.readAllStandardOutput()).trimmed().toInt();
  }
  QString monitorText() const {
    QFile f(monitorLog_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QProcess dunst_;
  QProcess monitor_;
  QString monitorLog_;
  QTemporaryDir programs_;
  bool available_ = false;
};

KRV_QT_TEST(NotificationServerTest)

}  // namespace krv::app

#include "notification_server_test.moc"
