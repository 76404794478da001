// The Preferences tab offscreen over an in-memory settings store: the boxes
// show and write the preferences, the start-up boxes are locked and show the
// server's value while the client may not set them, connecting refreshes
// them while the tab is visible and disconnecting does not, and a hidden tab
// ignores status changes.
#include <QCheckBox>
#include <QSignalSpy>
#include <QTest>

#include <stdlib.h>

#include "app/center/notification_center.h"
#include "app/model/app_settings.h"
#include "app/ui/config_windows/preferences_tab.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::app {

namespace {

struct PreferencesBed {
  testing::ConfigTestEnv config;
  testing::TempDir dir;
  int32_t state = 2;
  PreferencesBed() { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }  // the login item's entry
  ~PreferencesBed() { ::unsetenv("XDG_CONFIG_HOME"); }
};

}  // namespace

class PreferencesTabTest : public QObject {
  Q_OBJECT

 private slots:
  void boxesReadAndWriteThePreferences() {
    PreferencesBed bed;
    KRVMacPreferencesViewController tab([&] { return bed.state; });
    QSignalSpy heights(&tab, &KRVMacPreferencesViewController::setWindowHeight);
    tab.show();
    QCOMPARE(heights.first().first().toInt(), 210);
    QCOMPARE(tab.connectAtStartupCheckBox()->isChecked(), KRVAppSettings::connectAtStartup());
    QVERIFY(tab.loadClientAtLoginCheckBox()->isEnabled());
    QTest::mouseClick(tab.loadClientAtLoginCheckBox(), Qt::LeftButton);
    QVERIFY(KRVAppSettings::loadAtLogin());
    const bool notify = KRVAppSettings::displayConnectionNotification();
    QTest::mouseClick(tab.displayNotificationCheckBox(), Qt::LeftButton);
    QCOMPARE(KRVAppSettings::displayConnectionNotification(), !notify);
  }

  void serverControlledBoxesAreLockedAndRefreshOnConnect() {
    PreferencesBed bed;
    window_test::setServerSetting(bed.config, window_test::kSettingClientSetsPassthru, 0);
    window_test::setServerSetting(bed.config, window_test::kSettingDefaultPassthru, 1);  // server: do not connect
    KRVMacPreferencesViewController tab([&] { return bed.state; });
    tab.show();
    QVERIFY(!tab.loadClientAtLoginCheckBox()->isEnabled());
    QVERIFY(!tab.connectAtStartupCheckBox()->isEnabled());
    QVERIFY(tab.displayNotificationCheckBox()->isEnabled());
    QVERIFY(!tab.connectAtStartupCheckBox()->isChecked());
    QVERIFY(!tab.loadClientAtLoginCheckBox()->isChecked());

    // The server's value changes; a disconnect does not refresh, a connect does.
    window_test::setServerSetting(bed.config, window_test::kSettingDefaultPassthru, 0);
    bed.state = 2;
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
    QVERIFY(!tab.connectAtStartupCheckBox()->isChecked());
    bed.state = 0;
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
    QVERIFY(tab.connectAtStartupCheckBox()->isChecked());

    // Hidden: status changes are ignored; shown again: refreshed.
    tab.hide();
    window_test::setServerSetting(bed.config, window_test::kSettingDefaultPassthru, 1);
    NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
    QVERIFY(tab.connectAtStartupCheckBox()->isChecked());
    tab.show();
    QVERIFY(!tab.connectAtStartupCheckBox()->isChecked());
  }
};

KRV_QT_TEST(PreferencesTabTest)

}  // namespace krv::app

#include "preferences_tab_test.moc"
