#include "app/ui/config_windows/config_settings_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/center/notification_center.h"
#include "app/certificates/certificates.h"
#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "app/ui/config_windows/config_ui_delegate.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "shared/string_utils.h"

namespace krv::app {

namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }
std::string summaryOf(const KRVIdentity& identity) {
  return identity.subjectSummary().value_or("") + " (" + identity.userName().value_or("") + ")";
}

}  // namespace

KRVMacConfigSettingsViewController::KRVMacConfigSettingsViewController(QWidget* parent)
    : QWidget(parent), textName_(new QLineEdit(this)), textServer_(new QLineEdit(this)),
      textEapHost_(new QLineEdit(this)), userCert_(new QComboBox(this)), validateRadius_(new QCheckBox(this)),
      clearCreds_(new QPushButton(this)), resetIdentity_(new QPushButton(this)), message_(new QLabel(this)) {
  auto* form = new QFormLayout;
  form->addRow(fromStd(Localizations::Description()), textName_);
  form->addRow(fromStd(Localizations::Server()), textServer_);
  form->addRow(QString(), clearCreds_);
  form->addRow(fromStd(Localizations::ClientCertificate()), userCert_);
  form->addRow(fromStd(Localizations::ServerCertificates()), validateRadius_);
  form->addRow(fromStd(Localizations::ServerSuffix()), textEapHost_);
  form->addRow(QString(), new QLabel(fromStd(Localizations::ConnectWhenServerEndsWithValue()), this));
  form->addRow(fromStd(Localizations::TessaruServer()), resetIdentity_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(message_);

  userCert_->addItem(fromStd(Localizations::DoNotUseCert()));  // tag -1: no reference
  textName_->setPlaceholderText(fromStd(Localizations::Required()));
  textServer_->setPlaceholderText(fromStd(Localizations::Required()));
  validateRadius_->setText(fromStd(Localizations::ValidateRADIUSServerCertificate()));
  clearCreds_->setText(fromStd(Localizations::ClearCredentials()));
  resetIdentity_->setText(fromStd(Localizations::ResetIdentity()));

  for (QLineEdit* field : {textName_, textServer_, textEapHost_}) {
    connect(field, &QLineEdit::textEdited, this, [this] { settingsChanged_ = true; });
    connect(field, &QLineEdit::editingFinished, this, [this, field] { controlTextDidEndEditing(field); });
  }
  connect(userCert_, QOverload<int>::of(&QComboBox::activated), this, [this] { settingsChanged_ = true; });
  connect(validateRadius_, &QCheckBox::clicked, this, [this] { settingsChanged_ = true; });
  connect(clearCreds_, &QPushButton::clicked, this, [this] {
    KRVAppSettings::clearCachedCredentialsForConfig(config_.get());
    clearCreds_->setEnabled(false);
    clearCreds_->setVisible(false);
  });
  connect(resetIdentity_, &QPushButton::clicked, this, [this] {
    if (config_) config_->imaValidateCert = false;
    settingsChanged_ = true;
    resetIdentity_->setVisible(false);
  });

  const QPointer<KRVMacConfigSettingsViewController> self(this);
  KRVMacCertificate::certificatesWithCompletionHandler([self](std::vector<KRVMacCertificate> certificates) {
    auto* d = dispatch::processDispatcher();
    if (!d) return;
    (void)d->mainQueue()->async([self, certificates = std::move(certificates)] {
      if (self) self->populateCertsPopUpMenu(certificates);
    });
  });
}

KRVMacConfigSettingsViewController::~KRVMacConfigSettingsViewController() = default;

void KRVMacConfigSettingsViewController::setConfig(std::shared_ptr<KRVVPNConfig> config) {
  config_ = std::move(config);
}

void KRVMacConfigSettingsViewController::setAllowChanges(bool allow, const std::optional<std::string>& userMessage) {
  if (allow == allowChanges_ && userMessage == userMessage_) return;
  allowChanges_ = allow;
  userMessage_ = userMessage;
  populateUI();
}

void KRVMacConfigSettingsViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  settingsChanged_ = false;
  populateUI();
}

void KRVMacConfigSettingsViewController::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  applyUnsavedConfigChanges();
}

void KRVMacConfigSettingsViewController::populateUI() {
  if (config_) {
    textName_->setText(fromStd(config_->name.value_or("")));
    textServer_->setText(fromStd(config_->serverDisplayString().value_or("")));
    clearCreds_->setEnabled(true);
    clearCreds_->setVisible(true);
    textEapHost_->setText(fromStd(config_->eapHost.value_or("")));
    validateRadius_->setChecked(config_->eapValidateCert);
  }
  message_->setText(fromStd(userMessage_.value_or("")));
  for (QWidget* control : std::initializer_list<QWidget*>{textName_, textServer_, textEapHost_, validateRadius_, userCert_}) {
    control->setEnabled(allowChanges_);
  }
}

void KRVMacConfigSettingsViewController::populateCertsPopUpMenu(const std::vector<KRVMacCertificate>& certificates) {
  for (const KRVMacCertificate& certificate : certificates) {
    if (certificate.label().empty()) continue;
    const auto& ref = certificate.persistentRef();
    userCert_->addItem(fromStd(certificate.label()),
                       QByteArray(reinterpret_cast<const char*>(ref.data()), static_cast<qsizetype>(ref.size())));
  }
  if (!config_ || !config_->identity) return;
  const auto label = KRVMacCertificate::labelForCertificate(config_->identity->persistentIdentityRef());
  const int index = label ? userCert_->findText(fromStd(*label), Qt::MatchExactly) : -1;
  if (index > 0) {
    userCert_->setCurrentIndex(index);
    return;
  }
  settingsChanged_ = true;
  KRVEventLog::instance().warning("Configuration " + config_->name.value_or("") +
                                  " contains an unknown certificate. The certificate may have been deleted from the "
                                  "system.");
  userCert_->setCurrentIndex(0);
}

std::optional<KRVIdentity> KRVMacConfigSettingsViewController::selectedUserCert() const {
  const QVariant data = userCert_->currentData();
  if (!data.isValid()) return std::nullopt;
  const QByteArray bytes = data.toByteArray();
  return KRVIdentity(platform::PersistentRef(bytes.begin(), bytes.end()));
}

bool KRVMacConfigSettingsViewController::hasUnsavedChanges() { return settingsChanged_ && settingValuesChanged(); }

bool KRVMacConfigSettingsViewController::settingValuesChanged() {
  if (!config_) return false;
  if (config_->name != textName_->text().toStdString()) return true;
  if (config_->serverDisplayString() != textServer_->text().toStdString()) return true;
  return userCertSettingChanged() || serverCertSettingChanged();
}

bool KRVMacConfigSettingsViewController::userCertSettingChanged() {
  const auto selected = selectedUserCert();
  const auto& current = config_->identity;
  if (!current && !selected) return false;
  if (current && selected) {
    if (current->isEqual(*selected)) return false;
    KRVEventLog::instance().debug("User cert changed from " + summaryOf(*current) + " to " + summaryOf(*selected) + ".");
    return true;
  }
  if (current) {
    KRVEventLog::instance().debug("User cert cleared. Was " + summaryOf(*current) + ".");
  } else {
    KRVEventLog::instance().debug("User cert selected. Now " + summaryOf(*selected) + ".");
  }
  return true;
}

bool KRVMacConfigSettingsViewController::serverCertSettingChanged() {
  const std::string suffix = textEapHost_->text().toStdString();
  const bool stored = config_->eapHost && !config_->eapHost->empty();
  if ((stored || !suffix.empty()) && config_->eapHost != suffix) return true;
  if (validateRadius_->isChecked() != config_->eapValidateCert) return true;
  return !config_->imaValidateCert;
}

bool KRVMacConfigSettingsViewController::validateDescriptionWithError(std::string* message) {
  if (!KRVStringUtils::isNullOrEmptyString(textName_->text().toStdString())) return true;
  if (config_ && config_->name) textName_->setText(fromStd(*config_->name));
  if (message) *message = Localizations::DescriptionRequired();
  return false;
}

bool KRVMacConfigSettingsViewController::validateServerWithError(std::string* message) {
  netext::OptionalError error;
  if (KRVVPNConfig::validateServerDisplayString(textServer_->text().toStdString(), &error)) return true;
  if (message && error) *message = error->description;
  if (config_) textServer_->setText(fromStd(config_->serverDisplayString().value_or("")));
  return false;
}

void KRVMacConfigSettingsViewController::controlTextDidEndEditing(QLineEdit* field) {
  std::string message;
  bool valid = true;
  if (field == textName_) valid = validateDescriptionWithError(&message);
  if (field == textServer_) valid = validateServerWithError(&message);
  if (!valid) {
    if (!message.empty()) emit showAlertMsg(fromStd(message));
    return;
  }
  applyUnsavedConfigChanges();
}

void KRVMacConfigSettingsViewController::applyUnsavedConfigChanges() {
  if (!hasUnsavedChanges()) return;
  KRVEventLog::instance().debug("Applying unsaved configuration changes");
  applyUnsavedChanges();
}

void KRVMacConfigSettingsViewController::applyUnsavedChanges() {
  settingsChanged_ = false;
  std::string message;
  if (!validateDescriptionWithError(&message) || !validateServerWithError(&message)) {
    KRVEventLog::instance().debug("Skip saving configuration changes - missing required field");
    if (!message.empty()) emit showAlertMsg(fromStd(message));
    return;
  }
  const QPointer<KRVMacConfigSettingsViewController> self(this);
  const std::shared_ptr<KRVVPNConfig> config = config_;
  saveConfig([self, config](const netext::OptionalError& error) {
    if (error) {
      const std::string text =
          Localizations::UnableToSaveConfigurationFormat(config->name.value_or(""), error->description);
      KRVEventLog::instance().error(text);
      if (self) {
        emit self->showAlertMsg(fromStd(text));
        self->populateUI();
      }
    } else {
      NotificationCenter::defaultCenter().post(KRVVPNNotificationConfigChange);
    }
    if (self && self->delegate_) self->delegate_->didChangeConfig(config);
  });
}

template <typename Done>
void KRVMacConfigSettingsViewController::saveConfig(Done done) {
  const std::shared_ptr<KRVVPNConfig> config = config_;
  config->name = textName_->text().toStdString();
  config->setServerAndPortFromDisplayString(textServer_->text().toStdString());
  config->setEnabled(true);
  config->eapValidateCert = validateRadius_->isChecked();
  config->identity = selectedUserCert();
  const std::string suffix = textEapHost_->text().toStdString();
  config->eapHost = suffix.empty() ? std::nullopt : std::optional<std::string>(suffix);
  config->saveWithCompletionHandler([config, done](const netext::OptionalError& error) {
    const auto connection = KRVVPNConnection::instance();
    const auto active = connection ? connection->activeConfiguration() : nullptr;
    if (!error && active && active->isEqualToConfig(config.get())) connection->useConfiguration(config);
    done(error);
  });
}

}  // namespace krv::app
