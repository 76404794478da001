// The pictures of the configuration and diagnostics windows for the
// documentation (scripts/screenshots): with KRV_SCREENSHOTS_DIR set, the
// configuration window on each tab (two profiles, Status connected,
// Preferences, Logging), a diagnostic report and a bandwidth test are drawn
// offscreen and saved there as PNG; each saved picture is checked to be a
// drawn window. Otherwise it is skipped.
#include <QDir>
#include <QImage>
#include <QTest>

#include "app/ipc/app_ipc.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "app/ui/config_windows/bandwidth_window.h"
#include "app/ui/config_windows/config_list_window.h"
#include "app/ui/config_windows/diagnostic_report_window.h"
#include "app/ui/config_windows/logging_tab.h"
#include "app/ui/config_windows/preferences_tab.h"
#include "app/ui/config_windows/status_tab.h"
#include "app/ui/config_windows/tabs_window.h"
#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_report.h"
#include "platform/authorization/authorizer.h"
#include "system_vpn/vpn_manager_client.h"
#include "shared/settings/network_test_settings.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/fake_authorizer.h"
#include "tests/fixtures/memory_vpn_manager_client.h"
#include "tests/fixtures/qt/qt_test_main.h"
#include "tests/fixtures/qt/screenshots.h"
#include "tests/fixtures/scripted_file_dialog.h"

namespace krv::app {

class ConfigScreenshotsTest : public QObject {
  Q_OBJECT

 private slots:
  void windows() {
    const QString dir = qEnvironmentVariable("KRV_SCREENSHOTS_DIR");
    if (dir.isEmpty()) QSKIP("only for scripts/screenshots (KRV_SCREENSHOTS_DIR)");
    QVERIFY(QDir().mkpath(dir));
    window_test::WindowBed bed;
    auto vpn = std::make_shared<testing::MemoryVpnManagerClient>(bed.dispatch.dispatcher());
    netext::setProcessVpnManagerClient(vpn);
    platform::setProcessAuthorizer(std::make_shared<testing::FakeAuthorizer>());
    for (const char* name : {"Corporate VPN", "Lab"}) {
      KRVVPNConfig config;
      config.name = name;
      config.setServerAndPortFromDisplayString(std::string(name) == "Lab" ? "lab.example.com:8443"
                                                                           : "vpn.example.com");
      config.setEnabled(true);
      config.saveWithCompletionHandler(nullptr);
      bed.dispatch.pump();
    }
    bed.ipc->script(kIpcByteCounts, platform::xpc::Value{{"BytesSent", 1234567}, {"BytesReceived", 98765432}});
    bed.ipc->script(kIpcSessionDetails, platform::xpc::Value::object());
    bed.ipc->script(kIpcEventLogSize, platform::xpc::Value{{"EventLogSize", 5000000}});

    auto* list = new KRVMacConfigViewController;
    auto* status = new KRVMacStatusViewController(nullptr, {[] { return 0; }, [] {}});
    auto* preferences = new KRVMacPreferencesViewController([] { return 0; });
    auto* logging = new KRVMacLoggingViewController(std::make_shared<testing::ScriptedFileDialog>(),
                                                    {[] { return true; }, [] { return true; }, [] { return true; }, {}});
    KRVMacTabsWindowController window({list, status, preferences, logging}, [] { return 0; });
    QObject::connect(status, &KRVMacStatusViewController::statusTabHeightExpanded, window.tabs(),
                     &KRVMacConfigTabViewController::setStatusTabHeightExpanded);
    const char* names[] = {"config-configurations.png", "config-status.png", "config-preferences.png",
                           "config-logging.png"};
    for (int tab = 0; tab < window.tabs()->count(); ++tab) {
      window.showWithTab(tab);
      for (int i = 0; i < 5; ++i) {
        bed.dispatch.pump();
        QCoreApplication::processEvents();
      }
      save(window, dir, names[tab]);
    }

    auto report = diagnostics::DiagnosticReport::decodeFromJSONData(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(kReport), sizeof kReport - 1));
    QVERIFY(report);
    KRVMacDiagnosticReportResultViewController reportWindow;
    reportWindow.resize(760, 420);
    reportWindow.displayReport(report);
    reportWindow.show();
    save(reportWindow, dir, "diagnostic-report.png");

    diagnostics::BandwidthTestResult result;
    result.isLatencyTestEnabled = result.isDownloadTestEnabled = result.isUploadTestEnabled = true;
    KRVMacBandwidthResultViewController bandwidth;
    bandwidth.setBandwidthSettings(result);
    result.latencyMilliseconds = 12.5;
    result.receiveBytesPerSecond = 2500000;
    result.sendBytesPerSecond = 50000;
    result.currentTestIndex = 2;
    KRVNetworkTestSettings::setBandwidthTestResultsJson(result.toJson());
    bandwidth.show();
    bed.dispatch.advanceAndPump(bed.clock, 1000);
    save(bandwidth, dir, "bandwidth-test.png");

    platform::setProcessAuthorizer(nullptr);
    netext::setProcessVpnManagerClient(nullptr);
  }

 private:
  static constexpr char kReport[] =
      R"({"status":"Fail","categories":[)"
      R"({"name":"local-networking","status":"Pass","results":[)"
      R"({"description":"Network adapter","status":"Pass","summary":"The adapter is up.","probableRootCause":false,)"
      R"("details":"<p>eth0 is up with address 192.168.1.20.</p>"},)"
      R"({"description":"Default gateway","status":"Pass","summary":"The gateway answers.","probableRootCause":false}]},)"
      R"({"name":"internet","status":"Fail","results":[)"
      R"({"description":"DNS","status":"Pass","summary":"Names resolve.","probableRootCause":false},)"
      R"({"description":"HTTPS","status":"Fail","summary":"The portal does not answer.","probableRootCause":true,)"
      R"("details":"<p>The connection to <b>portal.example.com</b> timed out after 10 seconds.</p>"}]}]})";

  static void save(QWidget& window, const QString& dir, const char* name) { testing::saveScreenshot(window, dir, name); }
};

KRV_QT_TEST(ConfigScreenshotsTest)

}  // namespace krv::app

#include "config_screenshots_test.moc"
