// KRVMacAddConfigSheet: the sheet in which the user creates a configuration
// from a description and a server (with an optional port). Create validates
// both, saves a new profile with the profile model's defaults and, once the
// save has answered, asks the menu-bar controller to open its popover again
// (openMainWindow); on success the list is told (didAddConfig) and the sheet
// closes, on failure it stays with its contents. Cancel closes it.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace krv::app {

class KRVConfigUIDelegate;

class KRVMacAddConfigSheet : public QDialog {
  Q_OBJECT

 public:
  explicit KRVMacAddConfigSheet(QWidget* parent = nullptr);

  void setConfigUiDelegate(KRVConfigUIDelegate* delegate) { delegate_ = delegate; }
  bool validateRequiredFields();
  void addConfigurationCreateClicked();

  QLineEdit* addConfigurationDescriptionTextField() const { return description_; }
  QLineEdit* addConfigurationServerTextField() const { return server_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* cancelButton() const { return cancel_; }

 signals:
  void showAlertMsg(const QString& text);
  void openMainWindow();

 private:
  KRVConfigUIDelegate* delegate_ = nullptr;
  QLabel* title_ = nullptr;
  QLineEdit* description_ = nullptr;
  QLineEdit* server_ = nullptr;
  QPushButton* create_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace krv::app
