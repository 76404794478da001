#include "app/ui/config_windows/preferences_tab.h"

#include <QCheckBox>
#include <QPointer>
#include <QVBoxLayout>

#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "localization/localizations.h"

namespace krv::app {

KRVMacPreferencesViewController::KRVMacPreferencesViewController(std::function<int32_t()> connectionDisplayState,
                                                                 QWidget* parent)
    : QWidget(parent), displayState_(std::move(connectionDisplayState)), loadAtLogin_(new QCheckBox(this)),
      connectAtStartup_(new QCheckBox(this)), notification_(new QCheckBox(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(loadAtLogin_);
  layout->addWidget(connectAtStartup_);
  layout->addWidget(notification_);
  layout->addStretch();
  loadAtLogin_->setText(QString::fromStdString(Localizations::PrefsStartOnLogin()));
  connectAtStartup_->setText(QString::fromStdString(Localizations::PrefsConnectOnStartup()));
  notification_->setText(QString::fromStdString(Localizations::PrefsDisplayNotification()));
  connect(loadAtLogin_, &QCheckBox::clicked, this, [](bool on) { KRVAppSettings::setLoadAtLogin(on); });
  connect(connectAtStartup_, &QCheckBox::clicked, this, [](bool on) { KRVAppSettings::setConnectAtStartup(on); });
  connect(notification_, &QCheckBox::clicked, this,
          [](bool on) { KRVAppSettings::setDisplayConnectionNotification(on); });
}

KRVMacPreferencesViewController::~KRVMacPreferencesViewController() { stopObserving(); }

void KRVMacPreferencesViewController::updateSettings() {
  const bool clientMaySet = KRVAppSettings::clientAllowedSetConnectAtStartup();
  loadAtLogin_->setChecked(KRVAppSettings::loadAtLogin());
  loadAtLogin_->setEnabled(clientMaySet);
  connectAtStartup_->setChecked(KRVAppSettings::connectAtStartup());
  connectAtStartup_->setEnabled(clientMaySet);
  notification_->setChecked(KRVAppSettings::displayConnectionNotification());
}

void KRVMacPreferencesViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateSettings();
  emit setWindowHeight(kPreferencesTabHeight);
  stopObserving();
  const QPointer<KRVMacPreferencesViewController> self(this);
  observer_ = NotificationCenter::defaultCenter().addObserver(
      KRVVPNNotificationStatusChange, [self](const std::string&, const auto&) {
        if (!self) return;
        const int32_t state = self->displayState_ ? self->displayState_()
                                                  : KRVVPNConnection::instance()->connectionDisplayState();
        if (state == KRVConnectionDisplayStateConnected) self->updateSettings();
      });
}

void KRVMacPreferencesViewController::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopObserving();
}

void KRVMacPreferencesViewController::stopObserving() {
  if (observer_) NotificationCenter::defaultCenter().removeObserver(observer_);
  observer_ = 0;
}

}  // namespace krv::app
