// The Configurations tab and its settings editor over the real connection and
// profile models (the model suites' world: memory profile store, scripted
// extension, IPC sink, scripted alerts, virtual clock, manual main queue),
// offscreen under a QApplication: the empty list, the highlighted row after
// adds, the same-row reselect keeping unsaved edits, removing with Delete
// and Cancel, the last profile taking the editor away, a status change
// re-evaluating the controls, an administrator's profile locked, and the
// editor's change detection, validation and saves.
//
// The model world's headers come before Qt's: Qt's keyword macros would
// break the engine headers after them.
#include "tests/app/model/model_fixture.h"
// (Qt from here on)
#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>

#include "app/model/config_permissions.h"
#include "app/ui/config_windows/config_list_window.h"
#include "app/ui/config_windows/config_settings_editor.h"

namespace krv::app {
namespace {

using platform::PlistValue;

// One QApplication for the program, deleted when the tests end.
class QtApplicationEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[32] = "app_ui_config_windows_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

class ConfigListTest : public model_fixture::ModelTest {
 protected:

  // A profile this application made ("createdbytessaru"), or an administrator's.
  void profile(const std::string& name, bool ours = true) {
    PlistValue::Dictionary vendor{{"profileid", "ID-" + name}};
    if (ours) vendor["createdbytessaru"] = "true";
    store(record(name, name + ".example.com", vendor));
  }
  // Runs the main queue until the list has settled.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      pump();
      QApplication::processEvents();
    }
  }
  static QString rowName(KRVMacConfigViewController& list, int row) { return list.tableView()->item(row, 1)->text(); }
};

TEST_F(ConfigListTest, TheEmptyList) {
  KRVMacConfigViewController list;
  settle();
  EXPECT_EQ(list.tableView()->rowCount(), 0);
  EXPECT_EQ(list.settingsViewController(), nullptr);
  EXPECT_FALSE(list.segment(KRVMacConfigViewController::kRemoveSegment)->isEnabled());
  EXPECT_EQ(list.highlightedRow(), -1);
  EXPECT_EQ(list.activeConfigPopupButton()->count(), 0);
}

TEST_F(ConfigListTest, AddsHighlightTheActiveRowFirstThenTheNewOne) {
  KRVMacConfigViewController list;
  settle();
  // The first profile: the list's default row (the active one, else 0).
  profile("beta");
  auto first = std::make_shared<KRVVPNConfig>(model()->configurations().empty() ? KRVVPNConfig{}
                                                                                 : model()->configurations()[0]);
  list.didAddConfig(first);
  settle();
  ASSERT_EQ(list.tableView()->rowCount(), 1);
  EXPECT_EQ(list.highlightedRow(), 0);
  ASSERT_NE(list.settingsViewController(), nullptr);
  EXPECT_EQ(list.tableView()->item(0, 0)->text(), QString(QChar(0x2713))) << "the active profile's mark";

  // A further profile highlights itself.
  profile("alpha");
  KRVVPNConfig added;
  added.name = "alpha";
  added.server = "alpha.example.com";
  added.profileId = "ID-alpha";
  list.didAddConfig(std::make_shared<KRVVPNConfig>(added));
  settle();
  ASSERT_EQ(list.tableView()->rowCount(), 2);
  EXPECT_EQ(rowName(list, static_cast<int>(list.highlightedRow())), QString("alpha"));
  EXPECT_EQ(list.settingsViewController()->config()->name.value_or(""), "alpha");
}

TEST_F(ConfigListTest, AShortNameShowsWholeInThePopUpAndTheListWithoutScrolling) {
  // Its record is named by its identifier; the name shown is its description.
  netext::VpnConfiguration corp = record("ID-corp", "vpn.corp.example.com", {{"profileid", "ID-corp"}, {"createdbytessaru", "true"}});
  corp.localizedDescription = "Corp VPN";
  store(corp);
  select();
  KRVMacConfigViewController list;
  list.resize(600, KRVMacConfigViewController::kConfigTabHeight);  // the tab's size in the window
  list.show();
  settle();
  ASSERT_EQ(list.tableView()->rowCount(), 1);
  QComboBox* popup = list.activeConfigPopupButton();
  ASSERT_EQ(popup->currentText(), QString("Corp VPN"));
  // The pop-up is as wide as its text needs; the list's name column too, and
  // the list needs no horizontal scrolling.
  EXPECT_GE(popup->width(), popup->sizeHint().width());
  const QTableWidget* table = list.tableView();
  EXPECT_GE(table->columnWidth(1), table->fontMetrics().horizontalAdvance("Corp VPN"));
  EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
}

TEST_F(ConfigListTest, ReselectingTheSameRowKeepsUnsavedEditsAndRemovalAsks) {
  profile("alpha");
  profile("beta");
  select();
  KRVMacConfigViewController list;
  list.show();
  settle();
  ASSERT_EQ(list.tableView()->rowCount(), 2);
  auto* editor = list.settingsViewController();
  ASSERT_NE(editor, nullptr);
  const int64_t row = list.highlightedRow();
  editor->textEapHost()->setText("corp.example.com");  // typed, not yet applied
  list.selectRow(row);
  settle();
  EXPECT_EQ(list.settingsViewController(), editor) << "the same configuration keeps its editor";
  EXPECT_EQ(editor->textEapHost()->text(), QString("corp.example.com"));

  // Remove: Cancel removes nothing, Delete removes.
  alerts_.runner->answers = {kAlertFirstButtonReturn + 1};
  list.addOrRemoveConfig(KRVMacConfigViewController::kRemoveSegment);
  settle();
  EXPECT_EQ(list.tableView()->rowCount(), 2);
  ASSERT_EQ(alerts_.runner->shown.size(), 1u);
  EXPECT_EQ(alerts_.runner->shown[0].buttons, (std::vector<std::string>{Localizations::Delete(), Localizations::Cancel()}));
  alerts_.runner->answers = {kAlertFirstButtonReturn};
  list.addOrRemoveConfig(KRVMacConfigViewController::kRemoveSegment);
  settle();
  EXPECT_EQ(list.tableView()->rowCount(), 1);

  // The last one: the editor goes.
  alerts_.runner->answers = {kAlertFirstButtonReturn};
  list.selectRow(0);
  settle();
  list.addOrRemoveConfig(KRVMacConfigViewController::kRemoveSegment);
  settle();
  EXPECT_EQ(list.tableView()->rowCount(), 0);
  EXPECT_EQ(list.settingsViewController(), nullptr);
  EXPECT_EQ(list.highlightedRow(), -1);
}

TEST_F(ConfigListTest, AStatusChangeReevaluatesTheControlsAndAnAdministratorsProfileIsLocked) {
  profile("corp");
  profile("admin", false);
  select();
  KRVMacConfigViewController list;
  list.show();
  settle();
  ASSERT_EQ(list.tableView()->rowCount(), 2);
  const int adminRow = rowName(list, 0) == "admin" ? 0 : 1;
  list.selectRow(adminRow);
  settle();
  auto* editor = list.settingsViewController();
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(editor->textName()->isEnabled());
  EXPECT_EQ(editor->messageLabel()->text().toStdString(), Localizations::ClientConfigNotAllowed());
  EXPECT_FALSE(list.segment(KRVMacConfigViewController::kRemoveSegment)->isEnabled());

  // Our profile, active: connecting locks editing, switching and removal without a reload.
  list.selectRow(1 - adminRow);
  settle();
  editor = list.settingsViewController();
  EXPECT_TRUE(editor->textName()->isEnabled());
  EXPECT_TRUE(list.activeConfigPopupButton()->isEnabled());
  vpn_->setStatus(model()->activeConfiguration()->name.value_or(""), krv::netext::kVpnStatusConnected);
  pump();
  model()->processTessaruSessionStatus(model_fixture::Value{{"ConnectionState", kEngineConnected}});
  settle();
  ASSERT_TRUE(model()->isConnectionActive());
  NotificationCenter::defaultCenter().post(KRVVPNNotificationStatusChange);
  EXPECT_FALSE(list.activeConfigPopupButton()->isEnabled());
  EXPECT_FALSE(editor->textName()->isEnabled());
  EXPECT_EQ(editor->messageLabel()->text().toStdString(), Localizations::DisconnectToDelete());
  EXPECT_FALSE(list.segment(KRVMacConfigViewController::kRemoveSegment)->isEnabled());
  EXPECT_EQ(list.settingsViewController(), editor) << "no reload";
}

TEST_F(ConfigListTest, TheEditorsChangeDetectionAndSaves) {
  profile("corp");
  select();
  KRVMacConfigViewController list;
  list.show();
  settle();
  auto* editor = list.settingsViewController();
  ASSERT_NE(editor, nullptr);
  const auto config = editor->config();

  // Nothing differs: nothing to apply, even when touched.
  editor->textName()->setText("corp");
  EXPECT_FALSE(editor->settingValuesChanged());
  // A reset identity (imaValidateCert off) always counts as changed.
  config->imaValidateCert = false;
  EXPECT_TRUE(editor->serverCertSettingChanged());
  config->imaValidateCert = true;

  // An empty description reverts and saves nothing.
  std::string message;
  editor->textName()->setText("   ");
  EXPECT_FALSE(editor->validateDescriptionWithError(&message));
  EXPECT_EQ(message, Localizations::DescriptionRequired());
  EXPECT_EQ(editor->textName()->text(), QString("corp"));

  // Leaving the description blank: the alert, the old name back, nothing saved.
  std::vector<QString> alerts;
  QObject::connect(editor, &KRVMacConfigSettingsViewController::showAlertMsg,
                   [&](const QString& text) { alerts.push_back(text); });
  Q_EMIT editor->textName()->textEdited(QString());
  editor->textName()->setText(QString());
  Q_EMIT editor->textName()->editingFinished();
  settle();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].toStdString(), Localizations::DescriptionRequired());
  EXPECT_EQ(editor->textName()->text(), QString("corp"));
  EXPECT_EQ(model()->configurations().at(0).name.value_or(""), "corp");

  // An unknown certificate selects "Do not use a certificate" and saves without an identity.
  config->identity.emplace(platform::PersistentRef{1, 2, 3, 4});
  editor->populateCertsPopUpMenu({});
  EXPECT_EQ(editor->popUpButtonUserCert()->currentIndex(), 0);
  EXPECT_TRUE(editor->settingsChanged());
  EXPECT_FALSE(editor->selectedUserCert());

  // "Clear Credentials" hides until the next populate.
  editor->buttonClearCreds()->click();
  EXPECT_TRUE(editor->buttonClearCreds()->isHidden());
  editor->populateUI();
  EXPECT_FALSE(editor->buttonClearCreds()->isHidden());

  // Saving the active profile re-applies it; the suffix field's text is stored.
  editor->textEapHost()->setText("corp.example.com");
  config->identity.emplace(platform::PersistentRef{1, 2, 3, 4});
  editor->populateCertsPopUpMenu({});
  editor->applyUnsavedConfigChanges();
  settle();
  const auto stored = model()->configurations();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].eapHost.value_or(""), "corp.example.com");
  EXPECT_FALSE(stored[0].identity);
  ASSERT_TRUE(model()->activeConfiguration());
  EXPECT_EQ(model()->activeConfiguration()->eapHost.value_or(""), "corp.example.com");
}

}  // namespace
}  // namespace krv::app
