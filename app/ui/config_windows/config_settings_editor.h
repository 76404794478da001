// KRVMacConfigSettingsViewController: the editor of one configuration inside
// the Configurations tab: description, server (with an optional port),
// server suffix, RADIUS server certificate validation, client certificate,
// the Strandway server identity reset and clearing the cached credentials.
// Edits stay in the form until an apply moment (a text field's editing ends,
// the editor goes away, the list's selection becomes empty, the menu-bar
// controller asks); then the form is validated and saved in one go and the
// list is told (didChangeConfig). A save of the active configuration makes
// the connection model use it again.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace krv::app {

class KRVConfigUIDelegate;
class KRVIdentity;
class KRVMacCertificate;
class KRVVPNConfig;

class KRVMacConfigSettingsViewController : public QWidget {
  Q_OBJECT

 public:
  explicit KRVMacConfigSettingsViewController(QWidget* parent = nullptr);
  ~KRVMacConfigSettingsViewController() override;

  void setConfig(std::shared_ptr<KRVVPNConfig> config);
  const std::shared_ptr<KRVVPNConfig>& config() const { return config_; }
  void setConfigUiDelegate(KRVConfigUIDelegate* delegate) { delegate_ = delegate; }
  void setAllowChanges(bool allow, const std::optional<std::string>& userMessage);

  void applyUnsavedConfigChanges();
  void disableApplyUnsavedConfigChanges() { settingsChanged_ = false; }
  bool hasUnsavedChanges();
  bool settingValuesChanged();
  bool userCertSettingChanged();
  bool serverCertSettingChanged();
  bool validateDescriptionWithError(std::string* message);
  bool validateServerWithError(std::string* message);
  void populateUI();
  void populateCertsPopUpMenu(const std::vector<KRVMacCertificate>& certificates);
  std::optional<KRVIdentity> selectedUserCert() const;

  bool settingsChanged() const { return settingsChanged_; }
  QLineEdit* textName() const { return textName_; }
  QLineEdit* textServer() const { return textServer_; }
  QLineEdit* textEapHost() const { return textEapHost_; }
  QComboBox* popUpButtonUserCert() const { return userCert_; }
  QCheckBox* checkboxValidateRADIUSServerCert() const { return validateRadius_; }
  QPushButton* buttonClearCreds() const { return clearCreds_; }
  QPushButton* buttonResetIdentity() const { return resetIdentity_; }
  QLabel* messageLabel() const { return message_; }

 signals:
  void showAlertMsg(const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void controlTextDidEndEditing(QLineEdit* field);
  void applyUnsavedChanges();
  template <typename Done>
  void saveConfig(Done done);

  std::shared_ptr<KRVVPNConfig> config_;
  KRVConfigUIDelegate* delegate_ = nullptr;
  bool allowChanges_ = false;
  std::optional<std::string> userMessage_;
  bool settingsChanged_ = false;
  QLineEdit* textName_ = nullptr;
  QLineEdit* textServer_ = nullptr;
  QLineEdit* textEapHost_ = nullptr;
  QComboBox* userCert_ = nullptr;
  QCheckBox* validateRadius_ = nullptr;
  QPushButton* clearCreds_ = nullptr;
  QPushButton* resetIdentity_ = nullptr;
  QLabel* message_ = nullptr;
};

}  // namespace krv::app
