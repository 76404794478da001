// The add-configuration sheet offscreen over the memory profile store: a
// blank (or blanks-only) description and bad ports are refused with their
// texts and nothing is saved; Create saves the profile, opens the popover,
// tells the list and closes; a failed save opens the popover too, alerts
// and keeps the sheet.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/model/vpn_config.h"
#include "app/ui/config_windows/add_config_sheet.h"
#include "app/ui/config_windows/config_ui_delegate.h"
#include "localization/localizations.h"
#include "platform/authorization/authorizer.h"
#include "system_vpn/vpn_manager_client.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/fake_authorizer.h"
#include "tests/fixtures/memory_vpn_manager_client.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

namespace {

struct SheetBed : window_test::WindowBed {
  std::shared_ptr<testing::MemoryVpnManagerClient> vpn =
      std::make_shared<testing::MemoryVpnManagerClient>(dispatch.dispatcher());
  std::shared_ptr<testing::FakeAuthorizer> authorizer = std::make_shared<testing::FakeAuthorizer>();
  SheetBed() {
    netext::setProcessVpnManagerClient(vpn);
    platform::setProcessAuthorizer(authorizer);
  }
  ~SheetBed() {
    platform::setProcessAuthorizer(nullptr);
    netext::setProcessVpnManagerClient(nullptr);
  }
  std::vector<KRVVPNConfig> stored() {
    std::vector<KRVVPNConfig> out;
    KRVVPNConfig::configurationsWithCompletionHandler(
        [&](const std::vector<KRVVPNConfig>& list, const netext::OptionalError&) { out = list; });
    dispatch.pump();
    return out;
  }
};

struct RecordingDelegate final : KRVConfigUIDelegate {
  void didAddConfig(const std::shared_ptr<KRVVPNConfig>& config) override { added.push_back(config); }
  void didChangeConfig(const std::shared_ptr<KRVVPNConfig>&) override {}
  std::vector<std::shared_ptr<KRVVPNConfig>> added;
};

}  // namespace

class AddConfigSheetTest : public QObject {
  Q_OBJECT

 private slots:
  void blankAndPortErrors() {
    SheetBed bed;
    KRVMacAddConfigSheet sheet;
    QSignalSpy alerts(&sheet, &KRVMacAddConfigSheet::showAlertMsg);
    const struct {
      const char* description;
      const char* server;
    } cases[] = {{"", "vpn.example.org"}, {"   ", "vpn.example.org"}, {"Work", "vpn.example.org:0"},
                 {"Work", "vpn.example.org:65536"}, {"Work", ""}};
    for (const auto& c : cases) {
      sheet.addConfigurationDescriptionTextField()->setText(c.description);
      sheet.addConfigurationServerTextField()->setText(c.server);
      QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
      bed.dispatch.pump();
    }
    QCOMPARE(alerts.count(), 5);
    const QString required = QString::fromStdString(Localizations::DescriptionRequired());
    QCOMPARE(alerts[0].first().toString(), required);
    QCOMPARE(alerts[1].first().toString(), required);
    QCOMPARE(alerts[2].first().toString(), QString::fromStdString(Localizations::PortMustBeInteger()));
    QCOMPARE(alerts[3].first().toString(), alerts[2].first().toString());
    QVERIFY(alerts[4].first().toString() != required);
    QCOMPARE(sheet.addConfigurationServerTextField()->text(), QString());  // the fields keep what was typed
    QVERIFY(bed.stored().empty());
  }

  void createSavesOpensThePopoverAndTellsTheList() {
    SheetBed bed;
    RecordingDelegate list;
    KRVMacAddConfigSheet sheet;
    sheet.setConfigUiDelegate(&list);
    QSignalSpy popover(&sheet, &KRVMacAddConfigSheet::openMainWindow);
    sheet.show();
    sheet.addConfigurationDescriptionTextField()->setText("Work");
    sheet.addConfigurationServerTextField()->setText("vpn.example.org:8443");
    QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
    bed.dispatch.pump();
    QCOMPARE(popover.count(), 1);
    QCOMPARE(list.added.size(), size_t{1});
    QCOMPARE(list.added[0]->name.value_or(""), std::string("Work"));
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    QVERIFY(!sheet.isVisible());
    const auto stored = bed.stored();
    QCOMPARE(stored.size(), size_t{1});
    QCOMPARE(stored[0].serverDisplayString().value_or(""), std::string("vpn.example.org:8443"));
    QVERIFY(stored[0].enabled);
  }

  void aFailedSaveKeepsTheSheet() {
    SheetBed bed;
    bed.vpn->setServiceRunning(false);
    RecordingDelegate list;
    KRVMacAddConfigSheet sheet;
    sheet.setConfigUiDelegate(&list);
    QSignalSpy popover(&sheet, &KRVMacAddConfigSheet::openMainWindow);
    QSignalSpy alerts(&sheet, &KRVMacAddConfigSheet::showAlertMsg);
    sheet.show();
    sheet.addConfigurationDescriptionTextField()->setText("Work");
    sheet.addConfigurationServerTextField()->setText("vpn.example.org");
    QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
    bed.dispatch.pump();
    QCOMPARE(popover.count(), 1);
    QCOMPARE(alerts.count(), 1);
    QVERIFY(alerts.first().first().toString().startsWith("Unable to save configuration \"Work\"."));
    QVERIFY(list.added.empty());
    QVERIFY(sheet.isVisible());
    QCOMPARE(sheet.addConfigurationDescriptionTextField()->text(), QString("Work"));
  }
};

KRV_QT_TEST(AddConfigSheetTest)

}  // namespace krv::app

#include "add_config_sheet_test.moc"
