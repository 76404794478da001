#include "app/ui/config_windows/add_config_sheet.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/log/event_log.h"
#include "app/model/vpn_config.h"
#include "app/ui/config_windows/config_ui_delegate.h"
#include "localization/localizations.h"
#include "shared/string_utils.h"

namespace krv::app {

namespace {

QString localized(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

KRVMacAddConfigSheet::KRVMacAddConfigSheet(QWidget* parent)
    : QDialog(parent), title_(new QLabel(this)), description_(new QLineEdit(this)), server_(new QLineEdit(this)),
      create_(new QPushButton(this)), cancel_(new QPushButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  auto* form = new QFormLayout;
  form->addRow(localized(Localizations::Description()), description_);
  form->addRow(localized(Localizations::Server()), server_);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(create_);
  layout->addLayout(buttons);

  description_->setPlaceholderText(localized(Localizations::Required()));
  server_->setPlaceholderText(localized(Localizations::Required()));
  create_->setText(localized(Localizations::Create()));
  cancel_->setText(localized(Localizations::Cancel()));
  title_->setText(localized(Localizations::AddVPNConfiguration()));
  create_->setDefault(true);
  connect(create_, &QPushButton::clicked, this, [this] { addConfigurationCreateClicked(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

bool KRVMacAddConfigSheet::validateRequiredFields() {
  if (KRVStringUtils::isNullOrEmptyString(description_->text().toStdString())) {
    emit showAlertMsg(localized(Localizations::DescriptionRequired()));
    return false;
  }
  netext::OptionalError error;
  if (!KRVVPNConfig::validateServerDisplayString(server_->text().toStdString(), &error)) {
    emit showAlertMsg(error ? localized(error->description) : QString());
    return false;
  }
  return true;
}

void KRVMacAddConfigSheet::addConfigurationCreateClicked() {
  if (!validateRequiredFields()) return;
  auto config = std::make_shared<KRVVPNConfig>();
  config->name = description_->text().toStdString();
  config->setServerAndPortFromDisplayString(server_->text().toStdString());
  config->setEnabled(true);
  const QPointer<KRVMacAddConfigSheet> self(this);
  config->saveWithCompletionHandler([self, config](const netext::OptionalError& error) {
    if (!self) return;
    emit self->openMainWindow();
    if (error) {
      const std::string text = Localizations::UnableToSaveConfigurationFormat(config->name.value_or(""),
                                                                               error->description);
      emit self->showAlertMsg(QString::fromStdString(text));
      KRVEventLog::instance().warning(text);
      return;
    }
    if (self->delegate_) self->delegate_->didAddConfig(config);
    self->accept();
  });
}

}  // namespace krv::app
