// KRVMacConfigViewController: the Configurations tab. It lists the user's
// configurations (a check mark on the active one), chooses the active one
// (the pop-up, or a double-click), adds (the add sheet) and removes them
// (after a confirmation alert), and hosts the settings editor of the
// highlighted configuration. It owns no configuration data: the list is the
// connection model's, changes are the profile model's, and whether an action
// is allowed is asked of the configuration permissions each time, again on
// every status change.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/center/notification_center.h"
#include "app/model/vpn_config.h"
#include "app/ui/config_windows/config_ui_delegate.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace krv::app {

class KRVMacAddConfigSheet;
class KRVMacConfigSettingsViewController;

class KRVMacConfigViewController : public QWidget, public KRVConfigUIDelegate {
  Q_OBJECT

 public:
  static constexpr int kConfigTabHeight = 490;
  static constexpr int kAddSegment = 0;
  static constexpr int kRemoveSegment = 1;

  explicit KRVMacConfigViewController(QWidget* parent = nullptr);
  ~KRVMacConfigViewController() override;

  void refreshConfigurations(std::shared_ptr<KRVVPNConfig> highlight = nullptr);
  void refreshTableData();
  void refreshActiveConfigPopUpButton();
  void refreshPermissions();
  void selectRow(int64_t row);
  int64_t defaultHighlightedRow() const;
  int64_t rowForConfig(const KRVVPNConfig* config) const;
  std::shared_ptr<KRVVPNConfig> selectedConfig() const;
  void addOrRemoveConfig(int tag);
  void removeConfig();
  void onDoubleClickRow();
  void onActiveConfigPopUpChanged(int index);
  void setActiveConfiguration(const std::shared_ptr<KRVVPNConfig>& config);
  void applyUnsavedConfigChanges();

  void didAddConfig(const std::shared_ptr<KRVVPNConfig>& config) override;
  void didChangeConfig(const std::shared_ptr<KRVVPNConfig>& config) override;

  int64_t highlightedRow() const { return highlightedRow_; }
  KRVMacConfigSettingsViewController* settingsViewController() const { return editor_; }
  KRVMacAddConfigSheet* addConfigSheet() const;
  QTableWidget* tableView() const { return table_; }
  QComboBox* activeConfigPopupButton() const { return popup_; }
  QPushButton* segment(int tag) const { return tag == kAddSegment ? add_ : remove_; }
  const std::vector<std::shared_ptr<KRVVPNConfig>>& configurations() const { return configurations_; }

 signals:
  void setWindowHeight(int height);
  void showAlertMsg(const QString& text);
  // The add sheet's request for the popover (openMainWindow).
  void openMainWindow();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void tableViewSelectionDidChange();
  void refreshSettingsForConfig(const std::shared_ptr<KRVVPNConfig>& config);
  void dropEditor();
  bool isValidRow(int64_t row) const;

  std::vector<std::shared_ptr<KRVVPNConfig>> configurations_;
  int64_t highlightedRow_ = -1;
  KRVMacConfigSettingsViewController* editor_ = nullptr;
  // Cleared when the sheet is gone (also while this view is being destroyed).
  QPointer<KRVMacAddConfigSheet> sheet_;
  NotificationCenter::Token observer_ = 0;
  QTableWidget* table_ = nullptr;
  QComboBox* popup_ = nullptr;
  QLabel* popupLabel_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
  QWidget* settingsContainerView_ = nullptr;
};

}  // namespace krv::app
