// KRVMacPreferencesViewController: the Preferences tab of the configuration
// window, three check boxes over the user's preferences of the application
// settings: start at login, connect at start-up (both locked, showing the
// server's value, while the server does not let the client set them) and
// connection notifications. While visible it refreshes them when the
// connection comes up, so values the server sends with it show.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "app/center/notification_center.h"

class QCheckBox;

namespace krv::app {

class KRVMacPreferencesViewController : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPreferencesTabHeight = 210;

  // `connectionDisplayState` null: the process's connection model.
  explicit KRVMacPreferencesViewController(std::function<int32_t()> connectionDisplayState = {},
                                           QWidget* parent = nullptr);
  ~KRVMacPreferencesViewController() override;

  void updateSettings();

  QCheckBox* loadClientAtLoginCheckBox() const { return loadAtLogin_; }
  QCheckBox* connectAtStartupCheckBox() const { return connectAtStartup_; }
  QCheckBox* displayNotificationCheckBox() const { return notification_; }

 signals:
  void setWindowHeight(int height);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void stopObserving();

  std::function<int32_t()> displayState_;
  NotificationCenter::Token observer_ = 0;
  QCheckBox* loadAtLogin_ = nullptr;
  QCheckBox* connectAtStartup_ = nullptr;
  QCheckBox* notification_ = nullptr;
};

}  // namespace krv::app
