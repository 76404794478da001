// The Logging tab offscreen over a manual main queue on the virtual clock,
// the IPC sink's double, an in-memory settings store, the scripted save panel
// and a scripted archive builder: 5,000,000 bytes show 4,882K and 1023 show
// 0K (0K again after "Clear log"), 222 and 226 start off and 172 has one row,
// either debug override locks the debug box, saving disables both buttons
// until the archive is ready or the 30 s time-out, confirming onto an
// existing file replaces it, and a failed archive alerts.
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <sstream>

#include "app/ipc/app_ipc.h"
#include "app/ui/config_windows/file_dialog.h"
#include "app/ui/config_windows/logging_tab.h"
#include "localization/localizations.h"
#include "platform/bundle/bundle.h"
#include "tests/fixtures/app_log_capture.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"
#include "tests/fixtures/scripted_file_dialog.h"
#include "tests/fixtures/temp_dir.h"
#include "config/config_store.h"

namespace krv::testing {
// The build's resource folder (tests/fixtures/event_capture.h, whose engine
// headers cannot follow Qt's keywords into this file).
std::string buildResourceDirectory();
}  // namespace krv::testing

namespace krv::app {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LoggingBed : window_test::WindowBed {
  testing::TempDir dir;
  testing::AppLogCapture log;
  std::shared_ptr<testing::ScriptedFileDialog> panel = std::make_shared<testing::ScriptedFileDialog>();
  KRVDiagnostics::Completion pendingArchive;
  bool configured = true;
  bool active = true;

  LoggingBed() {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(testing::buildResourceDirectory(), std::vector<std::string>{"en"}));
  }
  ~LoggingBed() { platform::Bundle::setMain(nullptr); }
  KRVMacLoggingViewController::Faces faces() {
    return {[this] { return configured; }, [this] { return active; }, [this] { return active; },
            [this](KRVDiagnostics::Completion done) {
              pendingArchive = std::move(done);
              return true;
            }};
  }
};

}  // namespace

class LoggingTabTest : public QObject {
  Q_OBJECT

 private slots:
  void theSavePanelOpensInTheDocumentsFolder() {
    // The user's home as the desktop gives it, with and without a documents folder.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral(".config")).toUtf8());
    const auto folderOf = [](const std::string& name) {
      QFileDialog panel;
      QtFileDialog::prepareSavePanel(panel, name);
      return panel.directory().absolutePath();
    };
    const QString withoutDocuments = folderOf("Strandway_linux_20260101120000.zip");
    QVERIFY(QDir(home.path()).mkdir(QStringLiteral("Documents")));
    const QString withDocuments = folderOf("Strandway_linux_20260101120000.zip");
    qputenv("HOME", savedHome);
    if (savedConfig.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", savedConfig);
    QCOMPARE(withoutDocuments, QDir(home.path()).absolutePath());
    QCOMPARE(withDocuments, QDir(home.path()).filePath(QStringLiteral("Documents")));
  }

  void logSizeTexts() {
    LoggingBed bed;
    bed.ipc->script(kIpcEventLogSize, platform::xpc::Value{{"EventLogSize", 5000000}});
    KRVMacLoggingViewController tab(bed.panel, bed.faces());
    QSignalSpy heights(&tab, &KRVMacLoggingViewController::setWindowHeight);
    tab.show();
    bed.dispatch.pump();
    QCOMPARE(heights.first().first().toInt(), 285);
    QCOMPARE(tab.logSize()->text(), QString("4,882K"));
    QVERIFY(tab.isRefreshing());

    bed.ipc->script(kIpcEventLogSize, platform::xpc::Value{{"EventLogSize", 1023}});
    bed.dispatch.advanceAndPump(bed.clock, 5000);
    bed.dispatch.pump();
    QCOMPARE(tab.logSize()->text(), QString("0K"));

    // A reply without a size keeps the last one.
    bed.ipc->script(kIpcEventLogSize, platform::xpc::Value::object());
    tab.updateLogSize();
    bed.dispatch.pump();
    QCOMPARE(tab.logSize()->text(), QString("0K"));

    tab.updateEventLogSizeWith(2048000);
    QCOMPARE(tab.logSize()->text(), QString("2,000K"));
    bed.ipc->script(kIpcClearEventLog, platform::xpc::Value::object());
    QTest::mouseClick(tab.clearLogButton(), Qt::LeftButton);
    bed.dispatch.pump();
    QCOMPARE(tab.logSize()->text(), QString("0K"));

    tab.hide();
    QVERIFY(!tab.isRefreshing());
  }

  void notConfiguredHidesTheSize() {
    LoggingBed bed;
    bed.configured = false;
    KRVMacLoggingViewController tab(bed.panel, bed.faces());
    tab.show();
    tab.hideLogSizeLabel();
    QVERIFY(tab.logSize()->isHidden());
    QVERIFY(!tab.isRefreshing());
    QVERIFY(bed.ipc->types().empty());
  }

  void categoriesAndTheDebugBox() {
    LoggingBed bed;
    KRVMacLoggingViewController tab(bed.panel, bed.faces());
    QTableWidget* table = tab.tableView();
    QVERIFY(table->rowCount() > 2);
    int rows172 = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
      const uint32_t id = tab.eventCategoryList()[row].eventSourceId;
      const bool on = table->item(row, 0)->checkState() == Qt::Checked;
      QCOMPARE(on, id != 222 && id != 226);
      rows172 += id == 172;
    }
    QCOMPARE(rows172, 1);

    tab.updateDebugLogSwitch();
    QVERIFY(tab.debugLogSwitch()->isEnabled());
    for (const char* overrideName : {"DebugEventsVendorOverride", "DebugEventsAppConfigOverride"}) {
      LoggingBed locked;
      QCOMPARE(configSetDword(1, overrideName, nullptr, ConfigScope::Global), kStatusSuccess);
      KRVMacLoggingViewController lockedTab(locked.panel, locked.faces());
      lockedTab.updateDebugLogSwitch();
      QVERIFY2(!lockedTab.debugLogSwitch()->isEnabled(), overrideName);
    }
  }

  void savingAndReplacingAnExistingFile() {
    LoggingBed bed;
    KRVMacLoggingViewController tab(bed.panel, bed.faces());
    const std::string archive = bed.dir.file("Strandway_linux_20261215233000.zip");
    testing::writeTextFile(archive, "PK-archive");
    const std::string destination = bed.dir.file("saved.zip");
    testing::writeTextFile(destination, "old file");
    bed.panel->destination = destination;

    QTest::mouseClick(tab.saveLogButton(), Qt::LeftButton);
    QVERIFY(!tab.saveLogButton()->isEnabled());
    QVERIFY(!tab.clearLogButton()->isEnabled());
    QVERIFY(!tab.progressIndicator()->isHidden());
    QVERIFY(bed.pendingArchive);
    bed.pendingArchive(archive, std::nullopt);
    QVERIFY(tab.saveLogButton()->isEnabled());
    QVERIFY(tab.clearLogButton()->isEnabled());
    QVERIFY(tab.progressIndicator()->isHidden());
    QCOMPARE(bed.panel->proposed, std::vector<std::string>{"Strandway_linux_20261215233000.zip"});
    QCOMPARE(readAll(destination), std::string("PK-archive"));

    // A cancelled panel copies nothing.
    bed.panel->destination.reset();
    QTest::mouseClick(tab.saveLogButton(), Qt::LeftButton);
    bed.pendingArchive(archive, std::nullopt);
    QCOMPARE(bed.panel->proposed.size(), size_t{2});
  }

  void theTimeOutReenablesTheButtonsAndFailuresAlert() {
    LoggingBed bed;
    KRVMacLoggingViewController tab(bed.panel, bed.faces());
    QSignalSpy alerts(&tab, &KRVMacLoggingViewController::showAlertMsg);
    QTest::mouseClick(tab.saveLogButton(), Qt::LeftButton);
    bed.dispatch.advanceAndPump(bed.clock, 29900, 100);
    QVERIFY(!tab.saveLogButton()->isEnabled());
    bed.dispatch.advanceAndPump(bed.clock, 100);
    QVERIFY(tab.saveLogButton()->isEnabled());
    QVERIFY(tab.clearLogButton()->isEnabled());
    QCOMPARE(bed.log.count("Save logs did not complete in expected time."), size_t{1});

    // No archive: the builder's error in the alert.
    QTest::mouseClick(tab.saveLogButton(), Qt::LeftButton);
    bed.pendingArchive(std::nullopt, KRVError{kKRVErrorDomain, 0, "no room"});
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.first().first().toString(),
             QString::fromStdString(Localizations::DiagsCouldNotBeSavedFormat("no room")));
    QCOMPARE(bed.panel->proposed.size(), size_t{0});

    // A destination that cannot be written.
    const std::string archive = bed.dir.file("Strandway_linux_1.zip");
    testing::writeTextFile(archive, "PK");
    bed.panel->destination = bed.dir.file("missing-folder/saved.zip");
    QTest::mouseClick(tab.saveLogButton(), Qt::LeftButton);
    bed.pendingArchive(archive, std::nullopt);
    QCOMPARE(alerts.count(), 2);
    QCOMPARE(alerts.last().first().toString(),
             QString::fromStdString(Localizations::DiagsCouldNotBeSavedFormat(Localizations::DiagsCouldNotSave())));
  }
};

KRV_QT_TEST(LoggingTabTest)

}  // namespace krv::app

#include "logging_tab_test.moc"
